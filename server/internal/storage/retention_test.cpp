/*
 * Exercises the retention manager on a real file store in a temporary directory, with a fake
 * index, fake disk figures and a fake clock. A test sets up paths and segments, starts the
 * manager, advances the clock one interval per pass and waits until the manager sleeps again
 * before it looks at rows, files and log lines. The index and the file store write into one shared
 * journal, which shows the order of row and file deletions. The disk figures stay as the test set
 * them, so deleting files never raises the free share.
 */
#include "server/internal/storage/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "server/platform/sys/volumes_fake.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Decimal, so that on the 1000 GB disks used below one percent is exactly 10 GB.
constexpr uint64_t kGB = 1'000'000'000;

// What happened, in order: "rows <path>" for a deletion of rows, "file <key>" for a file.
class Journal {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Keeps the rows in memory. Both deletes write their journal entry before the caller gets the
// rows, so the file deletions that follow are journaled after it.
class FakeIndex final : public RetentionIndex {
 public:
  explicit FakeIndex(Journal& journal) : journal_(journal) {}

  void Add(models::Segment s) {
    std::lock_guard lock(mu_);
    rows_.push_back(std::move(s));
    // Sorting is put off until the next space delete, so adding 20,050 rows costs one sort and not
    // one per row.
    sorted_ = false;
  }
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : rows_) out.push_back(s.StorageKey);
    std::sort(out.begin(), out.end());
    return out;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // DeleteSegmentsBefore fails after this many batches.
  void FailAgeDeleteAfter(int batches) {
    std::lock_guard lock(mu_);
    failAfter_ = batches;
  }

  Result<MaybeList<models::Segment>> DeleteOldestSegmentsCovering(const Context&,
                                                                  std::string_view path, int count,
                                                                  uint64_t needBytes) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (!sorted_) {
      std::stable_sort(rows_.begin(), rows_.end(),
                       [](const auto& a, const auto& b) { return a.StartTime < b.StartTime; });
      sorted_ = true;
    }
    std::vector<models::Segment> taken;
    uint64_t covered = 0;
    // The predicate carries state from row to row and relies on rows_ being in age order. For a
    // need of 21 GB and files of 8 GB it sees 0, 8 and 16 GB covered and takes three rows; at 24
    // GB it stops taking.
    std::erase_if(rows_, [&](const models::Segment& s) {
      bool take = int(taken.size()) < count && covered < needBytes &&
                  (s.StoragePath == path || s.StoragePath.empty());
      if (take) {
        taken.push_back(s);
        // A negative size counts as 0; cast directly, it would wrap to a huge unsigned number and
        // end the taking at once.
        covered += uint64_t(std::max<int64_t>(s.FileSize, 0));
      }
      return take;
    });
    journal_.Add("rows " + std::string(path));
    if (taken.empty()) return std::nullopt;
    return taken;
  }

  Status CreateSegment(const Context&, const models::Segment& s) override {
    // mu_ is not held here, because Add locks it and a std::mutex cannot be locked twice by one
    // thread.
    journal_.Add("index " + s.StorageKey);
    Add(s);
    return Ok();
  }
  Result<std::vector<std::string>> SegmentKeysStartingIn(const Context&, const models::UUID& camera,
                                                         Time from, Time to) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : rows_) {
      if (s.CameraID == camera && s.StartTime >= from && s.StartTime < to) {
        out.push_back(s.StorageKey);
      }
    }
    return out;
  }
  Result<std::vector<std::string>> SegmentKeysAmong(const Context&, const models::UUID& camera,
                                                    std::span<const std::string> keys) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : rows_) {
      if (s.CameraID == camera && std::ranges::find(keys, s.StorageKey) != keys.end()) {
        out.push_back(s.StorageKey);
      }
    }
    return out;
  }

  DeleteCount DeleteSegmentsBefore(const Context&, Time cutoff,
                                   const SegmentBatchFunc& onBatch) override {
    // Five old rows go as batches of 2, 2 and 1, and a fourth, empty read ends the loop.
    DeleteCount result;
    for (int batchNo = 0;; ++batchNo) {
      std::vector<models::Segment> batch;
      {
        // The block releases the lock before onBatch runs, so the callback may call the index
        // again without a deadlock.
        std::lock_guard lock(mu_);
        ++calls_;
        // Checked before any row is taken, so the failing batch leaves its rows in place while
        // result.Count keeps the earlier batches.
        if (batchNo == failAfter_) {
          result.Err = Error("select segments: database is locked");
          return result;
        }
        std::erase_if(rows_, [&](const models::Segment& s) {
          bool take = batch.size() < 2 && s.EndTime < cutoff;
          if (take) batch.push_back(s);
          return take;
        });
      }
      if (batch.empty()) return result;
      journal_.Add("rows before");
      // Counted before the callback, because the rows are gone even if onBatch fails and ends the
      // loop.
      result.Count += int64_t(batch.size());
      if (onBatch) {
        if (Status st = onBatch(batch); !st) {
          result.Err = st.error();
          return result;
        }
      }
    }
  }

 private:
  Journal& journal_;
  mutable std::mutex mu_;
  std::vector<models::Segment> rows_;
  // Erasing keeps the order, so only Add clears this.
  bool sorted_ = true;  // by start time
  int calls_ = 0;
  // Batch numbers start at 0, so -1 never matches and no failure is planned.
  int failAfter_ = -1;
};

