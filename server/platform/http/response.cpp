/*
 * Helpers shared by handlers and response writers, which reach the reply through the
 * ResponseWriter interface alone and so work with any writer. WriteError and Redirect keep one
 * order: set the header fields, commit them with WriteHeader, then write the body, because fields
 * set after the commit miss the header that is sent. CopyBody does the work of
 * ResponseRecorder::ReadFrom, and DeclaredTrailers tells the recorder which names to look up again
 * in the live header after the body.
 */
#include "server/platform/http/response.h"

#include "server/platform/net/socket.h"

namespace nvr::http {

const Error ErrBodyNotAllowed =
    Error::Fixed("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::Fixed("http: wrote more than the declared Content-Length");
const Error ErrHijacked = Error::Fixed("http: connection has been hijacked");
const Error ErrNotSupported = Error::Fixed("not supported");
const Error ErrHijackNotSupported = Error::Fixed("response writer does not support hijacking");
const Error ErrTimeout = Error::Fixed("i/o timeout");

// These are defined here and not in the header, where TcpSocket is only declared: the unique_ptr
// needs the full type from socket.h to delete the socket.
Hijacked::Hijacked() = default;
Hijacked::Hijacked(Hijacked&&) noexcept = default;
Hijacked& Hijacked::operator=(Hijacked&&) noexcept = default;
Hijacked::~Hijacked() = default;

Result<size_t> WriteString(ResponseWriter& w, std::string_view s) {
  return w.Write(std::as_bytes(std::span(s.data(), s.size())));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// The piece must be above 0: with an empty buffer a reader such as StringBody returns 0, which is
// taken for the end. On a failure the pieces already written stay written, and their total is not
// reported.
Result<uint64_t> CopyBody(ResponseWriter& w, BodyReader& body, size_t piece) {
  std::vector<std::byte> buf(piece);
  uint64_t total = 0;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    auto wrote = w.Write(std::span(buf).first(*n));
    if (!wrote) return Fail(wrote.error());
    total += *n;
  }
}

std::vector<std::string> DeclaredTrailers(const Headers& h) {
  std::vector<std::string> out;
  for (const std::string& line : h.Values("Trailer")) {
    size_t pos = 0;
    // The bound includes line.size() so that a trailing comma ends cleanly: "A, B," gives A and B,
    // then pos is 5, the size, and the last name is empty and dropped.
    while (pos <= line.size()) {
      size_t comma = line.find(',', pos);
      std::string_view name = std::string_view(line).substr(pos, comma - pos);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      if (!name.empty()) out.emplace_back(name);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return out;
}

// HTTP gives 1xx, 204 and 304 replies no body; ResponseRecorder::Write refuses data for them on
// this answer.
bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set earlier was for the reply the handler meant to send and would not match this
  // message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // If a status is already committed, this call is ignored and the message below simply joins the
  // body under way.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)WriteString(w, body);  // a failed write to a gone client changes nothing here
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  w.Header().Set("Location", std::string(location));
  // HEAD gets the same Content-Type as GET, but only GET gets the short page with the link.
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (r.Method() == "GET") {
    std::string escaped;
    // The location goes into a quoted href, where a bare quote would end the value; the Location
    // header keeps it unescaped. Working character by character means the '&' of a replacement is
    // not escaped again: "a&b" becomes "a&amp;b".
    for (char c : location) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped.push_back(c);
      }
    }
    (void)WriteString(
        w, "<a href=\"" + escaped + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace nvr::http
