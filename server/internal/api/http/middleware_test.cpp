// The request stage and the path router, in memory: request ids, crash
// recovery and its access entry, and what a direct request cannot claim.

#include "server/internal/api/http/middleware.h"

#include <gtest/gtest.h>

#include "server/internal/api/http/request_context.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using testing::MakeRequest;
using testing::RequestSpec;

// Runs one handler behind requestMiddleware and keeps what a test can check afterwards: the log
// records, the number of flush calls and the request id the handler saw. These live in the Stage
// and not in the recorder, so they can still be read when run ends by an exception.
struct Stage {
  std::shared_ptr<testing::MemoryLog> logs = std::make_shared<testing::MemoryLog>();
  int flushes = 0;
  std::string seenID;

  // The chain's callbacks hold `this`, but the chain is local to the call, so they do not outlive
  // the Stage. An exception that leaves the chain leaves run as well, and the caller then gets no
  // recorder.
  http::ResponseRecorder run(http::Handler h, RequestSpec s = {.target = "/client-api/x"}) {
    http::Handler chain = requestMiddleware(
        testing::LoggerTo(logs),
        [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
          // Taken before the handler runs, so the id is known even when the handler throws.
          seenID = requestID(r);
          h(w, r);
        },
        [this](std::chrono::milliseconds wait) {
          // The flush is asked to wait at most once per run in these tests: one call after a
          // recovered crash, none after an abort.
          EXPECT_EQ(wait, std::chrono::seconds(2));
          ++flushes;
        });
    http::Request r = MakeRequest(std::move(s));
    http::ResponseRecorder rec;
    chain(rec, r);
    return rec;
  }
  // Expects exactly one access entry, so a Stage serves one run before this is called. With no
  // entry the test fails but goes on with an empty value, since front() on an empty vector is
  // undefined.
  nlohmann::ordered_json accessEntry() const {
    auto entries = logs->WithMsg("http");
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? nlohmann::ordered_json() : entries.front();
  }
};

void ok(http::ResponseWriter& w, http::Request&) { (void)http::WriteString(w, "ok"); }

TEST(RequestStage, KeepsTheClientsRequestIDOrMakesOne) {
  Stage given;
  RequestSpec s{.target = "/health"};
  s.headers.Set("X-Request-ID", "abc");
  http::ResponseRecorder rec = given.run(ok, s);
  EXPECT_EQ(rec.SentHeader().Get("X-Request-ID"), "abc");
  EXPECT_EQ(given.seenID, "abc");
  EXPECT_EQ(given.accessEntry()["request_id"], "abc");

  Stage fresh;
  RequestSpec empty{.target = "/health"};
  // A header that is present but empty counts as no id. The stage then makes a UUID in its
  // 36-character form, and the client and the handler get the same one.
  empty.headers.Set("X-Request-ID", "");
  rec = fresh.run(ok, empty);
  std::string id = rec.SentHeader().Get("X-Request-ID");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(models::UUID::Parse(id));
  EXPECT_EQ(fresh.seenID, id);
}

TEST(RequestStage, RecoversACrash) {
  struct Case {
    std::string_view name;
    http::Handler handler;
    int status;
    std::string_view body;
  };
  // The cases differ in what has been sent when the handler throws. With nothing written the
  // client gets a 500; once 202 is out, the status and the partial body stand and the crash shows
  // only in the log.
  const Case cases[] = {
      {"before writing",
       [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }, 500,
       "internal error\n"},
      {"after the status",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(202);
         (void)http::WriteString(w, "partial");
         throw std::runtime_error("boom");
       },
       202, "partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Stage for each case, so the flush count and the records start empty.
    Stage st;
    http::ResponseRecorder rec = st.run(c.handler);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.body);
    EXPECT_EQ(st.flushes, 1);
    auto crash = st.logs->WithMsg("panic recovered");
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0]["level"], "ERROR");
    EXPECT_EQ(crash[0]["panic"], "boom");
    EXPECT_EQ(crash[0]["method"], "GET");
    EXPECT_EQ(crash[0]["path"], "/client-api/x");
    EXPECT_EQ(crash[0]["request_id"], st.seenID);
    // The access entry carries the status the client got, so a crash after the status is logged
    // there as 202, not 500.
    EXPECT_EQ(st.accessEntry()["status"], c.status);
  }
}

TEST(RequestStage, AnAbortReachesTheServerAfterItsAccessEntry) {
  Stage st;
  // An abort is passed on rather than turned into a 500, so there is no recorder to look at and
  // the checks below use the log and the flush count.
  EXPECT_THROW(st.run([](http::ResponseWriter&, http::Request&) { http::Abort(); }),
               http::AbortResponse);
  EXPECT_EQ(st.accessEntry()["path"], "/client-api/x");
  EXPECT_TRUE(st.logs->WithMsg("panic recovered").empty());
  EXPECT_EQ(st.flushes, 0);
}

