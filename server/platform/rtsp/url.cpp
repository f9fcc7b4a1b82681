#include "server/platform/rtsp/url.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "server/platform/core/url_text.h"

namespace nvr::rtsp {
namespace {

uint16_t defaultPort(std::string_view scheme) { return scheme == "rtsps" ? 322 : 554; }

}  // namespace

std::string Url::HostPort() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Url::String() const {
  std::string s = fmt::format("{}://{}{}", scheme, HostPort(), path);
  if (!query.empty()) s += "?" + query;
  return s;
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  std::optional<URLParts> parts = SplitURL(text);
  if (!parts) return Fail("invalid URL: missing scheme");
  for (char c : parts->scheme) u.scheme.push_back(static_cast<char>(std::tolower(c)));
  if (u.scheme != "rtsp" && u.scheme != "rtsps") {
    return Fail(fmt::format("unsupported scheme '{}'", u.scheme));
  }
  for (char c : text.substr(parts->scheme.size() + 3)) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Fail("invalid URL: control character or space");
    }
  }
  std::string_view tail = parts->tail;
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);

  if (parts->userinfo) {
    std::string_view userinfo = *parts->userinfo;
    size_t sep = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, sep));
    if (!user) return Fail("invalid URL: bad user name escape");
    u.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto pass = PercentDecode(userinfo.substr(sep + 1));
      if (!pass) return Fail("invalid URL: bad password escape");
      u.password = std::move(*pass);
    }
    u.has_credentials = true;
  }

  auto hostPort = SplitHostPort(parts->hostport);
  if (!hostPort) return Fail(Wrap("invalid URL", hostPort.error()));
  u.host = hostPort->host;
  std::string_view portText = hostPort->port.value_or("");
  if (u.host.empty()) return Fail("invalid URL: missing host");
  u.port = defaultPort(u.scheme);
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      // The port text is not quoted: a password holding "/", "?" or "#" ends
      // the authority early, and its first part is then read as the port.
      return Fail("invalid port");
    }
    u.port = static_cast<uint16_t>(port);
  }
  size_t q = tail.find('?');
  u.path = tail.substr(0, q);
  if (q != std::string_view::npos) u.query = tail.substr(q + 1);
  return u;
}

Result<Url> ResolveControl(const Url& base, std::string_view control) {
  if (control.empty() || control == "*") return base;
  if (control.size() > 7 &&
      (control.substr(0, 7) == "rtsp://" || control.substr(0, 8) == "rtsps://")) {
    auto u = ParseUrl(control);
    if (!u) return Fail(Wrap("resolve control", u.error()));
    return u;
  }
  std::string joined = base.String();
  if (joined.ends_with('/') && control.starts_with('/')) {
    joined.pop_back();
  } else if (!joined.ends_with('/') && !control.starts_with('/')) {
    joined.push_back('/');
  }
  joined.append(control);
  auto u = ParseUrl(joined);
  if (!u) return Fail(Wrap("resolve control", u.error()));
  return u;
}

std::string RedactUserinfo(std::string_view text) { return RedactURLsInText(text); }

}  // namespace nvr::rtsp
