/*
 * Runs CheckUnindexedFiles against a real store on a migrated database and a media folder in a
 * temporary directory. Each test writes files under segment keys, gives some of them rows, runs
 * the check, then compares the returned counts with the files left on disk and the camera's rows.
 * The file contents come from an H.264 fixture: a whole segment, the same cut short, its init
 * segment alone, or nothing. Calls to the index go through a wrapper that counts reads and can
 * refuse one key, except in the repeated check, which gets the bare store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "server/internal/storage/unindexed_files.h"
#include "server/platform/fmp4/fmp4.h"
#include "test/fixtures/fmp4/elementary.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A recorded segment as the segment writer lays it out: an H.264 track, one
// fragment of 25 frames of 40 ms.
Bytes wholeSegment() {
  fmp4::H264 h264;
  testfixtures::AccessUnit first;
  for (auto& au : testfixtures::AccessUnits(testfixtures::ReadFixture("h264.h264"), false)) {
    // The low five bits of a NAL unit's first byte are its type: 7 is the SPS, 8 the PPS, 5 a
    // slice of an IDR picture. The first of each is kept, and the slice alone serves as the
    // picture.
    for (auto& nal : au) {
      if ((nal[0] & 0x1F) == 7 && h264.sps.empty()) h264.sps = nal;
      if ((nal[0] & 0x1F) == 8 && h264.pps.empty()) h264.pps = nal;
      if ((nal[0] & 0x1F) == 5 && first.empty()) first.push_back(nal);
    }
  }
  auto track = fmp4::NewVideoTrack(1, 90000, h264);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot stand in a
  // function that returns bytes.
  EXPECT_TRUE(track) << track.error();
  Bytes file;
  EXPECT_TRUE(fmp4::WriteInit(fmp4::Init{{*track}}, file));
  // These spans only view the bytes in `first`, which must stay alive and unchanged until
  // WriteFragment has run.
  std::vector<std::span<const uint8_t>> nals(first.begin(), first.end());
  fmp4::TrackFragment video{1, 0, {}};
  for (int i = 0; i < 25; ++i) {
    // At the track's 90000 ticks a second, 3600 ticks are 40 ms, so 25 samples last exactly one
    // second. Every sample repeats the same picture, but only the first is marked as a sync
    // sample.
    fmp4::Sample s{.duration = 3600, .non_sync = i > 0};
    s.nal_units = nals;
    video.samples.push_back(s);
  }
  fmp4::WriteFragment(fmp4::Fragment{1, {video}}, file);
  return file;
}

// Parses the init segment at the front of a whole file and writes it out again, which gives valid
// bytes with no fragment after them: a recording killed before its first fragment.
Bytes initOnly() {
  Bytes whole = wholeSegment();
  auto init = fmp4::ParseInit(whole);
  EXPECT_TRUE(init);
  Bytes out;
  EXPECT_TRUE(fmp4::WriteInit(*init, out));
  return out;
}

// The store, counting its reads; it cannot take the row of the key `fullFor` (a full database).
class storeIndex final : public SegmentFileIndex {
 public:
  explicit storeIndex(store& s, std::string fullFor = "") : s_(s), fullFor_(std::move(fullFor)) {}
  Status CreateSegment(const Context& ctx, const models::Segment& seg) override {
    // Refuses before the store is reached, so no row is left behind and a later check can still
    // add it.
    if (seg.StorageKey == fullFor_) return Fail("database or disk is full");
    return s_.CreateSegment(ctx, seg);
  }
  Result<std::vector<std::string>> SegmentKeysStartingIn(const Context& ctx,
                                                         const models::UUID& camera, Time from,
                                                         Time to) override {
    // Both kinds of read share one counter, so a test can limit their total; creating rows is not
    // counted.
    ++reads;
    return s_.SegmentKeysStartingIn(ctx, camera, from, to);
  }
  Result<std::vector<std::string>> SegmentKeysAmong(const Context& ctx, const models::UUID& camera,
                                                    std::span<const std::string> keys) override {
    ++reads;
    return s_.SegmentKeysAmong(ctx, camera, keys);
  }

  int reads = 0;

 private:
  store& s_;
  std::string fullFor_;
};

// Members are built in this order: the pool and root need the directory's path, and the store
// needs the pool. They go in reverse, so the store and pool are released before the directory.
struct UnindexedFilesTest : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Pool> pool = testing::OpenMigrated(dir.Path() / "nvr.db");
  store s{pool};
  Context ctx;
  const std::string root = (dir.Path() / "media").string();
  const models::UUID cam = models::UUID::New();
  // Taken as the fixture is built, and cast because the system clock may tick in another unit than
  // Time. Files dated an hour back fall before it, those dated an hour ahead after it.
  const Time before =
      std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());

  void SetUp() override {
    // The check removes whole segments whose camera is unknown, so the camera needs its row before
    // any test runs.
    ASSERT_TRUE(
        pool->Exec(ctx, "INSERT INTO cameras (id, name) VALUES (?, 'cam')", {cam.String()}));
  }

  // A file of an earlier run (changed before `before`) under the storage path; gives its key.
  std::string put(const std::string& key, const Bytes& content, std::chrono::seconds age = 1h) {
    fs::path p = fs::path(root) / key;
    fs::create_directories(p.parent_path());
    testsupport::WriteFile(p, std::string(content.begin(), content.end()));
    // Set after the write, which would otherwise leave the current time on the file. A negative
    // age gives a time in the future: -1h stands for a file this run is writing.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return key;
  }
  std::string keyOf(const models::UUID& camera, std::string_view startText) {
    return BuildSegmentKey(camera, ParseTime(startText).value());
  }
  std::vector<models::Segment> rows() {
    // Covers every start time up to 2100, but only this camera's rows, and at most 100 of them. A
    // failed read is reported and gives an empty list.
    auto r = s.ListSegments(ctx, cam, kZeroTime, ParseTime("2100-01-01T00:00:00Z").value(), 100);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<models::Segment>{};
  }
};

TEST_F(UnindexedFilesTest, IndexesWholeSegmentsAndRemovesWhatIsNoSegment) {
  const Bytes whole = wholeSegment();
  // Ten bytes short, the last fragment no longer reaches its declared end, though the init segment
  // is intact.
  const Bytes cut(whole.begin(), whole.end() - 10);
  const models::UUID gone = models::UUID::New();  // a camera the index no longer has

  std::string listed = put(keyOf(cam, "2025-03-07T10:00:00Z"), whole);
  ASSERT_TRUE(s.CreateSegment(ctx, {.CameraID = cam,
                                    .StartTime = ParseTime("2025-03-07T10:00:00Z").value(),
                                    .EndTime = ParseTime("2025-03-07T10:00:10Z").value(),
                                    .StorageKey = listed,
                                    .FileSize = int64_t(whole.size()),
                                    .StoragePath = root}));
  // `stays` tells whether the file should still be on disk after the check.
  struct File {
    std::string key;
    bool stays;
  };
  // Building the map writes the files, so all are in place before the check runs. The file of this
  // run and the two with foreign names are empty: they would be removed as no segment if their
  // time or name did not exclude them.
  std::map<std::string, File> files{
      {"whole without a row", {put(keyOf(cam, "2025-03-07T10:00:10.5Z"), whole), true}},
      {"whole on the next day", {put(keyOf(cam, "2025-03-08T00:00:01Z"), whole), true}},
      {"empty: killed before its first write",
       {put(keyOf(cam, "2025-03-07T10:00:20Z"), {}), false}},
      {"init segment only", {put(keyOf(cam, "2025-03-07T10:00:30Z"), initOnly()), false}},
      {"cut short", {put(keyOf(cam, "2025-03-07T10:00:40Z"), cut), false}},
      {"its camera is gone", {put(keyOf(gone, "2025-03-07T10:00:50Z"), whole), false}},
      {"the index is full", {put(keyOf(cam, "2025-03-07T10:01:00Z"), whole), true}},
      {"written by this run", {put(keyOf(cam, "2025-03-07T10:01:10Z"), {}, -1h), true}},
      {"with a row", {listed, true}},
      {"not a segment's name", {put(cam.String() + "/2025-03-07/notes.txt", {}), true}},
      {"not a camera's folder", {put("exports/2025-03-07/1741341600000.mp4", {}), true}},
  };

  storeIndex index(s, files.at("the index is full").key);
  log::Logger log;
  UnindexedFiles found = CheckUnindexedFiles(ctx, root, index, before, log);

  for (const auto& [name, f] : files) {
    EXPECT_EQ(fs::exists(fs::path(root) / f.key), f.stays) << name;
  }
  // The two are the file without a row and the one on the next day.
  EXPECT_EQ(found.indexed, 2);
  EXPECT_EQ(found.removed, 4);
  // Four files are removed but three sizes are added, as the empty one counts for no bytes.
  EXPECT_EQ(found.removedBytes, int64_t(initOnly().size() + cut.size() + whole.size()));
  EXPECT_EQ(found.left, 1);
  EXPECT_EQ(found.leftBytes, int64_t(whole.size()));

  std::map<std::string, models::Segment> byKey;
  for (const models::Segment& r : rows()) byKey[r.StorageKey] = r;
  // The row made by hand plus the two the check added. It has to hold before the lookups below,
  // because at() throws on a missing key.
  ASSERT_EQ(byKey.size(), 3u) << "the listed file keeps its one row";
  const models::Segment& got = byKey.at(files.at("whole without a row").key);
  EXPECT_EQ(got.StartTime, ParseTime("2025-03-07T10:00:10.5Z").value()) << "from the file's name";
  EXPECT_EQ(got.EndTime, ParseTime("2025-03-07T10:00:11.5Z").value()) << "25 frames of 40 ms";
  EXPECT_EQ(got.FileSize, int64_t(whole.size()));
  EXPECT_TRUE(byKey.contains(files.at("whole on the next day").key));

  // A second start finds nothing more to do but the row the index could not take.
  found = CheckUnindexedFiles(ctx, root, s, before, log);
  // This time the store itself is passed, without the wrapper's refusal, so the file left before
  // gets its row. The same `before` still keeps this run's file out.
  EXPECT_EQ(found.indexed, 1);
  EXPECT_EQ(found.removed, 0);
  EXPECT_EQ(found.left, 0);
}

// A key found among the rows the check reads for the day is not the only way a file has its
// row: the row may start far from the name's time. The key must be the camera's own, though.
TEST_F(UnindexedFilesTest, FindsRowsAnywhereInTheCameraWithOneReadForTheFolder) {
  const Bytes whole = wholeSegment();
  const models::UUID other = models::UUID::New();
  ASSERT_TRUE(
      pool->Exec(ctx, "INSERT INTO cameras (id, name) VALUES (?, 'other')", {other.String()}));
  // A failed ASSERT in here leaves only the lambda, not the test, which then goes on to its own
  // checks.
  auto addRow = [&](const models::UUID& camera, const std::string& key, std::string_view start) {
    Time t = ParseTime(start).value();
    ASSERT_TRUE(s.CreateSegment(ctx, {.CameraID = camera,
                                      .StartTime = t,
                                      .EndTime = t + 1s,
                                      .StorageKey = key,
                                      .FileSize = int64_t(whole.size()),
                                      .StoragePath = root}));
  };
  // The name says 7 March and the row 9 March, so a read of the name's day misses the row and only
  // the lookup by key can find it.
  std::string farRow = put(keyOf(cam, "2025-03-07T11:00:00Z"), whole);
  addRow(cam, farRow, "2025-03-09T12:00:00Z");
  // The file lies in this camera's folder, but the row with its key belongs to the other camera.
  // It must not count, so the check has to add a second row with the same key.
  std::string otherCameras = put(keyOf(cam, "2025-03-07T11:00:10Z"), whole);
  addRow(other, otherCameras, "2025-03-07T11:00:10Z");
  std::vector<std::string> withoutRow;
  // Names run from 12:00:00 to 12:00:40 in steps of ten seconds. With five such files, a lookup
  // for each file would push the count of reads well past two.
  for (int i = 0; i < 5; ++i) {
    withoutRow.push_back(put(keyOf(cam, fmt::format("2025-03-07T12:00:{:02}Z", 10 * i)), whole));
  }

  storeIndex index(s);
  log::Logger log;
  UnindexedFiles found = CheckUnindexedFiles(ctx, root, index, before, log);

  // The five files without a row and the one whose key only the other camera has.
  EXPECT_EQ(found.indexed, 6) << "the other camera's row is not this file's";
  EXPECT_EQ(found.removed, 0);
  EXPECT_EQ(index.reads, 2) << "the day's keys, then the keys of rows elsewhere, for all files";
  // Counts rows for each key, so a duplicate would show as 2. The other camera's row is not among
  // them, as rows() lists one camera.
  std::map<std::string, int> rowsByKey;
  for (const models::Segment& r : rows()) ++rowsByKey[r.StorageKey];
  EXPECT_EQ(rowsByKey[farRow], 1) << "the row far from its name keeps its file and is alone";
  EXPECT_EQ(rowsByKey[otherCameras], 1);
  for (const std::string& key : withoutRow) EXPECT_EQ(rowsByKey[key], 1) << key;
  for (const std::string& key : withoutRow) EXPECT_TRUE(fs::exists(fs::path(root) / key)) << key;
}

}  // namespace
}  // namespace nvr::storage
