#pragma once

// One "http" record per request, with its headers and text-like bodies,
// credentials masked.

#include <string_view>

#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// Its replies carry camera passwords inside event payloads, out of reach of
// the masking: its bodies are never captured.
inline constexpr std::string_view kSyncEventsPath = "/internal/sync/events";

// Runs `next` behind the request-body capture and the status recorder, then
// writes the entry to `reqLog` (the logger carrying the request id). The
// entry is also written when `next` throws (an abort, a crash), before the
// exception goes on. With `unavailable`, the entries of requests answered 503
// (shed for want of room, or not served now) go through it: a client can
// repeat those at will.
void serveWithAccessLog(const log::Logger& reqLog, http::ResponseWriter& w, http::Request& r,
                        const http::Handler& next, log::Throttle* unavailable = nullptr);

}  // namespace nvr::api
