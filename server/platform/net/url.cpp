/*
 * Decodes percent escapes in a single pass, so decoded bytes are not scanned again: "%2541"
 * becomes "%41", not "A".
 */
#include "server/platform/net/url.h"

#include <boost/url/grammar/hexdig_chars.hpp>

namespace nvr::net {

Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  using boost::urls::grammar::hexdig_value;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // "%4" at the end fails here, before s[i + 2] could read past the view.
      if (i + 2 >= s.size()) return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i)));
      int hi = hexdig_value(s[i + 1]), lo = hexdig_value(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
      // "%2F" gives 2 * 16 + 15 = 47, a '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace nvr::net
