/*
 * Covers bcrypt hashing and matching first, then the rules for new logins and passwords. The
 * hashing tests call libcrypt directly where they need a hash that HashPassword would not produce,
 * or want to see that the dummy hash is really computed. The validation tests are tables in which
 * an empty error text means the input is accepted, and they sit on both sides of each length
 * limit.
 */
#include "server/internal/auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/internal/auth/validate.h"

namespace nvr::auth {
namespace {

TEST(Password, HashesWithBcryptCost12AndMatchesOnlyThePassword) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_TRUE(hash->starts_with("$2b$12$")) << *hash;
  // 7 characters of "$2b$12$", 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_NE(*hash, *HashPassword("correct horse")) << "every hash has its own salt";

  EXPECT_TRUE(PasswordMatches(*hash, "correct horse"));
  EXPECT_FALSE(PasswordMatches(*hash, "correct hors"));
  EXPECT_FALSE(PasswordMatches(*hash, "Correct horse"));
  // The explicit length 15 (13 letters and space, the NUL, the "x") is needed: built from the
  // literal alone, the string would end at the NUL and equal the right password.
  EXPECT_FALSE(PasswordMatches(*hash, std::string("correct horse\0x", 15)))
      << "libcrypt would stop at the NUL and match";
  // An empty hash is not bcrypt, so the computation runs against the dummy and the result is false
  // whatever it gives.
  EXPECT_FALSE(PasswordMatches("", "correct horse"));
}

TEST(Password, RefusesWhatBcryptWouldHashWrongly) {
  EXPECT_FALSE(HashPassword(std::string("secret\0tail", 11)));
}

TEST(Password, MatchesOnlyBcryptHashes) {
  // A SHA-512 crypt hash of the same password: a stored hash of another scheme
  // is never accepted.
  auto data = std::make_unique<crypt_data>();
  // The password is the right one for this hash, so only the check of the scheme prefix can make
  // the match fail.
  std::string sha512 = crypt_r("correct horse", "$6$saltsalt$", data.get());
  ASSERT_TRUE(sha512.starts_with("$6$"));
  EXPECT_FALSE(PasswordMatches(sha512, "correct horse"));
}

TEST(Password, DummyHashIsARealCost12Hash) {
  // The dummy must cost a full bcrypt run: a valid "$2b$12$" setting that
  // libcrypt accepts, not a text it rejects at once.
  EXPECT_TRUE(kDummyPasswordHash.starts_with("$2b$12$"));
  EXPECT_EQ(kDummyPasswordHash.size(), 60u);
  EXPECT_EQ(crypt_checksalt(std::string(kDummyPasswordHash).c_str()), CRYPT_SALT_OK);
  auto data = std::make_unique<crypt_data>();
  // A direct run shows that libcrypt computes with this setting; a rejected one would give NULL or
  // a text starting with '*'.
  std::string rehashed = crypt_r("password", std::string(kDummyPasswordHash).c_str(), data.get());
  EXPECT_TRUE(rehashed.starts_with("$2b$12$")) << rehashed;
  // These guesses go through the real bcrypt comparison, since the dummy has a valid prefix; they
  // sample likely passwords, the empty one among them.
  for (std::string_view guess : {"", "password", "admin", "123456"}) {
    EXPECT_FALSE(PasswordMatches(kDummyPasswordHash, guess)) << guess;
  }
}

TEST(Validate, Logins) {
  struct Case {
    std::string name, login, err;
  };
  const std::string twoByte = "\xc3\xa9";  // é
  // The count constructor of std::string repeats a single char only, and these cases repeat a
  // two-byte sequence.
  auto repeat = [](std::string s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string tooShort = "login must be at least 2 characters";
  const std::string tooLong = "login must be at most 64 characters";
  const std::string spaces = "login must not contain spaces or control characters";
  // Lengths are in bytes: 30 two-byte characters make 60 and pass, 33 make 66 and fail. Length is
  // judged before content, so 65 spaces are reported as too long. The non-ASCII cases show that
  // characters are decoded before they are classified: U+0085 and U+00A0 are refused, while U+200B
  // and a stray 0xff byte are let through.
  for (const Case& c : {
           Case{"two bytes", "ab", ""},
           Case{"64 bytes", std::string(64, 'a'), ""},
           Case{"30 two-byte characters", repeat(twoByte, 30), ""},
           Case{"one two-byte character is two bytes", twoByte, ""},
           Case{"e-mail form", "ops@example.test", ""},
           Case{"invalid UTF-8 is not white space", "a\xff", ""},
           Case{"empty", "", tooShort},
           Case{"one byte", "a", tooShort},
           Case{"65 bytes", std::string(65, 'a'), tooLong},
           Case{"33 two-byte characters", repeat(twoByte, 33), tooLong},
           Case{"length before content", std::string(65, ' '), tooLong},
           Case{"space", "a b", spaces},
           Case{"tab", "a\tb", spaces},
           Case{"NUL", std::string("a\0b", 3), spaces},
           Case{"DEL", "a\x7f", spaces},
           Case{"C1 control U+0085", "a\xc2\x85", spaces},
           Case{"C1 control U+009F", "a\xc2\x9f", spaces},
           Case{"no-break space U+00A0", "a\xc2\xa0", spaces},
           Case{"ideographic space U+3000", "a\xe3\x80\x80", spaces},
           Case{"line separator U+2028", "a\xe2\x80\xa8", spaces},
           Case{"zero-width space U+200B is not white space", "a\xe2\x80\x8b", ""},
       }) {
    SCOPED_TRACE(c.name);
    Status st = validateLogin(c.login);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
  }
}

TEST(Validate, Passwords) {
  struct Case {
    std::string name, password, err;
  };
  // Bytes count here too, so three two-byte characters reach the minimum of 6. The upper limit
  // fits bcrypt, which uses no more than 72 bytes of a password: longer ones differing only after
  // that would hash alike. The NUL case has a valid length of 8, leaving the NUL as the only
  // reason to refuse it.
  for (const Case& c : {
           Case{"6 bytes", "123456", ""},
           Case{"72 bytes", std::string(72, 'p'), ""},
           Case{"spaces count", "      ", ""},
           Case{"5 bytes", "12345", "password must be at least 6 characters"},
           Case{"3 two-byte characters are 6 bytes", "\xc3\xa9\xc3\xa9\xc3\xa9", ""},
           Case{"73 bytes", std::string(73, 'p'), "password must be at most 72 characters"},
           Case{"a NUL byte", std::string("abc\0defg", 8), "password must not contain a NUL byte"},
       }) {
    SCOPED_TRACE(c.name);
    Status st = validatePassword(c.password);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace nvr::auth