// The real file store, with each delete written to the journal.
class JournalingFiles final : public FileStore {
 public:
  JournalingFiles(LocalFileStore& files, Journal& journal) : files_(files), journal_(journal) {}
  Result<CreatedFile> Create(const models::UUID& camera, std::string_view key) override {
    return files_.Create(camera, key);
  }
  Status Delete(std::string_view key) override {
    // Noted before the attempt, so a deletion that fails is in the journal too.
    journal_.Add("file " + std::string(key));
    return files_.Delete(key);
  }
  Status DeleteAll(std::string_view prefix) override { return files_.DeleteAll(prefix); }
  Result<std::unique_ptr<FileReader>> Open(std::string_view key) override {
    return files_.Open(key);
  }
  std::vector<std::string> Paths() const override { return files_.Paths(); }
  Result<std::vector<StoreStats>> Stats() override {
    ++statsCalls;
    return files_.Stats();
  }
  std::string Type() const override { return files_.Type(); }

  std::atomic<int> statsCalls{0};

 private:
  LocalFileStore& files_;
  Journal& journal_;
};

// A FakeClock that counts the calls of Sleep, so that a test knows when a pass has finished.
class PassClock final : public Clock {
 public:
  Time Now() const override { return fake.Now(); }
  Steady SteadyNow() const override { return fake.SteadyNow(); }
  // The count goes up before the fake clock is entered. mu_ is released first, since fake.Sleep
  // blocks and holding the lock would shut out WaitForSleep.
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
      cv_.notify_all();
    }
    return fake.Sleep(ctx, d);
  }
  // Blocks until the task has entered its `n`th sleep.
  void WaitForSleep(int n) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return sleeps_ >= n; });
    }
    // The count alone does not prove that the fake clock has its sleeper yet. Without this wait a
    // test could advance the time before the sleep began, and the sleep would then count from the
    // later time.
    fake.WaitForSleepers(1);
  }

  FakeClock fake{*ParseTime("2025-03-20T12:00:00Z")};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeps_ = 0;
};

const models::UUID kRetainedCamera = *models::UUID::Parse("0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b");

class RetentionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Null when a test never started the manager or has already stopped and reset it. The context
    // is cancelled first, so that the sleeping task can end and Stop can return.
    if (manager_) {
      ctx_.Cancel();
      manager_->Stop();
    }
  }

  std::string addPath(std::string_view name, uint64_t totalBytes, uint64_t freeBytes) {
    std::string p = (dir_ / name).string();
    fs::create_directories(p);
    volumes_.SetSpace(p, totalBytes, freeBytes);
    local_.AddPath(p);
    return p;
  }

  // A row and its file; `ageHours` back from now, ten seconds long.
  models::Segment addSegment(const std::string& path, int ageHours, int64_t fileSize,
                             bool withFile = true) {
    models::Segment s;
    s.CameraID = kRetainedCamera;
    s.StartTime = clock_.Now() - std::chrono::hours(ageHours);
    s.EndTime = s.StartTime + 10s;
    s.StorageKey = BuildSegmentKey(kRetainedCamera, s.StartTime);
    // Only the row carries this size; the file on disk holds one byte.
    s.FileSize = fileSize;
    s.StoragePath = path;
    if (withFile) {
      fs::path file = fs::path(path.empty() ? local_.Paths().front() : path) / s.StorageKey;
      fs::create_directories(file.parent_path());
      testsupport::WriteFile(file, "x");
    }
    index_.Add(s);
    return s;
  }

  bool fileExists(const models::Segment& s) const {
    for (const std::string& p : local_.Paths()) {
      if (fs::exists(fs::path(p) / s.StorageKey)) return true;
    }
    return false;
  }

  void start(RetentionConfig cfg) {
    // Whatever the manager is to find at its start must be set up before this call. When it
    // returns, the check of files without a row is over and the first interval is running.
    manager_ = std::make_unique<RetentionManager>(ctx_, index_, files_, cfg,
                                                  testsupport::LoggerTo(log_), clock_);
    ASSERT_TRUE(manager_->Start());
    clock_.WaitForSleep(1);
  }
  // Runs one pass and waits until it has finished.
  void tick() {
    ++passes_;
    clock_.fake.Advance(30s);
    // Sleep 1 lies before the first pass, so pass n is over when the task enters sleep n + 1. The
    // 30 s above match the default interval.
    clock_.WaitForSleep(passes_ + 1);
  }

  // The order matters: later members hold references to earlier ones, and destruction in reverse
  // removes manager_ before the index, files and clock it uses.
  testsupport::TempDir tmp_{"nvr-retention"};
  const fs::path& dir_ = tmp_.Path();
  Context ctx_ = Context().WithCancel();
  PassClock clock_;
  sys::FakeVolumes volumes_;
  DiskSpaceCache space_{volumes_, clock_};
  LocalFileStore local_{log::Logger(), space_};
  Journal journal_;
  JournalingFiles files_{local_, journal_};
  FakeIndex index_{journal_};
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();
  std::unique_ptr<RetentionManager> manager_;
  int passes_ = 0;
};

// An unset interval and batch size become 30 s and 50. The later interval of 1 s and batch of 7
// are ignored, while the two limits change to 10 and 7.
TEST_F(RetentionTest, FillsInDefaultsAndUpdatesOnlyTheTwoLimits) {
  start({.MinFreePercent = 5, .RetentionDays = 0});
  EXPECT_EQ(
      manager_->Config(),
      (RetentionConfig{
          .CheckInterval = 30s, .MinFreePercent = 5, .DeleteBatchSize = 50, .RetentionDays = 0}));
  manager_->UpdateConfig(
      {.CheckInterval = 1s, .MinFreePercent = 10, .DeleteBatchSize = 7, .RetentionDays = 7});
  EXPECT_EQ(
      manager_->Config(),
      (RetentionConfig{
          .CheckInterval = 30s, .MinFreePercent = 10, .DeleteBatchSize = 50, .RetentionDays = 7}));
}

TEST_F(RetentionTest, SpaceCleanUpDeletesTheOldestUpToTheTargetPlusTwoPercent) {
  // 4 % free of 1000 GB with a minimum of 5 %: the target is 7 %, so 30 GB go.
  std::string p = addPath("disk", 1000 * kGB, 40 * kGB);
  std::vector<models::Segment> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(addSegment(p, 100 - i, kGB));
  start({.MinFreePercent = 5, .DeleteBatchSize = 10});
  tick();

  for (int i = 0; i < 40; ++i) EXPECT_EQ(fileExists(rows[i]), i >= 30) << i;
  EXPECT_EQ(index_.Keys().size(), 10u);
  auto info = log_->WithMsg("retention: deleted segments");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["path"], p);
  EXPECT_EQ(info[0]["count"], 30);
  EXPECT_EQ(info[0]["freed_bytes"], 30 * kGB);
  EXPECT_EQ(info[0]["need_bytes"], 30 * kGB);
  EXPECT_TRUE(log_->WithMsg("retention: freed less than counted").empty());
}

