#include "server/platform/sys/mounts.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace nvr::sys {
namespace {

TEST(ParseMountInfo, ReadsFieldsAroundTheSeparator) {
  // Lines with zero, one and two optional fields, and escaped blanks and backslashes.
  constexpr std::string_view kText =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "90 27 8:17 / /mnt/my\\040disk rw shared:7 - xfs /dev/sdb1 rw\n"
      "91 27 0:45 /@home /home rw shared:8 master:2 - btrfs /dev/sdc2 rw,subvol=/@home\n"
      "\n"
      "92 27 8:18 /a\\134b /mnt/tab\\011x rw - vfat /dev/sdb2 rw\n";
  auto mounts = ParseMountInfo(kText);
  ASSERT_TRUE(mounts) << mounts.error();
  ASSERT_EQ(mounts->size(), 4u);

  struct Want {
    std::string mountPoint, root, source, fsType;
    unsigned major, minor;
  };
  const Want want[] = {
      {"/", "/", "/dev/vda", "ext4", 254, 0},
      {"/mnt/my disk", "/", "/dev/sdb1", "xfs", 8, 17},
      {"/home", "/@home", "/dev/sdc2", "btrfs", 0, 45},
      {"/mnt/tab\tx", "/a\\b", "/dev/sdb2", "vfat", 8, 18},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].mountPoint);
    const Mount& m = (*mounts)[i];
    EXPECT_EQ(m.mountPoint, want[i].mountPoint);
    EXPECT_EQ(m.root, want[i].root);
    EXPECT_EQ(m.source, want[i].source);
    EXPECT_EQ(m.fsType, want[i].fsType);
    EXPECT_EQ(major(m.dev), want[i].major);
    EXPECT_EQ(minor(m.dev), want[i].minor);
  }
}

TEST(ParseMountInfo, RejectsMalformedLines) {
  struct Case {
    std::string_view name, text;
  };
  for (const Case& c : {
           Case{"no separator", "27 1 254:0 / / rw ext4 /dev/vda rw\n"},
           Case{"nothing after the separator", "27 1 254:0 / / rw - ext4\n"},
           Case{"too few fields", "27 1 254:0 / - ext4 /dev/vda rw\n"},
           Case{"bad device number", "27 1 254x0 / / rw - ext4 /dev/vda rw\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto mounts = ParseMountInfo(c.text);
    ASSERT_FALSE(mounts);
    EXPECT_TRUE(mounts.error().Message().starts_with("parse mountinfo line 1: ")) << mounts.error();
  }
}

TEST(ReadMountInfo, ReadsThisProcess) {
  auto mounts = ReadMountInfo();
  ASSERT_TRUE(mounts) << mounts.error();
  bool root = false;
  for (const Mount& m : *mounts) root = root || m.mountPoint == "/";
  EXPECT_TRUE(root);
  EXPECT_FALSE(ReadMountInfo("/nonexistent/mountinfo"));
}

}  // namespace
}  // namespace nvr::sys
