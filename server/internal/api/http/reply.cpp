/*
 * Turns the outcome of a handler into an HTTP reply and a log record, and bounds request bodies.
 * Store and internal failures all end in base::error, which picks the reply text and the log level
 * from the status, from whether the cause is a cancellation and from whether the client is still
 * there. Failed body reads and decodes answer at once and give false, so a caller can return the
 * result directly. The UUID parsers at the end write no reply; they hand their failure back as a
 * Result.
 */
#include "server/internal/api/http/reply.h"

#include <fmt/format.h>

#include <utility>

#include "server/internal/auth/client_ip.h"
#include "server/internal/storage/results.h"
#include "server/platform/core/context.h"
#include "server/platform/core/time.h"

namespace nvr::api {

namespace {

// The body of a request that declared more than its route takes.
class declaredTooLarge final : public http::BodyReader {
 public:
  Result<size_t> Read(std::span<std::byte>) override { return Fail(http::ErrBodyTooLarge); }
};

}  // namespace

void limitBody(http::Request& r, uint64_t n) {
  // A body without a declared length counts as 0 here and is left to the counting reader. A length
  // equal to `n` passes. The reader is replaced, not wrapped, so the real body is never touched.
  if (r.ContentLength().value_or(0) > n) return r.SetBody(std::make_shared<declaredTooLarge>());
  r.SetBody(http::LimitBody(r.BodyPtr(), n));
}

void base::reply(http::ResponseWriter& w, const nvr::json::Ordered& v, int status) const {
  nvr::json::Reply(w, v, status);
}

void base::reply(http::ResponseWriter& w, const nvr::json::Sorted& v, int status) const {
  nvr::json::Reply(w, v, status);
}

void base::encodeFailed(std::string_view what) const { log.Error("json encode", {{"err", what}}); }

void base::error(http::ResponseWriter& w, const Error& err, int status) const {
  // The two cancellation branches must come before the general one, which would log them as
  // errors. They replace the given status: a 500 becomes 499 or 503. Below 500 a cancelled cause
  // is treated like any other client error.
  if (status >= 500 && Is(err, ErrCanceled) && w.ClientGone()) {
    // Nothing failed here and no one reads the reply; the fixed text keeps
    // the cause out of the access log's reply body.
    log.Debug("api client error", {{"err", err}, {"code", kClientClosedRequest}});
    http::WriteError(w, "client closed request", kClientClosedRequest);
    return;
  }
  if (status >= 500 && Is(err, ErrCanceled)) {
    // Called off by this node, which is stopping: the client is still there
    // and may try again, here later or on another node.
    log.Debug("api request cut short", {{"err", err}, {"code", kShuttingDown}});
    http::WriteError(w, "node is shutting down", kShuttingDown);
    return;
  }
  if (status >= 500) {
    log.Error("api error", {{"err", err}, {"code", status}});
    http::WriteError(w, "internal error", status);
    return;
  }
  log.Debug("api client error", {{"err", err}, {"code", status}});
  // Below 500 the message goes to the client word for word, so callers must pass only text a
  // client may read.
  http::WriteError(w, err.Message(), status);
}

void base::error(http::ResponseWriter& w, std::string_view message, int status) const {
  error(w, Error(std::string(message)), status);
}

void base::internalError(http::ResponseWriter& w, std::string_view step, const Error& err) const {
  // The wrapped error still matches its cause, so a cancelled query passed in here is answered 499
  // or 503 instead of 500.
  error(w, Wrap(step, err), 500);
}

void base::storeError(http::ResponseWriter& w, const Error& err, int status,
                      std::string_view notFound, std::string_view step) const {
  if (Is(err, storage::ErrNotFound)) {
    // Only the `notFound` text is passed on; the store's own error appears neither in the reply
    // nor in the log.
    error(w, notFound, status);
    return;
  }
  internalError(w, step, err);
}

std::optional<models::UUID> base::pathUUID(http::ResponseWriter& w, http::Request& r,
                                           std::string_view name) const {
  std::optional<models::UUID> id = models::UUID::Parse(r.PathValue(name));
  if (!id) error(w, fmt::format("invalid {}", name), 400);
  return id;
}

bool base::decodeFailed(http::ResponseWriter& w, std::string_view what) const {
  // The cause is only for the debug log; clients get one fixed text.
  log.Debug("api client error", {{"err", what}, {"code", 400}});
  http::WriteError(w, "invalid request body", 400);
  return false;
}

bool base::bodyReadFailed(http::ResponseWriter& w, const Error& err) const {
  if (Is(err, http::ErrBodyTooLarge)) {
    // Error::Wrapping takes its text as the whole message, where Wrap joins step and cause, so the
    // client reads just this text.
    error(w, Error::Wrapping("request body too large", err), 413);
  } else {
    error(w, err, 400);
  }
  return false;
}

void base::tooManyRequests(http::ResponseWriter& w, http::Request& r) const {
  log.Warn("rate limited", {{"ip", auth::clientIP(r.RemoteAddr())}, {"path", r.Path()}});
  http::WriteError(w, "too many requests", 429);  // the warning says it all
}

void base::upgradeFailed(http::ResponseWriter& w, std::string_view msg, const Error& err) const {
  // No reply is written in either case; only the log level differs.
  if (w.Wrote()) {
    log.Debug(msg, {{"err", err}});
    return;
  }
  log.Error(msg, {{"err", err}});
}

Result<models::UUID> parseUUID(std::string_view text) {
  if (std::optional<models::UUID> id = models::UUID::Parse(text)) return *id;
  // The lengths of the accepted forms: 32 digits, 36, braces, urn:uuid:.
  bool knownLength =
      text.size() == 32 || text.size() == 36 || text.size() == 38 || text.size() == 45;
  // "nope" gives "invalid UUID length: 4"; 36 characters with a wrong digit give "invalid UUID
  // format".
  return Fail(knownLength ? std::string("invalid UUID format")
                          : fmt::format("invalid UUID length: {}", text.size()));
}

Result<std::vector<models::UUID>> parseUUIDs(const std::vector<std::string>& texts) {
  std::vector<models::UUID> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    Result<models::UUID> id = parseUUID(t);
    if (!id) {
      // The first bad text ends the loop and the UUIDs parsed so far are dropped. An empty input
      // never gets here and yields an empty list.
      return Fail(Error::Wrapping(
          fmt::format("invalid UUID {}: {}", Quote(t), id.error().Message()), id.error()));
    }
    out.push_back(*id);
  }
  return out;
}

bool isUniqueViolation(const Error& err) {
  // Goes by SQLite's message text, which survives Wrap's prefixes; a refusal worded differently is
  // not recognised.
  return err.Message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace nvr::api
