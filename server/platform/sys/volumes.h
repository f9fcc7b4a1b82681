#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/sys/mounts.h"

namespace nvr::sys {

struct Space {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;  // available to this (unprivileged) user, not to root
};

// statvfs of `path`: total = f_blocks x f_frsize, free = f_bavail x f_frsize.
Result<Space> Statvfs(const std::string& path);

// The volume services, behind a seam so that tests can stand in for the machine.
class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  virtual Result<std::vector<Mount>> Mounts() = 0;
  virtual Result<Space> SpaceOf(const std::string& path) = 0;
};

// The real machine: /proc/self/mountinfo and statvfs.
class SystemVolumes final : public VolumeProbe {
 public:
  Result<std::vector<Mount>> Mounts() override { return ReadMountInfo(); }
  Result<Space> SpaceOf(const std::string& path) override { return Statvfs(path); }

  // The process-wide instance.
  static SystemVolumes& Instance();
};

}  // namespace nvr::sys
