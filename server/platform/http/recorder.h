#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/http/response.h"

namespace nvr::http {

// A ResponseWriter that keeps the response in memory (requests relayed as
// bytes). The first WriteHeader wins and snapshots the header; the body is
// capped, and past the cap Write fails and Overflowed() turns true.
class ResponseRecorder final : public ResponseWriter {
 public:
  explicit ResponseRecorder(size_t cap = 64 << 20) : cap_(cap) {}

  Headers& Header() override { return live_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::span<const std::byte> data) override;
  bool CanFlush() const override { return false; }
  Status Flush() override;
  Status SetWriteDeadline(std::chrono::steady_clock::time_point) override {
    return Fail(ErrNotSupported);
  }
  bool CanHijack() const override { return false; }
  Result<Hijacked> Hijack() override { return Fail(ErrHijackNotSupported); }
  Result<uint64_t> ReadFrom(BodyReader& body) override;
  bool Wrote() const override { return status_ != 0 || !body_.empty(); }
  // Once `client` has ended, for a request whose context the client's
  // leaving cancels (as a socket's does); never without one.
  void FollowClient(Context client) { client_ = std::move(client); }
  bool ClientGone() const override { return client_ && client_->Done(); }

  // 200 when the handler set none.
  int StatusCode() const { return status_ == 0 ? 200 : status_; }
  // The header as it was at WriteHeader (the live map when none happened).
  const Headers& SentHeader() const { return status_ == 0 ? live_ : sent_; }
  std::span<const std::byte> Body() const { return std::as_bytes(std::span(body_)); }
  std::string_view BodyText() const { return body_; }
  // The values of the names declared in "Trailer", as set after the body.
  Headers Trailers() const;
  bool Overflowed() const { return overflowed_; }
  // The reply to a HEAD: writes count as written but keep nothing.
  void DiscardBody() { discard_ = true; }

 private:
  size_t cap_;
  Headers live_, sent_;
  int status_ = 0;
  std::string body_;
  bool overflowed_ = false;
  bool discard_ = false;
  std::optional<Context> client_;
};

// One HTTP/1.1 request, body included, from bytes. The request has no remote
// address and runs under `ctx`.
Result<Request> ParseRequest(std::span<const std::byte> bytes, const Context& ctx);

// Runs `h` into `rec`, without a body for HEAD. False when the handler aborted or the recorder
// overflowed: the caller answers with its fixed 502 then.
bool ServeRecorded(const Handler& h, Request& r, ResponseRecorder& rec);

// The recorded response in HTTP/1.1 wire form. Content-Length when the
// handler set one; otherwise "Connection: close" and the body to the end.
std::string SerializeResponse(const ResponseRecorder& rec);

}  // namespace nvr::http
