#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/http/headers.h"

namespace nvr::http {

// "http: request body too large"
extern const Error ErrBodyTooLarge;

// A stream of body bytes. Read returns 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(std::span<std::byte> out) = 0;
};

// Reads everything, failing past `cap` bytes with ErrBodyTooLarge.
Result<std::string> ReadAll(BodyReader& body, size_t cap);

// A body held in memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<std::byte> out) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Over n bytes the reader fails with ErrBodyTooLarge, and the server closes
// the connection after the reply.
std::shared_ptr<BodyReader> LimitBody(std::shared_ptr<BodyReader> body, uint64_t n);

// Typed values attached to a request by the middleware (request id, user...).
// Shared between a request and its WithCtx copies.
class Attributes {
 public:
  template <class T>
  void Set(const void* key, T value) {
    values_[key] = std::move(value);
  }
  template <class T>
  const T* Get(const void* key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<const void*, std::any> values_;
};

using QueryMap = std::vector<std::pair<std::string, std::string>>;
// Strict: a bad %-escape or a ';' is an error. '+' decodes to a blank.
Result<QueryMap> ParseQuery(std::string_view raw);
// %-decoding of a path: '+' stays as it is.
Result<std::string> PathUnescape(std::string_view s);
std::string PathEscape(std::string_view s);

// Everything a request is made of; the server and the in-memory parser fill it.
struct RequestInit {
  std::string method;
  std::string target;
  int versionMajor = 1, versionMinor = 1;
  Headers headers;
  std::string remoteAddr;
  std::optional<uint64_t> contentLength;
  std::shared_ptr<BodyReader> body;
  Context ctx;
  // What ProveSender asks of the connection the request came on; unset for
  // none.
  std::function<bool()> prove;
};

class Request {
 public:
  // Fails when the target is not an origin-form path ("/..."), or when the
  // path does not %-decode.
  static Result<Request> Make(RequestInit init);

  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  std::string_view RawPath() const { return rawPath_; }
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const { return rawQuery_; }
  // First value, "" when absent; malformed pairs are skipped, the rest kept.
  std::string Query(std::string_view name) const;
  const Headers& HeaderMap() const { return headers_; }
  Headers& MutableHeaders() { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  std::optional<std::string> Cookie(std::string_view name) const;
  std::string_view RemoteAddr() const { return remoteAddr_; }
  bool IsTLS() const { return false; }
  int VersionMajor() const { return versionMajor_; }
  int VersionMinor() const { return versionMinor_; }
  std::optional<uint64_t> ContentLength() const { return contentLength_; }
  BodyReader& Body() { return *body_; }
  std::shared_ptr<BodyReader> BodyPtr() const { return body_; }
  void SetBody(std::shared_ptr<BodyReader> b) { body_ = std::move(b); }
  const Context& Ctx() const { return ctx_; }
  Request WithCtx(Context ctx) const;
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  Attributes& Attrs() { return *attrs_; }
  // A check accepted who sent the request (a valid token or secret): its
  // connection holds a proven place in the server's budget from now on.
  // False when no such place could be made: the request is then to be
  // refused (503), and its connection closes after the reply. True for a
  // request on a connection no budget counts.
  [[nodiscard]] bool ProveSender() const { return !prove_ || prove_(); }

 private:
  Request() = default;
  std::string method_, target_, rawPath_, path_, rawQuery_;
  int versionMajor_ = 1, versionMinor_ = 1;
  Headers headers_;
  std::string remoteAddr_;
  std::optional<uint64_t> contentLength_;
  std::shared_ptr<BodyReader> body_;
  Context ctx_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::shared_ptr<Attributes> attrs_;
  std::function<bool()> prove_;
};

}  // namespace nvr::http
