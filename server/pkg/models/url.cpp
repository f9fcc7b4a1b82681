// Credentials in stream URLs: joined only when dialling, removed for logs.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/models/camera.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/url_text.h"

namespace nvr::models {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A URL that a parser takes has no control bytes and no broken escapes.
// Blanks and non-ASCII bytes are taken: they are escaped when the URL is
// written out again (camera paths with blanks exist).
bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' &&
        (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)) {
      return false;
    }
  }
  return true;
}

// The port after the host must be digits; an IPv6 host stands in brackets.
bool validHostPort(std::string_view hostport) {
  for (char ch : hostport) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  Result<HostPort> hp = SplitHostPort(hostport);
  if (!hp) return false;
  if (!hostport.starts_with('[') && hp->host.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  for (char c : hp->port.value_or("")) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// What a URL parser accepts: the whole text well-formed, a sound host and port.
std::optional<URLParts> parse(std::string_view url) {
  if (!wellFormed(url)) return std::nullopt;
  std::optional<URLParts> u = SplitURL(url);
  if (!u || !validHostPort(u->hostport)) return std::nullopt;
  return u;
}

// Path, query and fragment written out again: bytes outside the URL
// character set (blanks, controls, non-ASCII, ...) are percent-encoded, while
// existing escapes and any '%' are kept as they are.
std::string escapeTail(std::string_view s) { return PercentEncode(s, "-._~:/?#[]@!$&'()*+,;=%"); }

// RFC 3986 user information: unreserved and sub-delimiters stay; ":" is
// escaped too, since it separates the user name from the password.
std::string escapeUserinfo(std::string_view s) { return PercentEncode(s, "-._~!$&'()*+,;="); }

}  // namespace

std::string CameraStream::URLWithAuth() const {
  if (URL.empty() || (Username.empty() && Password.empty())) return URL;
  std::optional<URLParts> u = parse(URL);
  if (!u || u->userinfo) return URL;
  std::string scheme = AsciiLower(u->scheme);
  if (scheme == "http" || scheme == "https") return URL;
  return scheme + "://" + escapeUserinfo(Username) + ":" + escapeUserinfo(Password) + "@" +
         std::string(u->hostport) + escapeTail(u->tail);
}

// Unlike URLWithAuth, removes the credentials of a URL that does not parse
// as well: they must never reach a log. The user information is the one that
// every masking takes (SecretUserinfo); a text whose scheme is no scheme
// keeps its scheme as written. Credentials in parameters (a query's
// "password=") are masked in any text.
std::string RedactURL(std::string_view url) {
  auto masked = [](std::string_view text) { return MaskSecretParams(text, kURLSecretMask); };
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return masked(url);
  std::string_view rest = url.substr(sep + 3);
  std::optional<std::string_view> userinfo = SecretUserinfo(rest);
  if (!userinfo) return masked(url);
  std::string_view after = rest.substr(userinfo->size() + 1);
  std::optional<URLParts> u = SplitURL(url);
  if (!u) return std::string(url.substr(0, sep + 3)) + masked(after);
  return AsciiLower(u->scheme) + "://" + masked(escapeTail(after));
}

}  // namespace nvr::models
