/*
 * Runs LocalFileStore against real files in a temporary directory, while free space comes from
 * fake volumes, so full and missing disks can be staged at will. The fixture wires the fakes, the
 * space cache and one store together; a test makes its storage paths with `path`, hands them to
 * SetPaths and then checks both the returned values and what is really on disk. The rotation test
 * builds a store of its own per case, because the rotation counter lives as long as the store.
 */
#include "server/internal/storage/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/internal/storage/storage_testing.h"
#include "server/platform/sys/volumes_fake.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::kGiB;

// Create needs a camera id, but it has no part in choosing the path. Most keys below start with a
// plain "cam" instead, since the store does not compare the key with the id.
const models::UUID kCamera = *models::UUID::Parse("0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b");

// Places a file without going through the store, so a test decides which storage path holds it, or
// puts it outside all of them.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  testsupport::WriteFile(p, text);
}

// A view and not a copy: the text must stay alive and unmoved while the span is in use.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is fixed here and put back afterwards. With 022
  // the modes 0640 and 0750 come through unchanged; an inherited 077 would turn them into 0600 and
  // 0700 and fail the mode checks.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // A storage path under the test directory, with room unless told otherwise.
  std::string path(std::string_view name, uint64_t freeBytes = 100 * kGiB) {
    std::string p = (dir_ / name).string();
    fs::create_directories(p);
    // The total is the same for all paths made here, so used space follows from the free space
    // alone.
    volumes_.SetSpace(p, 1000 * kGiB, freeBytes);
    return p;
  }

  // The writer in the result is already closed and takes no more data. A failed Create is recorded
  // and gives an empty result, because ASSERT macros cannot be used in a function that returns a
  // value.
  CreatedFile create(std::string_view key, std::string_view content = "data") {
    auto created = store_.Create(kCamera, key);
    EXPECT_TRUE(created) << created.error();
    if (!created) return {};
    EXPECT_TRUE(created->writer->Write(bytes(content)));
    EXPECT_TRUE(created->writer->Close());
    return std::move(*created);
  }

  mode_t oldMask_ = 0;
  testsupport::TempDir tmp_{"nvr-file-store"};
  // Refers into tmp_, which therefore has to be declared first. The same order matters below: the
  // cache uses the volumes and the clock, the store uses the cache, and members are destroyed in
  // reverse.
  const fs::path& dir_ = tmp_.Path();
  sys::FakeVolumes volumes_;
  FakeClock clock_;
  DiskSpaceCache space_{volumes_, clock_};
  LocalFileStore store_{log::Logger(), space_};
};

TEST(BuildSegmentKey, UsesTheUtcDateAndUnixMilliseconds) {
  struct Case {
    std::string_view name, instant, want;
  };
  // The second instant is 22:30 UTC on 7 March, 45000 seconds after the 10:00 of the first:
  // 1741341600 + 45000 = 1741386600. Its local date is the 8th, so a key built from local time
  // would land in the wrong directory.
  for (const Case& c : {
           Case{"plain day", "2025-03-07T10:00:00.123Z",
                "0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b/2025-03-07/1741341600123.mp4"},
           Case{"after midnight east of UTC is still the previous UTC day",
                "2025-03-08T00:30:00+02:00",
                "0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b/2025-03-07/1741386600000.mp4"},
           Case{"end of year", "2024-12-31T23:59:59.999Z",
                "0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b/2024-12-31/1735689599999.mp4"},
       }) {
    SCOPED_TRACE(c.name);
    auto t = ParseTime(c.instant);
    ASSERT_TRUE(t);
    EXPECT_EQ(BuildSegmentKey(kCamera, *t), c.want);
  }
}

