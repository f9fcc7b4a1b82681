#pragma once

// Internal to platform/http: included by .cpp files only (it pulls in Beast).

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <span>
#include <string>

#include "server/platform/http/headers.h"
#include "server/platform/http/request.h"

namespace nvr::http::detail {

// A message parser that puts the fields straight into our Headers (Beast's
// own fields container throws on values over 64 KiB, and one large cookie
// must not crash an io thread) and the body into whatever buffer the reader
// offers, or into a string.
template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  std::string method, target;  // requests
  int status = 0;              // responses
  int version = 11;
  Headers headers;
  Headers trailers;  // fields after a chunked body
  // Where body bytes go: `out` when set, else `body`.
  std::span<std::byte> out;
  size_t got = 0;
  std::string body;
  bool toString = false;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, string_view, int v, error_code&) override {
    status = code;
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    (this->is_header_done() ? trailers : headers)
        .Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view data, error_code& ec) {
    if (toString) {
      body.append(data.data(), data.size());
      return data.size();
    }
    size_t n = std::min(data.size(), out.size() - got);
    std::memcpy(out.data() + got, data.data(), n);
    got += n;
    if (n < data.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// The request line and the fields of a parsed head, moved out of the parser.
inline RequestInit TakeHead(RequestParser& p) {
  RequestInit init;
  init.method = std::move(p.method);
  init.target = std::move(p.target);
  init.versionMajor = p.version / 10;
  init.versionMinor = p.version % 10;
  init.headers = std::move(p.headers);
  return init;
}

}  // namespace nvr::http::detail
