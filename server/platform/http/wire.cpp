#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "server/platform/http/message_parser.h"
#include "server/platform/http/recorder.h"

namespace nvr::http {

namespace bhttp = boost::beast::http;

Result<Request> ParseRequest(std::span<const std::byte> bytes, const Context& ctx) {
  detail::RequestParser parser;
  parser.toString = true;
  parser.eager(true);
  parser.header_limit(1 << 20);
  parser.body_limit(10 << 20);
  boost::system::error_code ec;
  size_t off = 0;
  while (!parser.is_done() && off < bytes.size()) {
    size_t n = parser.put(boost::asio::buffer(bytes.data() + off, bytes.size() - off), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || n == 0) break;
    off += n;
  }
  if (!ec && !parser.is_done()) {
    // Beast asserts that put_eof follows at least one byte.
    if (!parser.got_some()) return Fail("parse request: unexpected EOF");
    // A body that runs to the end of the payload, or a truncated one.
    parser.put_eof(ec);
  }
  if (ec) return Fail(Errorf("parse request: {}", ec.message()));
  if (!parser.is_done()) return Fail("parse request: unexpected EOF");
  RequestInit init = detail::TakeHead(parser);
  init.contentLength = parser.body.size();
  init.body = std::make_shared<StringBody>(std::move(parser.body));
  init.ctx = ctx;
  auto r = Request::Make(std::move(init));
  if (!r) return Fail(Wrap("parse request", r.error()));
  return r;
}

std::string SerializeResponse(const ResponseRecorder& rec) {
  int status = rec.StatusCode();
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) +
                    "\r\n";
  const Headers& h = rec.SentHeader();
  for (const auto& [k, v] : h) {
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Trailer")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (!h.Has("Content-Length")) out += "Connection: close\r\n";
  out += "\r\n";
  out += rec.BodyText();
  return out;
}

}  // namespace nvr::http
