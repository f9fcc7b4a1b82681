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
// "rtsp://u:xxxxx@h". A "scheme://user:" whose password no "@" ends (the text
// broke off inside it) has the rest of the URL replaced: "rtsp://u:p" gives
// "rtsp://u:xxxxx", while "rtsp://h:554/x" is a host and port and stays.
// When `cut` is set the text may end inside a URL's user information, and a
// password cut before its "@" is replaced too, digits included.
std::string redactURLs(std::string_view text, bool cut = false);

// Name (canonical) to values joined with ", ", masked.
std::map<std::string, std::string> maskHeaders(const http::Headers& h);

// URL-encoded parameters, sensitive values masked, encoded again sorted by
// name. Text that does not parse is kept unless it holds a sensitive word.
std::string maskQuery(std::string_view raw);

// A captured request body as log text, masked by what it holds, since the
// handlers decode JSON whatever type a client declares: a body that parses
// as JSON is masked as JSON, a form (declared, or text of name=value pairs)
// has its keys and values masked, and anything else that might hold a
// credential is left out, with its length ("REDACTED (12 bytes)").
std::string maskRequestBody(std::string_view body, std::string_view baseContentType,
                            bool truncated);

// A captured reply as log text, by its base content type: the system's own
// replies say truly what they are.
std::string maskResponseBody(std::string_view body, std::string_view baseContentType,
                             bool truncated);

}  // namespace nvr::api
