/*
 * Turns the parts of a received request into a Request and answers lookups of its query, cookies
 * and path values. Make splits the target once into path and query and keeps the raw forms too,
 * while the query and the cookies are parsed anew at each lookup. Bodies are pulled through
 * BodyReader, where a read of 0 means the end, so ReadAll drains an in-memory body and one wrapped
 * by LimitBody in the same way.
 */
#include "server/platform/http/request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "server/platform/core/ascii.h"
#include "server/platform/core/url_text.h"

namespace nvr::http {

const Error ErrBodyTooLarge = Error::Fixed("http: request body too large");

Result<size_t> StringBody::Read(std::span<std::byte> out) {
  // pos_ never passes the size, so the subtraction cannot wrap; once they are equal, each read
  // gives 0, the end mark.
  size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAll(BodyReader& body, size_t cap) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before the append, so the result never grows past cap: with a cap of 10, 10 bytes
    // pass and an 11th fails.
    if (out.size() + *n > cap) return Fail(ErrBodyTooLarge);
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

namespace {

class LimitedBody final : public BodyReader {
 public:
  LimitedBody(std::shared_ptr<BodyReader> inner, uint64_t n) : inner_(std::move(inner)), left_(n) {}
  Result<size_t> Read(std::span<std::byte> out) override {
    if (failed_) return Fail(ErrBodyTooLarge);
    // One byte more than allowed tells "exactly at the limit" from "over it".
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left_ + 1));
    auto n = inner_->Read(out.first(want));
    if (!n) return n;
    if (*n > left_) {
      // The failure sticks, since the extra byte has already been taken from the inner reader and
      // a later read would go on behind it. With 10 bytes left, 11 are asked for: getting 10
      // leaves 0, and the next read asks for 1 to see whether the end has come.
      failed_ = true;
      return Fail(ErrBodyTooLarge);
    }
    left_ -= *n;
    return n;
  }

 private:
  std::shared_ptr<BodyReader> inner_;
  uint64_t left_;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<BodyReader> LimitBody(std::shared_ptr<BodyReader> body, uint64_t n) {
  return std::make_shared<LimitedBody>(std::move(body), n);
}

Result<std::string> PathUnescape(std::string_view s) { return PercentDecode(s); }

std::string PathEscape(std::string_view s) { return PercentEncode(s, "-._~!$&'()*+,;=:@/"); }

namespace {

// Splits at '&' and decodes each pair. Strict parsing fails on the first bad
// pair; lenient parsing skips it and keeps the rest, as browsers expect.
Result<QueryMap> parseQuery(std::string_view raw, bool strict) {
  QueryMap out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Looked for before decoding, so an escaped %3B is still allowed inside a key or value.
    if (pair.find(';') != std::string_view::npos) {
      if (strict) return Fail("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // A pair without '=' is a key with an empty value: "a&b=1" gives a with nothing and b with
    // "1".
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string())
                                              : PercentDecode(pair.substr(eq + 1), true);
    if (!key || !value) {
      if (strict) return Fail(!key ? key.error() : value.error());
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

Result<QueryMap> ParseQuery(std::string_view raw) { return parseQuery(raw, true); }

Result<Request> Request::Make(RequestInit init) {
  Request r;
  r.method_ = std::move(init.method);
  r.target_ = std::move(init.target);
  std::string_view t = r.target_;
  if (t.empty() || t[0] != '/') return Fail("invalid request target");
  // Split before decoding, so an escaped '?' stays in the path: "/a%3Fb?x=1" gives the path "/a?b"
  // and the raw query "x=1".
  size_t q = t.find('?');
  r.rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery_ = std::string(t.substr(q + 1));
  auto path = PathUnescape(r.rawPath_);
  if (!path) return Fail(Wrap("parse path", path.error()));
  r.path_ = std::move(*path);
  r.versionMajor_ = init.versionMajor;
  r.versionMinor_ = init.versionMinor;
  r.headers_ = std::move(init.headers);
  r.remoteAddr_ = std::move(init.remoteAddr);
  r.contentLength_ = init.contentLength;
  // Body() dereferences the pointer unchecked, so a request made without a body gets an in-memory
  // one.
  r.body_ = init.body ? std::move(init.body) : std::make_shared<StringBody>("");
  r.ctx_ = std::move(init.ctx);
  r.attrs_ = std::make_shared<Attributes>();
  r.prove_ = std::move(init.prove);
  return r;
}

std::string Request::Query(std::string_view name) const {
  auto q = parseQuery(rawQuery_, false);
  // Lenient parsing has no failing return, which is why the result is used unchecked.
  for (const auto& [k, v] : *q) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto validName = [](std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n) {
      if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
  };
  for (const std::string& line : headers_.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq), v = part.substr(eq + 1);
      if (!validName(n) || n != name) continue;
      // One surrounding pair of quotes is dropped; the length test keeps a lone quote as it is.
      // The split was at the first '=', so sid="x=y" gives x=y.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// The copy shares the body reader and the attributes through their pointers: bytes read through
// one are gone for the other. Path values are copied, so setting one later changes only that
// request.
Request Request::WithCtx(Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

// The view points into the stored value, so a later SetPathValue on this request may invalidate
// it. An absent name looks the same as an empty value.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

// Replacing in place keeps names unique, so the first match in PathValue is also the latest value.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

}  // namespace nvr::http