TEST(RequestStage, ADirectRequestCannotClaimTheTunnel) {
  // Starts as true, so the EXPECT_FALSE below also proves that the probe ran.
  bool relayed = true;
  auto probe = [&](http::ResponseWriter& w, http::Request& r) {
    relayed = viaTunnel(r);
    ok(w, r);
  };
  Stage st;
  RequestSpec s{.target = "/client-api/x"};
  // The header is only the client's word and leaves viaTunnel false; the mark that
  // markRelayedByTunnel puts on the request object, further down, makes it true.
  s.headers.Set("X-Forwarded-Via", "tunnel");
  st.run(probe, s);
  EXPECT_FALSE(relayed);

  http::Request r = MakeRequest({.target = "/client-api/x"});
  markRelayedByTunnel(r);
  http::ResponseRecorder rec;
  probe(rec, r);
  EXPECT_TRUE(relayed);
}

TEST(PathRouter, SendsEachAreaToItsChain) {
  auto named = [](std::string name) {
    return [name](http::ResponseWriter& w, http::Request&) { (void)http::WriteString(w, name); };
  };
  http::Handler router = pathRouter(named("internal"), named("client"));
  struct Case {
    std::string_view path;
    std::string_view body;
  };
  // "/health" is matched whole, while the two areas are matched by prefix with the closing slash.
  // So "/internal/" reaches its chain, but "/health/", "/internal" and "/client-api" get a 404.
  for (const Case& c :
       {Case{"/health", "internal"}, Case{"/internal/sync/seq", "internal"},
        Case{"/internal/", "internal"}, Case{"/client-api/groups", "client"},
        Case{"/health/", "404 page not found\n"}, Case{"/internal", "404 page not found\n"},
        Case{"/client-api", "404 page not found\n"}, Case{"/", "404 page not found\n"}}) {
    SCOPED_TRACE(c.path);
    http::Request r = MakeRequest({.target = std::string(c.path)});
    http::ResponseRecorder rec;
    router(rec, r);
    EXPECT_EQ(rec.BodyText(), c.body);
  }
}

TEST(ClusterSecretCheck, LetsTheOpenPathsThroughAndAsksTheRestForTheSecret) {
  std::string secret = "s3cret";
  // The secret comes from a function that reads the local variable at each call, which lets the
  // end of the test change it under the same handler. Open paths are matched whole:
  // "/internal/open/x" still needs the secret.
  http::Handler check = internalAuthMiddleware(
      [&] { return secret; }, pathSet{"/internal/open"},
      [](http::ResponseWriter& w, http::Request&) { (void)http::WriteString(w, "in"); });
  struct Case {
    std::string_view name, path, header;
    int status;
    std::string_view body;
  };
  for (const Case& c : {Case{"open path", "/internal/open", "", 200, "in"},
                        Case{"below an open path", "/internal/open/x", "", 403, "forbidden\n"},
                        Case{"the secret", "/internal/x", "s3cret", 200, "in"},
                        Case{"another secret", "/internal/x", "s3cre", 403, "forbidden\n"},
                        Case{"no secret", "/internal/x", "", 403, "forbidden\n"}}) {
    SCOPED_TRACE(c.name);
    RequestSpec s{.target = std::string(c.path)};
    if (!c.header.empty()) s.headers.Set("X-Cluster-Secret", std::string(c.header));
    http::Request r = MakeRequest(std::move(s));
    http::ResponseRecorder rec;
    check(rec, r);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.body);
  }
  // With no secret configured the request is refused with a message of its own. Comparing alone
  // would not do, as a missing header could then equal the empty secret.
  secret.clear();
  http::Request r = MakeRequest({.target = "/internal/x"});
  http::ResponseRecorder rec;
  check(rec, r);
  EXPECT_EQ(rec.StatusCode(), 403);
  EXPECT_EQ(rec.BodyText(), "forbidden: cluster secret not configured\n");
}

TEST(ClientToken, TakenFromTheBearerHeaderElseTheQuery) {
  struct Case {
    std::string_view name, authorization, target, token;
  };
  // The prefix "Bearer " is matched with its exact case. Once it is there, the rest is the token
  // even when empty, and the query is not consulted; "bearer abc" does not match, so the query's
  // "q" is taken.
  const Case cases[] = {
      {"bearer", "Bearer abc", "/x", "abc"},
      {"bearer beats query", "Bearer abc", "/x?token=q", "abc"},
      {"empty bearer beats query", "Bearer ", "/x?token=q", ""},
      {"lower-case prefix", "bearer abc", "/x?token=q", "q"},
      {"other scheme", "Basic YTpi", "/x", ""},
      {"query only", "", "/x?token=q", "q"},
      {"nothing", "", "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSpec s{.target = std::string(c.target)};
    // Left unset when empty, so the query cases run with no header at all, not with a blank one.
    if (!c.authorization.empty()) s.headers.Set("Authorization", std::string(c.authorization));
    EXPECT_EQ(extractBearer(MakeRequest(std::move(s))), c.token);
  }
}

}  // namespace
}  // namespace nvr::api
