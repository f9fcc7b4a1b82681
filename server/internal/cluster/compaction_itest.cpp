/*
 * Runs compaction passes over a migrated database in a temporary directory and compares the names
 * of the rows left with those expected. Rows mostly enter through the fixture's add, straight into
 * the store, while the Compactor deletes through a wrapper that notes the size of each deletion. A
 * fake clock stands at a fixed time, so ages are exact, and it also drives the hourly loop, which
 * runs on a thread of its own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "server/internal/cluster/compaction.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "test/support/log_capture.h"
#include "test/support/temp_dir.h"

namespace nvr::cluster {
namespace {

using namespace std::chrono_literals;
using models::ClusterEvent;
using models::UUID;

// The real store, with the sizes of the deletions it was asked for.
class countingEvents final : public storage::EventLogStore {
 public:
  explicit countingEvents(storage::EventLogStore& inner) : inner_(inner) {}

  Status AppendEvent(const Context& ctx, ClusterEvent& ev) override {
    return inner_.AppendEvent(ctx, ev);
  }
  Result<bool> AppendRemoteEvent(const Context& ctx, const ClusterEvent& ev) override {
    return inner_.AppendRemoteEvent(ctx, ev);
  }
  Result<int64_t> DeleteEventsByLocalIDs(const Context& ctx,
                                         const std::vector<int64_t>& localIDs) override {
    // Held across the inner call too, so Batches waits for a deletion under way. The size is noted
    // before the outcome is known: a failed deletion would count as well.
    std::lock_guard lock(mu_);
    batches_.push_back(localIDs.size());
    return inner_.DeleteEventsByLocalIDs(ctx, localIDs);
  }
  Result<int64_t> GetPeerSyncID(const Context& ctx, const UUID& peerID) override {
    return inner_.GetPeerSyncID(ctx, peerID);
  }
  Result<storage::MaybeList<ClusterEvent>> ListEventsBefore(const Context& ctx, int64_t before,
                                                            int limit) override {
    return inner_.ListEventsBefore(ctx, before, limit);
  }
  Result<storage::MaybeList<ClusterEvent>> ListEventsSince(const Context& ctx, int64_t after,
                                                           int limit) override {
    return inner_.ListEventsSince(ctx, after, limit);
  }
  Result<std::vector<ClusterEvent>> ListSyncPage(const Context& ctx, int64_t after, int limit,
                                                 size_t maxBytes) override {
    return inner_.ListSyncPage(ctx, after, limit, maxBytes);
  }
  Result<std::vector<ClusterEvent>> ListEventsOfKeyFrom(const Context& ctx, std::string_view key,
                                                        Time from) override {
    return inner_.ListEventsOfKeyFrom(ctx, key, from);
  }
  Result<int64_t> MaxLocalID(const Context& ctx) override { return inner_.MaxLocalID(ctx); }
  Status SetPeerSyncID(const Context& ctx, const UUID& peerID, int64_t lastLocalID) override {
    return inner_.SetPeerSyncID(ctx, peerID, lastLocalID);
  }

  std::vector<size_t> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  storage::EventLogStore& inner_;
  mutable std::mutex mu_;
  std::vector<size_t> batches_;
};

// From here the superseded limit is 2026-02-28T12:00:00Z and the audit limit 2023-03-01T12:00:00Z.
const Time kNow = *ParseTime("2026-03-01T12:00:00Z");

std::string cameraPayload(const UUID& id) {
  return fmt::format(R"({{"camera":{{"id":"{}","name":"cam"}}}})", id.String());
}
// Unlike the payload above, the id stands at the top level; both shapes have to lead to the same
// key for a deletion to supersede an update of that camera.
std::string cameraDeletedPayload(const UUID& id) {
  return fmt::format(R"({{"camera_id":"{}"}})", id.String());
}

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = storage::testing::OpenMigrated(dir_.Path() / "nvr.db");
    ASSERT_TRUE(pool_);
    store_ = storage::New(pool_);
    events_ = std::make_unique<countingEvents>(*store_);
    clock_.Set(kNow);
  }

  // Appends a peer's event as anti-entropy would and names it.
  void add(std::string name, std::string_view type, std::string payload, Time createdAt,
           const UUID& origin, int64_t seq) {
    // LocalID stays unset: a row's place in this log comes from the order of the add calls, not
    // from seq or createdAt.
    ClusterEvent ev{.Seq = seq,
                    .EventType = std::string(type),
                    .Payload = std::move(payload),
                    .NodeOrigin = origin,
                    .CreatedAt = createdAt};
    // Bypasses the counting wrapper. The name is recorded only once the store reports the row as
    // added; a failed assertion here leaves this helper, not the calling test.
    Result<bool> added = store_->AppendRemoteEvent(Context(), ev);
    ASSERT_TRUE(added && *added) << name;
    names_[{origin, seq}] = std::move(name);
  }

  // The names of the rows still stored. A row that did not come through add appears as origin#seq,
  // so a leftover of that kind breaks a comparison instead of going unnoticed.
  std::set<std::string> remaining() {
    std::set<std::string> out;
    auto all = store_->ListEventsSince(Context(), 0, 1'000'000);
    EXPECT_TRUE(all);
    if (!all || !all->has_value()) return out;
    for (const ClusterEvent& ev : **all) {
      auto it = names_.find({ev.NodeOrigin, ev.Seq});
      out.insert(it == names_.end() ? fmt::format("{}#{}", ev.NodeOrigin, ev.Seq) : it->second);
    }
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the pool and the store that use
  // the database in it, and the wrapper goes before the store it refers to.
  testsupport::TempDir dir_;
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<countingEvents> events_;
  FakeClock clock_;
  std::map<std::pair<UUID, int64_t>, std::string> names_;
};

// The first page is empty and nothing waits at the end, so the pass succeeds without asking for a
// deletion, not even one of zero ids.
TEST_F(CompactionTest, EmptyLog) {
  Compactor c(*events_, log::Logger(), clock_);
  CompactionPass pass = c.Compact(Context());
  ASSERT_TRUE(pass.status) << pass.status.error();
  EXPECT_EQ(pass.deleted, 0);
  EXPECT_TRUE(events_->Batches().empty());
}

// One log with every rule side by side; rows are listed in the order this node
// stored them (oldest local id first). An origin's highest number goes like
// any other row.
TEST_F(CompactionTest, KeysAndAgesWhateverTheOrigin) {
  const UUID peer = UUID::New(), other = UUID::New(), late = UUID::New();
  const UUID camA = UUID::New(), camB = UUID::New(), camC = UUID::New(), camD = UUID::New(),
             camE = UUID::New(), camF = UUID::New();
  int64_t seq = 0;
  auto p = [&](std::string name, std::string_view type, std::string payload, Time at) {
    add(std::move(name), type, std::move(payload), at, peer, ++seq);
  };
  // 25 hours old with "A new" stored later, so it goes. "B young" is superseded too, but at 23
  // hours it is under the limit of 24 and stays.
  p("A old", "camera_updated", cameraPayload(camA), kNow - 25h);
  p("B young", "camera_updated", cameraPayload(camB), kNow - 23h);
  p("C added", "camera_added", cameraPayload(camC), kNow - 48h);
  // The newest about camera C, so it stays at 47 hours while "C added" goes. For camera D the
  // order is reversed: the deletion goes and the later update stays.
  p("C deleted", "camera_deleted", cameraDeletedPayload(camC), kNow - 47h);
  p("D deleted", "camera_deleted", cameraDeletedPayload(camD), kNow - 30h);
  p("D re-added", "camera_updated", cameraPayload(camD), kNow - 29h);
  p("audit 3y+1d", "audit_log_entry", R"({"entry":{}})", *ParseTime("2023-02-28T12:00:00Z"));
  // One second after the limit of 2023-03-01T12:00:00Z, so it is kept; the entry above lies a day
  // before it and goes.
  p("audit 3y-1s", "audit_log_entry", R"({"entry":{}})", *ParseTime("2023-03-01T12:00:01Z"));
  // Ten years old, yet this and the next row stay, since age alone removes just audit entries. The
  // payload names camera A, which has a newer event, but the type is not one compaction knows.
  p("unknown type", "camera_renamed", cameraPayload(camA), kNow - 24h * 3650);
  p("undecodable", "camera_updated", "{not json", kNow - 24h * 3650);
  p("A new", "camera_updated", cameraPayload(camA), kNow - 1h);
  p("B newer", "camera_updated", cameraPayload(camB), kNow);
  // The peer's highest number, superseded below by another origin's event.
  p("E peer head", "camera_updated", cameraPayload(camE), kNow - 30h);
  // A key does not include the origin: this row, stored later, supersedes the peer's event about
  // camera E.
  add("E other", "camera_updated", cameraPayload(camE), kNow - 2h, other, 1);
  add("other older", "camera_updated", cameraPayload(camF), kNow - 40h, other, 2);
  add("other head", "camera_updated", cameraPayload(UUID::New()), kNow - 40h, other, 3);
  // Arrived out of order: seq 9 was stored first, so the seq 8 row is this
  // log's newest about camera F.
  add("late 9", "camera_updated", cameraPayload(camF), kNow - 30h, late, 9);
  // Same age as "late 9", so neither seq nor time explains which one stays: the pass goes by local
  // id, meets this row first and then deletes both "late 9" and "other older".
  add("late 8", "camera_updated", cameraPayload(camF), kNow - 30h, late, 8);

  Compactor c(*events_, log::Logger(), clock_);
  CompactionPass pass = c.Compact(Context());
  ASSERT_TRUE(pass.status) << pass.status.error();
  EXPECT_EQ(pass.deleted, 7);
  EXPECT_EQ(remaining(), (std::set<std::string>{"B young", "C deleted", "D re-added", "audit 3y-1s",
                                                "unknown type", "undecodable", "A new", "B newer",
                                                "E other", "other head", "late 8"}));
  // Gone: "A old", "C added", "D deleted", "audit 3y+1d", "other older",
  // "E peer head", "late 9".
}

// This node's own event compacted away while it held the origin's highest
// number: the next is numbered after it all the same, since a number handed
// out twice is dropped by every peer that holds the first.
TEST_F(CompactionTest, ANumberOfThisNodesCompactedEventIsNotGivenAgain) {
  const UUID self = UUID::New(), other = UUID::New(), cam = UUID::New();
  ClusterEvent mine{.EventType = "camera_updated",
                    .Payload = cameraPayload(cam),
                    .NodeOrigin = self,
                    .CreatedAt = kNow - 30h};
  // The store writes the number it gave into mine.Seq, which the last check reads.
  ASSERT_TRUE(store_->AppendEvent(Context(), mine));
  add("newer elsewhere", "camera_updated", cameraPayload(cam), kNow - 2h, other, 1);

  Compactor c(*events_, log::Logger(), clock_);
  CompactionPass pass = c.Compact(Context());
  ASSERT_TRUE(pass.status) << pass.status.error();
  // Fatal on failure: with the node's own row still stored, the number check below would prove
  // nothing.
  ASSERT_EQ(remaining(), std::set<std::string>{"newer elsewhere"});

  ClusterEvent next{.EventType = "camera_updated",
                    .Payload = cameraPayload(cam),
                    .NodeOrigin = self,
                    .CreatedAt = kNow};
  ASSERT_TRUE(store_->AppendEvent(Context(), next));
  EXPECT_EQ(next.Seq, mine.Seq + 1);
}

// The audit limit is three calendar years: from 29 February it counts back to
// 1 March of a year without that day.
TEST_F(CompactionTest, AuditLimitFromALeapDay) {
  // Three years back is 29 February 2025, which does not exist, so the limit becomes
  // 2025-03-01T10:00:00Z.
  clock_.Set(*ParseTime("2028-02-29T10:00:00Z"));
  const UUID origin = UUID::New();
  // Would survive if the limit fell back to 28 February at 10:00, so this row tells the two
  // roundings apart.
  add("before 1 March", "audit_log_entry", "{}", *ParseTime("2025-02-28T23:59:59Z"), origin, 1);
  // Exactly at the limit; the comparison is strict, so it stays.
  add("on 1 March", "audit_log_entry", "{}", *ParseTime("2025-03-01T10:00:00Z"), origin, 2);
  Compactor c(*events_, log::Logger(), clock_);
  CompactionPass pass = c.Compact(Context());
  ASSERT_TRUE(pass.status);
  EXPECT_EQ(remaining(), (std::set<std::string>{"on 1 March"}));
}

// Over several pages: every superseded event and expired audit entry goes, in
// deletions of 500 ids whatever their type, and the count is their sum.
TEST_F(CompactionTest, DeletesInBatchesOf500) {
  const UUID origin = UUID::New();
  int64_t seq = 0;
  const UUID cam = UUID::New();
  for (int i = 0; i < 600; ++i) {
    add(fmt::format("cam {}", i), "camera_updated", cameraPayload(cam), kNow - 48h, origin, ++seq);
  }
  for (int i = 0; i < 700; ++i) {
    add(fmt::format("audit {}", i), "audit_log_entry", "{}", kNow - 24h * 365 * 4, origin, ++seq);
  }
  // Stored last and so met first: it makes all 600 camera rows before it superseded.
  add("newest", "camera_updated", cameraPayload(cam), kNow, origin, ++seq);

  Compactor c(*events_, log::Logger(), clock_);
  CompactionPass pass = c.Compact(Context());
  ASSERT_TRUE(pass.status) << pass.status.error();
  EXPECT_EQ(pass.deleted, 1300);
  // Newest first, page one holds "newest", 700 audit entries and 299 camera rows. After a deletion
  // of 500, 499 ids wait and carry over to page two, whose first row fills the second batch; the
  // last 300 go at the end.
  EXPECT_EQ(events_->Batches(), (std::vector<size_t>{500, 500, 300}));
  EXPECT_EQ(remaining(), (std::set<std::string>{"newest"}));
}

// The context is checked before the first page is read, so "old", which is due to go, is still
// there.
TEST_F(CompactionTest, EndedContextStopsThePass) {
  const UUID origin = UUID::New(), cam = UUID::New();
  add("old", "camera_updated", cameraPayload(cam), kNow - 48h, origin, 1);
  add("new", "camera_updated", cameraPayload(cam), kNow, origin, 2);
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  Compactor c(*events_, log::Logger(), clock_);
  CompactionPass pass = c.Compact(ctx);
  ASSERT_FALSE(pass.status);
  EXPECT_EQ(remaining().size(), 2u);
}

// The loop runs no pass at start and one every hour, logging what it deleted.
TEST_F(CompactionTest, HourlyLoop) {
  const UUID origin = UUID::New(), cam = UUID::New();
  add("old", "camera_updated", cameraPayload(cam), kNow - 48h, origin, 1);
  add("new", "camera_updated", cameraPayload(cam), kNow, origin, 2);
  auto lines = std::make_shared<testsupport::LogCapture>();
  Compactor c(*events_, log::Logger(log::JsonLines(lines, "test")), clock_);
  Context ctx = Context().WithCancel();
  std::thread loop([&] { c.Run(ctx); });

  // The clock may move only once the loop sleeps; a sleep begun after the advance would wait for
  // another hour.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  EXPECT_EQ(remaining().size(), 2u);
  clock_.Advance(1h);
  // The pass runs on the other thread, so this polls in real time, for about 30 seconds at most.
  for (int i = 0; i < 3000 && remaining().size() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(remaining(), (std::set<std::string>{"new"}));
  // The rows vanish before the deletion is logged. Once the loop sleeps again, the line has been
  // written and cancelling cannot cut the pass short.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  ctx.Cancel();
  loop.join();

  std::vector<std::string> logged = lines->Lines();
  // A single line also shows that no pass failed.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("msg":"cluster events compacted")"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(R"("deleted":1)"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace nvr::cluster
