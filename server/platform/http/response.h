#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/http/headers.h"
#include "server/platform/http/request.h"
#include "server/platform/net/descriptor_budget.h"

namespace nvr::net {
struct TcpSocket;
class Runtime;
}  // namespace nvr::net

namespace nvr::http {

extern const Error
    ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
extern const Error ErrContentLength;       // "http: wrote more than the declared Content-Length"
extern const Error ErrHijacked;            // "http: connection has been hijacked"
extern const Error ErrNotSupported;        // "not supported"
extern const Error ErrHijackNotSupported;  // "response writer does not support hijacking"
extern const Error ErrTimeout;             // "i/o timeout"

// A connection taken over from the server: the socket and the bytes the server
// had already read past the request head.
struct Hijacked {
  std::unique_ptr<net::TcpSocket> socket;
  std::string leftover;
  net::Runtime* runtime = nullptr;  // the runtime the socket runs on
  net::BudgetLease lease;           // the socket's place in the server's budget, if any
  Hijacked();
  Hijacked(Hijacked&&) noexcept;
  Hijacked& operator=(Hijacked&&) noexcept;
  ~Hijacked();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The live header map until the status is committed; after that only the
  // values of names declared in "Trailer" matter (they are sent as trailers).
  virtual Headers& Header() = 0;
  // The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Commits status 200 when none was set.
  virtual Result<size_t> Write(std::span<const std::byte> data) = 0;
  virtual bool CanFlush() const = 0;
  virtual Status Flush() = 0;
  // Applies to every later write and flush; {} means none. Expiry kills the
  // connection ("i/o timeout").
  virtual Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual bool CanHijack() const = 0;
  virtual Result<Hijacked> Hijack() = 0;
  // Bulk copy of a body; wrappers forward it and never capture the bytes.
  virtual Result<uint64_t> ReadFrom(BodyReader& body) = 0;
  // The status was committed or bytes were written.
  virtual bool Wrote() const = 0;
  // The client left before the reply ended: what is written reaches no one.
  // False for a request this side cut short (a shutdown, a closed socket).
  virtual bool ClientGone() const = 0;
};

Result<size_t> WriteString(ResponseWriter& w, std::string_view s);
// The bulk copy behind ReadFrom: `body` into `w` in pieces of `piece` bytes.
Result<uint64_t> CopyBody(ResponseWriter& w, BodyReader& body, size_t piece);
// The names a "Trailer" header declares, blanks trimmed.
std::vector<std::string> DeclaredTrailers(const Headers& h);

// Base for wrappers: forwards every call, so a wrapper keeps flush, hijack,
// deadlines and the bulk copy of what it wraps. Override only what changes.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Result<size_t> Write(std::span<const std::byte> d) override { return inner_.Write(d); }
  bool CanFlush() const override { return inner_.CanFlush(); }
  Status Flush() override { return inner_.Flush(); }
  Status SetWriteDeadline(std::chrono::steady_clock::time_point t) override {
    return inner_.SetWriteDeadline(t);
  }
  bool CanHijack() const override { return inner_.CanHijack(); }
  Result<Hijacked> Hijack() override { return inner_.Hijack(); }
  Result<uint64_t> ReadFrom(BodyReader& b) override { return inner_.ReadFrom(b); }
  bool Wrote() const override { return inner_.Wrote(); }
  bool ClientGone() const override { return inner_.ClientGone(); }

 protected:
  ResponseWriter& inner_;
};

// Thrown by Abort(). Not a std::exception, so that a handler's
// catch (const std::exception&) cannot swallow it.
struct AbortResponse {};
// Drops the connection without a reply (a client mid-body sees it truncated).
[[noreturn]] inline void Abort() { throw AbortResponse{}; }

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase, "" for unknown codes.
std::string_view StatusText(int status);
bool BodyAllowedForStatus(int status);

// The plain-text error reply: text/plain; charset=utf-8, nosniff, no
// Content-Length, body = message + "\n".
void WriteError(ResponseWriter& w, std::string_view message, int status);
// "404 page not found"
void NotFound(ResponseWriter& w, Request& r);
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);

}  // namespace nvr::http
