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

}  // namespace nvr
