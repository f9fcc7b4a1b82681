#include "server/platform/core/url_text.h"

#include <algorithm>
#include <iterator>

#include "server/platform/core/ascii.h"

namespace nvr {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` starts with a host and an optional numeric port, up to the
// path, query or fragment.
bool readsAsHost(std::string_view text) {
  Result<HostPort> hp = SplitHostPort(text.substr(0, text.find_first_of("/?#")));
  if (!hp || hp->host.empty()) return false;
  std::string_view port = hp->port.value_or("");
  return std::all_of(port.begin(), port.end(), isDigit);
}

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

std::optional<std::string_view> SecretUserinfo(std::string_view rest) {
  // A URL inside this one ("?next=rtsp://u:p@h") has credentials of its own.
  rest = rest.substr(0, rest.find("://"));
  const size_t cut = std::min(rest.find_first_of("/?#"), rest.size());
  if (const size_t at = rest.substr(0, cut).rfind('@'); at != std::string_view::npos) {
    // The password may hold "@" and then "/", "?" or "#": the user
    // information runs to the last "@" that a host follows. Past the
    // authority a blank ends the search: text goes on there ("rtsp://u:p@h/x
    // and mail@x").
    const std::string_view further = rest.substr(0, rest.find_first_of(" \t\r\n", cut));
    for (size_t end = further.rfind('@'); end > at; end = further.rfind('@', end - 1)) {
      if (readsAsHost(further.substr(end + 1))) return rest.substr(0, end);
    }
    return rest.substr(0, at);
  }
  const size_t last = rest.rfind('@');
  if (last == std::string_view::npos) return std::nullopt;
  Result<HostPort> hp = SplitHostPort(rest.substr(0, cut));
  if (hp && !hp->port) {
    // "rtsp://us#er:secret@host/s": the user name ends the authority. A URL
    // that carries credentials has no "@" after its host, so a ":" before the
    // last "@" is the one of a user name and password.
    if (rest.substr(cut, last - cut).find(':') == std::string_view::npos) return std::nullopt;
  }
  // A port is digits: anything else, or digits before a "/", "?" or "#" and
  // an "@" further on, is a password's first part; the URLs that carry
  // credentials (a camera's) have no "@" after their host.
  return rest.substr(0, last);
}

bool IsSecretParamName(std::string_view name) {
  static constexpr std::string_view kWords[] = {
      "pass",       "pwd",       "secret",   "token",  "key",         "auth",
      "credential", "signature", "password", "passwd", "passphrase",  "passcode",
      "apikey",     "secrets",   "tokens",   "keys",   "credentials", "signatures"};
  Result<std::string> decoded = PercentDecode(name, true);
  const std::string_view text = decoded ? std::string_view(*decoded) : name;
  // Words are runs of letters and digits, split at each other byte and where
  // a lower-case letter meets an upper-case one ("apiKey").
  for (size_t start = 0; start < text.size();) {
    size_t end = start;
    while (end < text.size() && (isAlpha(text[end]) || isDigit(text[end]))) {
      ++end;
      if (end < text.size() && text[end - 1] >= 'a' && text[end - 1] <= 'z' && text[end] >= 'A' &&
          text[end] <= 'Z') {
        break;
      }
    }
    const std::string word = AsciiLower(text.substr(start, end - start));
    if (std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords)) return true;
    start = end == start ? end + 1 : end;
  }
  return false;
}

namespace {

// The values of the secret parameters of `text`, at `base` and on.
void secretParams(std::string_view text, size_t base, std::vector<URLSecret>& out) {
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find_first_of("/?&;#=", start), text.size());
    if (end < text.size() && text[end] == '=' &&
        IsSecretParamName(text.substr(start, end - start))) {
      size_t valueEnd = std::min(text.find('&', end + 1), text.size());
      if (valueEnd > end + 1) {
        out.push_back({text.substr(start, end - start), base + end + 1, base + valueEnd});
      }
      start = valueEnd + 1;
      continue;
    }
    if (end < text.size() && text[end] == '=') end = text.find_first_of("/?&;#", end + 1);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// `text` with each of `secrets` (in order) replaced by `mask`.
std::string masked(std::string_view text, const std::vector<URLSecret>& secrets,
                   std::string_view mask) {
  std::string out;
  size_t copied = 0;
  for (const URLSecret& s : secrets) {
    out.append(text.substr(copied, s.from - copied));
    out.append(mask);
    copied = s.to;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskSecretParams(std::string_view text, std::string_view mask) {
  std::vector<URLSecret> secrets;
  secretParams(text, 0, secrets);
  return masked(text, secrets, mask);
}

std::vector<URLSecret> URLSecrets(std::string_view url) {
  std::vector<URLSecret> out;
  std::optional<URLParts> u = SplitURL(url);
  if (!u) {
    secretParams(url, 0, out);
    return out;
  }
  const size_t from = u->scheme.size() + 3;
  size_t rest = from;
  if (std::optional<std::string_view> userinfo = SecretUserinfo(url.substr(from))) {
    const size_t colon = userinfo->find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo->size()) {
      out.push_back({"", from + colon + 1, from + userinfo->size()});
    }
    rest = from + userinfo->size();
  }
  secretParams(url.substr(rest), rest, out);
  return out;
}

std::string MaskURLSecrets(std::string_view url, std::string_view mask) {
  return masked(url, URLSecrets(url), mask);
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
    const size_t end = endOf(auth, kEndsURL);
    std::optional<std::string_view> userinfo = SecretUserinfo(text.substr(auth, end - auth));
    const size_t from = userinfo ? auth + userinfo->size() + 1 : auth;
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
