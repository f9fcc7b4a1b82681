#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/core/time.h"
#include "server/platform/logfile/line_writer.h"

namespace nvr::log {

using logfile::LineWriter;

enum class Level : int8_t { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelText(Level level);

// A value that is already JSON (request headers, bodies); written unchanged.
struct RawJson {
  std::string json;
};

// One key and a typed value. The constructors are per category on purpose: a
// variant built from an int would be ambiguous between the integer kinds.
class Attr {
 public:
  enum class Kind : uint8_t { Int, Uint, Float, Bool, Text, Duration, Time, Raw, Group };

  template <std::signed_integral T>
  Attr(std::string k, T v) : key_(std::move(k)), kind_(Kind::Int) {
    num_.i = int64_t(v);
  }
  template <std::unsigned_integral T>
  Attr(std::string k, T v) : key_(std::move(k)), kind_(Kind::Uint) {
    num_.u = uint64_t(v);
  }
  Attr(std::string k, double v) : key_(std::move(k)), kind_(Kind::Float) { num_.f = v; }
  Attr(std::string k, bool v) : key_(std::move(k)), kind_(Kind::Bool) { num_.b = v; }
  Attr(std::string k, std::string_view v) : key_(std::move(k)), kind_(Kind::Text), text_(v) {}
  Attr(std::string k, const char* v) : Attr(std::move(k), std::string_view(v)) {}
  Attr(std::string k, std::string v) : key_(std::move(k)), kind_(Kind::Text), text_(std::move(v)) {}
  // Written as a whole number of nanoseconds.
  Attr(std::string k, std::chrono::nanoseconds v) : key_(std::move(k)), kind_(Kind::Duration) {
    num_.i = v.count();
  }
  // Written in RFC 3339 local time, like "time".
  Attr(std::string k, Time v) : key_(std::move(k)), kind_(Kind::Time) {
    num_.i = v.time_since_epoch().count();
  }
  // Written as the error's message text.
  Attr(std::string k, const Error& e) : key_(std::move(k)), kind_(Kind::Text), text_(e.Message()) {}
  Attr(std::string k, RawJson v) : key_(std::move(k)), kind_(Kind::Raw), text_(std::move(v.json)) {}
  // A nested object.
  Attr(std::string k, std::vector<Attr> group)
      : key_(std::move(k)), kind_(Kind::Group), group_(std::move(group)) {}

  const std::string& Key() const { return key_; }
  Kind GetKind() const { return kind_; }
  int64_t Int() const { return num_.i; }
  uint64_t Uint() const { return num_.u; }
  double Float() const { return num_.f; }
  bool Bool() const { return num_.b; }
  std::chrono::nanoseconds Duration() const { return std::chrono::nanoseconds(num_.i); }
  Time TimeValue() const { return Time(Time::duration(num_.i)); }
  // Text, error message or raw JSON.
  const std::string& Text() const { return text_; }
  const std::vector<Attr>& Group() const { return group_; }

  // The value in the form of a log line (a JSON value).
  void AppendJson(std::string& out) const;

 private:
  std::string key_;
  Kind kind_;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } num_{};
  std::string text_;
  std::vector<Attr> group_;
};

// A record as handlers see it. The message and attributes are borrowed for the
// duration of Handle; a handler that keeps them must copy.
struct Record {
  Time time;
  Level level;
  std::string_view msg;
  std::span<const Attr> attrs;
  std::source_location where;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Handlers report nothing: a failing sink must not disturb the caller.
  virtual void Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// A cheap handle over one handler. A default-constructed logger drops
// everything. The task guards of platform/core report to it as a FaultLog.
class Logger final : public FaultLog {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {},
           std::source_location where = std::source_location::current()) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location where = std::source_location::current()) const {
    Log(Level::Debug, msg, attrs, where);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location where = std::source_location::current()) const {
    Log(Level::Info, msg, attrs, where);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location where = std::source_location::current()) const {
    Log(Level::Warn, msg, attrs, where);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location where = std::source_location::current()) const {
    Log(Level::Error, msg, attrs, where);
  }
  // For attribute lists built at run time.
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs,
                std::source_location where = std::source_location::current()) const;

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

  // FaultLog: an error record `msg` with "panic" and "stack".
  void ReportFault(std::string_view msg, const FaultInfo& fault) const override;

 private:
  std::shared_ptr<Handler> handler_;
};

// JSON lines into `writer`: "time", "level", "msg", "service" (left out when
// empty), then the derived attributes, then the record's, in order. Each line
// is one Write call.
std::shared_ptr<Handler> JsonLines(std::shared_ptr<LineWriter> writer, std::string service,
                                   Level min = Level::Debug);

// Passes each record to every enabled handler in order; a handler that throws
// does not stop the ones after it.
std::shared_ptr<Handler> Fanout(std::vector<std::shared_ptr<Handler>> handlers);

// The fallback for code without a logger: JSON lines on standard error.
const Logger& Stderr();

// The node's logger over the rotating "nvr.log" in `dir`, with `extra`
// handlers behind the file handler. Close `closer` at the very end; records
// logged after that are dropped. Also makes Stderr() the default fault log of
// the task guards, so that tasks started without a logger report in JSON too.
struct Opened {
  Logger logger;
  std::shared_ptr<LineWriter> closer;
};
Result<Opened> New(std::string service, const std::filesystem::path& dir,
                   std::vector<std::shared_ptr<Handler>> extra = {});

}  // namespace nvr::log
