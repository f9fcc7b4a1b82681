/*
 * Turns log calls into JSON lines and passes them to one or more sinks. A Logger call is filtered
 * by the handler's Enabled, packed into a Record stamped with the current time and given to
 * Handle, where JsonHandler builds the whole line in a per-thread buffer and writes it in one go.
 * Deriving a logger makes a new handler and leaves the old one as it was; attributes given there
 * are encoded at once and pasted into later lines as text. New assembles all this over a rotating
 * file.
 */
#include "server/pkg/logger/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "server/pkg/logger/json.h"
#include "server/platform/logfile/rotating_file.h"

namespace nvr::log {
namespace {

// The callers pass 64-bit integers, whose longest texts have 20 characters (-9223372036854775808,
// 18446744073709551615), so the buffer cannot run out and r.ec needs no check.
void appendNumber(std::string& out, auto v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends `a` as a member of the object being written; `comma` says whether a
// member precedes it and becomes true once something was written.
void appendMember(std::string& out, const Attr& a, bool& comma) {
  if (a.GetKind() == Attr::Kind::Group) {
    if (a.Group().empty()) return;
    if (a.Key().empty()) {  // an unnamed group is inlined
      // The children share the caller's `comma`: an unnamed group of a=1 and b=2 after x=0 comes
      // out as "x":0,"a":1,"b":2 without braces.
      for (const Attr& child : a.Group()) appendMember(out, child, comma);
      return;
    }
  }
  if (comma) out.push_back(',');
  json::AppendString(out, a.Key());
  out.push_back(':');
  a.AppendJson(out);
  comma = true;
}

// Thread-local line buffers. The buffer is moved out while in use so that a
// handler that logs from inside a write gets a fresh one.
class LineBuffer {
 public:
  LineBuffer() : s_(std::move(spare())) { s_.clear(); }
  ~LineBuffer() {
    // A buffer that grew past 64 KiB is freed, so that one huge line does not hold memory for the
    // life of the thread. In nested use the inner buffer goes back first and the outer one
    // replaces it.
    if (s_.capacity() <= kKeepCapacity) spare() = std::move(s_);
  }
  std::string& Get() { return s_; }

 private:
  static constexpr size_t kKeepCapacity = 64 << 10;
  static std::string& spare() {
    thread_local std::string s;
    return s;
  }
  std::string s_;
};

// No field changes after construction, so threads can share one handler as far as its own state
// goes; the writer has to cope with concurrent Write calls. `frames_` holds at least one element,
// as JsonLines starts with one and derivation can only add; Handle and WithAttrs rely on that.
class JsonHandler final : public Handler {
 public:
  // Attributes of With and WithGroup, encoded once: frames_[0] is the top
  // level, each further frame one open group.
  struct Frame {
    std::string group;
    std::string members;  // "k":v,"k2":v2
  };

  JsonHandler(std::shared_ptr<LineWriter> writer, std::string head, Level min,
              std::vector<Frame> frames)
      : writer_(std::move(writer)), head_(std::move(head)), min_(min), frames_(std::move(frames)) {}

  bool Enabled(Level level) const override { return level >= min_; }

  // Writes the fixed fields, walks the frames from the outside in, then adds the record's
  // attributes inside the innermost group. With a=1 at the top, b=2 in group g and count=3 in the
  // record, the tail is "a":1,"g":{"b":2,"count":3}}.
  void Handle(const Record& r) override {
    LineBuffer lb;
    std::string& out = lb.Get();
    out.append("{\"time\":\"");
    json::AppendLocalTime(out, r.time);
    out.append("\",\"level\":\"");
    out.append(LevelText(r.level));
    out.append("\",\"msg\":");
    json::AppendString(out, r.msg);
    out.append(head_);

    // Groups without any member are left out, as are trailing empty frames.
    size_t last = 0;
    // Finds the deepest frame that must be opened. An empty frame before it is opened too, being
    // its parent: g without members around h with k=1 gives "g":{"h":{"k":1}}.
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (!frames_[i].members.empty()) last = i;
    }
    bool recordHasMembers = false;
    for (const Attr& a : r.attrs) {
      if (a.GetKind() != Attr::Kind::Group || !a.Group().empty()) recordHasMembers = true;
    }
    // The record's attributes belong to the innermost group, so every frame is opened, even one
    // without members of its own.
    if (recordHasMembers) last = frames_.size() - 1;

    bool comma = true;
    for (size_t i = 0; i <= last; ++i) {
      const Frame& f = frames_[i];
      if (i > 0) {
        if (comma) out.push_back(',');
        json::AppendString(out, f.group);
        out.append(":{");
        // Nothing follows the brace yet, so neither the members nor a directly nested group may
        // start with a comma.
        comma = false;
      }
      if (!f.members.empty()) {
        if (comma) out.push_back(',');
        out.append(f.members);
        comma = true;
      }
    }
    if (recordHasMembers) {
      for (const Attr& a : r.attrs) appendMember(out, a, comma);
    }
    // Frame 0 opens no brace of its own, so `last` equals the number of open groups.
    out.append(last, '}');
    out.append("}\n");
    // A failed write is dropped on purpose: logging never fails its caller.
    (void)writer_->Write(out);
  }

  // Encodes into the innermost frame of a copy: after WithGroup("g") the attributes land inside g,
  // before it at the top level.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    if (attrs.empty()) return clone();
    auto frames = frames_;
    std::string& m = frames.back().members;
    bool comma = !m.empty();
    for (const Attr& a : attrs) appendMember(m, a, comma);
    return std::make_shared<JsonHandler>(writer_, head_, min_, std::move(frames));
  }

