/*
 * Feeds log records and fatal failures to one error-reporting client. SentryHandler builds the
 * client, stores it in a mutex-guarded global and returns a handler that holds its own reference
 * to it. Records then go straight from the handler to the client, while flushing, tagging and
 * fatal reports look the client up in the global. Those calls therefore do nothing useful until
 * SentryHandler has succeeded with a dsn.
 */
#include "server/pkg/observability/observability.h"

#include <exception>
#include <mutex>

#include "server/pkg/observability/http_transport.h"

namespace nvr::observability {

using json = nlohmann::ordered_json;

namespace {

std::mutex clientMu;
std::shared_ptr<sentry::Client> globalClient;

// Returns a copy of the pointer, so the lock is not held during a slow call such as Flush, and the
// client outlives a reset that happens meanwhile.
std::shared_ptr<sentry::Client> client() {
  std::lock_guard lock(clientMu);
  return globalClient;
}

sentry::Level toSentry(log::Level l) {
  switch (l) {
    case log::Level::Debug: return sentry::Level::Debug;
    case log::Level::Info: return sentry::Level::Info;
    case log::Level::Warn: return sentry::Level::Warning;
    case log::Level::Error: return sentry::Level::Error;
  }
  return sentry::Level::Info;
}

json attrValue(const log::Attr& a) {
  using K = log::Attr::Kind;
  switch (a.GetKind()) {
    case K::Int: return a.Int();
    case K::Uint: return a.Uint();
    case K::Float: return a.Float();
    case K::Bool: return a.Bool();
    // A bare count in the duration type's own tick, with no unit in the value.
    case K::Duration: return a.Duration().count();
    case K::Time: return FormatRFC3339(a.TimeValue());
    case K::Raw: return a.Text();
    case K::Text: return a.Text();
    case K::Group: {
      json obj = json::object();
      for (const log::Attr& g : a.Group()) obj[g.Key()] = attrValue(g);
      return obj;
    }
  }
  return nullptr;
}

// Attributes as one flat object: groups become dotted keys.
void flatten(std::string_view prefix, std::span<const log::Attr> attrs, json& out) {
  for (const log::Attr& a : attrs) {
    // Nesting builds the key step by step: group "req" holding group "peer" holding "ip" ends as
    // "req.peer.ip". Assignment below means that a later attribute with the same full key replaces
    // the earlier one.
    std::string key = prefix.empty() ? a.Key() : std::string(prefix) + "." + a.Key();
    if (a.GetKind() == log::Attr::Kind::Group) {
      flatten(key, a.Group(), out);
    } else {
      out[key] = attrValue(a);
    }
  }
}

// Handler that is not changed after construction: WithAttrs and WithGroup return new bridges
// sharing the client, so loggers derived from one another do not affect each other.
class Bridge final : public log::Handler {
 public:
  Bridge(std::shared_ptr<sentry::Client> c, std::vector<log::Attr> attrs, std::string group)
      : client_(std::move(c)), attrs_(std::move(attrs)), group_(std::move(group)) {}

  bool Enabled(log::Level) const override { return true; }

  void Handle(const log::Record& r) override {
    json attributes = json::object();
    // Stored attributes already carry their group, hence the empty prefix; the record's own get
    // the current group. They come second, so the record wins on an equal key.
    flatten("", attrs_, attributes);
    flatten(group_, r.attrs, attributes);
    sentry::SourceLocation where{r.where.file_name(), r.where.function_name(), r.where.line()};
    if (r.level >= log::Level::Error) {
      sentry::Event e;
      e.level = sentry::Level::Error;
      e.message = std::string(r.msg);
      e.timestamp = r.time;
      // Copied, not moved, because the log entry below needs the same attributes and location.
      e.extra = attributes;
      e.where = where;
      client_->CaptureEvent(std::move(e));
    }
    sentry::LogEntry l;
    l.level = toSentry(r.level);
    l.body = std::string(r.msg);
    l.timestamp = r.time;
    l.attributes = std::move(attributes);
    l.where = std::move(where);
    client_->CaptureLog(std::move(l));
  }

  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override {
    std::vector<log::Attr> all = attrs_;
    // Attributes are tied to the group open at this moment. With group_ "a.b", an attribute "x" is
    // stored inside a group attribute keyed "a.b" and flattens to "a.b.x", whatever groups are
    // opened later.
    if (group_.empty()) {
      all.insert(all.end(), attrs.begin(), attrs.end());
    } else {
      all.emplace_back(group_, std::move(attrs));
    }
    return std::make_shared<Bridge>(client_, std::move(all), group_);
  }

  std::shared_ptr<log::Handler> WithGroup(std::string name) override {
    return std::make_shared<Bridge>(client_, attrs_,
                                    group_.empty() ? std::move(name) : group_ + "." + name);
  }

 private:
  std::shared_ptr<sentry::Client> client_;
  std::vector<log::Attr> attrs_;
  std::string group_;
};

}  // namespace

Result<std::shared_ptr<log::Handler>> SentryHandler(const Context&, std::string_view dsn,
                                                    std::string environment, std::string release,
                                                    std::string serverName, double,
                                                    bool, std::unique_ptr<sentry::Transport> transport) {
  // Traces are not collected (the sample rate only matters for them), and the
  // client has no debug output of its own.
  if (dsn.empty()) return std::shared_ptr<log::Handler>();
  // Parsed before the default transport is made, so a bad dsn starts no network runtime and leaves
  // the global client as it was.
  auto parsed = sentry::ParseDsn(dsn);
  if (!parsed) return Fail(parsed.error());
  if (!transport) transport = NewHTTPTransport();
  sentry::Options opts;
  opts.environment = environment.empty() ? "development" : std::move(environment);
  opts.release = std::move(release);
  opts.serverName = std::move(serverName);
  auto c = std::make_shared<sentry::Client>(*parsed, std::move(opts), std::move(transport));
  {
    std::lock_guard lock(clientMu);
    globalClient = c;
  }
  return std::shared_ptr<log::Handler>(std::make_shared<Bridge>(c, std::vector<log::Attr>{}, ""));
}

bool Flush(std::chrono::milliseconds timeout) {
  auto c = client();
  return !c || c->Flush(timeout);
}

void SetNodeTags(std::string_view nodeId, std::string_view nodeName) {
  if (auto c = client()) c->SetTags({{"node_id", std::string(nodeId)}, {"node_name", std::string(nodeName)}});
}

void ReportFatal(std::string_view what) {
  auto c = client();
  if (!c) return;
  sentry::Event e;
  e.level = sentry::Level::Fatal;
  e.message = std::string(what);
  c->CaptureEvent(std::move(e));
  c->Flush(std::chrono::seconds(2));
}

void InstallTerminateHook() {
  std::set_terminate([] {
    std::string what = "terminate called";
    if (auto ex = std::current_exception()) {
      try {
        // Rethrowing is the way to learn the type of a current exception, and only std::exception
        // offers a text.
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        what = std::string("terminate called after an exception: ") + e.what();
      } catch (...) {
        what = "terminate called after an unknown exception";
      }
    }
    ReportFatal(what);
    // A terminate handler must not return, so the process ends here even when there was no client
    // to report to.
    std::abort();
  });
}

void ResetForTest() {
  std::lock_guard lock(clientMu);
  globalClient.reset();
}

}  // namespace nvr::observability
