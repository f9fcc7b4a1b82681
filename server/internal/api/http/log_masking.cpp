#include "server/internal/api/http/log_masking.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "server/platform/core/ascii.h"
#include "server/platform/core/url_text.h"
#include "server/platform/http/json.h"
#include "server/platform/http/request.h"

namespace nvr::api {

namespace {

constexpr std::array<std::string_view, 4> kSensitiveWords = {"password", "secret", "token",
                                                             "credential"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
// Where a URL inside free text (or JSON text) ends.
bool endsURL(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c == 0x7f) return true;
  return std::string_view("\"'<>\\`{}|^").find(ch) != std::string_view::npos;
}

// Whether `rest`, what follows the first ":" of an authority up to where the
// URL ends, reads as a port: a number up to 65535, then nothing, a path or
// query, or the punctuation that ends a phrase ("rtsp://cam:554: timeout").
// Longer digits are a password ("rtsp://admin:1234567890").
bool readsAsPort(std::string_view rest) {
  constexpr uint32_t kMaxPort = 65535;
  size_t digits = 0;
  uint32_t port = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    port = port * 10 + static_cast<uint32_t>(rest[digits] - '0');
    if (port > kMaxPort) return false;
    ++digits;
  }
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || endsURL(rest.front())) {
    return true;
  }
  if (std::string_view(".,;:)").find(rest.front()) == std::string_view::npos) return false;
  return rest.size() == 1 || endsURL(rest[1]);
}

// The start of `url` up to the end of its password, with the password
// replaced, and how much of `url` that replaces; nothing when it carries no
// password. A URL that ends inside its authority because the text was cut may
// be a password cut before its "@".
struct redactedURL {
  std::string head;
  size_t replaced = 0;
};
std::optional<redactedURL> redactOne(std::string_view url, bool cutHere) {
  std::optional<URLParts> u = SplitURL(url);
  if (!u) return std::nullopt;
  std::string_view secretOf;  // the user-information-like text holding the password
  size_t hostAt = static_cast<size_t>(u->hostport.data() - url.data());
  size_t userEnd = u->hostport.find(':');
  if (std::optional<std::string_view> userinfo = SecretUserinfo(url.substr(u->scheme.size() + 3))) {
    secretOf = *userinfo;
  } else if (cutHere && u->tail.empty()) {
    secretOf = u->hostport;
  } else if (!u->hostport.starts_with('[') && userEnd != std::string_view::npos &&
             !readsAsPort(url.substr(hostAt + userEnd + 1))) {
    // "scheme://user:" and no "@" to end the password: the text broke off
    // inside it (a raw tab, a byte that is no UTF-8, the end of the body), so
    // the rest of the URL is taken as the password.
    secretOf = url.substr(hostAt);
  } else {
    return std::nullopt;
  }
  size_t colon = secretOf.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  redactedURL out;
  out.head = url.substr(0, static_cast<size_t>(secretOf.data() - url.data()) + colon + 1);
  out.head += kURLSecretMask;
  out.replaced = static_cast<size_t>(secretOf.data() + secretOf.size() - url.data());
  return out;
}

// Where the URL whose "://" stands at `sep` ends: in free text at a blank or a
// byte that cannot stand in one; a decoded text value is exact, so there it
// runs to the end.
size_t urlEnd(std::string_view text, size_t sep, bool freeText) {
  size_t end = sep + 3;
  while (end < text.size() && !(freeText && endsURL(text[end]))) ++end;
  return end;
}

// `text` with the values of the secret parameters of each URL masked.
std::string maskURLParams(std::string_view text, bool freeText) {
  std::string out;
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", copied)) {
    size_t from = sep + 3, end = urlEnd(text, sep, freeText);
    out.append(text.substr(copied, from - copied));
    out += MaskSecretParams(text.substr(from, end - from), kURLSecretMask);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// Each URL of `text` with its password and secret parameters replaced. A
// URL's user information ends where the URL splitter says, within the URL's
// end (urlEnd).
std::string redactURLsIn(std::string_view text, bool cut, bool freeText) {
  std::string out;
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    size_t start = sep;
    while (start > copied && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !isAlpha(text[start])) ++start;
    if (start == sep) continue;
    size_t end = urlEnd(text, sep, freeText);
    std::string_view url = text.substr(start, end - start);
    if (std::optional<redactedURL> r = redactOne(url, cut && end == text.size())) {
      out.append(text.substr(copied, start - copied));
      out += r->head;
      copied = start + r->replaced;
      sep = copied - 3;  // go on after the password: the rest may hold more URLs
    } else if (freeText) {
      sep = end - 3;  // go on after this URL
    }
  }
  out.append(text.substr(copied));
  return maskURLParams(out, freeText);
}

// Go's url.QueryEscape: unreserved bytes stay, a blank is "+".
std::string queryEscape(std::string_view s) {
  std::string out = PercentEncode(s, "-_.~ ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

void maskJSON(json::Ordered& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (hasSensitiveWord(it.key())) {
        it.value() = kLogMask;
      } else {
        maskJSON(it.value());
      }
    }
  } else if (v.is_array()) {
    for (json::Ordered& e : v) maskJSON(e);
  } else if (v.is_string()) {
    v = redactURLsIn(v.get_ref<const std::string&>(), false, false);
  }
}

