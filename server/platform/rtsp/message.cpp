#include "server/platform/rtsp/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "server/platform/core/ascii.h"

namespace nvr::rtsp {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  return true;
}

std::optional<size_t> parseSize(std::string_view s) {
  size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

void writeHeaders(std::string& out, const Headers& h, const std::string& body) {
  for (const auto& [k, v] : h.Fields()) {
    if (equalFold(k, "Content-Length")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
  }
  if (!body.empty()) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
}

// Splits the header block (without the blank line) into lines, accepting CRLF or LF.
Result<Headers> parseHeaderLines(std::string_view block) {
  Headers h;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t')
      return Fail("header line folding is not supported");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("malformed header line");
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (!isToken(name)) return Fail("malformed header name");
    if (h.Size() >= kMaxHeaders) return Fail("too many headers");
    h.Add(std::string(name), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return h;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::Serialize() const {
  std::string out = fmt::format("{} {} RTSP/1.0\r\n", method, uri);
  writeHeaders(out, headers, body);
  return out;
}

std::string Response::Serialize() const {
  std::string out =
      fmt::format("RTSP/1.0 {} {}\r\n", status, reason.empty() ? ReasonPhrase(status) : reason);
  writeHeaders(out, headers, body);
  return out;
}

std::string SerializeInterleaved(uint8_t channel, std::span<const uint8_t> payload) {
  std::string out;
  out.reserve(4 + payload.size());
  for (uint8_t b : InterleavedHeader(channel, payload.size())) out.push_back(static_cast<char>(b));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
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
    case 451:
      return "Parameter Not Understood";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 459:
      return "Aggregate Operation Not Allowed";
    case 461:
      return "Unsupported Transport";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "RTSP Version Not Supported";
    default:
      return "";
  }
}

std::optional<uint32_t> CSeqOf(const Headers& h) {
  auto v = h.Get("CSeq");
  if (!v) return std::nullopt;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

std::optional<InterleavedFrame> ParseInterleaved(std::span<const uint8_t> data) {
  if (data.size() < 4 || data[0] != '$') return std::nullopt;
  size_t len = (size_t{data[2]} << 8) | data[3];
  if (data.size() < 4 + len) return std::nullopt;
  return InterleavedFrame{data[1], data.subspan(4, len)};
}

Result<ParseStep> ParseNext(std::span<const uint8_t> data, size_t maxHeaderBytes) {
  if (data.empty()) return ParseStep{NeedMore{}, 0};
  if (data[0] == '$') {
    auto f = ParseInterleaved(data);
    if (!f) return ParseStep{NeedMore{}, 0};
    return ParseStep{*f, WireSize(*f)};
  }

  std::string_view text(reinterpret_cast<const char*>(data.data()),
                        std::min(data.size(), maxHeaderBytes + 4));
  // The head ends at the first empty line (CRLF CRLF, or LF LF from sloppy peers).
  size_t headEnd = std::string_view::npos, bodyStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 < text.size() && text[i + 1] == '\n') {
      headEnd = i;
      bodyStart = i + 2;
      break;
    }
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      headEnd = i;
      bodyStart = i + 3;
      break;
    }
  }
  if (headEnd == std::string_view::npos) {
    if (data.size() > maxHeaderBytes) return Fail("message headers too large");
    return ParseStep{NeedMore{}, 0};
  }
  if (headEnd > maxHeaderBytes) return Fail("message headers too large");

  std::string_view head = text.substr(0, headEnd);
  size_t firstNl = head.find('\n');
  std::string_view startLine = head.substr(0, firstNl);
  if (startLine.ends_with('\r')) startLine.remove_suffix(1);
  auto headers =
      parseHeaderLines(firstNl == std::string_view::npos ? "" : head.substr(firstNl + 1));
  if (!headers) return Fail(headers.error());

  size_t bodyLen = 0;
  if (auto cl = headers->Get("Content-Length")) {
    auto n = parseSize(*cl);
    if (!n) return Fail("invalid Content-Length");
    if (*n > kMaxBodyBytes) return Fail("message body too large");
    bodyLen = *n;
  }
  if (data.size() < bodyStart + bodyLen) return ParseStep{NeedMore{}, 0};
  std::string body(reinterpret_cast<const char*>(data.data()) + bodyStart, bodyLen);

  if (startLine.starts_with("RTSP/")) {
    // RTSP/1.0 <code> <reason>
    size_t sp1 = startLine.find(' ');
    if (sp1 == std::string_view::npos) return Fail("malformed status line");
    std::string_view rest = startLine.substr(sp1 + 1);
    size_t sp2 = rest.find(' ');
    std::string_view codeText = rest.substr(0, sp2);
    int code = 0;
    auto [p, ec] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
    if (ec != std::errc() || p != codeText.data() + codeText.size() || code < 100 || code > 999) {
      return Fail("malformed status code");
    }
    Response r;
    r.status = code;
    r.reason = sp2 == std::string_view::npos ? "" : std::string(TrimSpace(rest.substr(sp2 + 1)));
    r.headers = std::move(*headers);
    r.body = std::move(body);
    return ParseStep{std::move(r), bodyStart + bodyLen};
  }

  // <METHOD> <uri> RTSP/1.0
  size_t sp1 = startLine.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : startLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail("malformed request line");
  std::string_view method = startLine.substr(0, sp1);
  std::string_view uri = startLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = startLine.substr(sp2 + 1);
  if (!isToken(method) || uri.empty() || !version.starts_with("RTSP/")) {
    return Fail("malformed request line");
  }
  Request r;
  r.method = method;
  r.uri = uri;
  r.headers = std::move(*headers);
  r.body = std::move(body);
  return ParseStep{std::move(r), bodyStart + bodyLen};
}

std::optional<std::pair<int, int>> InterleavedChannels(std::string_view transport) {
  size_t at = transport.find("interleaved=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = transport.substr(at + 12);
  v = v.substr(0, v.find(';'));
  size_t dash = v.find('-');
  auto a = parseInt(v.substr(0, dash));
  if (!a || *a < 0 || *a > 255) return std::nullopt;
  int b = *a + 1;
  if (dash != std::string_view::npos) {
    auto pb = parseInt(v.substr(dash + 1));
    if (!pb || *pb < 0 || *pb > 255) return std::nullopt;
    b = *pb;
  }
  return std::pair{*a, b};
}

}  // namespace nvr::rtsp