TEST_F(FileStoreTest, WritesReadsAndDeletesAFile) {
  std::string p = path("a");
  store_.SetPaths({p});
  std::string key = BuildSegmentKey(kCamera, *ParseTime("2025-03-07T10:00:00Z"));

  auto created = store_.Create(kCamera, key);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->storagePath, p);
  ASSERT_TRUE(created->writer->Write(bytes("0123456789")));
  // The Seek also takes the writer off direct writes, so this file is written in both ways: "AB"
  // replaces "23", and the size stays 10.
  ASSERT_EQ(created->writer->Seek(2, SEEK_SET), 2);
  ASSERT_TRUE(created->writer->Write(bytes("AB")));
  auto size = created->writer->Close();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 10);
  // The first Close gave up the descriptor, so the second has nothing to close and must fail.
  EXPECT_FALSE(created->writer->Close());

  fs::path file = fs::path(p) / key;
  EXPECT_EQ(testsupport::ReadFile(file), "01AB456789");
  EXPECT_EQ(testsupport::FileMode(file), "640");
  // Both directory levels were missing, so this also checks the mode of the parent that makeDirs
  // creates on its way.
  EXPECT_EQ(testsupport::FileMode(file.parent_path()), "750");
  EXPECT_EQ(testsupport::FileMode(file.parent_path().parent_path()), "750");

  auto reader = store_.Open(key);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->Size(), 10);
  // The time stamp comes from the file system and not from the fake clock, so it is compared with
  // the real time and a wide margin.
  EXPECT_LT(std::chrono::abs((*reader)->ModTime() - std::chrono::system_clock::now()), 1min);
  // Four bytes before the end of ten is position 6. The read then gets 4 bytes for a buffer of 16,
  // and the next one gives 0 for the end of the file.
  ASSERT_EQ((*reader)->Seek(-4, SEEK_END), 6);
  uint8_t buf[16];
  auto n = (*reader)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "6789");
  EXPECT_EQ((*reader)->Read(buf), 0u);
  EXPECT_TRUE((*reader)->Close());

  ASSERT_TRUE(store_.Delete(key));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()))
      << "the empty date directory goes with its last file";
  EXPECT_TRUE(fs::exists(file.parent_path().parent_path())) << "the camera directory stays";
  EXPECT_TRUE(store_.Delete(key)) << "a key under no path is not an error";
}

// A gather write of more pieces than one writev takes lands in the file as
// one stretch after what was written before. Each write is in the file when
// it returns (a segment's init segment, say), not only after the close.
TEST_F(FileStoreTest, GatherWriteAppendsThePiecesInOrder) {
  store_.SetPaths({path("a")});
  auto created = store_.Create(kCamera, "cam/2025-03-07/1.mp4");
  ASSERT_TRUE(created) << created.error();
  const fs::path file = fs::path(created->storagePath) / "cam/2025-03-07/1.mp4";
  ASSERT_TRUE(created->writer->Write(bytes("head:")));
  // Read back while the writer is still open.
  EXPECT_EQ(testsupport::ReadFile(file), "head:");
  std::vector<std::string> texts;
  // 3000 pieces are more than the 1024 that Linux takes in one writev. Each seventh is empty,
  // starting with the first, so empty pieces at the front and in the middle must neither stop the
  // write nor shift what follows.
  for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  // The views are taken only once `texts` is complete: growing the vector moves its strings, and
  // short ones keep their characters inside the string object.
  std::vector<std::span<const uint8_t>> pieces;
  std::string want = "head:";
  for (const std::string& t : texts) {
    pieces.push_back(bytes(t));
    want += t;
  }
  auto n = created->writer->WriteGather(pieces);
  ASSERT_TRUE(n) << n.error();
  // The five bytes of "head:" came from the earlier Write and do not count for this one.
  EXPECT_EQ(*n, want.size() - 5);
  EXPECT_EQ(testsupport::ReadFile(file), want);
  auto size = created->writer->Close();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, int64_t(want.size()));
  EXPECT_EQ(testsupport::ReadFile(file), want);
  EXPECT_FALSE(created->writer->WriteGather(pieces)) << "a closed file takes no more";
}

