/*
 * Makes and parses UUIDs, converts to and from Base64 in its standard and URL forms, and draws
 * random numbers and text. All randomness comes through the span form of RandomBytes, which ends
 * the process if OpenSSL cannot deliver. The decoders and ParseUUID return nullopt for text they
 * reject. Nothing here keeps state between calls.
 */
#include "server/platform/core/ids.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "server/platform/core/crypto.h"
#include "server/platform/core/url_text.h"

namespace nvr {

namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Each byte goes through uint8_t first, or a negative char would spread its sign over the
    // higher bits. "Man" becomes 0x4D616E, whose 6-bit parts 19, 22, 5 and 46 give "TWFu".
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One leftover byte needs two characters and two need three, with the missing low bits zero:
    // "M" gives "TQ", then "==" if padded.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Strict: no blanks, padding exactly where required (or never, without padding),
// and unused trailing bits must be zero.
std::optional<std::string> decode(std::string_view in, const char* alphabet, bool pad) {
  // -1 marks characters outside the alphabet. That includes '=', so padding anywhere but at the
  // end is refused.
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[uint8_t(alphabet[i])] = int8_t(i);
  size_t padding = 0;
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    while (padding < 2 && padding < in.size() && in[in.size() - 1 - padding] == '=') ++padding;
    in.remove_suffix(padding);
  } else if (in.size() % 4 == 1) {
    // A single leftover character carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = table[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out drift off the top of acc; only the lowest `bits` of it still count.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char(acc >> bits & 0xff));
    }
  }
  if (pad) {
    size_t rem = in.size() % 4;
    if (rem == 1 || (rem == 0 && padding != 0) || (rem == 2 && padding != 2) ||
        (rem == 3 && padding != 1))
      return std::nullopt;
  }
  // After "TQ" 4 bits are left over and are zero. "TR" would yield the same byte but leaves 0001,
  // so it is refused and each byte string has one accepted spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string NewUUID() {
  std::array<uint8_t, 16> b;
  RandomBytes(b);
  // Sets the version to 4 in the high half of byte 6, and the next line sets the top two bits of
  // byte 8 to the variant 10. The other 122 bits stay random.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  return FormatUUID(b);
}

std::string FormatUUID(const std::array<uint8_t, 16>& bytes) {
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));
  // Each position counts the dashes already inserted, so they must go in ascending order: 13 is 12
  // digits plus one dash.
  for (size_t dash : {8, 13, 18, 23}) hex.insert(dash, 1, '-');
  return hex;
}

std::optional<std::string> ParseUUID(std::string_view text) {
  // 45 is the 9-character prefix plus the 36 of the dashed form; 38 is that form in braces.
  if (text.size() == 45 && iequals(text.substr(0, 9), "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Dashes must stand at these four places and nowhere else, which leaves 32 characters for
      // the digits.
      if (dash != (text[i] == '-')) return std::nullopt;
    }
  } else if (text.size() != 32) {
    return std::nullopt;
  }
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    int v = HexDigitValue(c);
    if (v < 0) return std::nullopt;
    // A negative high means the next digit starts a byte: 'a' is kept as 10, then 'f' completes 10
    // << 4 | 15, or 0xaf.
    if (high < 0) {
      high = v;
    } else {
      b[n++] = uint8_t(high << 4 | v);
      high = -1;
    }
  }
  return FormatUUID(b);
}

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }
std::optional<std::string> Base64URLDecode(std::string_view text) {
  return decode(text, kURL, false);
}

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), int(out.size())) != 1) {
    // The function returns nothing, so a caller could not tell that its buffer was never filled.
    std::fputs("fatal: the random source failed\n", stderr);
    std::abort();
  }
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

uint64_t RandomUint64() {
  uint64_t v;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint64_t RandomBelow(uint64_t bound) {
  // The largest multiple of bound that fits; draws at or above it are repeated, as a bare
  // remainder would favour small results. For bound 10 the last 6 of the 2^64 values are redrawn.
  // The bound must not be zero.
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = RandomUint64();
    if (v < limit) return v % bound;
  }
}

std::string RandomText(size_t length, std::string_view alphabet) {
  const unsigned k = unsigned(alphabet.size());
  // The alphabet must have 1 to 256 characters. With 62, 256 % 62 is 8, so bytes from 248 up are
  // skipped and each character keeps exactly 4 byte values.
  const unsigned limit = 256 - 256 % k;  // bytes at or above this are redrawn
  std::string out;
  out.reserve(length);
  uint8_t buf[64];
  while (out.size() < length) {
    RandomBytes(buf);
    for (uint8_t b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % k]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace nvr