struct CoverCase {
  std::string name;
  uint64_t freeBytes;
  int64_t segmentBytes;
  int batch;
  int deleted;  // the oldest segments that cover the need
  int calls;    // reads of the index
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class RetentionCoverTest : public RetentionTest, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(RetentionCoverTest, SpaceCleanUpDeletesOnlyTheSegmentsThatCoverTheNeed) {
  // 1000 GB with a minimum of 5 % and the free share below it: the need is the target of 7 %
  // minus what is free.
  const CoverCase& c = GetParam();
  std::string p = addPath("disk", 1000 * kGB, c.freeBytes);
  std::vector<models::Segment> rows;
  for (int i = 0; i < 60; ++i) rows.push_back(addSegment(p, 100 - i, c.segmentBytes));
  start({.MinFreePercent = 5, .DeleteBatchSize = c.batch});
  tick();

  for (int i = 0; i < 60; ++i) EXPECT_EQ(fileExists(rows[i]), i >= c.deleted) << i;
  EXPECT_EQ(index_.Keys().size(), size_t(60 - c.deleted));
  // The pass must stop as soon as the need is covered; an extra read would show up here even if it
  // deleted nothing.
  EXPECT_EQ(index_.Calls(), c.calls);
  auto info = log_->WithMsg("retention: deleted segments");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["count"], c.deleted);
  EXPECT_EQ(info[0]["freed_bytes"], c.deleted * c.segmentBytes);
}

// The need is 70 GB minus the free space. 49 GB free leaves 21, covered by three files of 8; 40
// free leaves 30, exactly three of 10; 45 free leaves 25, which batches of 10 cover as 10 + 10 + 5
// in three reads.
INSTANTIATE_TEST_SUITE_P(
    Needs, RetentionCoverTest,
    ::testing::Values(CoverCase{"AFewLargeFilesOutOfOneBatch", 49 * kGB, 8 * kGB, 50, 3, 1},
                      CoverCase{"AnExactFit", 40 * kGB, 10 * kGB, 50, 3, 1},
                      CoverCase{"TheNeedSpansBatches", 45 * kGB, 1 * kGB, 10, 25, 3}),
    [](const ::testing::TestParamInfo<CoverCase>& param) { return param.param.name; });

// 6 % free lies between the minimum of 5 % and the target of 7 %. Only falling below the minimum
// starts a clean-up; the target just says how far it goes.
TEST_F(RetentionTest, SpaceAboveTheMinimumIsLeftAlone) {
  std::string p = addPath("disk", 1000 * kGB, 60 * kGB);
  auto s = addSegment(p, 100, kGB);
  start({.MinFreePercent = 5});
  tick();
  EXPECT_TRUE(fileExists(s));
  EXPECT_EQ(index_.Calls(), 0);
}

// The need is 60 GB and each file counts 40, so batches of one take two rounds. If rows went last,
// a stop in between would leave a row that points to a missing file.
TEST_F(RetentionTest, RowsGoBeforeTheirFiles) {
  std::string p = addPath("disk", 1000 * kGB, 10 * kGB);
  auto oldest = addSegment(p, 50, 40 * kGB);
  auto next = addSegment(p, 40, 40 * kGB);
  start({.MinFreePercent = 5, .DeleteBatchSize = 1});
  tick();
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"rows " + p, "file " + oldest.StorageKey,
                                                         "rows " + p, "file " + next.StorageKey}));
}

TEST_F(RetentionTest, AFileThatCannotBeRemovedIsReportedAndStillCounted) {
  std::string p = addPath("disk", 1000 * kGB, 40 * kGB);
  auto stuck = addSegment(p, 50, 20 * kGB, false);
  fs::create_directories(fs::path(p) / stuck.StorageKey / "blocker");  // unlink fails on it
  auto next = addSegment(p, 40, 20 * kGB);
  auto young = addSegment(p, 1, 20 * kGB);
  // The need is 30 GB: the stuck 20 GB and the next 20 GB count as 40, so the youngest segment
  // stays.
  start({.MinFreePercent = 5, .DeleteBatchSize = 1});
  tick();

  EXPECT_EQ(index_.Keys(), std::vector<std::string>{young.StorageKey})
      << "the row of the stuck file is gone, and its size counts towards the 30 GB";
  EXPECT_FALSE(fileExists(next));
  auto warn = log_->WithMsg("retention: delete file");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["key"], stuck.StorageKey);
  EXPECT_NE(warn[0].value("err", "").find("Is a directory"), std::string::npos) << warn[0];
  auto less = log_->WithMsg("retention: freed less than counted");
  ASSERT_EQ(less.size(), 1u);
  EXPECT_EQ(less[0]["counted_bytes"], 40 * kGB);
  EXPECT_EQ(less[0]["removed_bytes"], 20 * kGB);
}

