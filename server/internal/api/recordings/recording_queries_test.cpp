// The merge rules of cluster listings and timelines, and the windowed
// listing's splitting, over a segment index that answers like the store.

#include "server/internal/api/recordings/recording_queries.h"

#include <gtest/gtest.h>

#include <mutex>

#include "server/platform/net/runtime.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using models::Segment;
using models::UUID;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Test times are offsets in seconds from this full hour, so at(3600) is 11:00:00.
const Time kBase = *ParseTime("2026-03-01T10:00:00Z");
Time at(int64_t sec) { return kBase + seconds(sec); }

// The nodes differ only in the last digit, which describe() prints as the node's name.
const UUID kLocal = *UUID::Parse("00000000-0000-4000-8000-00000000000a");
const UUID kPeerB = *UUID::Parse("00000000-0000-4000-8000-00000000000b");
const UUID kPeerC = *UUID::Parse("00000000-0000-4000-8000-00000000000c");

// An empty address marks a segment of this node, as gatherClusterSegments does for the local rows.
clusterSeg seg(const UUID& node, int64_t start, int64_t end, int64_t id = 0) {
  return {Segment{.ID = id, .StartTime = at(start), .EndTime = at(end)}, node,
          node == kLocal ? "" : "http://peer"};
}

// "node start-end" per kept segment.
std::vector<std::string> describe(const std::vector<clusterSeg>& segs) {
  std::vector<std::string> out;
  for (const clusterSeg& s : segs) {
    // Dividing one duration by another gives a plain whole number, so a segment of this node from
    // kBase to ten seconds later reads "a 0-10".
    out.push_back(fmt::format("{} {}-{}", s.nodeID.String().back(),
                              (s.seg.StartTime - kBase) / seconds(1),
                              (s.seg.EndTime - kBase) / seconds(1)));
  }
  return out;
}

TEST(MergeClusterSegments, KeepsOnlySegmentsEndingLaterThanEveryKeptOne) {
  struct Case {
    std::string_view name;
    std::vector<clusterSeg> in;
    std::vector<std::string> want;
  };
  // Inputs stand in listing order, which decides between equal starts. In the last case 0-10 comes
  // first and 0-15 stays because it ends later; listed the other way round, 0-10 would be dropped.
  const Case cases[] = {
      {"empty", {}, {}},
      {"same segment here and on a peer is this node's",
       {seg(kLocal, 0, 10), seg(kPeerB, 0, 10)},
       {"a 0-10"}},
      {"equal starts keep the listing's order",
       {seg(kPeerB, 0, 10), seg(kLocal, 0, 10)},
       {"b 0-10"}},
      {"same segment on two peers is the first peer's",
       {seg(kPeerB, 0, 10), seg(kPeerC, 0, 10)},
       {"b 0-10"}},
      {"a contained segment goes", {seg(kLocal, 0, 10), seg(kPeerB, 2, 8)}, {"a 0-10"}},
      {"an overlapping longer one stays",
       {seg(kPeerB, 5, 12), seg(kLocal, 0, 10)},
       {"a 0-10", "b 5-12"}},
      {"contained in an earlier one, not the last kept",
       {seg(kLocal, 0, 100), seg(kPeerB, 10, 20), seg(kPeerC, 30, 40)},
       {"a 0-100"}},
      {"same start, the longer listed later stays",
       {seg(kLocal, 0, 10), seg(kPeerB, 0, 15)},
       {"a 0-10", "b 0-15"}},
  };
  for (const Case& c : cases) {
    // The merge works in place and the cases are const, so it needs a copy.
    std::vector<clusterSeg> got = c.in;
    mergeClusterSegments(got);
    EXPECT_EQ(describe(got), c.want) << c.name;
  }
}

