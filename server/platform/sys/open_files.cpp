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
  Result<OpenFileLimit> now = GetOpenFileLimit();
  if (!now || now->soft >= now->hard) return now;
  const rlimit raised{.rlim_cur = now->hard, .rlim_max = now->hard};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Fail(errnoError("raise open file limit"));
  return OpenFileLimit{.soft = now->hard, .hard = now->hard};
}

}  // namespace nvr::sys
