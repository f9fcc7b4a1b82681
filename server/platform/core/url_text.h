#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"

namespace nvr {

// The value of a hexadecimal digit in either case, or -1.
int HexDigitValue(char c);

// Decodes %XX escapes (and '+' as a blank when asked, for query strings).
// A bad escape fails with "invalid URL escape", which quotes nothing of `s`.
Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);

// Percent-encodes (upper-case hex) every byte but ASCII letters, digits and
// those in `keep`.
std::string PercentEncode(std::string_view s, std::string_view keep);

// A hierarchical URL split around its user information, without judging the
// parts, so that callers find credentials even in a URL they would refuse:
// scheme "://" [userinfo "@"] hostport tail.
struct URLParts {
  std::string_view scheme;                   // as written
  std::optional<std::string_view> userinfo;  // before the last "@" of the authority
  std::string_view hostport;
  std::string_view tail;  // path, query and fragment
};

// Nothing when the text does not start with an RFC 3986 scheme and "://".
std::optional<URLParts> SplitURL(std::string_view url);

// A password holding "/", "?" or "#" ends the authority early: SplitURL then
// finds no user information but a "port" that is no number (or digits right
// before a "#"), and an "@" further on. A user name holding one of them ends
// it before the password: a host without a port, and a ":" and an "@" after
// the authority. For such a split of `url`, the user information as running
// to the last "@" of the text; nothing for any other.
std::optional<std::string_view> CutShortUserinfo(std::string_view url, const URLParts& parts);

// What logs and error texts show for a password inside a URL.
inline constexpr std::string_view kURLSecretMask = "xxxxx";

// Whether a parameter's name says that its value is a secret: it holds
// "pass", "pwd", "secret", "token", "key", "auth", "credential" or
// "signature" in any case, also escaped ("password", "passwd", "pwd" beside
// "user" or "usr", "api_key", "auth_token", "X-Amz-Signature").
bool IsSecretParamName(std::string_view name);

// `text` with the value of every name=value pair whose name is a secret's
// (IsSecretParamName) replaced by `mask`. A pair starts the text or follows
// "/", "?", "&", ";" or "#" (cameras take credentials in the query, and some
// in the path: "/user=admin&password=x&channel=1"); its value runs to the next
// "&" or the end, since a password may hold any of the others.
std::string MaskSecretParams(std::string_view text, std::string_view mask);

// The URL with the password of its user information (one cut short too) and
// the value of every secret parameter shown as `mask`, everything else as
// written; text that is no URL has its secret parameters masked.
std::string MaskURLSecrets(std::string_view url, std::string_view mask);

// `text` (a message, a log line) with the user information of every
// "scheme://user:pass@" removed and the values of each URL's secret
// parameters masked (kURLSecretMask). An authority ends at "/", "?", "#", a
// blank, a quote or "<>"; a URL ends at a blank, a quote or "<>".
std::string RedactURLsInText(std::string_view text);

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::optional<std::string_view> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port text is not judged.
// Fails with "unclosed IPv6 address" or "bad port".
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace nvr
