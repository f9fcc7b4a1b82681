/*
 * Lowercases a leading ASCII capital in an error's message; an empty message stays empty.
 */
#include "server/platform/net/errors.h"

namespace nvr::net {

std::string ErrorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace nvr::net