// The JSON document `body` with every sensitive part masked, or nullopt when
// it does not decode.
std::optional<std::string> maskedJSON(std::string_view body) {
  Result<json::Ordered> v = json::Decode(body);
  if (!v) return std::nullopt;
  maskJSON(*v);
  return json::Dump(*v);
}

std::string maskJSONBody(std::string_view body, bool truncated) {
  // Parsing costs; only a sensitive word or a URL user information ("@")
  // gives masking something to do. "@" also finds URLs written as
  // "rtsp:\/\/", which the text scan would miss.
  bool word = hasSensitiveWord(body);
  if (!word && body.find('@') == std::string_view::npos) return redactURLs(body, truncated);
  if (std::optional<std::string> masked = maskedJSON(body)) return std::move(*masked);
  return word ? std::string(kLogMask) : redactURLs(body, truncated);
}

// A field name or a single word ("rtsp_password", "grant_type"); anything
// else (a JSON text sent as a form key, a sentence) is free text.
bool isPlainName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '[' ||
           c == ']';
  });
}

// A parameter's key or value as logged: free text that holds a sensitive
// word is masked whole, since nothing tells where its secret is.
std::string maskParamText(std::string_view s, bool cut) {
  if (hasSensitiveWord(s) && !isPlainName(s)) return std::string(kLogMask);
  return redactURLs(s, cut);
}

// URL-encoded parameters with every sensitive part masked, encoded again
// sorted by name; nullopt when the text does not parse. A cut text may end
// inside the last pair.
std::optional<std::string> maskParams(std::string_view raw, bool cut) {
  Result<http::QueryMap> q = http::ParseQuery(raw);
  if (!q) return std::nullopt;
  for (size_t i = 0; i < q->size(); ++i) {
    auto& [name, value] = (*q)[i];
    bool last = cut && i + 1 == q->size();
    value = IsSecretParamName(name) ? std::string(kLogMask) : maskParamText(value, last);
    name = maskParamText(name, last && value.empty());
  }
  std::stable_sort(q->begin(), q->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : *q) {
    if (!out.empty()) out += '&';
    out += queryEscape(name) + "=" + queryEscape(value);
  }
  return out;
}

// Whether masking could change anything: a sensitive word, a secret
// parameter ("pwd=1"), a URL's user information, or an escape that could
// spell any of them (JSON "\u0070assword", form "p%61ssword").
bool mayHoldSecret(std::string_view text) {
  return hasSensitiveWord(text) || text.find_first_of("@\\%") != std::string_view::npos ||
         MaskSecretParams(text, "") != text;
}

// A document the decoder would read, were it whole: it skips a leading
// UTF-8 byte order mark.
bool looksLikeJSON(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && (text[start] == '{' || text[start] == '[');
}

std::string omitted(size_t n) { return fmt::format("{} ({} bytes)", kLogMask, n); }

}  // namespace

bool hasSensitiveWord(std::string_view text) {
  std::string l = AsciiLower(text);
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view w) { return l.find(w) != std::string::npos; });
}

std::string redactURLs(std::string_view text, bool cut) { return redactURLsIn(text, cut, true); }

std::map<std::string, std::string> maskHeaders(const http::Headers& h) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : h) {
    std::string l = AsciiLower(name);
    bool secret = l == "authorization" || l == "proxy-authorization" || l == "cookie" ||
                  l == "set-cookie" || hasSensitiveWord(l);
    std::string shown = secret ? std::string(kLogMask) : redactURLs(value);
    auto [it, fresh] = out.try_emplace(name, shown);
    if (!fresh && !secret) it->second += ", " + shown;
  }
  return out;
}

std::string maskQuery(std::string_view raw) {
  if (raw.empty()) return "";
  std::optional<std::string> masked = maskParams(raw, false);
  if (masked) return *masked;
  return hasSensitiveWord(raw) ? std::string(kLogMask) : redactURLs(raw);
}

std::string maskRequestBody(std::string_view body, std::string_view baseContentType,
                            bool truncated) {
  if (body.empty()) return "";
  std::optional<std::string> out;
  if (!mayHoldSecret(body)) {
    // A cut text, or a document that does not decode, may end inside a
    // URL's password.
    bool brokeOff = truncated || (looksLikeJSON(body) && !json::Decode(body));
    out = redactURLs(body, brokeOff);
  } else if (std::optional<std::string> json = maskedJSON(body)) {
    out = std::move(json);  // what the handlers decode, whatever it looks like
  } else if (looksLikeJSON(body)) {
    // a cut document does not decode and is left out
  } else if (baseContentType == "application/x-www-form-urlencoded" ||
             body.find('=') != std::string_view::npos) {
    out = maskParams(body, truncated);
  }
  std::string shown = out ? std::move(*out) : omitted(body.size());
  if (truncated) shown += kTruncatedMarker;
  return shown;
}

std::string maskResponseBody(std::string_view body, std::string_view baseContentType,
                             bool truncated) {
  if (body.empty()) return "";
  std::string out;
  if (baseContentType == "application/json") {
    out = maskJSONBody(body, truncated);
  } else {
    out = redactURLs(body, truncated);
  }
  if (truncated) out += kTruncatedMarker;
  return out;
}

}  // namespace nvr::api