  std::shared_ptr<Handler> WithGroup(std::string name) override {
    if (name.empty()) return clone();
    auto frames = frames_;
    frames.push_back(Frame{std::move(name), {}});
    return std::make_shared<JsonHandler>(writer_, head_, min_, std::move(frames));
  }

 private:
  std::shared_ptr<Handler> clone() {
    return std::make_shared<JsonHandler>(writer_, head_, min_, frames_);
  }

  std::shared_ptr<LineWriter> writer_;
  std::string head_;  // ,"service":"..."
  Level min_;
  std::vector<Frame> frames_;
};

class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> hs) : handlers_(std::move(hs)) {}

  // One willing handler is enough, so Handle has to ask each of them again. Without handlers the
  // answer is false and Logger drops the record.
  bool Enabled(Level level) const override {
    for (const auto& h : handlers_) {
      if (h->Enabled(level)) return true;
    }
    return false;
  }

  // The record is handed over as const, so no handler sees what another one
  // might derive from it.
  void Handle(const Record& r) override {
    for (const auto& h : handlers_) {
      if (!h->Enabled(r.level)) continue;
      try {
        h->Handle(r);
      } catch (...) {
        // A failing handler must not keep the record from the others.
      }
    }
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<std::shared_ptr<Handler>> next;
    // `attrs` is copied for each handler; moving it would leave the later handlers without
    // attributes.
    for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
    return std::make_shared<FanoutHandler>(std::move(next));
  }

  std::shared_ptr<Handler> WithGroup(std::string name) override {
    std::vector<std::shared_ptr<Handler>> next;
    for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
    return std::make_shared<FanoutHandler>(std::move(next));
  }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Writes the value without its key. For groups it and appendMember call each other, one round per
