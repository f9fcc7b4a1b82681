#include "server/platform/core/url_text.h"

#include <algorithm>

#include "server/platform/core/ascii.h"

namespace nvr {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The escape is not quoted: it may stand inside a password or a token.
      if (i + 2 >= s.size()) return Fail("invalid URL escape");
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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

std::optional<URLParts> SplitURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  URLParts out;
  out.scheme = url.substr(0, colon);
  std::string_view afterSlashes = url.substr(colon + 3);
  size_t authorityEnd = std::min(afterSlashes.find_first_of("/?#"), afterSlashes.size());
  std::string_view authority = afterSlashes.substr(0, authorityEnd);
  out.tail = afterSlashes.substr(authorityEnd);
  // The last "@" ends the user information: passwords may hold an unescaped "@".
  size_t at = authority.rfind('@');
  out.hostport = authority;
  if (at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    out.hostport = authority.substr(at + 1);
  }
  return out;
}

std::optional<std::string_view> CutShortUserinfo(std::string_view url, const URLParts& parts) {
  if (parts.userinfo) return std::nullopt;
  Result<HostPort> hp = SplitHostPort(parts.hostport);
  if (hp && !hp->port) {
    // "rtsp://us#er:secret@host/s": the user name ends the authority. A URL
    // that carries credentials has no "@" after its host, so a ":" before the
    // last "@" is the one of a user name and password.
    size_t at = parts.tail.rfind('@');
    if (at == std::string_view::npos ||
        parts.tail.substr(0, at).find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    const char* from = parts.hostport.data();
    return std::string_view(from, static_cast<size_t>(parts.tail.data() + at - from));
  }
  // A port is digits. Digits right before a "#", or before a path or query
  // that holds an "@", are taken as a password's first part too: the URLs
  // that carry credentials (a camera's) have no fragment and no "@" after
  // their host.
  std::string_view port = hp ? *hp->port : "";
  if (hp && !port.empty() && std::all_of(port.begin(), port.end(), isDigit) &&
      !parts.tail.starts_with('#') && parts.tail.find('@') == std::string_view::npos) {
    return std::nullopt;
  }
  size_t at = url.rfind('@');
  const char* from = parts.hostport.data();
  if (at == std::string_view::npos || url.data() + at < from) return std::nullopt;
  return std::string_view(from, static_cast<size_t>(url.data() + at - from));
}

bool IsSecretParamName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"pass", "pwd",        "secret", "token",
                                                "key",  "credential", "auth",   "signature"};
  Result<std::string> decoded = PercentDecode(name, true);
  std::string lower = AsciiLower(decoded ? *decoded : name);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string MaskSecretParams(std::string_view text, std::string_view mask) {
  std::string out;
  size_t copied = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find_first_of("/?&;#=", start), text.size());
    if (end < text.size() && text[end] == '=' &&
        IsSecretParamName(text.substr(start, end - start))) {
      size_t valueEnd = std::min(text.find('&', end + 1), text.size());
      if (valueEnd > end + 1) {
        out.append(text.substr(copied, end + 1 - copied));
        out.append(mask);
        copied = valueEnd;
      }
      start = valueEnd + 1;
      continue;
    }
    if (end < text.size() && text[end] == '=') end = text.find_first_of("/?&;#", end + 1);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string MaskURLSecrets(std::string_view url, std::string_view mask) {
  std::optional<URLParts> u = SplitURL(url);
  if (!u) return MaskSecretParams(url, mask);
  std::optional<std::string_view> userinfo = CutShortUserinfo(url, *u);
  if (!userinfo) userinfo = u->userinfo;
  size_t rest = static_cast<size_t>(u->hostport.data() - url.data());
  std::string out;
  if (userinfo) {
    const size_t from = static_cast<size_t>(userinfo->data() - url.data());
    const size_t to = from + userinfo->size();
    const size_t colon = userinfo->find(':');
    if (colon != std::string_view::npos && from + colon + 1 < to) {
      out = std::string(url.substr(0, from + colon + 1)) + std::string(mask);
      rest = to;
    }
  }
  if (out.empty()) out = std::string(url.substr(0, rest));
  return out + MaskSecretParams(url.substr(rest), mask);
}

std::string RedactURLsInText(std::string_view text) {
  constexpr std::string_view kEndsURL = " \t\r\n'\"<>";
  auto endOf = [&](size_t from, std::string_view stops) {
    while (from < text.size() && stops.find(text[from]) == std::string_view::npos) ++from;
    return from;
  };
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    if (sep < copied) continue;  // inside the URL before, whose parameters are masked
    const size_t auth = sep + 3;
    const size_t authEnd = endOf(auth, "/?#" + std::string(kEndsURL));
    const size_t at = text.substr(auth, authEnd - auth).rfind('@');
    const size_t from = at == std::string_view::npos ? auth : auth + at + 1;
    const size_t end = endOf(from, kEndsURL);
    out.append(text.substr(copied, auth - copied));
    // A URL inside this one's parameters ("?next=rtsp://u:p@h") is
    // redacted as the value it is part of.
    out += MaskSecretParams(RedactURLsInText(text.substr(from, end - from)), kURLSecretMask);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  HostPort out;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("unclosed IPv6 address");
    out.host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("bad port");
      out.port = after.substr(1);
    }
    return out;
  }
  size_t colon = hostport.rfind(':');
  out.host = hostport.substr(0, colon);
  if (colon != std::string_view::npos) out.port = hostport.substr(colon + 1);
  return out;
}

}  // namespace nvr
