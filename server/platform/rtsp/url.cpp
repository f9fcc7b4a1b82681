#include "server/platform/rtsp/url.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "server/platform/net/url.h"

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
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return Fail("invalid URL: missing scheme");
  for (char c : text.substr(0, colon)) u.scheme.push_back(static_cast<char>(std::tolower(c)));
  if (u.scheme != "rtsp" && u.scheme != "rtsps") {
    return Fail(fmt::format("unsupported scheme '{}'", u.scheme));
  }
  std::string_view rest = text.substr(colon + 3);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Fail("invalid URL: control character or space");
    }
  }
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);

  // The last '@' ends the userinfo: passwords may hold an unencoded '@' too.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t sep = userinfo.find(':');
    auto user = net::PercentDecode(userinfo.substr(0, sep));
    if (!user) return Fail("invalid URL: bad user name escape");
    u.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto pass = net::PercentDecode(userinfo.substr(sep + 1));
      if (!pass) return Fail("invalid URL: bad password escape");
      u.password = std::move(*pass);
    }
    u.has_credentials = true;
  }

  std::string_view portText;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("invalid URL: unclosed IPv6 address");
    u.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("invalid URL: bad port");
      portText = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    u.host = authority.substr(0, c);
    if (c != std::string_view::npos) portText = authority.substr(c + 1);
  }
  if (u.host.empty()) return Fail("invalid URL: missing host");
  u.port = defaultPort(u.scheme);
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return Fail(fmt::format("invalid port \"{}\"", portText));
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

std::string RedactUserinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t authStart = sep + 3;
    size_t authEnd = text.find_first_of("/?# \t\r\n\"'", authStart);
    if (authEnd == std::string_view::npos) authEnd = text.size();
    size_t at = text.substr(authStart, authEnd - authStart).rfind('@');
    out.append(text.substr(pos, authStart - pos));
    if (at != std::string_view::npos) {
      pos = authStart + at + 1;
    } else {
      pos = authStart;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace nvr::rtsp
