#include "server/platform/core/time.h"

#include <ctime>
#include <optional>

namespace nvr {

using namespace std::chrono;

namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

Civil toCivil(sys_time<nanoseconds> t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto rest = t - day;
  auto h = duration_cast<hours>(rest);
  auto m = duration_cast<minutes>(rest - h);
  auto s = duration_cast<seconds>(rest - h - m);
  auto ns = rest - h - m - s;
  return {int(ymd.year()),         unsigned(ymd.month()), unsigned(ymd.day()),
          unsigned(h.count()),     unsigned(m.count()),   unsigned(s.count()),
          uint32_t(ns.count())};
}

void appendFraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) return;
  char buf[10];
  fmt::format_to(buf, "{:09d}", nanos);
  int len = 9;
  while (len > 0 && buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, len);
}

std::string formatWithOffset(Time t, int32_t offsetSeconds) {
  if (IsZero(t)) return std::string(kZeroText);
  auto local = sys_time<nanoseconds>(t.time_since_epoch()) + seconds(offsetSeconds);
  Civil c = toCivil(local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  appendFraction(out, c.nanos);
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int32_t abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', abs / 3600,
                       (abs % 3600) / 60);
  }
  return out;
}

std::optional<unsigned> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + unsigned(s[i] - '0');
  }
  return v;
}

unsigned daysInMonth(int year, unsigned month) {
  return unsigned(
      year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)))
          .day());
}

std::optional<Time> fromCivil(int year, unsigned mon, unsigned day, unsigned h, unsigned m,
                              unsigned s, uint32_t ns, int64_t offsetSeconds) {
  sys_days d = year_month_day(std::chrono::year(year), std::chrono::month(mon), std::chrono::day(day));
  // Representable range of int64 nanoseconds: roughly 1678..2261.
  auto secs = int64_t(d.time_since_epoch().count()) * 86400 + h * 3600 + m * 60 + s - offsetSeconds;
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(ns)));
}

}  // namespace

std::string FormatRFC3339(Time t) { return formatWithOffset(t, 0); }

std::string FormatRFC3339Local(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return formatWithOffset(t, int32_t(tm.tm_gmtoff));
}

Result<ParsedTime> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("cannot parse {} as RFC 3339", Quote(text))); };
  if (text == kZeroText) return ParsedTime{kZeroTime, 0};
  auto year = digits(text, 0, 4), mon = digits(text, 5, 2), day = digits(text, 8, 2),
       hour = digits(text, 11, 2), min = digits(text, 14, 2), sec = digits(text, 17, 2);
  if (!year || !mon || !day || !hour || !min || !sec || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return bad();
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > daysInMonth(int(*year), *mon) || *hour > 23 ||
      *min > 59 || *sec > 59)
    return bad();
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += uint32_t(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= text.size()) return bad();
  int32_t offset = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59)
      return bad();
    offset = int32_t(*oh * 3600 + *om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  auto t = fromCivil(int(*year), *mon, *day, *hour, *min, *sec, nanos, offset);
  if (!t) return bad();
  return ParsedTime{*t, offset};
}

Result<Time> ParseTime(std::string_view text) {
  auto p = ParseRFC3339(text);
  if (!p) return Fail(p.error());
  return p->instant;
}

namespace {
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<unsigned> monthIndex(std::string_view m) {
  for (unsigned i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i + 1;
  return std::nullopt;
}
}  // namespace

std::string FormatHTTPDate(Time t) {
  auto secs = floor<seconds>(sys_time<nanoseconds>(t.time_since_epoch()));
  Civil c = toCivil(secs);
  weekday wd{floor<days>(secs)};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     c.day, kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

Result<Time> ParseHTTPDate(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("cannot parse {} as an HTTP date", Quote(s))); };
  unsigned day = 0, mon = 0, h = 0, m = 0, sec = 0;
  int year = 0;
  auto clock = [&](size_t pos) {
    auto hh = digits(s, pos, 2), mm = digits(s, pos + 3, 2), ss = digits(s, pos + 6, 2);
    if (!hh || !mm || !ss || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
    h = *hh, m = *mm, sec = *ss;
    return true;
  };
  auto comma = s.find(',');
  if (comma == 3) {  // Sun, 06 Nov 1994 08:49:37 GMT
    if (s.size() != 29 || s.substr(25) != " GMT") return bad();
    auto d = digits(s, 5, 2), y = digits(s, 12, 4);
    auto mo = monthIndex(s.substr(8, 3));
    if (!d || !y || !mo || !clock(17)) return bad();
    day = *d, mon = *mo, year = int(*y);
  } else if (comma != std::string_view::npos) {  // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view rest = s.substr(comma + 1);
    if (rest.size() != 23 || rest.substr(19) != " GMT" || rest[3] != '-' || rest[7] != '-')
      return bad();
    auto d = digits(rest, 1, 2), y = digits(rest, 8, 2);
    auto mo = monthIndex(rest.substr(4, 3));
    if (!d || !y || !mo || !clock(comma + 12)) return bad();
    bool known = false;
    for (auto n : kLongDays) known |= n == s.substr(0, comma);
    if (!known) return bad();
    day = *d, mon = *mo, year = int(*y) + (*y < 70 ? 2000 : 1900);
  } else {  // Sun Nov  6 08:49:37 1994
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return bad();
    auto mo = monthIndex(s.substr(4, 3));
    std::optional<unsigned> d = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    auto y = digits(s, 20, 4);
    if (!mo || !d || !y || !clock(11)) return bad();
    day = *d, mon = *mo, year = int(*y);
  }
  if (day < 1 || day > daysInMonth(year, mon) || h > 23 || m > 59 || sec > 60) return bad();
  auto t = fromCivil(year, mon, day, h, m, sec > 59 ? 59 : sec, 0, 0);
  if (!t) return bad();
  return *t;
}

namespace {
// Go's fmtFrac/fmtInt for durations.
std::string trimFrac(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  return std::to_string(v) + frac;
}
}  // namespace

std::string FormatDuration(nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = trimFrac(u, 3) + "µs";
    } else {
      out = trimFrac(u, 6) + "ms";
    }
  } else {
    std::string secs = trimFrac(u % 60000000000ull, 9) + "s";
    uint64_t mins = u / 60000000000ull;
    if (mins == 0) {
      out = secs;
    } else {
      uint64_t hrs = mins / 60;
      mins %= 60;
      out = (hrs > 0 ? std::to_string(hrs) + "h" : "") + std::to_string(mins) + "m" + secs;
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

int64_t UnixMillis(Time t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
Time FromUnixMillis(int64_t ms) { return Time(duration_cast<Time::duration>(milliseconds(ms))); }

}  // namespace nvr
