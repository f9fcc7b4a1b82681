#pragma once

#include <string>
#include <string_view>

namespace nvr {

// `s` with A-Z lowered; other bytes (UTF-8 included) stay as they are. Protocol
// tokens, schemes and header names compare this way, whatever the locale.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for the white space of the HTTP and RTSP grammars: SP and HTAB, and the
// CR and LF that end their lines.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `s` without leading and trailing white space (IsAsciiSpace).
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace nvr
