// Credentials in stream URLs: joined only when dialling, removed for logs.

#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/models/camera.h"

namespace nvr::models {

namespace {

// A hierarchical URL split around its user information:
// scheme "://" [userinfo "@"] rest.
struct SplitURL {
  std::string_view scheme;
  std::optional<std::string_view> userinfo;
  std::string_view rest;  // host, port, path, query and fragment
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Refuses what a URL parser refuses: control bytes, blanks, broken escapes.
bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  return true;
}

// The port after the host must be digits; an IPv6 host stands in brackets.
bool validHostPort(std::string_view hostport) {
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

std::optional<SplitURL> split(std::string_view url) {
  if (!wellFormed(url)) return std::nullopt;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  SplitURL out;
  out.scheme = url.substr(0, colon);
  std::string_view afterSlashes = url.substr(colon + 3);
  size_t authorityEnd = afterSlashes.find_first_of("/?#");
  std::string_view authority = afterSlashes.substr(0, authorityEnd);
  // The user information ends at the last "@" of the authority.
  size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
  }
  if (!validHostPort(hostport)) return std::nullopt;
  out.rest = afterSlashes.substr(at == std::string_view::npos ? 0 : at + 1);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 user information: unreserved and sub-delimiters stay; ":" is
// escaped too, since it separates the user name from the password.
std::string escapeUserinfo(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlpha(ch) || isDigit(ch) || kKeep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::string CameraStream::URLWithAuth() const {
  if (URL.empty() || (Username.empty() && Password.empty())) return URL;
  std::optional<SplitURL> u = split(URL);
  if (!u || u->userinfo) return URL;
  std::string scheme = lower(u->scheme);
  if (scheme == "http" || scheme == "https") return URL;
  return scheme + "://" + escapeUserinfo(Username) + ":" + escapeUserinfo(Password) + "@" +
         std::string(u->rest);
}

std::string RedactURL(std::string_view url) {
  std::optional<SplitURL> u = split(url);
  if (!u || !u->userinfo) return std::string(url);
  return lower(u->scheme) + "://" + std::string(u->rest);
}

}  // namespace nvr::models
