#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/core/time.h"

namespace nvr::sentry {

struct Dsn {
  std::string scheme, publicKey, host;
  uint16_t port = 0;
  std::string path, project;

  // scheme://host[:port]/[path/]api/<project>/envelope/
  std::string EnvelopeURL() const;
};
// scheme://KEY[:SECRET]@HOST[:PORT]/[PATH/]PROJECT
Result<Dsn> ParseDsn(std::string_view text);

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view LevelName(Level);

struct SourceLocation {
  std::string file, function;
  uint32_t line = 0;
};

struct Event {
  Level level = Level::Error;
  std::string message;
  Time timestamp{};
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  SourceLocation where;
};

struct LogEntry {
  Level level = Level::Info;
  std::string body;
  Time timestamp{};
  // Attribute values as text, numbers or booleans.
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
  SourceLocation where;
};

// What the client needs of an HTTP client: one POST, never following redirects.
class Transport {
 public:
  struct Response {
    int status = 0;
    std::string retryAfter, rateLimits;  // Retry-After, X-Sentry-Rate-Limits
  };
  virtual ~Transport() = default;
  virtual Result<Response> Post(const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string body, std::chrono::milliseconds timeout) = 0;
};

struct Options {
  std::string environment, release, serverName;
  size_t queueLimit = 1000;
  std::chrono::milliseconds timeout{10'000};
  size_t logBatch = 100;
  std::chrono::milliseconds logInterval{1000};
};

// Queues events and log entries as envelopes and sends them from one thread, so
// that a caller never waits for the network. A full queue drops silently: a log
// line about the drop would come back here.
class Client {
 public:
  Client(Dsn dsn, Options opts, std::unique_ptr<Transport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void CaptureEvent(Event e);
  void CaptureLog(LogEntry e);
  void SetTags(std::map<std::string, std::string> tags);
  // True when everything queued before the call was sent within `timeout`.
  bool Flush(std::chrono::milliseconds timeout);
  uint64_t Dropped() const;

  // The envelope forms, exposed for tests.
  std::string EventEnvelope(const Event& e) const;
  std::string LogEnvelope(const std::vector<LogEntry>& logs) const;

 private:
  void enqueue(std::string envelope);  // with mu_ held
  void takeLogBatch();                 // with mu_ held
  void run();
  void noteRateLimit(const Transport::Response& r);

  const Dsn dsn_;
  const Options opts_;
  const std::string url_, auth_;
  std::unique_ptr<Transport> transport_;

  mutable std::mutex mu_;
  std::condition_variable cv_, sentCv_;
  std::map<std::string, std::string> tags_;
  std::deque<std::string> queue_;
  std::vector<LogEntry> pendingLogs_;
  std::chrono::steady_clock::time_point firstPendingLog_{};
  uint64_t queued_ = 0, done_ = 0, dropped_ = 0;
  std::chrono::steady_clock::time_point pausedUntil_{};
  bool stopping_ = false;
  Context stop_;  // ends the sender's wait after a fault
  TaskGroup sender_;
};

}  // namespace nvr::sentry
