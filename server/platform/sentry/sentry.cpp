#include "server/platform/sentry/sentry.h"

#include <charconv>
#include <exception>

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::sentry {

using json = nlohmann::ordered_json;
using namespace std::chrono;

Result<Dsn> ParseDsn(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("invalid dsn: {}", why)); };
  Dsn d;
  auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return bad("missing scheme");
  d.scheme = std::string(text.substr(0, schemeEnd));
  if (d.scheme != "http" && d.scheme != "https") return bad("unsupported scheme");
  std::string_view rest = text.substr(schemeEnd + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return bad("missing public key");
  std::string_view userinfo = rest.substr(0, at);
  d.publicKey = std::string(userinfo.substr(0, userinfo.find(':')));
  if (d.publicKey.empty()) return bad("missing public key");
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("missing project id");
  std::string_view hostport = rest.substr(0, slash);
  std::string_view pathAndProject = rest.substr(slash + 1);
  // IPv6 literal in brackets, then an optional port.
  size_t portSep = std::string_view::npos;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("invalid host");
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return bad("invalid host");
      portSep = close + 1;
    }
  } else {
    portSep = hostport.rfind(':');
  }
  std::string_view host =
      portSep == std::string_view::npos ? hostport : hostport.substr(0, portSep);
  if (host.empty()) return bad("missing host");
  d.host = std::string(host);
  d.port = d.scheme == "https" ? 443 : 80;
  if (portSep != std::string_view::npos) {
    std::string_view p = hostport.substr(portSep + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535)
      return bad("invalid port");
    d.port = uint16_t(v);
  }
  while (!pathAndProject.empty() && pathAndProject.back() == '/') pathAndProject.remove_suffix(1);
  auto lastSlash = pathAndProject.rfind('/');
  if (lastSlash == std::string_view::npos) {
    d.project = std::string(pathAndProject);
  } else {
    d.path = std::string(pathAndProject.substr(0, lastSlash));
    d.project = std::string(pathAndProject.substr(lastSlash + 1));
  }
  if (d.project.empty()) return bad("missing project id");
  return d;
}

std::string Dsn::EnvelopeURL() const {
  bool defaultPort = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  std::string url = scheme + "://" + host;
  if (!defaultPort) url += ":" + std::to_string(port);
  url += "/";
  if (!path.empty()) url += path + "/";
  return url + "api/" + project + "/envelope/";
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "error";
}