TEST(MergeSpans, JoinsWithinTheGap) {
  auto span = [](int64_t s, int64_t e) { return TimeSpan{at(s), at(e)}; };
  struct Case {
    std::string_view name;
    std::vector<TimeSpan> in;
    std::chrono::nanoseconds gap;
    std::vector<TimeSpan> want;
  };
  // Several inputs are out of order on purpose, since mergeSpans has to sort them itself. The
  // cases with a pause of 2 s and of 2.001 s pin both sides of the gap comparison.
  const Case cases[] = {
      {"empty", {}, seconds(2), {}},
      {"a pause of 1 s with gap 2 s", {span(11, 20), span(0, 10)}, seconds(2), {span(0, 20)}},
      {"a pause of 1 s with gap 0",
       {span(0, 10), span(11, 20)},
       seconds(0),
       {span(0, 10), span(11, 20)}},
      {"touching with gap 0", {span(10, 20), span(0, 10)}, seconds(0), {span(0, 20)}},
      {"a pause of exactly the gap joins", {span(0, 10), span(12, 20)}, seconds(2), {span(0, 20)}},
      {"a pause just over the gap stays apart",
       {span(0, 10), TimeSpan{at(12) + milliseconds(1), at(20)}},
       seconds(2),
       {span(0, 10), TimeSpan{at(12) + milliseconds(1), at(20)}}},
      {"contained spans vanish",
       {span(0, 30), span(5, 10), span(12, 20)},
       seconds(0),
       {span(0, 30)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeSpans(c.in, c.gap), c.want) << c.name;
  }
}

// A segment index of evenly spaced segments that answers window listings
// like the store (overlap, start order, cut at the limit) and keeps the
// windows it was asked for.
class FakeSegments final : public storage::SegmentStore {
 public:
  // `count` segments of `length`, one starting every `step` from `first`.
  FakeSegments(Time first, std::chrono::nanoseconds step, std::chrono::nanoseconds length,
               int64_t count) {
    // IDs count from 1 in start order, so a test can check that a listing is complete and ordered
    // by comparing each ID with its index.
    for (int64_t i = 0; i < count; ++i) {
      Time s = first + step * i;
      rows_.push_back({.ID = i + 1, .StartTime = s, .EndTime = s + length});
    }
  }
  // Cancels `ctx` once this many windows were listed.
  void CancelAfter(size_t windows, Context ctx) {
    // The count includes the listing that reaches it: with 2, the second call cancels and still
    // returns its rows.
    cancelAfter_ = windows;
    cancel_ = std::move(ctx);
  }
  std::vector<window> Asked() const {
    // Returns a copy made under the lock. The mutex is mutable so that this const method can take
    // it.
    std::lock_guard lock(mu_);
    return asked_;
  }

  Result<std::vector<Segment>> ListSegments(const Context&, const UUID&, Time from, Time to,
                                            int limit) override {
    std::lock_guard lock(mu_);
    asked_.push_back({from, to});
    // asked_ has at least one entry by now, so the default cancelAfter_ of 0 never matches and the
    // listing runs to its end.
    if (asked_.size() == cancelAfter_) cancel_.Cancel();
    std::vector<Segment> out;
    for (const Segment& s : rows_) {
      // The overlap is half-open: a segment that ends exactly at `from` or starts exactly at `to`
      // is left out, while one that crosses a boundary is returned for both windows. As rows_ is
      // in start order, the limit keeps the earliest rows.
      if (s.StartTime < to && s.EndTime > from && out.size() < size_t(limit)) out.push_back(s);
    }
    return out;
  }

  // The windowed listing reaches the store only through ListSegments. The other methods are here
  // to satisfy the interface, and those that can report an error do, so that a stray call shows.
  Status CreateSegment(const Context&, const Segment&) override { return Fail("unused"); }
  Result<storage::MaybeList<Segment>> DeleteOldestSegments(const Context&, int) override {
    return Fail("unused");
  }
  Result<storage::MaybeList<Segment>> DeleteOldestSegmentsOnPath(const Context&, std::string_view,
                                                                 int) override {
    return Fail("unused");
  }
  storage::DeleteCount DeleteSegmentsBefore(const Context&, Time,
                                            const storage::SegmentBatchFunc&) override {
    return {};
  }
  Result<int64_t> DeleteSegmentsByCamera(const Context&, const UUID&) override {
    return Fail("unused");
  }
  Result<Segment> GetSegment(const Context&, int64_t) override { return Fail("unused"); }
  Result<std::vector<Segment>> ListSegmentsFrom(const Context&, const UUID&, Time, int) override {
    return Fail("unused");
  }
  Result<TimeSpan> RecordingRange(const Context&, const UUID&) override { return Fail("unused"); }
  Result<std::vector<TimeSpan>> Timeline(const Context&, const UUID&, Time, Time,
                                         std::chrono::nanoseconds) override {
    return Fail("unused");
  }

 private:
  std::vector<Segment> rows_;
  mutable std::mutex mu_;
  std::vector<window> asked_;
  size_t cancelAfter_ = 0;
  Context cancel_;
};

// The windowed listing over a lone node (no peer is asked).
struct Windowed {
  std::shared_ptr<testing::MemoryLog> logs = std::make_shared<testing::MemoryLog>();
  // Members are built in this order, and it matters: the client takes the runtime, and the peers
  // take the cluster, the identity and the client. Moving one above what it takes would use an
  // object that is not yet constructed.
  testing::FakeCluster cluster{kLocal};
  testing::FakeClusterIdentity identity{"c", "s"};
  net::Runtime rt{1};
  http::Client client{rt, internalClientOptions()};
  internalPeers peers{cluster, kLocal, identity, client};

  clusterRecordings over(storage::SegmentStore& store) {
    // The returned queries hold plain pointers to the store and to this fixture's peers, so both
    // must outlive them.
    clusterRecordings q;
    q.log = testing::LoggerTo(logs);
    q.nodeID = kLocal;
    q.segments = &store;
    q.peers = &peers;
    return q;
  }
  // The destructor body runs before any member is destroyed, so the runtime is stopped while the
  // client and the peers still exist.
  ~Windowed() { rt.Stop(); }
};

std::vector<std::string> windowTexts(const std::vector<window>& ws) {
  std::vector<std::string> out;
  for (const window& w : ws) out.push_back(FormatRFC3339(w.from) + " " + FormatRFC3339(w.to));
  return out;
}

TEST(WindowedListing, HourWindowsEarliestFirstAndEverySegmentOnce) {
  Windowed f;
  // Segments of 10 s every 10 s across 3 h 20 min, several crossing a window
  // boundary when shifted by 5 s.
  FakeSegments store(at(-5), seconds(10), seconds(10), 1200);
  // 12000 s is 3 h 20 min, which leaves a first window of 20 minutes before three full hours. The
  // fake ignores the camera, so a default UUID will do.
  auto got = f.over(store).clusterListSegmentsWindowed(Context(), at(0), at(12000), UUID());
  EXPECT_EQ(windowTexts(store.Asked()), (std::vector<std::string>{
                                            "2026-03-01T10:00:00Z 2026-03-01T10:20:00Z",
                                            "2026-03-01T10:20:00Z 2026-03-01T11:20:00Z",
                                            "2026-03-01T11:20:00Z 2026-03-01T12:20:00Z",
                                            "2026-03-01T12:20:00Z 2026-03-01T13:20:00Z",
                                        }));
  // The segments crossing 10:20, 11:20 and 12:20 are each listed twice, so the four windows return
  // 1203 rows and the final merge brings them down to 1200.
  ASSERT_EQ(got.value.size(), 1200u);
  // Comparing each ID with its position catches a lost, repeated or misplaced segment.
  for (size_t i = 0; i < got.value.size(); ++i) EXPECT_EQ(got.value[i].seg.ID, int64_t(i + 1));
  EXPECT_FALSE(got.partial);
}

TEST(WindowedListing, SplitsACappedHourUntilEachWindowFits) {
  Windowed f;
  // 12,000 segments in one hour: 300 ms apart.
  FakeSegments store(at(0), milliseconds(300), milliseconds(300), 12000);
  auto got = f.over(store).clusterListSegmentsWindowed(Context(), at(0), at(3600), UUID());
  // The hour and both half hours are capped, as a half hour holds 6000 segments against a cap of
  // 5000. A quarter holds 3000 and fits. The earlier half is worked off completely before the
  // later one is asked.
  EXPECT_EQ(windowTexts(store.Asked()), (std::vector<std::string>{
                                            "2026-03-01T10:00:00Z 2026-03-01T11:00:00Z",
                                            "2026-03-01T10:00:00Z 2026-03-01T10:30:00Z",
                                            "2026-03-01T10:00:00Z 2026-03-01T10:15:00Z",
                                            "2026-03-01T10:15:00Z 2026-03-01T10:30:00Z",
                                            "2026-03-01T10:30:00Z 2026-03-01T11:00:00Z",
                                            "2026-03-01T10:30:00Z 2026-03-01T10:45:00Z",
                                            "2026-03-01T10:45:00Z 2026-03-01T11:00:00Z",
                                        }));
  ASSERT_EQ(got.value.size(), 12000u);
  for (size_t i = 0; i < got.value.size(); ++i) EXPECT_EQ(got.value[i].seg.ID, int64_t(i + 1));
  // The capped answers of the hour and the half hours were replaced by their halves, so they leave
  // no mark on the result.
  EXPECT_FALSE(got.partial);
  EXPECT_TRUE(
      f.logs->WithMsg("cluster list-segments windowed: truncated at minimum window").empty());
}

TEST(WindowedListing, KeepsACappedAnswerAtTheSmallestWindow) {
  Windowed f;
  // 6000 segments in the first 12 ms: no window of a minute or less fits.
  FakeSegments store(at(0), std::chrono::microseconds(2), std::chrono::microseconds(2), 6000);
  auto got = f.over(store).clusterListSegmentsWindowed(Context(), at(0), at(3600), UUID());
  std::vector<window> asked = store.Asked();
  // An assertion that stops the test, because asked[6] is read next. The run goes down through
  // seven windows, and then lists the six later halves left on the stack, which are empty.
  ASSERT_GE(asked.size(), 7u);
  // 1 h, 30 min, 15 min, 7.5 min, 225 s, 112.5 s, then the 56.25 s floor.
  EXPECT_EQ(asked[6].to - asked[6].from, milliseconds(56250));
  // No peer is involved here: the cut at the smallest window alone makes the answer partial.
  EXPECT_TRUE(got.partial);
  auto warned = f.logs->WithMsg("cluster list-segments windowed: truncated at minimum window");
  // Stops the test when nothing was logged, since front() on an empty list is undefined.
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.front().at("from"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(warned.front().at("to"), "2026-03-01T10:00:56.25Z");
  EXPECT_EQ(warned.front().at("limit"), kSegmentListCap);
  // Only the first 56.25 s window's rows exist in the data; each floor window
  // kept its capped 5000.
  EXPECT_EQ(got.value.size(), 5000u);
}

TEST(WindowedListing, StopsBetweenWindowsWhenTheRequestEnds) {
  Windowed f;
  // 1080 segments of 10 s fill three hours exactly, 360 to each window, so no window is capped and
  // no segment crosses a boundary.
  FakeSegments store(at(0), seconds(10), seconds(10), 1080);
  Context ctx = Context::Background().WithCancel();
  // The store cancels the same context that the listing is given, in the middle of the second
  // window. The listing looks at it only before taking a window, so the second hour's rows are
  // kept and the third hour is never asked.
  store.CancelAfter(2, ctx);
  auto got = f.over(store).clusterListSegmentsWindowed(ctx, at(0), at(3 * 3600), UUID());
  EXPECT_EQ(store.Asked().size(), 2u);
  EXPECT_TRUE(got.partial);
  EXPECT_EQ(got.value.size(), 720u);  // the two hours listed
}

TEST(WindowedListing, EmptyRangeAsksNothing) {
  Windowed f;
  FakeSegments store(at(0), seconds(10), seconds(10), 10);
  // Covers an end equal to the start and an end before it; neither produces a window.
  for (Time to : {at(0), at(-10)}) {
    auto got = f.over(store).clusterListSegmentsWindowed(Context(), at(0), to, UUID());
    EXPECT_TRUE(got.value.empty());
    EXPECT_FALSE(got.partial);
  }
  // Both rounds used this one store, so a single check covers them.
  EXPECT_TRUE(store.Asked().empty());
}

}  // namespace
}  // namespace nvr::api
