#pragma once

// The one reply format of every API route: JSON success bodies, plain-text
// errors, server-side causes hidden behind "internal error".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/logger/logger.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/error.h"
#include "server/platform/http/json.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// The body limit of setup and login: a login and a password fit many times.
inline constexpr uint64_t kAuthBodyLimit = 1024;
// The body limit of the other routes reached without a token (the cluster
// join).
inline constexpr uint64_t kOpenRouteBodyLimit = 64 << 10;
// The status of a request called off before its reply (its client went
// away), as the access log shows it: no client reads it.
inline constexpr int kClientClosedRequest = 499;
// The status of a request this node called off because it is stopping.
inline constexpr int kShuttingDown = 503;

// Wraps the request body so that reading past `n` bytes fails with
// http::ErrBodyTooLarge (and decodeJSON answers 413). A declared length over
// `n` fails at the first read, before any of the body is taken.
void limitBody(http::Request& r, uint64_t n);

// Every handler record embeds this one; the helpers are its operations.
struct base {
  log::Logger log;

  // Content-Type application/json, `status`, then the value as JSON and a
  // line feed. The status is a parameter because the header is frozen once a
  // status is written. A value that cannot be encoded is only logged.
  template <class T>
  void json(http::ResponseWriter& w, const T& value, int status = 200) const {
    if constexpr (std::is_same_v<T, nvr::json::Sorted> || std::is_same_v<T, nvr::json::Ordered>) {
      reply(w, value, status);
    } else {
      nvr::json::Ordered encoded;
      try {
        models::detail::Write(encoded, value);  // an absent (nullopt) list is null
      } catch (const nlohmann::json::exception& e) {
        encodeFailed(e.what());
        return;
      }
      reply(w, encoded, status);
    }
  }

  // The plain-text error reply. From 500 up the body is only "internal
  // error"; the cause goes to the error log. A cause that is a cancelled
  // context is no failure of ours and is logged at debug level: answered
  // kClientClosedRequest when the client went away, else (the node is
  // stopping) kShuttingDown "node is shutting down".
  void error(http::ResponseWriter& w, const Error& err, int status) const;
  void error(http::ResponseWriter& w, std::string_view message, int status) const;

  // 500 with the cause wrapped as "step: cause" for the log.
  void internalError(http::ResponseWriter& w, std::string_view step, const Error& err) const;

  // The store's not-found answers `status` with `notFound`; any other error
  // is an internal error of `step`.
  void storeError(http::ResponseWriter& w, const Error& err, int status, std::string_view notFound,
                  std::string_view step) const;

  // The path value `name` as a UUID; otherwise answers 400 "invalid <name>"
  // and the caller returns without writing.
  std::optional<models::UUID> pathUUID(http::ResponseWriter& w, http::Request& r,
                                       std::string_view name) const;

  // The first JSON value of the body into `dst` (keys matched exactly, else
  // without regard to case; unknown keys ignored). On any failure answers 400
  // "invalid request body" (413 "request body too large" past the route's
  // limit) and gives false; the caller returns then.
  template <class T>
  bool decodeJSON(http::ResponseWriter& w, http::Request& r, T& dst) const {
    Result<nvr::json::Ordered> v = nvr::json::DecodeBody(r.Body());
    if (!v && Is(v.error(), http::ErrBodyTooLarge)) return bodyReadFailed(w, v.error());
    if (!v) return decodeFailed(w, v.error().Message());
    try {
      v->get_to(dst);
    } catch (const nlohmann::json::exception& e) {
      return decodeFailed(w, e.what());
    }
    return true;
  }

  // A failed read of the request body: 413 "request body too large" past the
  // route's limit, else 400 with the cause. Gives false.
  bool bodyReadFailed(http::ResponseWriter& w, const Error& err) const;

  // 429 "too many requests", with the warning "rate limited".
  void tooManyRequests(http::ResponseWriter& w, http::Request& r) const;

  // A failed WebSocket upgrade, logged as `msg`. Once the upgrade has
  // answered (400 to a request that is no upgrade) or taken the connection (a
  // handshake the client broke off), the failure is the client's: debug
  // level; otherwise an error.
  void upgradeFailed(http::ResponseWriter& w, std::string_view msg, const Error& err) const;

 private:
  void reply(http::ResponseWriter& w, const nvr::json::Ordered& v, int status) const;
  void reply(http::ResponseWriter& w, const nvr::json::Sorted& v, int status) const;
  void encodeFailed(std::string_view what) const;
  bool decodeFailed(http::ResponseWriter& w, std::string_view what) const;
};

// The text as a UUID; fails with the parser's own message ("invalid UUID
// length: 1", "invalid UUID format").
Result<models::UUID> parseUUID(std::string_view text);

// The texts as UUIDs, never absent; fails with "invalid UUID <text>: <why>"
// at the first that is not one.
Result<std::vector<models::UUID>> parseUUIDs(const std::vector<std::string>& texts);

// The database refused a duplicate.
bool isUniqueViolation(const Error& err);

}  // namespace nvr::api
