#pragma once

// Rules for the logins and passwords that accounts are created with. Lengths
// count bytes.

#include <string_view>

#include "server/platform/core/error.h"

namespace nvr::auth {

// 2 to 64 bytes, no Unicode white space and no control character
// (U+0000-U+001F, U+007F-U+009F); checked in that order.
Status validateLogin(std::string_view login);

// 6 to 72 bytes without a NUL byte: bcrypt reads at most 72, and only up to
// the first NUL.
Status validatePassword(std::string_view password);

}  // namespace nvr::auth
