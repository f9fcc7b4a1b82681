/*
 * Turns the kernel's block counts for a path's file system into bytes, and holds the process-wide
 * volume probe.
 */
#include "server/platform/sys/volumes.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace nvr::sys {

Result<Space> Statvfs(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Fail(
        Errorf("statvfs {}: {}", path, std::error_code(errno, std::generic_category()).message()));
  }
  // Widening before the multiplication keeps a narrower block count from overflowing.
  return Space{.totalBytes = uint64_t(st.f_blocks) * st.f_frsize,
               .freeBytes = uint64_t(st.f_bavail) * st.f_frsize};
}

SystemVolumes& SystemVolumes::Instance() {
  static SystemVolumes volumes;
  return volumes;
}

}  // namespace nvr::sys
