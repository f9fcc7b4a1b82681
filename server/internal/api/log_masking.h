#pragma once

// What the access log does to requests and replies so that it never holds a
// credential: sensitive headers, parameters and JSON members become a mask,
// and passwords inside URLs become "xxxxx".

#include <map>
#include <string>
#include <string_view>

#include "server/platform/http/headers.h"

namespace nvr::api {

inline constexpr std::string_view kLogMask = "REDACTED";
// Appended to a body the capture cut.
inline constexpr std::string_view kTruncatedMarker = "\u2026[truncated]";

// The lower-cased text holds "password", "secret", "token" or "credential"
// (also inside longer words: "access_token", "rtsp_password").
bool hasSensitiveWord(std::string_view text);

// Each URL of the text with its password replaced: "rtsp://u:p@h" gives
// "rtsp://u:xxxxx@h". When `cut` is set the text may end inside a URL's user
// information, and a password cut before its "@" is replaced too.
std::string redactURLs(std::string_view text, bool cut = false);

// Name (canonical) to values joined with ", ", masked.
std::map<std::string, std::string> maskHeaders(const http::Headers& h);

// URL-encoded parameters, sensitive values masked, encoded again sorted by
// name. Text that does not parse is kept unless it holds a sensitive word.
std::string maskQuery(std::string_view raw);

// A captured body as log text, by its base content type.
std::string maskBody(std::string_view body, std::string_view baseContentType, bool truncated);

}  // namespace nvr::api
