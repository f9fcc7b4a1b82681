#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::sys {

// One line of /proc/self/mountinfo.
struct Mount {
  std::string mountPoint;  // "/", "/mnt/data"
  std::string root;        // the directory of the file system mounted there ("/" unless a bind)
  std::string source;      // "/dev/vda1", "tank/data", "overlay"
  std::string fsType;      // "ext4"
  dev_t dev = 0;           // major:minor of the file system
};

// Parses mountinfo text: `id parent major:minor root mount_point options [optional...] - fstype
// source superopts`. Octal escapes (\040 and the like) in paths are undone.
Result<std::vector<Mount>> ParseMountInfo(std::string_view text);

// Reads and parses a mountinfo file.
Result<std::vector<Mount>> ReadMountInfo(const std::string& file = "/proc/self/mountinfo");

// True for file-system types that keep data on a local block device (ext4, xfs, btrfs, vfat, ...)
// and for zfs; false for pseudo, network, optical and overlay file systems.
bool IsLocalFileSystem(std::string_view fsType);

// The mounts that are local disks: a local file system on a /dev/ device other than a loop
// device (or a zfs dataset), one entry per file system with its shortest mount point, so bind
// mounts and btrfs subvolumes of one device appear once. Sorted by mount point.
std::vector<Mount> LocalDiskMounts(const std::vector<Mount>& mounts);

}  // namespace nvr::sys
