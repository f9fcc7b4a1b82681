/*
 * Feeds mount tables and byte counts through fake volumes and checks which disks are listed, how
 * their figures come out and how long a cached answer lives. A fake clock moves time by hand, so
 * the ten-second limit is tested without waiting. One smoke test reads the real machine instead
 * and asserts just what should hold on any host.
 */
#include "server/internal/storage/disks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/internal/storage/storage_testing.h"
#include "server/platform/sys/volumes_fake.h"

namespace nvr::storage {
namespace {

using namespace std::chrono_literals;

using testing::kGiB;

// The fields that identify a disk, with equality so that whole lists compare at once, order
// included. Byte counts have a test of their own.
struct Want {
  std::string mountPoint, device, fsType;
  bool operator==(const Want&) const = default;
};

std::vector<Want> summarize(const std::vector<DiskInfo>& disks) {
  std::vector<Want> out;
  for (const DiskInfo& d : disks) out.push_back({d.MountPoint, d.Device, d.FSType});
  return out;
}

TEST(ListDisks, KeepsOnlyLocalDisksFromMountInfo) {
  struct Case {
    std::string_view name, mountinfo;
    std::vector<Want> want;
  };
  // Device numbers tell mounts of one disk apart from separate disks: three mounts share 8:1, and
  // /mnt/a wins as the shortest path. A major number of 0 doesn't rule a disk out, since the btrfs
  // and zfs rows have it and are listed while overlay and nfs4 are not. The doubled backslash puts
  // a literal \040 in the text, the octal escape of a blank.
  const Case cases[] = {
      {"real ext4 disk",
       "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n",
       {{"/", "/dev/vda", "ext4"}}},
      {"container overlay root",
       "500 400 0:52 / / rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n",
       {}},
      {"pseudo file systems",
       "21 27 0:20 / /proc rw - proc proc rw\n"
       "22 27 0:21 / /sys rw - sysfs sysfs rw\n"
       "23 27 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
       "25 23 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
       "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {}},
      {"bind mounts of one disk keep the shortest mount point",
       "60 27 8:1 /srv/data /var/lib/data rw - ext4 /dev/sda1 rw\n"
       "61 27 8:1 / /mnt/a rw - ext4 /dev/sda1 rw\n"
       "62 27 8:1 /x /mnt/b/c rw - ext4 /dev/sda1 rw\n",
       {{"/mnt/a", "/dev/sda1", "ext4"}}},
      {"btrfs subvolumes share one device number",
       "70 1 0:45 /@ / rw - btrfs /dev/nvme0n1p2 rw,subvol=/@\n"
       "71 70 0:45 /@home /home rw - btrfs /dev/nvme0n1p2 rw,subvol=/@home\n",
       {{"/", "/dev/nvme0n1p2", "btrfs"}}},
      {"network file systems",
       "80 27 0:60 / /mnt/nfs rw - nfs4 server:/export rw\n"
       "81 27 0:61 / /mnt/smb rw - cifs //server/share rw\n"
       "82 27 0:62 / /mnt/ssh rw - fuse.sshfs user@host:/ rw\n"
       "83 27 0:63 / /mnt/9p rw - 9p hostshare rw\n",
       {}},
      {"loop and optical media",
       "90 27 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
       "91 27 7:1 / /mnt/img ro - ext4 /dev/loop1 ro\n"
       "92 27 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
       "93 27 11:1 / /media/dvd ro - udf /dev/sr1 ro\n",
       {}},
      {"several disks sorted by mount point, escaped blanks undone",
       "100 27 8:33 / /mnt/usb\\040stick rw - vfat /dev/sdc1 rw\n"
       "101 27 8:17 / /mnt/disk1 rw - xfs /dev/sdb1 rw\n"
       "102 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
       "103 27 8:49 / /mnt/win rw - fuseblk /dev/sdd1 rw\n"
       "104 27 0:70 / /tank/video rw - zfs tank/video rw\n",
       {{"/", "/dev/sda2", "ext4"},
        {"/mnt/disk1", "/dev/sdb1", "xfs"},
        {"/mnt/usb stick", "/dev/sdc1", "vfat"},
        {"/mnt/win", "/dev/sdd1", "fuseblk"},
        {"/tank/video", "tank/video", "zfs"}}},
      {"a disk whose space query fails is left out",
       "110 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
       "111 27 8:17 / /mnt/gone rw - ext4 /dev/sdb1 rw\n",
       {{"/", "/dev/sda2", "ext4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::FakeVolumes volumes;
    auto mounts = sys::ParseMountInfo(c.mountinfo);
    // Stops here if the sample text doesn't parse, because *mounts is used right after.
    ASSERT_TRUE(mounts) << mounts.error();
    volumes.SetMounts(*mounts);
    for (const sys::Mount& m : *mounts) {
      // Every other mount gets space, even those that should be filtered out, so their absence
      // from the list is due to the filter and not to a failed query. Only /mnt/gone is left
      // without figures.
      if (m.mountPoint != "/mnt/gone") volumes.SetSpace(m.mountPoint, 100 * kGiB, 40 * kGiB);
    }
    auto disks = ListDisks(volumes);
    ASSERT_TRUE(disks) << disks.error();
    EXPECT_EQ(summarize(*disks), c.want);
  }
}

TEST(ListDisks, FillsTheByteCounts) {
  sys::FakeVolumes volumes;
  volumes.SetMounts(
      *sys::ParseMountInfo("27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                           "28 27 8:1 / /mnt/odd rw - ext4 /dev/sda1 rw\n"));
  volumes.SetSpace("/", 100 * kGiB, 40 * kGiB);
  volumes.SetSpace("/mnt/odd", 10, 20);  // free above total: used is 0, not a wrapped count
  auto disks = ListDisks(volumes);
  ASSERT_TRUE(disks);
  // Must hold before the elements are indexed below.
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].TotalBytes, 100 * kGiB);
  EXPECT_EQ((*disks)[0].FreeBytes, 40 * kGiB);
  EXPECT_EQ((*disks)[0].UsedBytes, 60 * kGiB);
  EXPECT_EQ((*disks)[1].UsedBytes, 0u);
  // ordered_json keeps the order in which to_json adds the keys, where plain json would sort them,
  // so the string pins the field order as well as the values.
  EXPECT_EQ(nlohmann::ordered_json((*disks)[0]).dump(),
            R"({"mount_point":"/","device":"/dev/vda","fs_type":"ext4",)"
            R"("total_bytes":107374182400,"free_bytes":42949672960,"used_bytes":64424509440})");
}

TEST(ListDisks, FailsWhenTheMountTableCannotBeRead) {
  sys::FakeVolumes volumes;
  // The fake hands this error back in place of a mount table. ListDisks must pass the failure on,
  // since an empty list would read as a machine without disks.
  volumes.SetMounts(Fail("open /proc/self/mountinfo: permission denied"));
  EXPECT_FALSE(ListDisks(volumes));
}

TEST(ListDisks, SmokeOnThisMachine) {
  auto disks = ListDisks();
  ASSERT_TRUE(disks) << disks.error();
  // An empty list passes too: a container may have no local disk to show.
  for (const DiskInfo& d : *disks) {
    EXPECT_TRUE(d.MountPoint.starts_with("/")) << d.MountPoint;
    EXPECT_LE(d.FreeBytes, d.TotalBytes);
  }
}

// Walks both limits: 15 of 100 is ok, 149 of 1000 is 14.9 percent and a warning, 5 of 100 is still
// a warning, and 49 of 1000 is 4.9 percent and critical.
TEST(DiskSpace, StatusFollowsTheFreeShare) {
  struct Case {
    std::string_view name;
    uint64_t total, free;
    std::string_view status;
  };
  for (const Case& c :
       {Case{"plenty", 100, 15, "ok"}, Case{"just below 15 %", 1000, 149, "warning"},
        Case{"exactly 5 %", 100, 5, "warning"}, Case{"below 5 %", 1000, 49, "critical"},
        Case{"empty volume", 0, 0, "critical"}}) {
    SCOPED_TRACE(c.name);
    sys::FakeVolumes volumes;
    FakeClock clock;
    // A new cache for each case; a shared one would answer /data with the first case's result, as
    // the fake clock stands still.
    DiskSpaceCache cache(volumes, clock);
    volumes.SetSpace("/data", c.total, c.free);
    auto stats = cache.DiskSpace("/data");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->Path, "/data");
    EXPECT_EQ(stats->UsedBytes, c.total - c.free);
    EXPECT_EQ(stats->Status, c.status);
  }
}

TEST(DiskSpace, ReusesAResultForTenSecondsFailuresIncluded) {
  sys::FakeVolumes volumes;
  FakeClock clock;
  DiskSpaceCache cache(volumes, clock);
  volumes.SetSpace("/a", 100, 50);

  ASSERT_TRUE(cache.DiskSpace("/a"));
  volumes.SetSpace("/a", 100, 10);
  clock.Advance(9s);
  // The volume has 10 free by now, but the entry is 9 seconds old and still answers 50.
  EXPECT_EQ(cache.DiskSpace("/a")->FreeBytes, 50u);
  EXPECT_EQ(volumes.Queries("/a"), 1);
  // Brings the age to exactly 10 seconds, which no longer counts as fresh, so the next call
  // queries again.
  clock.Advance(1s);
  EXPECT_EQ(cache.DiskSpace("/a")->FreeBytes, 10u);
  EXPECT_EQ(volumes.Queries("/a"), 2);

  // No space was set for this path, so the query fails and the failure is cached.
  EXPECT_FALSE(cache.DiskSpace("/missing"));
  volumes.SetSpace("/missing", 100, 50);
  clock.Advance(5s);
  // The volume would answer by now, yet the failure is 5 seconds old and is served again without a
  // second query. After 5 more seconds it expires and the path recovers.
  EXPECT_FALSE(cache.DiskSpace("/missing"));
  EXPECT_EQ(volumes.Queries("/missing"), 1);
  clock.Advance(5s);
  EXPECT_TRUE(cache.DiskSpace("/missing"));
}

}  // namespace
}  // namespace nvr::storage
