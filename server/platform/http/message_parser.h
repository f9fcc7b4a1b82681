#pragma once

// Internal to platform/http: included by .cpp files only (it pulls in Beast).

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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

  // Between the chunks of a chunked body. Beast asserts (in a debug build)
  // when a last chunk it has begun is offered again in fewer than five bytes,
  // so a reader offers it at least that many ("0\r\n\r\n", the shortest
  // rest of a whole body) while this holds.
  bool BetweenChunks() const {
    return this->chunked() && this->is_header_done() && !this->is_done() && chunkLeft_ == 0;
  }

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
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    chunkLeft_ = size;
  }
  size_t on_chunk_body_impl(std::uint64_t remain, string_view data, error_code& ec) override {
    size_t n = take(data, ec);
    chunkLeft_ = remain - n;
    return n;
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

  std::uint64_t chunkLeft_ = 0;  // bytes of the current chunk still to come
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// AsyncReadBodySome's steps; `startGot` is `p.got` when it began.
template <class Stream, bool isRequest, class Done>
void ReadBodySomeAfter(Stream& s, boost::beast::flat_buffer& buf, MessageParser<isRequest>& p,
                       size_t room, size_t startGot, Done done) {
  namespace bhttp = boost::beast::http;
  if (buf.size() >= (p.BetweenChunks() ? 5 : 1)) {
    boost::beast::error_code ec;
    size_t n = p.put(buf.data(), ec);
    buf.consume(n);
    if (ec == bhttp::error::need_buffer) return done(boost::beast::error_code{});  // `out` is full
    if (ec && ec != bhttp::error::need_more) return done(ec);
    if (p.got > startGot || p.is_done()) return done(boost::beast::error_code{});
    if (n > 0)
      return ReadBodySomeAfter(s, buf, p, room, startGot, std::move(done));  // a chunk header
  }
  s.async_read_some(buf.prepare(room), [&s, &buf, &p, room, startGot, done = std::move(done)](
                                           boost::beast::error_code ec, size_t n) mutable {
    buf.commit(n);
    if (ec == boost::asio::error::eof && buf.size() == 0) {
      p.put_eof(ec);  // a body that runs to the end completes; any other is cut
      if (!ec && !p.is_done()) ec = bhttp::error::partial_message;
      return done(ec);
    }
    if (ec) return done(ec);
    ReadBodySomeAfter(s, buf, p, room, startGot, std::move(done));
  });
}
// Reads and parses body bytes into `p.out` (after the `p.got` already there)
// until more arrived, the body ended or `out` is full, as Beast's
// async_read_some does, except that a begun last chunk is never offered again
// in fewer than five bytes (BetweenChunks). `s`, `buf` and `p` must outlive
// the operation; `room` bounds each socket read.
template <class Stream, bool isRequest, class Done>
void AsyncReadBodySome(Stream& s, boost::beast::flat_buffer& buf, MessageParser<isRequest>& p,
                       size_t room, Done done) {
  ReadBodySomeAfter(s, buf, p, room, p.got, std::move(done));
}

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