TEST_F(RetentionTest, EveryPathIsCleanedOnItsOwnFigures) {
  std::string low = addPath("low", 1000 * kGB, 10 * kGB);     // needs 60 GB
  std::string fine = addPath("fine", 1000 * kGB, 500 * kGB);  // needs nothing
  std::string empty = addPath("empty", 1000 * kGB, 1 * kGB);  // low, but nothing on it
  // `low` must be handled before `empty`, or this row would be taken for `empty` instead. On `low`
  // its 10 GB go first, as the older row, and do not reach 60, so the 100 GB segment follows, 110
  // GB in all. `onFine` is older than both, but its path needs nothing.
  auto pathless = addSegment("", 60, 10 * kGB);
  auto onLow = addSegment(low, 50, 100 * kGB);
  auto onFine = addSegment(fine, 70, 10 * kGB);
  start({.MinFreePercent = 5, .DeleteBatchSize = 10});
  tick();

  EXPECT_FALSE(fileExists(pathless)) << "rows without a path count as lying on every path";
  EXPECT_FALSE(fileExists(onLow));
  EXPECT_TRUE(fileExists(onFine));
  auto info = log_->WithMsg("retention: deleted segments");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["count"], 2);
  EXPECT_EQ(info[0]["freed_bytes"], 110 * kGB);
  auto dry = log_->WithMsg("retention: no more segments to delete but disk still low");
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0]["path"], empty);
  EXPECT_EQ(dry[0]["need_bytes"], 69 * kGB);

  tick();
  EXPECT_EQ(log_->WithMsg("retention: no more segments to delete but disk still low").size(), 3u)
      << "the free figures stay low, so both low paths warn once per pass";
}

TEST_F(RetentionTest, OnePassDeletesAtMostTwentyThousandSegmentsPerPath) {
  std::string p = addPath("disk", 1000 * kGB, 0);
  // One byte per row never adds up to the 70 GB needed, so the cap ends the pass: 400 reads of 50
  // rows are 20,000, and 50 rows remain.
  for (int i = 0; i < 20'050; ++i) addSegment(p, 1000, 1, false);
  start({.MinFreePercent = 5});
  tick();
  EXPECT_EQ(index_.Keys().size(), 50u);
  EXPECT_EQ(index_.Calls(), 400);
}

TEST_F(RetentionTest, AgeCleanUpDeletesWhatEndedBeforeTheCutoff) {
  std::string p = addPath("disk", 1000 * kGB, 900 * kGB);
  auto old1 = addSegment(p, 24 * 9, 1);
  auto old2 = addSegment(p, 24 * 8, 1);
  auto old3 = addSegment(p, 24 * 7 + 1, 1);
  auto recent = addSegment(p, 24 * 6, 1);
  start({.MinFreePercent = 5, .RetentionDays = 0});
  tick();
  EXPECT_TRUE(fileExists(old1)) << "0 days switches the age clean-up off";

  manager_->UpdateConfig({.MinFreePercent = 5, .RetentionDays = 7});
  tick();
  EXPECT_FALSE(fileExists(old1));
  EXPECT_FALSE(fileExists(old2));
  EXPECT_FALSE(fileExists(old3));
  EXPECT_TRUE(fileExists(recent));
  EXPECT_EQ(index_.Keys(), std::vector<std::string>{recent.StorageKey});
  auto info = log_->WithMsg("retention: time-based deleted segments");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["count"], 3);
  EXPECT_TRUE(info[0]["before"].is_string());
  EXPECT_EQ(journal_.Events().front(), "rows before") << "rows before files";
}