TEST_F(FileStoreTest, RemoveAbandonsTheFile) {
  store_.SetPaths({path("a")});
  auto created = store_.Create(kCamera, "cam/2025-03-07/1.mp4");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->writer->Write(bytes("partial")));
  // Called with the file still open and no Close before it, as for a recording that is given up.
  created->writer->Remove();
  EXPECT_FALSE(fs::exists(fs::path(created->storagePath) / "cam/2025-03-07/1.mp4"));
}

TEST_F(FileStoreTest, DeleteKeepsADateDirectoryThatStillHoldsFiles) {
  std::string p = path("a");
  store_.SetPaths({p});
  create("cam/2025-03-07/1.mp4");
  create("cam/2025-03-07/2.mp4");
  // The store tries to remove the date directory here as well, but rmdir refuses one that is not
  // empty.
  ASSERT_TRUE(store_.Delete("cam/2025-03-07/1.mp4"));
  EXPECT_TRUE(fs::exists(fs::path(p) / "cam/2025-03-07/2.mp4"));
}

TEST_F(FileStoreTest, ChoosesPathsRoundRobinAmongThoseWithRoom) {
  struct Case {
    std::string_view name;
    uint64_t freeA, freeB, freeC;
    bool missingC;
    std::vector<std::string_view> want;  // the storage paths of successive new files
  };
  // The starting index goes 0, 1, 2, 3, 4 over the files of a case. With b full, start 1 moves on
  // to c and start 2 is c anyway, hence a, c, c, a, c. With c missing, start 2 wraps round to a
  // and start 3 is a again, hence a, b, a, a, b. One byte over 1 GiB is enough for a path to be
  // used.
  const Case cases[] = {
      {"all have room", 100 * kGiB, 100 * kGiB, 100 * kGiB, false, {"a", "b", "c", "a", "b"}},
      {"exactly 1 GiB free is not enough",
       100 * kGiB,
       kGiB,
       100 * kGiB,
       false,
       {"a", "c", "c", "a", "c"}},
      {"a missing path is skipped", 100 * kGiB, 100 * kGiB, 0, true, {"a", "b", "a", "a", "b"}},
      {"only one path has room", kGiB + 1, 0, 0, false, {"a", "a", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::FakeVolumes volumes;
    DiskSpaceCache space(volumes, clock_);
    // A new store starts its rotation at 0, so the expected order does not depend on the cases
    // before it.
    LocalFileStore store(log::Logger(), space);
    std::string base = (dir_ / std::string(c.name)).string();
    std::vector<std::string> paths;
    for (auto [name, freeBytes] : {std::pair{"a", c.freeA}, {"b", c.freeB}, {"c", c.freeC}}) {
      std::string p = base + "/" + name;
      paths.push_back(p);
      // The path is already in the list at this point, but it gets neither a directory nor a space
      // entry, like a disk that is not mounted.
      if (std::string_view(name) == "c" && c.missingC) continue;
      fs::create_directories(p);
      volumes.SetSpace(p, 1000 * kGiB, freeBytes);
    }
    store.SetPaths(paths);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto created = store.Create(kCamera, fmt::format("cam/2025-03-07/{}.mp4", i));
      ASSERT_TRUE(created) << created.error();
      EXPECT_TRUE(
          fs::exists(fs::path(created->storagePath) / fmt::format("cam/2025-03-07/{}.mp4", i)));
      // Cuts off the base and the slash after it, leaving just "a", "b" or "c".
      got.push_back(created->storagePath.substr(base.size() + 1));
    }
    EXPECT_EQ(got, std::vector<std::string>(c.want.begin(), c.want.end()));
  }
}

// Only the fake volume reports 0 bytes free. The real directory has room, so the file can be
// created, which shows that the reported space was not held against a lone path.
TEST_F(FileStoreTest, SinglePathIsUsedEvenWhenFull) {
  std::string p = path("a", 0);
  store_.SetPaths({p});
  auto created = store_.Create(kCamera, "cam/2025-03-07/1.mp4");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->storagePath, p);
}

