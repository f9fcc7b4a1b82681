#include "server/platform/sys/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace nvr::sys {

namespace {

Error errnoError(std::string_view op) {
  return Errorf("{}: {}", op, std::generic_category().message(errno));
}

}  // namespace

Result<OpenFileLimit> GetOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(errnoError("get open file limit"));
  return OpenFileLimit{.soft = lim.rlim_cur, .hard = lim.rlim_max};
}

Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(errnoError("get open file limit"));
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(errnoError("raise open file limit"));
  }
  return GetOpenFileLimit();
}

}  // namespace nvr::sys
