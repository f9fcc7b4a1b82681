/*
 * Turns volume queries into space figures with a status, and into the list of local disks.
 * Single-path queries go through a cache guarded by a shared mutex, while ListDisks asks the
 * volumes afresh each time.
 */
#include "server/internal/storage/disks.h"

#include <mutex>

namespace nvr::storage {
namespace {

std::string statusOf(uint64_t total, uint64_t free) {
  // A volume of total 0 counts as 0 percent free, hence critical, and the division is avoided. The
  // limits are strict: exactly 5 percent is a warning and exactly 15 is ok.
  double freePercent = total == 0 ? 0 : double(free) / double(total) * 100;
  if (freePercent < 5) return "critical";
  if (freePercent < 15) return "warning";
  return "ok";
}

// Free space above the total gives 0, as the unsigned subtraction would wrap to a huge number.
uint64_t usedOf(const sys::Space& s) {
  return s.freeBytes > s.totalBytes ? 0 : s.totalBytes - s.freeBytes;
}

Result<StoreStats> statsOf(const std::string& path, const Result<sys::Space>& space) {
  if (!space) return Fail(space.error());
  return StoreStats{.Path = path,
                    .TotalBytes = space->totalBytes,
                    .FreeBytes = space->freeBytes,
                    .UsedBytes = usedOf(*space),
                    .Status = statusOf(space->totalBytes, space->freeBytes)};
}

}  // namespace

Result<StoreStats> DiskSpaceCache::DiskSpace(const std::string& path) {
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(path);
    // An entry aged exactly kMaxAge is already stale. The steady clock keeps changes of the wall
    // clock from stretching or cutting its life.
    if (it != entries_.end() && clock_.SteadyNow() - it->second.takenAt < kMaxAge) {
      return it->second.result;
    }
  }
  // Two callers that miss at once both query the volume; that costs only a statvfs.
  Result<StoreStats> result = statsOf(path, volumes_.SpaceOf(path));
  // Locked just for the store, so a slow volume doesn't block lookups of other paths. The age
  // counts from after the query.
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(path, Entry{result, clock_.SteadyNow()});
  return result;
}

DiskSpaceCache& ProcessDiskSpace() {
  static DiskSpaceCache cache(sys::SystemVolumes::Instance(), Clock::Real());
  return cache;
}

Result<StoreStats> DiskSpace(const std::string& path) { return ProcessDiskSpace().DiskSpace(path); }

Result<std::vector<DiskInfo>> ListDisks(sys::VolumeProbe& volumes) {
  auto mounts = volumes.Mounts();
  if (!mounts) return Fail(Wrap("list mounts", mounts.error()));
  std::vector<DiskInfo> disks;
  for (const sys::Mount& m : sys::LocalDiskMounts(*mounts)) {
    auto space = volumes.SpaceOf(m.mountPoint);
    // One unreadable disk doesn't hide the others; the list fails only when the mount table does.
    if (!space) continue;
    disks.push_back(DiskInfo{.MountPoint = m.mountPoint,
                             .Device = m.source,
                             .FSType = m.fsType,
                             .TotalBytes = space->totalBytes,
                             .FreeBytes = space->freeBytes,
                             .UsedBytes = usedOf(*space)});
  }
  return disks;
}

Result<std::vector<DiskInfo>> ListDisks() { return ListDisks(sys::SystemVolumes::Instance()); }

}  // namespace nvr::storage
