#include "server/platform/sentry/sentry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace nvr::sentry {
namespace {

TEST(Dsn, ParseTable) {
  struct Case {
    std::string_view dsn, url, key;
  };
  for (const Case& c : {
           Case{"http://pk@127.0.0.1:18999/7", "http://127.0.0.1:18999/api/7/envelope/", "pk"},
           Case{"https://pk:secret@errors.example/sub/path/42",
                "https://errors.example/sub/path/api/42/envelope/", "pk"},
           Case{"https://pk@[::1]:9443/3", "https://[::1]:9443/api/3/envelope/", "pk"},
           Case{"http://pk@localhost:80/5/", "http://localhost/api/5/envelope/", "pk"},
       }) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDsn(c.dsn);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->EnvelopeURL(), c.url);
    EXPECT_EQ(d->publicKey, c.key);
  }
  for (std::string_view bad :
       {"", "ftp://pk@host/1", "http://host/1", "http://@host/1", "http://pk@host",
        "http://pk@host/", "http://pk@host:0/1", "http://pk@host:99999/1", "not a dsn"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDsn(bad));
  }
}

// Records posts; can be told to block until released, or to answer 429.
class FakeTransport : public Transport {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> bodies;
    std::vector<std::vector<std::pair<std::string, std::string>>> headers;
    bool block = false;
    bool faultOnce = false;
    int status = 200;
    std::string rateLimits;
  };
  explicit FakeTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<Response> Post(const std::string&,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string body, std::chrono::milliseconds) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->block; });
    if (std::exchange(s_->faultOnce, false)) throw std::logic_error("transport broke");
    s_->bodies.push_back(std::move(body));
    s_->headers.push_back(headers);
    return Response{s_->status, "", s_->rateLimits};
  }

 private:
  std::shared_ptr<Shared> s_;
};

std::vector<json> lines(const std::string& envelope) {
  std::vector<json> out;
  std::istringstream in(envelope);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

struct Fixture {
  std::shared_ptr<FakeTransport::Shared> shared = std::make_shared<FakeTransport::Shared>();
  std::unique_ptr<Client> client;
  explicit Fixture(Options opts = {"production", "abc123", "node-1"}) {
    client = std::make_unique<Client>(*ParseDsn("http://pk@127.0.0.1:1/7"), opts,
                                      std::make_unique<FakeTransport>(shared));
  }
};

TEST(Client, EventEnvelopeCarriesTagsLocationAndAuth) {
  Fixture f;
  f.client->SetTags({{"node_id", "n1"}, {"node_name", "node-1"}});
  Event e;
  e.message = "db open";
  e.extra["err"] = "disk full";
  e.where = {"main.cpp", "run", 42};
  f.client->CaptureEvent(e);
  ASSERT_TRUE(f.client->Flush(2s));
  ASSERT_EQ(f.shared->bodies.size(), 1u);
  auto l = lines(f.shared->bodies[0]);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(l[1]["type"], "event");
  EXPECT_EQ(l[1]["length"], lines(f.shared->bodies[0])[2].dump().size());
  const json& ev = l[2];
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["message"]["formatted"], "db open");
  EXPECT_EQ(ev["tags"]["node_id"], "n1");
  EXPECT_EQ(ev["release"], "abc123");
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["server_name"], "node-1");
  EXPECT_EQ(ev["extra"]["err"], "disk full");
  EXPECT_EQ(ev["stacktrace"]["frames"][0]["lineno"], 42);
  auto& h = f.shared->headers[0];
  EXPECT_NE(std::find(h.begin(), h.end(),
                      std::pair<std::string, std::string>(
                          "X-Sentry-Auth",
                          "Sentry sentry_version=7, sentry_client=nvr/abc123, "
                          "sentry_key=pk")),
            h.end());
}

TEST(Client, LogsAreBatchedWithTypedAttributes) {
  Fixture f;
  // The sender is idle when the first log comes and has time to look at it:
  // its batch is due a second after that log, not at once.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    LogEntry l;
    l.level = i == 2 ? Level::Warning : Level::Info;
    l.body = "line " + std::to_string(i);
    l.attributes["count"] = i;
    l.attributes["ok"] = true;
    l.where = {"a.cpp", "f", 7};
    f.client->CaptureLog(l);
    if (i == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(f.client->Flush(2s));
  ASSERT_EQ(f.shared->bodies.size(), 1u);
  auto l = lines(f.shared->bodies[0]);
  EXPECT_EQ(l[1]["type"], "log");
  EXPECT_EQ(l[1]["item_count"], 3);
  const json& items = l[2]["items"];
  EXPECT_EQ(items[2]["level"], "warn");
  EXPECT_EQ(items[1]["attributes"]["count"]["type"], "integer");
  EXPECT_EQ(items[1]["attributes"]["ok"]["type"], "boolean");
  EXPECT_EQ(items[0]["attributes"]["code.line.number"]["value"], 7);
}

// The fault is reported through the task guard; the envelope it was sending is
// lost, and the sender goes on with the next.
TEST(Client, SenderGoesOnAfterAFault) {
  Fixture f;
  f.shared->faultOnce = true;
  testing::internal::CaptureStderr();
  Event e;
  e.message = "lost";
  f.client->CaptureEvent(e);
  EXPECT_TRUE(f.client->Flush(10s));
  e.message = "sent";
  f.client->CaptureEvent(e);
  EXPECT_TRUE(f.client->Flush(10s));
  std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("error report sender: panic recovered, restarting: transport broke"),
            std::string::npos)
      << reported;
  ASSERT_EQ(f.shared->bodies.size(), 1u);
  EXPECT_EQ(lines(f.shared->bodies[0])[2]["message"]["formatted"], "sent");
}

TEST(Client, NeverBlocksAndDropsWhenFull) {
  Options opts{"", "r", "n"};
  opts.queueLimit = 4;
  Fixture f(opts);
  f.shared->block = true;
  for (int i = 0; i < 100; ++i) f.client->CaptureEvent(Event{.message = "x"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.client->Flush(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_GE(f.client->Dropped(), 90u);
  {
    std::lock_guard lock(f.shared->mu);
    f.shared->block = false;
  }
  f.shared->cv.notify_all();
  EXPECT_TRUE(f.client->Flush(2s));
}

TEST(Client, RateLimitPausesSending) {
  Fixture f;
  f.shared->status = 429;
  f.shared->rateLimits = "60:error:organization";
  f.client->CaptureEvent(Event{.message = "first"});
  ASSERT_TRUE(f.client->Flush(2s));
  f.client->CaptureEvent(Event{.message = "second"});
  ASSERT_TRUE(f.client->Flush(2s));
  EXPECT_EQ(f.shared->bodies.size(), 1u);
  EXPECT_EQ(f.client->Dropped(), 1u);
}

}  // namespace
}  // namespace nvr::sentry
