/*
 * Copies the start of a text-like request body while leaving the handler a complete body to read.
 * captureRequestBody checks the type, has readAhead pull bytes off the incoming body, keeps a
 * bounded copy, then installs a replayBody that gives those bytes back before anything still
 * unread. It must run before anything else reads the body, since bytes consumed earlier could not
 * be replayed.
 */
#include "server/internal/api/http/body_capture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace nvr::api {

namespace {

// Matched exactly against baseContentType's result, so entries must be lower-case and carry no
// parameters.
constexpr std::array<std::string_view, 6> kCapturedRequestTypes = {
    "",
    "text/xml",
    "text/plain",
    "application/xml",
    "application/json",
    "application/x-www-form-urlencoded"};

// The bytes read ahead, then the rest of the incoming body, or the failure
// that ended the read-ahead.
class replayBody final : public http::BodyReader {
 public:
  replayBody(std::string head, std::shared_ptr<http::BodyReader> rest, std::optional<Error> failure)
      : head_(std::move(head)), rest_(std::move(rest)), failure_(std::move(failure)) {}

  Result<size_t> Read(std::span<std::byte> out) override {
    // A read that reaches the end of the head returns short instead of continuing into the rest;
    // the next call goes on from there.
    if (pos_ < head_.size()) {
      size_t n = std::min(out.size(), head_.size() - pos_);
      std::memcpy(out.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    // Reported only once the head is drained, and again on each later call.
    if (failure_) return Fail(*failure_);
    return rest_ ? rest_->Read(out) : Result<size_t>(0);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::shared_ptr<http::BodyReader> rest_;  // null once the incoming body ended
  std::optional<Error> failure_;
};

}  // namespace

std::string baseContentType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

readAheadBytes readAhead(http::BodyReader& body, size_t limit) {
  readAheadBytes out;
  std::array<std::byte, 16 << 10> chunk;
  while (out.head.size() <= limit) {
    // The loop condition keeps this at least 1, so a read of 0 can only mean the end. With a limit
    // of 65536, four full 16384-byte reads leave a want of 1.
    size_t want = std::min(chunk.size(), limit + 1 - out.head.size());
    Result<size_t> n = body.Read(std::span(chunk).first(want));
    if (!n) {
      out.failure = n.error();
      break;
    }
    if (*n == 0) {
      out.ended = true;
      break;
    }
    out.head.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return out;
}

capturedBody captureRequestBody(http::Request& r) {
  if (r.ContentLength() == 0 || !r.BodyPtr()) return {};
  std::string type = baseContentType(r.Header("Content-Type"));
  if (std::find(kCapturedRequestTypes.begin(), kCapturedRequestTypes.end(), type) ==
      kCapturedRequestTypes.end()) {
    return {};
  }
  readAheadBytes ahead = readAhead(r.Body(), kBodyCaptureLimit);
  std::string& head = ahead.head;
  if (head.empty() && !ahead.failure) return {};  // nothing was taken from the body
  size_t got = head.size();
  capturedBody c;
  c.truncated = got > kBodyCaptureLimit;
  // Copied before the move below, because the replay needs the whole head, including the byte past
  // the limit.
  c.data = head.substr(0, std::min(got, kBodyCaptureLimit));
  // The incoming body goes on only when it may hold more.
  std::shared_ptr<http::BodyReader> rest = c.truncated ? r.BodyPtr() : nullptr;
  r.SetBody(
      std::make_shared<replayBody>(std::move(head), std::move(rest), std::move(ahead.failure)));
  return c;
}

}  // namespace nvr::api