TEST_F(FileStoreTest, NoPathWithRoom) {
  // Three reasons to pass over a path: exactly at the limit, nothing free, and space that cannot
  // be read.
  store_.SetPaths({path("a", kGiB), path("b", 0), (dir_ / "missing").string()});
  auto created = store_.Create(kCamera, "cam/2025-03-07/1.mp4");
  ASSERT_FALSE(created);
  EXPECT_TRUE(Is(created.error(), ErrNoFreeStoragePath));
  EXPECT_EQ(created.error().Message(), "no storage path with free space");
}

TEST_F(FileStoreTest, NoPathAtAll) {
  // The fixture's store has no paths until SetPaths is called.
  auto created = store_.Create(kCamera, "cam/2025-03-07/1.mp4");
  ASSERT_FALSE(created);
  EXPECT_TRUE(Is(created.error(), ErrStorageNotConfigured));
  EXPECT_EQ(created.error().Message(), "storage not configured");
  auto opened = store_.Open("cam/2025-03-07/1.mp4");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Is(opened.error(), ErrStorageNotConfigured));
  // Delete accepts a key that is found nowhere, but an empty path list is still an error, so a
  // caller does not take an unconfigured store for a completed deletion.
  EXPECT_TRUE(Is(store_.Delete("cam/2025-03-07/1.mp4").error(), ErrStorageNotConfigured));
  EXPECT_TRUE(Is(store_.DeleteAll("cam").error(), ErrStorageNotConfigured));
}

TEST_F(FileStoreTest, MkdirFailureNamesTheDirectory) {
  std::string p = path("a");
  // mkdir answers ENOTDIR at once for a path that runs through a plain file, so no parent is
  // tried. The message names the full directory that was wanted, not the "cam" that is in the way.
  writeFile(fs::path(p) / "cam", "a file where the camera directory belongs");
  store_.SetPaths({p});
  auto created = store_.Create(kCamera, "cam/2025-03-07/1.mp4");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "mkdir " + p + "/cam/2025-03-07: Not a directory");
}

TEST_F(FileStoreTest, OpenAndDeleteLookUnderEveryPathInOrder) {
  std::string a = path("a"), b = path("b");
  // Only b holds the file, so both Open and Delete have to get past the ENOENT from a.
  writeFile(fs::path(b) / "cam/2025-03-07/1.mp4", "on b");
  store_.SetPaths({a, b});

  auto reader = store_.Open("cam/2025-03-07/1.mp4");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->Size(), 4);

  auto missing = store_.Open("cam/2025-03-07/2.mp4");
  ASSERT_FALSE(missing);
  // The message has the key alone, since no single storage path is to blame.
  EXPECT_EQ(missing.error().Message(), "segment not found: cam/2025-03-07/2.mp4");

  ASSERT_TRUE(store_.Delete("cam/2025-03-07/1.mp4"));
  EXPECT_FALSE(fs::exists(fs::path(b) / "cam/2025-03-07/1.mp4"));
}

TEST_F(FileStoreTest, KeysThatLeaveTheStoragePathReachNothing) {
  std::string p = path("store");
  fs::path outside = dir_ / "outside" / "victim.mp4";
  writeFile(outside, "keep me");
  store_.SetPaths({p});
  struct Case {
    std::string_view name;
    std::string key;
  };
  // The first three keys name the existing file outside in different ways. The last needs its
  // explicit length, 21 characters plus the NUL and the "x", because a string built from the bare
  // literal would end at the NUL.
  for (const Case& c : {
           Case{"absolute", outside.string()},
           Case{"climbs out", "../outside/victim.mp4"},
           Case{"climbs out further down", "cam/../../outside/victim.mp4"},
           Case{"empty", ""},
           Case{"NUL byte", std::string("../outside/victim.mp4\0x", 23)},
       }) {
    SCOPED_TRACE(c.name);
    auto opened = store_.Open(c.key);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Message().starts_with("segment not found: "));
    // Delete answers a refused key like an absent one, with success, so only the file's content
    // below shows that nothing was touched. Create has to fail, as it has no file to give.
    EXPECT_TRUE(store_.Delete(c.key));
    EXPECT_FALSE(store_.Create(kCamera, c.key));
    EXPECT_EQ(testsupport::ReadFile(outside), "keep me");
  }
}

