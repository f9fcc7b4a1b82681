#include "server/pkg/observability/observability.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace nvr::observability {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The python receiver as a child process on 127.0.0.1.
class Receiver {
 public:
  explicit Receiver(bool hang = false) {
    dir_ = fs::temp_directory_path() / fmt::format("nvr-sentry-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::string script = std::string(NVR_SOURCE_DIR) + "/server/pkg/observability/receiver.py";
      execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), hang ? "--hang" : nullptr,
            nullptr);
      _exit(127);
    }
    close(fds[1]);
    // Read up to the newline; the pipe stays open so later output never
    // meets a closed reader.
    out_ = fds[0];
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0);
  }
  ~Receiver() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
    fs::remove_all(dir_);
  }
  std::string Dsn() const { return fmt::format("http://pk@127.0.0.1:{}/7", port_); }

  // Every envelope received so far: the path line, the auth line, then items.
  struct Envelope {
    std::string path, auth;
    std::vector<json> lines;
  };
  std::vector<Envelope> Envelopes() const {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() != ".tmp") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Envelope> out;
    for (auto& f : files) {
      std::ifstream in(f);
      Envelope e;
      std::getline(in, e.path);
      std::getline(in, e.auth);
      for (std::string line; std::getline(in, line);) e.lines.push_back(json::parse(line));
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

struct Reset {
  ~Reset() { ResetForTest(); }
};

TEST(Observability, ErrorBecomesEventAndLogWarningOnlyLog) {
  Reset reset;
  Receiver rx;
  auto h = SentryHandler(Context(), rx.Dsn(), "", "abc123def456", "node-1", 0, false);
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(*h);
  SetNodeTags("6ba7b810-9dad-41d1-80b4-00c04fd430c8", "node-1");
  log::Logger logger(*h);
  logger.With({{"service", "node"}}).Error("db open", {{"err", Error("disk full")}});
  logger.Warn("slow disk", {{"free_bytes", uint64_t(5)}});
  ASSERT_TRUE(Flush(5s));

  int events = 0, logItems = 0;
  for (const auto& env : rx.Envelopes()) {
    EXPECT_EQ(env.path, "/api/7/envelope/");
    EXPECT_NE(env.auth.find("sentry_key=pk"), std::string::npos);
    const json& item = env.lines.at(1);
    const json& payload = env.lines.at(2);
    if (item["type"] == "event") {
      ++events;
      EXPECT_EQ(payload["level"], "error");
      EXPECT_EQ(payload["message"]["formatted"], "db open");
      EXPECT_EQ(payload["tags"]["node_id"], "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
      EXPECT_EQ(payload["tags"]["node_name"], "node-1");
      EXPECT_EQ(payload["release"], "abc123def456");
      EXPECT_EQ(payload["environment"], "development");
      EXPECT_EQ(payload["extra"]["err"], "disk full");
      std::string file = payload["stacktrace"]["frames"][0]["filename"];
      EXPECT_NE(file.find("observability_itest.cpp"), std::string::npos);
    } else {
      ASSERT_EQ(item["type"], "log");
      for (const json& l : payload["items"]) {
        ++logItems;
        EXPECT_TRUE(l["level"] == "error" || l["level"] == "warn");
      }
    }
  }
  EXPECT_EQ(events, 1);  // the warning is a log entry only
  EXPECT_EQ(logItems, 2);
}

TEST(Observability, FlushGivesUpAtItsLimitAndLoggingNeverWaits) {
  Reset reset;
  Receiver rx(/*hang=*/true);
  auto h = SentryHandler(Context(), rx.Dsn(), "test", "r", "n", 0, false);
  ASSERT_TRUE(h && *h);
  log::Logger logger(*h);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) logger.Error("boom", {{"i", i}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // generous: never the network's time
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Flush(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Observability, NoDsnOrBadDsn) {
  Reset reset;
  auto none = SentryHandler(Context(), "", "", "r", "n", 0, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(Flush(10ms));  // nothing to wait for
  auto bad = SentryHandler(Context(), "not a dsn", "", "r", "n", 0, false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("dsn"), std::string::npos);
  SetNodeTags("x", "y");  // no effect without a client
}

}  // namespace
}  // namespace nvr::observability
