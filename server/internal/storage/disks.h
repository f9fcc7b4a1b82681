#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/platform/core/clock.h"
#include "server/platform/core/error.h"
#include "server/platform/sys/volumes.h"

namespace nvr::storage {

// Disk space of one storage path.
struct StoreStats {
  std::string Path;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t UsedBytes = 0;
  std::string Status;  // "ok", "warning", "critical" or "error"
};

// One local disk: a mount point of a local file system.
struct DiskInfo {
  std::string MountPoint;  // "/", "/mnt/disk1"
  std::string Device;      // "/dev/vda"
  std::string FSType;      // "ext4"
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t UsedBytes = 0;
};

template <class Json>
void to_json(Json& j, const StoreStats& s) {
  j = Json{{"path", s.Path},
           {"total_bytes", s.TotalBytes},
           {"free_bytes", s.FreeBytes},
           {"used_bytes", s.UsedBytes},
           {"status", s.Status}};
}

template <class Json>
void to_json(Json& j, const DiskInfo& d) {
  j = Json{{"mount_point", d.MountPoint}, {"device", d.Device},        {"fs_type", d.FSType},
           {"total_bytes", d.TotalBytes}, {"free_bytes", d.FreeBytes}, {"used_bytes", d.UsedBytes}};
}

// The disk-space query of a path with a short cache: a result, failures included, is reused for
// 10 seconds, so choosing a path for every new file costs at most one volume query per path per
// 10 seconds. Safe for use from any thread.
class DiskSpaceCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{10};

  DiskSpaceCache(sys::VolumeProbe& volumes, Clock& clock) : volumes_(volumes), clock_(clock) {}

  Result<StoreStats> DiskSpace(const std::string& path);

 private:
  struct Entry {
    Result<StoreStats> result;
    Clock::Steady takenAt;
  };
  sys::VolumeProbe& volumes_;
  Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // replaced, never removed
};

// The process-wide cache over the real volumes.
DiskSpaceCache& ProcessDiskSpace();

// Disk space of `path` through the process-wide cache.
Result<StoreStats> DiskSpace(const std::string& path);

// The machine's local disks, sorted by mount point; an empty list when none qualifies. Network,
// optical, loop and pseudo file systems are never listed, nor a disk whose space query fails.
Result<std::vector<DiskInfo>> ListDisks(sys::VolumeProbe& volumes);
Result<std::vector<DiskInfo>> ListDisks();

}  // namespace nvr::storage