TEST_F(FileStoreTest, DeleteAllPurgesACameraUnderEveryPath) {
  std::string a = path("a"), b = path("b");
  store_.SetPaths({a, b});
  writeFile(fs::path(a) / "cam1/2025-03-07/1.mp4", "x");
  writeFile(fs::path(b) / "cam1/2025-03-08/2.mp4", "x");
  writeFile(fs::path(b) / "cam2/2025-03-08/3.mp4", "x");

  ASSERT_TRUE(store_.DeleteAll("cam1"));
  EXPECT_FALSE(fs::exists(fs::path(a) / "cam1"));
  EXPECT_FALSE(fs::exists(fs::path(b) / "cam1"));
  EXPECT_TRUE(fs::exists(fs::path(b) / "cam2/2025-03-08/3.mp4"));
  // The directories are gone under both paths by now, so this call finds nothing to remove.
  EXPECT_TRUE(store_.DeleteAll("cam1")) << "nothing left is not an error";
}

TEST_F(FileStoreTest, DeleteAllNeverLeavesTheStoragePath) {
  std::string p = path("store");
  writeFile(fs::path(p) / "cam/1.mp4", "x");
  writeFile(dir_ / "outside/victim.mp4", "x");
  store_.SetPaths({p});
  // "..", "../outside" and "cam/../.." clean to places outside the store; "", ".", "/" and
  // "cam/.." clean to the storage path itself, which must not be emptied either. The joined text
  // for "/" is the path followed by two slashes, not the root of the file system.
  for (std::string_view prefix : {"..", "../outside", "cam/../..", "", ".", "/", "cam/.."}) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(store_.DeleteAll(prefix));
    EXPECT_TRUE(fs::exists(dir_ / "outside/victim.mp4"));
    EXPECT_TRUE(fs::exists(fs::path(p) / "cam/1.mp4"));
  }
}

TEST_F(FileStoreTest, PathListEdits) {
  // None of these directories has to exist: editing the list only compares and stores text.
  EXPECT_TRUE(store_.AddPath("/a"));
  EXPECT_TRUE(store_.AddPath("/b"));
  EXPECT_FALSE(store_.AddPath("/a"));
  EXPECT_TRUE(store_.AddPath("/a/")) << "only the exact text counts as present";
  EXPECT_EQ(store_.Paths(), (std::vector<std::string>{"/a", "/b", "/a/"}));
  EXPECT_FALSE(store_.RemovePath("/c"));
  EXPECT_TRUE(store_.RemovePath("/a"));
  EXPECT_EQ(store_.Paths(), (std::vector<std::string>{"/b", "/a/"}));
}

TEST_F(FileStoreTest, StatsReportsEveryPathInOrder) {
  std::string a = path("a", 40 * kGiB);
  std::string missing = (dir_ / "missing").string();
  // The missing path comes first, to show that its failure neither ends the query nor moves the
  // entry after it.
  store_.SetPaths({missing, a});
  auto stats = store_.Stats();
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 2u);
  EXPECT_EQ((*stats)[0].Path, missing);
  EXPECT_EQ((*stats)[0].Status, "error");
  EXPECT_EQ((*stats)[0].TotalBytes, 0u);
  EXPECT_EQ((*stats)[1].Path, a);
  EXPECT_EQ((*stats)[1].FreeBytes, 40 * kGiB);
  // 1000 GiB in total less the 40 GiB free.
  EXPECT_EQ((*stats)[1].UsedBytes, 960 * kGiB);
  EXPECT_EQ((*stats)[1].Status, "critical");
  EXPECT_EQ(store_.Type(), "local");
}

}  // namespace
}  // namespace nvr::storage