TEST_F(RetentionTest, AFailedAgeCleanUpStillReportsWhatWasDeleted) {
  std::string p = addPath("disk", 1000 * kGB, 900 * kGB);
  for (int i = 0; i < 5; ++i) addSegment(p, 24 * 30 + i, 1);
  // The first batch of two rows goes through and the second read fails, so the log holds both the
  // error and a count of 2, and three of the five rows stay.
  index_.FailAgeDeleteAfter(1);
  start({.RetentionDays = 7});
  tick();
  ASSERT_EQ(log_->WithMsg("retention: time-based delete").size(), 1u);
  EXPECT_EQ(log_->WithMsg("retention: time-based delete")[0]["level"], "ERROR");
  auto info = log_->WithMsg("retention: time-based deleted segments");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["count"], 2);
  EXPECT_EQ(index_.Keys().size(), 3u);
}

TEST_F(RetentionTest, ZeroLimitsDoNothing) {
  std::string p = addPath("disk", 1000 * kGB, 0);
  auto s = addSegment(p, 24 * 365, kGB);
  start({.MinFreePercent = 0, .RetentionDays = 0});
  tick();
  EXPECT_TRUE(fileExists(s));
  EXPECT_EQ(files_.statsCalls, 0);
  EXPECT_EQ(index_.Calls(), 0);
}

TEST_F(RetentionTest, FirstPassWaitsOneInterval) {
  std::string p = addPath("disk", 1000 * kGB, 0);
  auto s = addSegment(p, 1, kGB);
  start({.MinFreePercent = 5});
  clock_.fake.Advance(29s);
  clock_.fake.WaitForSleepers(1);
  EXPECT_EQ(files_.statsCalls, 0);
  clock_.fake.Advance(1s);
  clock_.WaitForSleep(2);
  EXPECT_EQ(files_.statsCalls, 1);
  EXPECT_FALSE(fileExists(s));
}

TEST_F(RetentionTest, FilesOfEarlierRunsWithoutARowAreCheckedBeforeTheFirstPass) {
  std::string p = addPath("disk", 1000 * kGB, 900 * kGB);
  auto listed = addSegment(p, 2, 1);
  // Left by a process killed while it recorded: no row, and nothing written.
  fs::path killedFile = fs::path(p) / BuildSegmentKey(kRetainedCamera, clock_.Now() - 1h);
  fs::create_directories(killedFile.parent_path());
  testsupport::WriteFile(killedFile, "");
  fs::path newer = fs::path(p) / BuildSegmentKey(kRetainedCamera, clock_.Now());
  testsupport::WriteFile(newer, "");

  // Files changed from now on belong to this run.
  Time before = Time(std::chrono::duration_cast<Time::duration>(
      fs::file_time_type::clock::to_sys(fs::last_write_time(newer)).time_since_epoch()));
  fs::last_write_time(killedFile, fs::last_write_time(newer) - 1min);
  start({.MinFreePercent = 5, .FilesBefore = before});

  EXPECT_FALSE(fs::exists(killedFile)) << "an empty file is no segment";
  EXPECT_TRUE(fileExists(listed));
  EXPECT_TRUE(fs::exists(newer)) << "a file of this run is left to its writer";
  EXPECT_EQ(files_.statsCalls, 0) << "before the first pass";
  auto info = log_->WithMsg("retention: segment files without a row");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["removed"], 1);
  EXPECT_EQ(info[0]["indexed"], 0);
  EXPECT_EQ(info[0]["unindexed"], 0);
}

TEST_F(RetentionTest, StopReturnsOnceTheContextHasEnded) {
  start({.MinFreePercent = 5});
  ctx_.Cancel();
  manager_->Stop();
  // Leaves TearDown nothing to stop a second time.
  manager_.reset();
}

TEST(RetentionConfigJson, RoundTripsTheStoredForm) {
  RetentionConfig c{
      .CheckInterval = 30s, .MinFreePercent = 7.5, .DeleteBatchSize = 50, .RetentionDays = 30};
  // The interval and the batch size are not stored, only the two limits that UpdateConfig can
  // change.
  EXPECT_EQ(nlohmann::ordered_json(c).dump(), R"({"min_free_percent":7.5,"retention_days":30})");
  // A limit missing from the text reads as 0, which switches that clean-up off.
  auto back = nlohmann::json::parse(R"({"retention_days":30})").get<RetentionConfig>();
  EXPECT_EQ(back.RetentionDays, 30);
  EXPECT_EQ(back.MinFreePercent, 0);
}

}  // namespace
}  // namespace nvr::storage
