// Credentials in stream URLs: joined only when dialling, removed for logs.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/models/camera.h"

namespace nvr::models {

namespace {

// A hierarchical URL split around its user information:
// scheme "://" [userinfo "@"] hostport tail.
struct SplitURL {
  std::string_view scheme;
  std::optional<std::string_view> userinfo;
  std::string_view hostport;
  std::string_view tail;  // path, query and fragment
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A URL that a parser takes has no control bytes and no broken escapes.
// Blanks and non-ASCII bytes are taken: they are escaped when the URL is
// written out again (camera paths with blanks exist).
bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  return true;
}

// The port after the host must be digits; an IPv6 host stands in brackets.
bool validHostPort(std::string_view hostport) {
  for (char ch : hostport) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  size_t portStart = std::string_view::npos;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      portStart = close + 2;
    }
  } else {
    if (hostport.find_first_of("[]") != std::string_view::npos) return false;
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) portStart = colon + 1;
  }
  if (portStart == std::string_view::npos) return true;
  for (char c : hostport.substr(portStart)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// "scheme://" [userinfo "@"] hostport tail, without judging the parts, so
// that credentials are found even in a URL that does not parse.
std::optional<SplitURL> split(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  SplitURL out;
  out.scheme = url.substr(0, colon);
  std::string_view afterSlashes = url.substr(colon + 3);
  size_t authorityEnd = std::min(afterSlashes.find_first_of("/?#"), afterSlashes.size());
  std::string_view authority = afterSlashes.substr(0, authorityEnd);
  out.tail = afterSlashes.substr(authorityEnd);
  // The user information ends at the last "@" of the authority.
  size_t at = authority.rfind('@');
  out.hostport = authority;
  if (at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    out.hostport = authority.substr(at + 1);
  }
  return out;
}

// What a URL parser accepts: the whole text well-formed, a sound host and port.
std::optional<SplitURL> parse(std::string_view url) {
  if (!wellFormed(url)) return std::nullopt;
  std::optional<SplitURL> u = split(url);
  if (!u || !validHostPort(u->hostport)) return std::nullopt;
  return u;
}

// Percent-encodes every byte but letters, digits and those in `keep`.
std::string escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    if (isAlpha(ch) || isDigit(ch) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      unsigned char c = static_cast<unsigned char>(ch);
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Path, query and fragment written out again: bytes outside the URL
// character set (blanks, controls, non-ASCII, ...) are percent-encoded, while
// existing escapes and any '%' are kept as they are.
std::string escapeTail(std::string_view s) { return escape(s, "-._~:/?#[]@!$&'()*+,;=%"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 user information: unreserved and sub-delimiters stay; ":" is
// escaped too, since it separates the user name from the password.
std::string escapeUserinfo(std::string_view s) { return escape(s, "-._~!$&'()*+,;="); }

}  // namespace

std::string CameraStream::URLWithAuth() const {
  if (URL.empty() || (Username.empty() && Password.empty())) return URL;
  std::optional<SplitURL> u = parse(URL);
  if (!u || u->userinfo) return URL;
  std::string scheme = lower(u->scheme);
  if (scheme == "http" || scheme == "https") return URL;
  return scheme + "://" + escapeUserinfo(Username) + ":" + escapeUserinfo(Password) + "@" +
         std::string(u->hostport) + escapeTail(u->tail);
}

// Unlike URLWithAuth, removes the credentials of a URL that does not parse
// as well: they must never reach a log.
std::string RedactURL(std::string_view url) {
  std::optional<SplitURL> u = split(url);
  if (!u || !u->userinfo) return std::string(url);
  return lower(u->scheme) + "://" + std::string(u->hostport) + escapeTail(u->tail);
}

}  // namespace nvr::models
