/*
 * Exercises the segment index against a migrated SQLite database: listing by window and by page,
 * merging into a timeline, retried inserts, and deleting or moving rows in batches. Each test
 * starts with one camera and no segments, adds rows mostly through the fixture's helper, calls the
 * store and checks both the result and the number of rows left. Several tests run a series of
 * cases on the same database, so a case either clears the table, uses its own camera or builds on
 * what the one before left.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using namespace std::chrono_literals;
using models::Segment;
using models::UUID;

// The pool opens a file under dir and the store is built on the pool, so these members must stay
// in this order; destruction runs in reverse.
struct SegmentsFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Pool> pool = testing::OpenMigrated(dir.Path() / "nvr.db");
  store s{pool};
  Context ctx;
  UUID cam = UUID::New();

  // Runs before each test body. Segments refer to a camera row under an enforced foreign key, so
  // the camera has to exist before the first add.
  void SetUp() override { addCamera(cam); }

  void addCamera(const UUID& id) {
    ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO cameras (id, name) VALUES (?, 'cam')", {id.String()}));
  }
  // Stores one segment through CreateSegment with no id set, for cam unless another camera is
  // given. The key is built from the camera and the start in milliseconds, so a start of
  // 2025-01-01T10:00:05.5Z ends in x/1735725605500.mp4. A failed ASSERT here ends only this
  // helper, not the test that called it.
  void add(std::string_view start, std::string_view end, std::string path = "/a",
           const UUID* camera = nullptr) {
    Segment seg;
    seg.CameraID = camera ? *camera : cam;
    seg.StartTime = testing::At(start);
    seg.EndTime = testing::At(end);
    seg.StorageKey = fmt::format("{}/x/{}.mp4", seg.CameraID.String(), UnixMillis(seg.StartTime));
    // The covering test counts on this size when it works out how many rows a need takes.
    seg.FileSize = 1000;
    seg.StoragePath = std::move(path);
    ASSERT_TRUE(s.CreateSegment(ctx, seg));
  }
  // Counts the rows of all cameras and paths. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value; a failed query is reported and gives 0.
  int64_t rows() {
    int64_t n = 0;
    EXPECT_TRUE(pool->QueryRow(ctx, "SELECT count(*) FROM segments", {}, [&](const Row& r) {
      n = r.Int64(0);
      return Ok();
    }));
    return n;
  }
};

TEST_F(SegmentsFixture, ListBoundsAreStrictAndLimitIsClamped) {
  add("2025-01-01T10:00:00Z", "2025-01-01T10:00:10Z");  // ends exactly at from
  add("2025-01-01T10:00:10Z", "2025-01-01T10:00:20Z");
  add("2025-01-01T10:00:20Z", "2025-01-01T10:00:30Z");
  add("2025-01-01T10:00:30Z", "2025-01-01T10:00:40Z");  // starts exactly at to
  auto list = s.ListSegments(ctx, cam, testing::At("2025-01-01T10:00:10Z"),
                             testing::At("2025-01-01T10:00:30Z"), 100);
  ASSERT_TRUE(list) << list.error();
  // Only the two middle rows are left: the first has an end equal to from and the last a start
  // equal to to, and both comparisons are strict.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].StartTime, testing::At("2025-01-01T10:00:10Z"));
  EXPECT_TRUE((*list)[0].StoragePath.empty());  // never read back
  EXPECT_EQ(s.ListSegments(ctx, cam, testing::At("2025-01-01T09:00:00Z"),
                           testing::At("2025-01-01T11:00:00Z"), 1)
                ->size(),
            1u);
  // A segment that began before the window and ends inside it is listed.
  auto straddle = s.ListSegments(ctx, cam, testing::At("2025-01-01T10:00:05Z"),
                                 testing::At("2025-01-01T10:00:06Z"), 10);
  ASSERT_TRUE(straddle);
  ASSERT_EQ(straddle->size(), 1u);
  // The query looks back one hour for starts, here to 09:00:05, which is how a row that began at
  // 10:00:00 is found for a window opening at 10:00:05.
  EXPECT_EQ((*straddle)[0].StartTime, testing::At("2025-01-01T10:00:00Z"));
  // A limit of 0, below 0 or above 5000 is replaced by 5000, so all four rows come back.
  for (int limit : {0, -1, 6000})
    EXPECT_EQ(
        s.ListSegments(ctx, cam, kZeroTime, testing::At("2030-01-01T00:00:00Z"), limit)->size(),
        4u);
  // A camera with no rows, even one that does not exist, gives an empty list and no error.
  auto none = s.ListSegments(ctx, UUID::New(), kZeroTime, testing::At("2030-01-01T00:00:00Z"), 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SegmentsFixture, SameSecondTextsAreOrderedAsInstants) {
  // ":05.5Z" sorts before ":05Z" as text although it is the later instant.
  add("2025-01-01T10:00:05.5Z", "2025-01-01T10:00:06Z");
  add("2025-01-01T10:00:05Z", "2025-01-01T10:00:05.5Z");
  // In text order the 05.5 row is read first. With a limit of 1 the reader must still go on to the
  // end of that second and sort by instant before it cuts, or it would return the later row.
  auto first = s.ListSegments(ctx, cam, kZeroTime, testing::At("2030-01-01T00:00:00Z"), 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].StartTime, testing::At("2025-01-01T10:00:05Z"));
  auto range = s.RecordingRange(ctx, cam);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->Start, testing::At("2025-01-01T10:00:05Z"));
  EXPECT_EQ(range->End, testing::At("2025-01-01T10:00:06Z"));
  // A bound inside that second is applied exactly.
  auto after = s.ListSegmentsFrom(ctx, cam, testing::At("2025-01-01T10:00:05.5Z"), 10);
  ASSERT_TRUE(after);
  // The other row ends at exactly 05.5, and a row must end after the bound to be kept.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].StartTime, testing::At("2025-01-01T10:00:05.5Z"));
}

// A page from a bound is the first rows, in start order, of those that end
// after it: one that began well before the bound included, rows sharing an
// end time or a start second cut at the limit in instant order.
TEST_F(SegmentsFixture, ListFromGivesThePrefixInStartOrder) {
  // The 05.5 start is added before the 05 start and both end at 10:00:10, so neither insertion
  // order nor end time can give the expected order. The first two rows begin up to twenty minutes
  // before later bounds, well within the hour the query looks back.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"2025-01-01T09:40:00Z", "2025-01-01T10:00:00Z"},
      {"2025-01-01T09:50:00Z", "2025-01-01T10:00:07Z"},
      {"2025-01-01T10:00:05.5Z", "2025-01-01T10:00:10Z"},
      {"2025-01-01T10:00:05Z", "2025-01-01T10:00:10Z"},
      {"2025-01-01T10:00:10Z", "2025-01-01T10:00:20Z"},
      {"2025-01-01T10:00:12Z", "2025-01-01T10:00:20Z"},
      {"2025-01-01T10:00:20Z", "2025-01-01T10:00:30Z"},
  };
  for (const auto& [start, end] : rows) add(start, end);
  for (std::string_view bound :
       {"2025-01-01T09:00:00Z", "2025-01-01T10:00:00Z", "2025-01-01T10:00:09.9Z",
        "2025-01-01T10:00:10Z", "2025-01-01T10:00:30Z"}) {
    Time from = testing::At(bound);
    // The expected page is worked out apart from the store: keep the rows that end after the
    // bound, then sort the starts. For 10:00:09.9 that leaves 05, 05.5, 10, 12 and 20, so a limit
    // of 3 gives 05, 05.5 and 10. For 10:00:30 nothing is left and the page must be empty.
    std::vector<Time> want;
    for (const auto& [start, end] : rows)
      if (testing::At(end) > from) want.push_back(testing::At(start));
    std::ranges::sort(want);
    for (int limit : {1, 2, 3, 100}) {
      SCOPED_TRACE(fmt::format("from {} limit {}", bound, limit));
      auto page = s.ListSegmentsFrom(ctx, cam, from, limit);
      ASSERT_TRUE(page) << page.error();
      std::vector<Time> got;
      for (const Segment& seg : *page) got.push_back(seg.StartTime);
      // The smaller of the two sizes keeps the end iterator inside want when the limit is larger
      // than the number of matches.
      EXPECT_EQ(got, std::vector<Time>(want.begin(),
                                       want.begin() + std::min(want.size(), size_t(limit))));
    }
  }
}

TEST_F(SegmentsFixture, TimelineMergesWithinGap) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> segs;
    std::vector<std::pair<std::string_view, std::string_view>> spans;
  };
  // A segment joins the current span when its start minus the span's end is at most the gap: 12 -
  // 10 = 2 joins, 12.5 - 10 = 2.5 splits. The span's end then becomes the later of the two ends,
  // so a segment ending at 10 inside a span ending at 30 leaves 30.
  const std::vector<Case> cases = {
      {"gap of exactly 2 s joins",
       {{"10:00:00", "10:00:10"}, {"10:00:12", "10:00:20"}},
       {{"10:00:00", "10:00:20"}}},
      {"gap above 2 s splits",
       {{"10:00:00", "10:00:10"}, {"10:00:12.5", "10:00:20"}},
       {{"10:00:00", "10:00:10"}, {"10:00:12.5", "10:00:20"}}},
      {"segment inside the span changes nothing",
       {{"10:00:00", "10:00:30"}, {"10:00:05", "10:00:10"}},
       {{"10:00:00", "10:00:30"}}},
      {"overlap extends",
       {{"10:00:00", "10:00:10"}, {"10:00:08", "10:00:15"}, {"10:01:00", "10:01:10"}},
       {{"10:00:00", "10:00:15"}, {"10:01:00", "10:01:10"}}},
      {"no segments", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A camera for each case keeps the segments of earlier cases out of its timeline.
    UUID camera = UUID::New();
    addCamera(camera);
    auto t = [](std::string_view hms) { return testing::At(fmt::format("2025-01-01T{}Z", hms)); };
    for (auto [a, b] : c.segs)
      add(fmt::format("2025-01-01T{}Z", a), fmt::format("2025-01-01T{}Z", b), "/a", &camera);
    auto spans = s.Timeline(ctx, camera, t("09:00:00"), t("11:00:00"), 2s);
    ASSERT_TRUE(spans) << spans.error();
    // The size is asserted, not just expected, because the loop below indexes both lists.
    ASSERT_EQ(spans->size(), c.spans.size());
    for (size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ((*spans)[i].Start, t(c.spans[i].first));
      EXPECT_EQ((*spans)[i].End, t(c.spans[i].second));
    }
  }
}

TEST_F(SegmentsFixture, ACallerChosenIDMakesARetryFindItsOwnRow) {
  // The id must not be 0, which would let the database pick one and turn a retry into a second
  // row.
  Segment seg{.ID = 1'700'000'000'000'000,
              .CameraID = cam,
              .StartTime = testing::At("2025-01-01T10:00:00Z"),
              .EndTime = testing::At("2025-01-01T10:00:10Z"),
              .StorageKey = "k/1.mp4",
              .FileSize = 1000,
              .StoragePath = "/a"};
  ASSERT_TRUE(s.CreateSegment(ctx, seg));
  // The retry of an attempt whose commit went through unseen.
  ASSERT_TRUE(s.CreateSegment(ctx, seg));
  EXPECT_EQ(rows(), 1);
  auto got = s.GetSegment(ctx, seg.ID);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->StorageKey, "k/1.mp4");

  // Same id but a different key: the insert does nothing on the conflict, the comparison with the
  // stored row fails, and the first row stays as it was.
  Segment other = seg;
  other.StorageKey = "k/2.mp4";
  auto st = s.CreateSegment(ctx, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "segment id 1700000000000000 belongs to another segment");
  EXPECT_EQ(rows(), 1);

  add("2025-01-01T10:00:10Z", "2025-01-01T10:00:20Z");  // no id: the index picks one
  EXPECT_EQ(rows(), 2);
}

TEST_F(SegmentsFixture, EmptyCameraAndUnknownSegment) {
  auto range = s.RecordingRange(ctx, UUID::New());
  ASSERT_TRUE(range);
  // No segments is not an error for the range, which keeps zero times; an unknown id below is one.
  EXPECT_TRUE(IsZero(range->Start) && IsZero(range->End));
  auto seg = s.GetSegment(ctx, 12345);
  ASSERT_FALSE(seg);
  EXPECT_TRUE(Is(seg.error(), ErrNotFound));
}

TEST_F(SegmentsFixture, UnparsableCameraIdFailsTheListing) {
  add("2025-01-01T10:00:00Z", "2025-01-01T10:00:10Z");
  // With foreign keys on, the update would be refused because no camera has the id 'junk'.
  ASSERT_TRUE(pool->Exec(ctx, "PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(pool->Exec(ctx, "UPDATE segments SET camera_id = 'junk'"));
  // The row no longer matches the camera, so read it through the oldest-first path.
  auto del = s.DeleteOldestSegments(ctx, 10);
  // The oldest-first read parses every row it selects before anything is deleted, so the bad id
  // stops the call at that step.
  ASSERT_FALSE(del);
  EXPECT_NE(del.error().Message().find("parse camera_id"), std::string::npos);
}

TEST_F(SegmentsFixture, DeleteBeforeGoesInBatchesOf500) {
  struct Case {
    int rows;
    std::vector<size_t> batches;
  };
  // A batch of fewer than 500 ends the loop, so 1001 rows take 500, 500 and 1. After exactly 500
  // rows the store has to look once more; it finds nothing and returns without calling back, hence
  // a single entry. With no rows the callback does not run at all.
  for (const Case& c : {Case{1001, {500, 500, 1}}, Case{500, {500}}, Case{0, {}}}) {
    SCOPED_TRACE(c.rows);
    // Removes the survivor of the previous case, so that the final count of 1 holds for each case.
    ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM segments"));
    Time base = testing::At("2025-01-01T00:00:00Z");
    for (int i = 0; i < c.rows; ++i)
      add(FormatRFC3339(base + i * 10s), FormatRFC3339(base + (i + 1) * 10s));
    add("2030-01-01T00:00:00Z", "2030-01-01T00:00:10Z");  // newer than the cutoff
    std::vector<size_t> seen;
    DeleteCount n = s.DeleteSegmentsBefore(ctx, testing::At("2029-01-01T00:00:00Z"),
                                           [&](const std::vector<Segment>& b) {
                                             seen.push_back(b.size());
                                             return Ok();
                                           });
    EXPECT_FALSE(n.Err);
    EXPECT_EQ(n.Count, c.rows);
    EXPECT_EQ(seen, c.batches);
    EXPECT_EQ(rows(), 1);
  }
}

TEST_F(SegmentsFixture, DeleteBeforeStopsOnCallbackErrorAndCancellation) {
  Time base = testing::At("2025-01-01T00:00:00Z");
  for (int i = 0; i < 600; ++i)
    add(FormatRFC3339(base + i * 10s), FormatRFC3339(base + (i + 1) * 10s));
  DeleteCount n = s.DeleteSegmentsBefore(ctx, testing::At("2029-01-01T00:00:00Z"),
                                         [](const std::vector<Segment>&) { return Fail("boom"); });
  // The callback runs after its batch is committed, so its error stops the loop but brings nothing
  // back: 500 of the 600 rows are counted and gone.
  EXPECT_EQ(n.Count, 500);
  ASSERT_TRUE(n.Err);
  EXPECT_EQ(n.Err->Message(), "boom");
  EXPECT_EQ(rows(), 100);  // the first batch is gone all the same
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  // The context is checked before each batch, the first included, so nothing is deleted and the
  // empty callback is not reached.
  n = s.DeleteSegmentsBefore(cancelled, testing::At("2029-01-01T00:00:00Z"), {});
  EXPECT_EQ(n.Count, 0);
  ASSERT_TRUE(n.Err);
  EXPECT_TRUE(Is(*n.Err, ErrCanceled));
}

TEST_F(SegmentsFixture, DeleteOldestOnPathIncludesPathlessRows) {
  add("2025-01-01T01:00:00Z", "2025-01-01T01:00:10Z", "/a");
  add("2025-01-01T02:00:00Z", "2025-01-01T02:00:10Z", "");
  add("2025-01-01T04:00:00Z", "2025-01-01T04:00:10Z", "/a");
  add("2025-01-01T05:00:00Z", "2025-01-01T05:00:10Z", "");
  add("2025-01-01T06:00:00Z", "2025-01-01T06:00:10Z", "/a");
  add("2025-01-01T00:30:00Z", "2025-01-01T00:30:10Z", "/b");  // another path
  add("2025-01-01T09:00:00Z", "2025-01-01T09:00:10Z", "/a");
  auto del = s.DeleteOldestSegmentsOnPath(ctx, "/a", 3);
  ASSERT_TRUE(del) << del.error();
  ASSERT_TRUE(*del);
  std::vector<Time> starts;
  for (const Segment& seg : **del) starts.push_back(seg.StartTime);
  // The rows of /a (01:00, 04:00, 06:00) and those without a path (02:00, 05:00) are merged by
  // start and cut to three. The row on /b is older than all of them but is left alone.
  EXPECT_EQ(starts, (std::vector<Time>{testing::At("2025-01-01T01:00:00Z"),
                                       testing::At("2025-01-01T02:00:00Z"),
                                       testing::At("2025-01-01T04:00:00Z")}));
  EXPECT_EQ(rows(), 4);
  // No row carries this path, yet the call still deletes one, since rows without a path count as
  // lying on every path.
  auto none = s.DeleteOldestSegmentsOnPath(ctx, "/nothing-here", 3);
  ASSERT_TRUE(none);
  ASSERT_EQ((*none)->size(), 1u);  // only the remaining path-less row
  // Without a path the choice is by age across all rows, so the one on /b goes now.
  auto oldest = s.DeleteOldestSegments(ctx, 1);
  ASSERT_TRUE(oldest);
  EXPECT_EQ((**oldest)[0].StartTime, testing::At("2025-01-01T00:30:00Z"));
}

TEST_F(SegmentsFixture, DeleteOldestCoveringStopsOnceTheSizesReachTheNeed) {
  add("2025-01-01T01:00:00Z", "2025-01-01T01:00:10Z", "/a");
  add("2025-01-01T02:00:00Z", "2025-01-01T02:00:10Z", "");
  add("2025-01-01T03:00:00Z", "2025-01-01T03:00:10Z", "/a");
  add("2025-01-01T04:00:00Z", "2025-01-01T04:00:10Z", "/a");
  add("2025-01-01T00:30:00Z", "2025-01-01T00:30:10Z", "/b");  // another path
  // The cases run on the same rows, each starting from what the previous one left. A need of 1
  // byte takes one whole row; 1001 takes two, as the first covers only 1000. A need of 5000 then
  // takes the single row left although it falls short, and the last case finds none.
  struct Case {
    uint64_t need;
    std::vector<Time> deleted;
  };
  // Each row holds 1000 bytes; a batch of 3 is read each time.
  for (const Case& c :
       {Case{1, {testing::At("2025-01-01T01:00:00Z")}},
        Case{1001, {testing::At("2025-01-01T02:00:00Z"), testing::At("2025-01-01T03:00:00Z")}},
        Case{5000, {testing::At("2025-01-01T04:00:00Z")}}, Case{5000, {}}}) {
    SCOPED_TRACE(c.need);
    auto del = s.DeleteOldestSegmentsCovering(ctx, "/a", 3, c.need);
    ASSERT_TRUE(del) << del.error();
    // The list is present even when nothing was deleted, so the last case compares against an
    // empty list, not an absent one.
    ASSERT_TRUE(*del);
    std::vector<Time> starts;
    for (const Segment& seg : **del) starts.push_back(seg.StartTime);
    EXPECT_EQ(starts, c.deleted);
  }
  EXPECT_EQ(rows(), 1);  // the row on the other path
}

// The paths rows carry are listed each once, and a path's rows move to another spelling in
// batches, more than one batch holds included.
TEST_F(SegmentsFixture, RowsMoveToAnotherSpellingOfTheirPath) {
  add("2025-01-01T01:00:00Z", "2025-01-01T01:00:10Z", "");
  add("2025-01-01T02:00:00Z", "2025-01-01T02:00:10Z", "/b");
  // Moves go 1000 rows at a time, so 2500 takes two full batches and one of 500, which ends the
  // loop.
  constexpr int64_t kMany = 2500;
  // A second each from 2025-01-02T00:00:00Z, written at once.
  ASSERT_TRUE(pool->Exec(
      ctx,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?), "
      "t(i, at) AS (SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1735776000 + i, 'unixepoch') FROM n) "
      "INSERT INTO segments (camera_id, start_time, end_time, storage_key, file_size, "
      "storage_path) SELECT ?, at, at, 'k' || i, 1000, '/a/' FROM t",
      {kMany, cam.String()}));
  // A failed call becomes a list holding "?", so the comparison fails with a message instead of
  // reading a missing value.
  auto paths = [&] { return s.SegmentStoragePaths(ctx).value_or(std::vector<std::string>{"?"}); };
  // Paths come in text order, each once, and the empty path of rows without one is listed too.
  EXPECT_EQ(paths(), (std::vector<std::string>{"", "/a/", "/b"}));

  // Cancelling the derived context leaves ctx usable, which the check of the paths afterwards
  // needs. The store looks at the context before the first batch, so no row has moved.
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto none = s.MoveSegmentsToPath(cancelled, "/a/", "/a");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
  EXPECT_EQ(paths(), (std::vector<std::string>{"", "/a/", "/b"}));

  auto moved = s.MoveSegmentsToPath(ctx, "/a/", "/a");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, kMany);
  EXPECT_EQ(paths(), (std::vector<std::string>{"", "/a", "/b"}));
  EXPECT_EQ(rows(), kMany + 2);
  EXPECT_EQ(s.MoveSegmentsToPath(ctx, "/a/", "/a").value_or(-1), 0);
  // Equal paths return 0 at once. Without that early return, moved rows would keep matching the
  // source path and full batches would never run out.
  EXPECT_EQ(s.MoveSegmentsToPath(ctx, "/a", "/a").value_or(-1), 0);
}

TEST_F(SegmentsFixture, DeleteByCameraAndCascade) {
  UUID other = UUID::New();
  addCamera(other);
  add("2025-01-01T01:00:00Z", "2025-01-01T01:00:10Z");
  // Same times as the row of cam, so only the camera id tells the two apart when cam's rows are
  // deleted.
  add("2025-01-01T01:00:00Z", "2025-01-01T01:00:10Z", "/a", &other);
  auto n = s.DeleteSegmentsByCamera(ctx, cam);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // This deletes only the camera row; its segment goes with it through the foreign key's cascade,
  // which leaves the table empty.
  ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM cameras WHERE id = ?", {other.String()}));
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace nvr::storage
