#include "server/pkg/logger/json.h"

#include <time.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

namespace nvr::log::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

char* put2(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}

// Bytes that AppendString cannot copy as they are: controls, '"', '\\' and
// everything from 0x80 on (checked as UTF-8).
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// The civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm).
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = unsigned(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = uint8_t(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = utf8Length(s, i)) {
        i += n;
        continue;
      }
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append("\xEF\xBF\xBD");  // one replacement per invalid byte
        }
    }
    start = ++i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendTime(std::string& out, Time t, int32_t offsetSeconds) {
  using namespace std::chrono;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t local = secs + offsetSeconds;
  int64_t days = local / 86400, rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil(days, y, m, d);
  // Formatted into a local buffer and appended once: cheaper than growing
  // the line a character at a time.
  char buf[64];
  char* p = buf;
  auto r = std::to_chars(p, p + 24, y);
  if (auto n = r.ptr - p; n < 4) {
    std::memmove(p + (4 - n), p, size_t(n));
    std::memset(p, '0', size_t(4 - n));
    r.ptr = p + 4;
  }
  p = r.ptr;
  *p++ = '-';
  p = put2(p, m);
  *p++ = '-';
  p = put2(p, d);
  *p++ = 'T';
  p = put2(p, unsigned(rem / 3600));
  *p++ = ':';
  p = put2(p, unsigned(rem / 60 % 60));
  *p++ = ':';
  p = put2(p, unsigned(rem % 60));
  if (frac != 0) {
    *p++ = '.';
    char* digits = p;
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = char('0' + frac % 10);
    p += 9;
    while (p[-1] == '0') --p;
  }
  if (offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    *p++ = offsetSeconds < 0 ? '-' : '+';
    p = put2(p, unsigned(off / 3600));
    *p++ = ':';
    p = put2(p, unsigned(off / 60 % 60));
  }
  out.append(buf, p);
}

void AppendLocalTime(std::string& out, Time t) {
  // The offset can change only at a whole second, so one localtime_r per
  // second and thread is enough (it takes a process-wide lock in glibc).
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local int32_t cachedOffset = 0;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  if (secs != cachedSecond) {
    time_t tt = time_t(secs);
    struct tm tm {};
    localtime_r(&tt, &tm);
    cachedOffset = int32_t(tm.tm_gmtoff);
    cachedSecond = secs;
  }
  AppendTime(out, t, cachedOffset);
}

}  // namespace nvr::log::json
