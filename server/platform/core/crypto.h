#pragma once

#include <string>
#include <string_view>

namespace nvr {

// Raw digests (not hex).
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HexEncode(std::string_view bytes);
// Constant-time comparison of secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace nvr
