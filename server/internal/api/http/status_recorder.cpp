/*
 * Notes the status and part of the body of a reply while handing each call to the wrapped writer.
 * WriteHeader or the first Write settles, once, whether the body is captured, so Content-Type has
 * to be set before either. ReadFrom marks the reply written without taking that decision.
 */
#include "server/internal/api/http/status_recorder.h"

#include <algorithm>
#include <array>

#include "server/internal/api/http/body_capture.h"

namespace nvr::api {

namespace {

constexpr std::array<std::string_view, 5> kCapturedReplyTypes = {
    "text/xml", "text/html", "text/plain", "application/xml", "application/json"};

}  // namespace

void statusRecorder::decide() {
  if (decided_) return;
  decided_ = true;
  std::string type = baseContentType(Header().Get("Content-Type"));
  capture_ = dump_ && std::find(kCapturedReplyTypes.begin(), kCapturedReplyTypes.end(), type) !=
                          kCapturedReplyTypes.end();
}

void statusRecorder::WriteHeader(int status) {
  if (!wrote_) {
    status_ = status;
    wrote_ = true;
  }
  decide();
  inner_.WriteHeader(status);  // a second one is the connection's to ignore
}

Result<size_t> statusRecorder::Write(std::span<const std::byte> data) {
  wrote_ = true;
  decide();
  if (capture_ && !data.empty()) {
    // body_ grows only here and by at most `room`, so the subtraction cannot wrap. With 10 bytes
    // of room and 25 of data, 10 are kept and trunc_ is set.
    size_t room = kBodyCaptureLimit - body_.size();
    size_t take = std::min(room, data.size());
    body_.append(reinterpret_cast<const char*>(data.data()), take);
    if (take < data.size()) trunc_ = true;
  }
  return inner_.Write(data);
}

Status statusRecorder::Flush() {
  // A writer that cannot flush counts as success, so callers need no check of their own.
  if (!inner_.CanFlush()) return Ok();
  return inner_.Flush();
}

Result<http::Hijacked> statusRecorder::Hijack() {
  Result<http::Hijacked> h = inner_.Hijack();
  // The 101 goes out on the taken socket, never through here.
  if (h && !wrote_) {
    status_ = 101;
    wrote_ = true;
  }
  return h;
}

Result<uint64_t> statusRecorder::ReadFrom(http::BodyReader& body) {
  wrote_ = true;
  return inner_.ReadFrom(body);
}

}  // namespace nvr::api
