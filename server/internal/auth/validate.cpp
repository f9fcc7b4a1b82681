#include "server/internal/auth/validate.h"

#include <cstdint>

namespace nvr::auth {

namespace {

// The code point at the front of `s`, which it removes; a byte that does not
// start a valid UTF-8 sequence gives U+FFFD and is removed alone.
char32_t popCodePoint(std::string_view& s) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto b0 = uint8_t(s[0]);
  int len = b0 < 0x80             ? 1
            : (b0 & 0xE0) == 0xC0 ? 2
            : (b0 & 0xF0) == 0xE0 ? 3
            : (b0 & 0xF8) == 0xF0 ? 4
                                  : 0;
  if (len == 0 || size_t(len) > s.size()) {
    s.remove_prefix(1);
    return kReplacement;
  }
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    const auto b = uint8_t(s[size_t(i)]);
    if ((b & 0xC0) != 0x80) {
      s.remove_prefix(1);
      return kReplacement;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    s.remove_prefix(1);
    return kReplacement;
  }
  s.remove_prefix(size_t(len));
  return cp;
}

// Unicode's White_Space property.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Status validateLogin(std::string_view login) {
  if (login.size() < 2) return Fail("login must be at least 2 characters");
  if (login.size() > 64) return Fail("login must be at most 64 characters");
  for (std::string_view rest = login; !rest.empty();) {
    char32_t c = popCodePoint(rest);
    if (isSpace(c) || isControl(c))
      return Fail("login must not contain spaces or control characters");
  }
  return Ok();
}

Status validatePassword(std::string_view password) {
  if (password.size() < 6) return Fail("password must be at least 6 characters");
  if (password.size() > 72) return Fail("password must be at most 72 characters");
  // bcrypt reads a password up to its first NUL byte.
  if (password.find('\0') != std::string_view::npos) {
    return Fail("password must not contain a NUL byte");
  }
  return Ok();
}

}  // namespace nvr::auth