namespace {

std::string eventId() { return HexEncode(RandomBytes(16)); }

std::string envelopeHeader(const std::string& id) {
  json h;
  h["event_id"] = id;
  h["sent_at"] = FormatRFC3339(system_clock::now());
  return h.dump(-1, ' ', false, json::error_handler_t::replace);
}

json typedAttribute(const json& v) {
  std::string_view type = "string";
  if (v.is_boolean()) {
    type = "boolean";
  } else if (v.is_number_integer()) {
    type = "integer";
  } else if (v.is_number_float()) {
    type = "double";
  }
  json out;
  out["value"] = v.is_primitive() ? v : json(v.dump());
  out["type"] = type;
  return out;
}

// Seconds to pause from Retry-After or X-Sentry-Rate-Limits ("60:error:org, 10::key").
seconds pauseFor(const Transport::Response& r) {
  int64_t best = 0;
  auto leadingNumber = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  std::string_view limits = r.rateLimits;
  while (!limits.empty()) {
    auto comma = limits.find(',');
    best = std::max(best, leadingNumber(limits.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    limits.remove_prefix(comma + 1);
  }
  if (best == 0) best = leadingNumber(r.retryAfter);
  if (best == 0 && r.status == 429) best = 60;
  return seconds(best);
}

}  // namespace

Client::Client(Dsn dsn, Options opts, std::unique_ptr<Transport> transport)
    : dsn_(std::move(dsn)),
      opts_(std::move(opts)),
      url_(dsn_.EnvelopeURL()),
      auth_(fmt::format("Sentry sentry_version=7, sentry_client=nvr/{}, sentry_key={}",
                        opts_.release, dsn_.publicKey)),
      transport_(std::move(transport)) {
  // A fault loses the envelope being sent; the sender goes on a second later.
  SafeLoop(sender_, stop_, nullptr, "error report sender", [this](const Context&) { run(); });
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  stop_.Cancel();
  sender_.Join();
}

std::string Client::EventEnvelope(const Event& e) const {
  std::string id = eventId();
  json ev;
  ev["event_id"] = id;
  ev["timestamp"] = FormatRFC3339(IsZero(e.timestamp) ? system_clock::now() : e.timestamp);
  ev["level"] = LevelName(e.level);
  ev["platform"] = "native";
  ev["message"] = {{"formatted", e.message}};
  ev["server_name"] = opts_.serverName;
  ev["release"] = opts_.release;
  ev["environment"] = opts_.environment;
  {
    std::lock_guard lock(mu_);
    ev["tags"] = tags_;
  }
  ev["extra"] = e.extra;
  if (!e.where.file.empty()) {
    ev["stacktrace"] = {{"frames", json::array({{{"filename", e.where.file},
                                                 {"lineno", e.where.line},
                                                 {"function", e.where.function}}})}};
  }
  std::string payload = ev.dump(-1, ' ', false, json::error_handler_t::replace);
  json item{{"type", "event"}, {"length", payload.size()}};
  return envelopeHeader(id) + "\n" + item.dump() + "\n" + payload + "\n";
}

std::string Client::LogEnvelope(const std::vector<LogEntry>& logs) const {
  json items = json::array();
  for (const LogEntry& l : logs) {
    json attrs = json::object();
    for (auto& [k, v] : l.attributes.items()) attrs[k] = typedAttribute(v);
    if (!l.where.file.empty()) {
      attrs["code.file.path"] = typedAttribute(l.where.file);
      attrs["code.line.number"] = typedAttribute(l.where.line);
      attrs["code.function.name"] = typedAttribute(l.where.function);
    }
    if (!opts_.environment.empty()) attrs["sentry.environment"] = typedAttribute(opts_.environment);
    if (!opts_.release.empty()) attrs["sentry.release"] = typedAttribute(opts_.release);
    Time t = IsZero(l.timestamp) ? system_clock::now() : l.timestamp;
    json item;
    item["timestamp"] = double(duration_cast<microseconds>(t.time_since_epoch()).count()) / 1e6;
    item["level"] = l.level == Level::Warning ? "warn" : std::string(LevelName(l.level));
    item["body"] = l.body;
    item["attributes"] = std::move(attrs);
    items.push_back(std::move(item));
  }
  json payload{{"items", std::move(items)}};
  json header{{"type", "log"},
              {"item_count", logs.size()},
              {"content_type", "application/vnd.sentry.items.log+json"}};
  return envelopeHeader(eventId()) + "\n" + header.dump() + "\n" +
         payload.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void Client::CaptureEvent(Event e) {
  std::string env = EventEnvelope(e);
  std::lock_guard lock(mu_);
  enqueue(std::move(env));
}

void Client::CaptureLog(LogEntry e) {
  std::lock_guard lock(mu_);
  if (pendingLogs_.empty()) firstPendingLog_ = steady_clock::now();
  pendingLogs_.push_back(std::move(e));
  if (pendingLogs_.size() >= opts_.logBatch) takeLogBatch();
  cv_.notify_one();
}

void Client::SetTags(std::map<std::string, std::string> tags) {
  std::lock_guard lock(mu_);
  for (auto& [k, v] : tags) tags_[k] = std::move(v);
}

void Client::enqueue(std::string envelope) {
  if (queue_.size() >= opts_.queueLimit) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(envelope));
  ++queued_;
  cv_.notify_one();
}

void Client::takeLogBatch() {
  if (pendingLogs_.empty()) return;
  std::vector<LogEntry> batch;
  batch.swap(pendingLogs_);
  // Formatting under the lock keeps batches in order; log batches are small.
  enqueue(LogEnvelope(batch));
}

bool Client::Flush(milliseconds timeout) {
  std::unique_lock lock(mu_);
  takeLogBatch();
  uint64_t target = queued_;
  return sentCv_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

uint64_t Client::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Client::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // With no logs pending the due time is stale: wait for the first log,
    // then for its batch's due time.
    const bool logsPending = !pendingLogs_.empty();
    const auto logsDue = firstPendingLog_ + opts_.logInterval;
    cv_.wait_until(lock, logsPending ? logsDue : steady_clock::now() + hours(1), [&] {
      return stopping_ || !queue_.empty() ||
             (logsPending ? steady_clock::now() >= logsDue : !pendingLogs_.empty());
    });
    if (stopping_) return;
    if (queue_.empty()) {
      if (logsPending && steady_clock::now() >= logsDue) takeLogBatch();
      continue;
    }
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    bool paused = steady_clock::now() < pausedUntil_;
    lock.unlock();
    // A send that faults still counts as done, so that Flush does not wait for
    // it; the fault then goes on to the task guard.
    std::exception_ptr fault;
    if (!paused) {
      try {
        auto r = transport_->Post(
            url_, {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}},
            std::move(envelope), opts_.timeout);
        // Failed deliveries are not retried and not logged: a log line about
        // reporting would be reported in turn.
        if (r) noteRateLimit(*r);
      } catch (...) {
        fault = std::current_exception();
      }
    }
    lock.lock();
    if (paused) ++dropped_;
    ++done_;
    sentCv_.notify_all();
    if (fault) std::rethrow_exception(fault);
  }
}

void Client::noteRateLimit(const Transport::Response& r) {
  if (r.status != 429 && r.rateLimits.empty()) return;
  auto pause = pauseFor(r);
  if (pause.count() == 0) return;
  std::lock_guard lock(mu_);
  pausedUntil_ = steady_clock::now() + pause;
}

}  // namespace nvr::sentry
