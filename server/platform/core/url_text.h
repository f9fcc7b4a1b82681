#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A hierarchical URL split around its user information as a parser reads
// it, without judging the parts: scheme "://" [userinfo "@"] hostport tail.
// What masks credentials takes the user information from SecretUserinfo.
struct URLParts {
  std::string_view scheme;                   // as written
  std::optional<std::string_view> userinfo;  // before the last "@" of the authority
  std::string_view hostport;
  std::string_view tail;  // path, query and fragment
};

// Nothing when the text does not start with an RFC 3986 scheme and "://".
std::optional<URLParts> SplitURL(std::string_view url);

// The user information that masking takes from `rest`, what follows a URL's
// "://" up to where the URL ends, whatever a parser would make of it:
// - an "@" before the first "/", "?" or "#": up to the last "@" that a host
//   follows, since a password may hold "@" and then one of those
//   ("admin:a@b#c@host/s"); past that first "/", "?" or "#" the search ends
//   at a blank;
// - a password holding "/", "?" or "#" ends the authority early: a "port"
//   that is no number (or digits before a "/", "?" or "#" and an "@"
//   further on), and an "@" further on: up to that last "@";
// - a user name holding one of them ends it before the password: a host
//   without a port, and a ":" and an "@" after the authority: the same.
// Nothing when `rest` has no "@" (or none of those forms). A URL inside this
// one ("?next=rtsp://u:p@h") is none of its user information.
std::optional<std::string_view> SecretUserinfo(std::string_view rest);

// What logs and error texts show for a password inside a URL.
inline constexpr std::string_view kURLSecretMask = "xxxxx";

// Whether a parameter's name says that its value is a secret: one of its
// words, in any case and also escaped, is "pass", "pwd", "secret", "token",
// "key", "auth", "credential" or "signature", or a known name ("password",
// "passwd", "passphrase", "passcode", "apikey", a plural). Words are split at
// every byte other than a letter or digit and where a lower-case letter
// meets an upper-case one: "api_key", "X-Auth-Token", "userPwd" are secret,
// "keyframe" and "author" are not.
bool IsSecretParamName(std::string_view name);

// `text` with the value of every name=value pair whose name is a secret's
// (IsSecretParamName) replaced by `mask`. A pair starts the text or follows
// "/", "?", "&", ";" or "#" (cameras take credentials in the query, and some
// in the path: "/user=admin&password=x&channel=1"); its value runs to the next
// "&" or the end, since a password may hold any of the others.
std::string MaskSecretParams(std::string_view text, std::string_view mask);

// A secret value inside a URL: the password of its user information (name
// empty) or the value of a secret parameter, as the offsets [from, to).
struct URLSecret {
  std::string_view name;
  size_t from = 0, to = 0;
};

// Every secret value of `url` in order: the password of its user information
// (SecretUserinfo), then those of its secret parameters (MaskSecretParams);
// for text that is no URL, its secret parameters. Empty values are none.
std::vector<URLSecret> URLSecrets(std::string_view url);

// The URL with each of its secrets (URLSecrets) shown as `mask`, everything
// else as written.
std::string MaskURLSecrets(std::string_view url, std::string_view mask);

// `text` (a message, a log line) with the user information (SecretUserinfo)
// of every "scheme://" URL removed and the values of each URL's secret
// parameters masked (kURLSecretMask). A URL ends at a blank, a quote or "<>".
std::string RedactURLsInText(std::string_view text);

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::optional<std::string_view> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port text is not judged.
// Fails with "unclosed IPv6 address" or "bad port".
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace nvr
