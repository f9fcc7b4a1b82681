#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nvr {

// A random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();

// The 36-character lower-case form of 16 bytes.
std::string FormatUUID(const std::array<uint8_t, 16>& bytes);

// Accepts exactly: 36 characters in any case, "urn:uuid:" (any case) + 36,
// "{" 36 "}", or 32 hex digits. Gives the canonical lower-case 36-character form.
std::optional<std::string> ParseUUID(std::string_view text);

// RFC 4648 section 4, with padding.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
// RFC 4648 section 5, without padding (secrets, tokens).
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);

// Cryptographic random bytes; a failure of the random source aborts the process.
void RandomBytes(std::span<uint8_t> out);
std::string RandomBytes(size_t n);
uint64_t RandomUint64();
// A uniform value in [0, bound) for bound > 0.
uint64_t RandomBelow(uint64_t bound);

inline constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
// `length` characters drawn uniformly from `alphabet` (at most 256 symbols) by
// rejection sampling: no modulo bias.
std::string RandomText(size_t length, std::string_view alphabet = kLowerAlnum);

}  // namespace nvr
