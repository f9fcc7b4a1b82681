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
  // One eager put parses all it can: bytes it leaves are an incomplete
  // message, and are never offered again. Beast asserts (in a debug build)
  // when a final chunk it has begun is offered again without its closing
  // CRLF, and a request has no body that runs to the end of the payload.
  boost::system::error_code ec;
  if (bytes.empty()) return Fail("parse request: unexpected EOF");
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more || (!ec && !parser.is_done())) {
    return Fail("parse request: unexpected EOF");
  }
  if (ec) return Fail(Errorf("parse request: {}", ec.message()));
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
