#include "server/internal/api/http/access_log.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "server/internal/api/http/body_capture.h"
#include "server/internal/api/http/log_masking.h"
#include "server/internal/api/http/status_recorder.h"
#include "server/internal/auth/client_ip.h"

namespace nvr::api {

namespace {

std::vector<log::Attr> headerGroup(const http::Headers& h) {
  std::vector<log::Attr> out;
  for (auto& [name, value] : maskHeaders(h)) out.emplace_back(name, value);
  return out;
}

void writeEntry(const log::Logger& reqLog, http::Request& r, statusRecorder& rec,
                const capturedBody& reqBody, std::chrono::steady_clock::time_point start,
                log::Throttle* unavailable) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const http::Headers& respHeaders = rec.Header();
  std::vector<log::Attr> attrs;
  attrs.emplace_back("method", r.Method());
  attrs.emplace_back("path", r.Path());
  attrs.emplace_back("query", maskQuery(r.RawQuery()));
  attrs.emplace_back("status", rec.status());
  attrs.emplace_back("duration_ms", static_cast<int64_t>(elapsed.count()));
  attrs.emplace_back("ip", auth::clientIP(r.RemoteAddr()));
  attrs.emplace_back("req_headers", headerGroup(r.HeaderMap()));
  attrs.emplace_back(
      "req_body",
      maskRequestBody(reqBody.data, baseContentType(r.Header("Content-Type")), reqBody.truncated));
  attrs.emplace_back("resp_headers", headerGroup(respHeaders));
  attrs.emplace_back("resp_body",
                     maskResponseBody(rec.body(), baseContentType(respHeaders.Get("Content-Type")),
                                      rec.truncated()));
  const log::Level level = rec.status() >= 500 ? log::Level::Warn : log::Level::Info;
  if (unavailable != nullptr && rec.status() == 503) {
    return unavailable->LogAttrs(reqLog, level, "http", std::move(attrs));
  }
  reqLog.LogAttrs(level, "http", attrs);
}

}  // namespace

void serveWithAccessLog(const log::Logger& reqLog, http::ResponseWriter& w, http::Request& r,
                        const http::Handler& next, log::Throttle* unavailable) {
  auto start = std::chrono::steady_clock::now();
  bool dump = r.Path() != kSyncEventsPath;
  capturedBody reqBody = dump ? captureRequestBody(r) : capturedBody{};
  statusRecorder rec(w, dump);
  try {
    next(rec, r);
  } catch (...) {
    writeEntry(reqLog, r, rec, reqBody, start, unavailable);
    throw;
  }
  writeEntry(reqLog, r, rec, reqBody, start, unavailable);
}

}  // namespace nvr::api