// nesting level. `kind_` tells which union member the constructor set, so a case must read that
// one.
void Attr::AppendJson(std::string& out) const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Duration:
      appendNumber(out, num_.i);
      break;
    case Kind::Uint:
      appendNumber(out, num_.u);
      break;
    case Kind::Float:
      // JSON has no NaN or infinities; they are written as text.
      if (std::isnan(num_.f)) {
        out.append("\"NaN\"");
      } else if (std::isinf(num_.f)) {
        out.append(num_.f > 0 ? "\"+Inf\"" : "\"-Inf\"");
      } else {
        fmt::format_to(std::back_inserter(out), "{}", num_.f);
      }
      break;
    case Kind::Bool:
      out.append(num_.b ? "true" : "false");
      break;
    case Kind::Text:
      json::AppendString(out, text_);
      break;
    case Kind::Time:
      out.push_back('"');
      if (IsZero(TimeValue())) {
        out.append("0001-01-01T00:00:00Z");
      } else {
        json::AppendLocalTime(out, TimeValue());
      }
      out.push_back('"');
      break;
    case Kind::Raw:
      // An empty value would leave nothing after the key's colon and make the line invalid JSON.
      out.append(text_.empty() ? std::string_view("null") : text_);
      break;
    case Kind::Group: {
      out.push_back('{');
      bool comma = false;
      for (const Attr& a : group_) appendMember(out, a, comma);
      out.push_back('}');
      break;
    }
  }
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                 std::source_location where) const {
  LogAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()), where);
}

void Logger::LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs,
                      std::source_location where) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  handler_->Handle(Record{std::chrono::system_clock::now(), level, msg, attrs, where});
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::vector<Attr>(attrs));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (!handler_) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

std::shared_ptr<Handler> JsonLines(std::shared_ptr<LineWriter> writer, std::string service,
                                   Level min) {
  std::string head;
  if (!service.empty()) {
    // The leading comma lets Handle append this straight after the msg value.
    head = ",\"service\":";
    json::AppendString(head, service);
  }
  return std::make_shared<JsonHandler>(std::move(writer), std::move(head), min,
                                       std::vector<JsonHandler::Frame>(1));
}

std::shared_ptr<Handler> Fanout(std::vector<std::shared_ptr<Handler>> handlers) {
  return std::make_shared<FanoutHandler>(std::move(handlers));
}

void Logger::ReportFault(std::string_view msg, const FaultInfo& fault) const {
  Error(msg, {{"panic", fault.panic}, {"stack", fault.stack}});
}

const Logger& Stderr() {
  // Never destroyed: tasks may still log while static objects are torn down.
  static const Logger* log = new Logger(JsonLines(logfile::FdWriter(STDERR_FILENO), ""));
  return *log;
}

Result<Opened> New(std::string service, const std::filesystem::path& dir,
                   std::vector<std::shared_ptr<Handler>> extra) {
  // Set before the steps that can fail, so it holds even when New returns an error. The pointer
  // stays valid because Stderr() does not free its logger.
  SetDefaultFaultLog(&Stderr());
  logfile::RotateOptions opts;
  if (auto st = logfile::CreateDirectories(dir, opts.dir_mode); !st) {
    return Fail(Error::Wrapping(
        fmt::format("create log directory {}: {}", dir.string(), st.error().Message()),
        st.error()));
  }
  opts.file = dir / "nvr.log";
  auto file = logfile::RotatingFile::Open(opts);
  if (!file) {
    return Fail(Error::Wrapping(
        fmt::format("open log file {}: {}", opts.file.string(), file.error().Message()),
        file.error()));
  }
  std::shared_ptr<LineWriter> writer = std::move(*file);
  // The service is left empty because the With call below adds it; giving it in both places would
  // write the field twice.
  std::shared_ptr<Handler> handler = JsonLines(writer, "", Level::Debug);
  if (!extra.empty()) {
    extra.insert(extra.begin(), handler);
    handler = Fanout(std::move(extra));
  }
  // "service" is an attribute of the logger, so every handler sees it.
  Logger logger = Logger(handler).With({Attr("service", service)});
  // The handler keeps its own reference to the writer, so loggers that outlive Opened still have a
  // writer to call.
  return Opened{std::move(logger), std::move(writer)};
}

}  // namespace nvr::log
