/*
 * Tests the storage layer against a real SQLite file: each database test gets its own temporary
 * directory and freshly migrated database, so no rows carry over. A test usually calls the store,
 * then checks the outcome through the store's own readers or through plain SQL on the same pool.
 * Plain SQL also plants rows the store would not write itself, such as unreadable ids and times or
 * oversized events. Much of the code follows the cluster event log, from numbering and byte bounds
 * through paging and trimming to concurrent and cancelled appends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "server/pkg/models/event_bounds.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using namespace std::chrono_literals;
using models::ClusterEvent;
using models::UUID;
using testsupport::TempDir;

// Members are destroyed in reverse order of declaration, so the store and the fixture's hold on
// the pool go before the directory with the database file. Keep dir_ first.
class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can use pool_ and store_ without
  // checking them.
  void SetUp() override {
    pool_ = testing::OpenMigrated(dir_.Path() / "nvr.db");
    ASSERT_TRUE(pool_);
    store_ = std::make_unique<store>(pool_);
  }

  // ASSERT_TRUE returns from this helper only. A failed statement marks the test as failed, but
  // the test carries on after the call.
  void exec(std::string_view sql, const Args& args = {}) {
    Result<ExecResult> r = pool_->Exec(Context(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  // A table name cannot be bound as an SQL parameter, so it is pasted into the text; pass literals
  // only. The start value of -1 keeps a failed query from looking like an empty table.
  int64_t count(std::string_view table) {
    int64_t n = -1;
    EXPECT_TRUE(pool_->QueryRow(Context(), fmt::format("SELECT count(*) FROM {}", table), {},
                                [&](const Row& r) {
                                  n = r.Int64(0);
                                  return Ok();
                                }));
    return n;
  }

  // Leaves Seq and LocalID for the append to fill in. The fixed time carries a fraction, so
  // comparing a stored event with its source also checks that the fraction survives. The payload
  // need not be JSON; several tests pass plain text.
  ClusterEvent event(const UUID& origin, std::string payload = R"({"camera_id":"x"})") {
    return ClusterEvent{.EventType = "camera_deleted",
                        .Payload = std::move(payload),
                        .NodeOrigin = origin,
                        .CreatedAt = testing::At("2025-03-01T12:00:00.25Z")};
  }

  TempDir dir_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<store> store_;
};

TEST(StoreValues, FormatAndParseTime) {
  struct Case {
    std::string name, in, formatted;
  };
  // Trailing zeros of the fraction go, and the point with them if nothing is left: .250 becomes
  // .25 and .000 vanishes. An offset is taken off, so 15:00 at +03:00 comes out as 12:00 UTC.
  for (const Case& c : std::vector<Case>{
           {"whole second", "2025-03-01T12:00:00.000Z", "2025-03-01T12:00:00Z"},
           {"fraction trimmed", "2025-03-01T12:00:00.250Z", "2025-03-01T12:00:00.25Z"},
           {"nanoseconds", "2025-03-01T12:00:00.123456789Z", "2025-03-01T12:00:00.123456789Z"},
           {"other zone gives UTC", "2025-03-01T15:00:00+03:00", "2025-03-01T12:00:00Z"},
           {"schema default form", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00Z"},
       }) {
    SCOPED_TRACE(c.name);
    Result<Time> t = parseTime(c.in);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(formatTime(*t), c.formatted);
  }
  // A space in place of the T is refused, and so is an empty text, rather than read as some
  // default time.
  EXPECT_FALSE(parseTime("2025-01-01 00:00:00Z"));
  EXPECT_FALSE(parseTime(""));
  // The widened bounds enclose every text of the same instant.
  Time t = testing::At("2025-03-01T12:00:05Z");
  // Trimmed texts do not sort in time order: '.' sorts before 'Z', so "12:00:05.5Z" comes before
  // "12:00:05Z" although it is half a second later. A lower bound for second 05 must therefore
  // sort no higher than the text with the fraction.
  EXPECT_LE(textBoundBelow(t), std::string("2025-03-01T12:00:05.5Z"));
  EXPECT_LE(textBoundBelow(t), formatTime(t));
  // The upper bound has to pass the bare "05Z" as well, since that text sorts after every fraction
  // of the same second.
  EXPECT_GT(textBoundAbove(t), std::string("2025-03-01T12:00:05Z"));
  EXPECT_GT(textBoundAbove(t), std::string("2025-03-01T12:00:05.999Z"));
  // The ends of the range need care, as a bound cannot step beyond them: the zero time gives its
  // own text, and the largest time must still give a text that sorts high.
  EXPECT_EQ(textBoundBelow(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_GT(textBoundAbove(Time::max()), std::string("2262"));
}

TEST_F(StoreTest, ConfigReadAndReplace) {
  // GetConfig hands on ErrNoRows as it is and does not turn it into ErrNotFound, so a caller
  // looking for a missing key has to test for ErrNoRows.
  Result<std::string> missing = store_->GetConfig(Context(), "cluster_id");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNoRows));
  EXPECT_FALSE(Is(missing.error(), ErrNotFound));
  ASSERT_TRUE(store_->SetConfig(Context(), "cluster_id", "first"));
  ASSERT_TRUE(store_->SetConfig(Context(), "cluster_id", "second"));
  // An empty value is a stored value: reading it back must succeed with "" and not report a
  // missing key.
  ASSERT_TRUE(store_->SetConfig(Context(), "gossip_peers", ""));
  EXPECT_EQ(store_->GetConfig(Context(), "cluster_id").value_or("?"), "second");
  EXPECT_EQ(store_->GetConfig(Context(), "gossip_peers").value_or("?"), "");
  // Three writes leave two rows, because the second write to cluster_id replaced the first.
  EXPECT_EQ(count("node_config"), 2);
}

// notFound looks through wrapping, so ErrNoRows is recognised under a "scan group" prefix too. Any
// other error keeps its message and must not pass for a missing row, or a disk failure would be
// reported as absence.
TEST_F(StoreTest, NotFoundMapsOnlyNoRows) {
  EXPECT_TRUE(Is(notFound(ErrNoRows), ErrNotFound));
  EXPECT_TRUE(Is(notFound(Wrap("scan group", ErrNoRows)), ErrNotFound));
  Error other("disk I/O error");
  EXPECT_EQ(notFound(other).Message(), "disk I/O error");
  EXPECT_FALSE(Is(notFound(other), ErrNotFound));
}

TEST_F(StoreTest, CameraRowWithoutNodeReadsNilAndWritesNull) {
  const UUID cam = UUID::New();
  // The columns left out of the insert take the schema's defaults, which is where the enabled flag
  // checked below comes from.
  exec(
      "INSERT INTO cameras (id, name, assigned_node_id, created_at, updated_at, last_time_sync) "
      "VALUES (?, 'door', ?, '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:01.5Z', 'garbage')",
      {cam.String(), uuidOrNil(UUID())});
  constexpr std::string_view kCols =
      "SELECT id, name, ip_address, onvif_address, manufacturer, model, firmware_version, "
      "serial_number, hardware_id, mac_address, assigned_node_id, enabled, created_at, "
      "updated_at, last_time_sync, time_drift_ms FROM cameras";
  auto cams = queryList(Context(), *pool_, scanCamera, kCols);
  ASSERT_TRUE(cams) << cams.error();
  ASSERT_TRUE(cams->has_value());
  // The first star opens the Result, the second the optional list inside it; both were asserted
  // just above.
  const models::Camera& c = (**cams)[0];
  EXPECT_EQ(c.ID, cam);
  EXPECT_TRUE(c.AssignedNodeID.IsNil());
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.UpdatedAt, testing::At("2025-01-01T00:00:01.5Z"));
  EXPECT_FALSE(c.LastTimeSync.has_value());  // unreadable reads as absent
  EXPECT_FALSE(c.TimeDriftMs.has_value());
  EXPECT_FALSE(c.Streams.has_value());

  // Unlike last_time_sync, an unreadable node id is not read as absent but fails the whole read.
  // "node-7" has six characters, hence the length in the message.
  exec("UPDATE cameras SET assigned_node_id = 'node-7'");
  auto bad = queryList(Context(), *pool_, scanCamera, kCols);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse assigned_node_id: invalid UUID length: 6");
}

TEST_F(StoreTest, WithTxRollsBackEverything) {
  // The callback fails after two inserts that worked. withTx must undo both and return the
  // callback's error with no prefix added.
  Status s = store_->withTx(Context(), [&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Exec(Context(), "INSERT INTO node_config VALUES ('a', '1')"));
    EXPECT_TRUE(tx.Exec(Context(), "INSERT INTO node_config VALUES ('b', '2')"));
    return Fail("third step");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "third step");
  EXPECT_EQ(count("node_config"), 0);
}

TEST_F(StoreTest, ListReadersTellAbsentFromEmpty) {
  constexpr std::string_view kSegments =
      "SELECT id, camera_id, start_time, end_time, storage_key, file_size FROM segments";
  // With no rows, queryList succeeds with an optional that holds no list, while queryListNonNil
  // succeeds with an empty vector. Callers that must tell the two apart depend on this.
  auto absent = queryList(Context(), *pool_, scanSegment, kSegments);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto empty = queryListNonNil(Context(), *pool_, scanSegment, kSegments);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One bad row fails the whole listing with the reader's error.
  const UUID cam = UUID::New();
  // "garbage" has seven characters, which is the length the error below reports.
  exec("INSERT INTO cameras (id, name) VALUES (?, 'a'), ('garbage', 'b')", {cam.String()});
  exec(
      "INSERT INTO segments (camera_id, start_time, end_time, storage_key) VALUES "
      "(?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:10Z', 'k1'), "
      "('garbage', '2025-01-01T00:00:10Z', '2025-01-01T00:00:20Z', 'k2')",
      {cam.String()});
  auto failed =
      queryListNonNil(Context(), *pool_, scanSegment, std::string(kSegments) + " ORDER BY id");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "parse camera_id: invalid UUID length: 7");

  auto ids = queryListNonNil(Context(), *pool_, scanUUID, "SELECT id FROM cameras WHERE id = ?",
                             {cam.String()});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<UUID>{cam});
}

// LocalID rises over the whole log, while Seq counts separately for each origin: the order a, a,
// b, a gives 1, 2, 1, 3. AppendEvent writes both numbers back into the event it is given.
TEST_F(StoreTest, LocalAppendsNumberEachOrigin) {
  const UUID a = UUID::New(), b = UUID::New();
  std::vector<ClusterEvent> evs = {event(a), event(a), event(b), event(a)};
  int64_t lastLocal = 0;
  for (ClusterEvent& ev : evs) {
    ASSERT_TRUE(store_->AppendEvent(Context(), ev));
    EXPECT_GT(ev.LocalID, lastLocal);
    lastLocal = ev.LocalID;
  }
  EXPECT_EQ(evs[0].Seq, 1);
  EXPECT_EQ(evs[1].Seq, 2);
  EXPECT_EQ(evs[2].Seq, 1);
  EXPECT_EQ(evs[3].Seq, 3);

  auto listed = store_->ListEventsSince(Context(), 0, 100);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 4u);
  // Whole events can be compared because the append filled in the same LocalID and Seq that the
  // listing returns.
  for (size_t i = 0; i < evs.size(); ++i) EXPECT_EQ((**listed)[i], evs[i]);

  // SQLite's length() counts bytes for a blob but characters for text, so byte sums over this
  // column are right only while payloads are stored as blobs.
  std::string type;
  ASSERT_TRUE(pool_->QueryRow(Context(), "SELECT typeof(payload) FROM cluster_events LIMIT 1", {},
                              [&](const Row& r) {
                                type = r.Text(0);
                                return Ok();
                              }));
  EXPECT_EQ(type, "blob");
}

TEST_F(StoreTest, EventInsideAFailedTransactionLeavesNothing) {
  const UUID origin = UUID::New();
  ClusterEvent first = event(origin);
  Status s = store_->withTx(Context(), [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(Context(), "INSERT INTO cameras (id, name) VALUES (?, 'a')",
                         {UUID::New().String()});
        !r) {
      return Fail(r.error());
    }
    // This append succeeds and takes a number inside the transaction; the failure after it has to
    // take back both the event and the camera.
    if (Status st = store_->appendEventTx(Context(), tx, first); !st) return st;
    // Only the second append gets the cancelled context. The transaction began with a live one, so
    // the error arises inside appendEventTx while it reads the next number, as the "next seq"
    // prefix shows.
    Context cancelled = Context().WithCancel();
    cancelled.Cancel();
    ClusterEvent second = event(origin);
    return store_->appendEventTx(cancelled, tx, second);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "next seq: context canceled");
  EXPECT_EQ(count("cameras"), 0);
  EXPECT_EQ(count("cluster_events"), 0);

  // The number given inside the rolled-back transaction is given again.
  ClusterEvent again = event(origin);
  ASSERT_TRUE(store_->AppendEvent(Context(), again));
  EXPECT_EQ(again.Seq, 1);
}

// A remote event keeps the Seq its origin gave it, and origin and Seq together identify it. A
// second event with the same pair is no error: the call returns false and the stored row stays as
// it was, even if type and payload differ.
TEST_F(StoreTest, RemoteAppendsKeepTheFirstCopy) {
  const UUID peer = UUID::New();
  ClusterEvent ev = event(peer, "first");
  ev.Seq = 7;
  ev.CreatedAt = testing::At("2025-03-01T12:00:00.123456789Z");
  Result<bool> inserted = store_->AppendRemoteEvent(Context(), ev);
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_TRUE(*inserted);
  // The copy keeps NodeOrigin and Seq, so it counts as a duplicate despite its new payload and
  // type.
  ClusterEvent dup = ev;
  dup.Payload = "second";
  dup.EventType = "camera_added";
  inserted = store_->AppendRemoteEvent(Context(), dup);
  ASSERT_TRUE(inserted);
  EXPECT_FALSE(*inserted);

  auto listed = store_->ListEventsSince(Context(), 0, 10);
  ASSERT_TRUE(listed && listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  ClusterEvent stored = (**listed)[0];
  EXPECT_EQ(stored.Payload, "first");
  EXPECT_EQ(stored.Seq, 7);
  EXPECT_EQ(stored.CreatedAt, ev.CreatedAt);

  // A local event of that origin continues after the highest number held.
  ClusterEvent local = event(peer);
  ASSERT_TRUE(store_->AppendEvent(Context(), local));
  // The origin has only one row here, but its number is 7, so the next is 8. Counting rows would
  // give 2 and could later collide with the peer's own numbers.
  EXPECT_EQ(local.Seq, 8);
}

// Whichever road an event comes by, it is refused whole before anything is
// stored once its type and payload exceed the bound.
TEST_F(StoreTest, EveryAppendRefusesAnEventOverTheByteBound) {
  struct Case {
    std::string name;
    bool remote;
    size_t bytes;  // type and payload together
    bool stored;
  };
  // Each road is tried exactly at the bound and one byte past it, so a comparison that is off by
  // one fails here.
  const std::vector<Case> cases{
      {"local at the bound", false, models::kMaxEventBytes, true},
      {"local one over", false, models::kMaxEventBytes + 1, false},
      {"remote at the bound", true, models::kMaxEventBytes, true},
      {"remote one over", true, models::kMaxEventBytes + 1, false},
      {"remote of megabytes", true, 8 << 20, false},
  };
  int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterEvent ev = event(UUID::New());
    // The type counts towards the bound. "camera_deleted" takes 14 bytes, so the payload is 14
    // bytes shorter than the wanted total.
    ev.Payload = std::string(c.bytes - ev.EventType.size(), 'x');
    ev.Seq = ++seq;
    const int64_t before = count("cluster_events");
    // The two appends return different types; folding both into one optional error lets the checks
    // below serve either road.
    std::optional<Error> refused;
    if (c.remote) {
      if (Result<bool> r = store_->AppendRemoteEvent(Context(), ev); !r) refused = r.error();
    } else if (Status st = store_->AppendEvent(Context(), ev); !st) {
      refused = st.error();
    }
    EXPECT_EQ(!refused, c.stored);
    if (refused) {
      EXPECT_TRUE(Is(*refused, ErrEventTooLarge)) << *refused;
    }
    // Counting rows as well as checking the error proves that a refused event left nothing behind
    // and an accepted one added exactly one row.
    EXPECT_EQ(count("cluster_events"), before + (c.stored ? 1 : 0));
  }
}

// A page for a pulling peer holds at least one event, stops before the
// events that would take it past its bytes, and leaves out an event over the
// byte bound that was stored before there was one.
TEST_F(StoreTest, SyncPagesStayWithinTheirBytes) {
  const UUID origin = UUID::New();
  std::vector<int64_t> ids;
  // Sizes in KiB, type included. The fourth event is the one meant to exceed the byte bound, and
  // so the one every page below leaves out.
  for (size_t kib : {100, 100, 100, 300, 10}) {
    ClusterEvent ev = event(origin, std::string(kib << 10, 'x'));
    ev.Payload = std::string((kib << 10) - ev.EventType.size(), 'x');
    // AppendEvent would refuse this event, so plain SQL plants it. Its seq is ids.size() + 1, here
    // 4, the number the origin's next event would have had.
    if (ev.Payload.size() + ev.EventType.size() > models::kMaxEventBytes) {
      // As an earlier build stored it.
      exec(
          "INSERT INTO cluster_events (seq, event_type, payload, node_origin, created_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {int64_t(ids.size() + 1), ev.EventType, Blob{ev.Payload}, origin.String(),
           "2025-03-01T12:00:00Z"});
      // The plain insert does not hand back the new id, but nothing else writes here, so the
      // highest id in the log is the one just given.
      ids.push_back(store_->MaxLocalID(Context()).value());
      continue;
    }
    ASSERT_TRUE(store_->AppendEvent(Context(), ev));
    ids.push_back(ev.LocalID);
  }
  struct Case {
    std::string name;
    int64_t after;
    int limit;
    size_t maxBytes;
    std::vector<int64_t> want;
  };
  // A limit of 250 KiB takes two events of 100 and stops before the third, which would make 300.
  // With a limit of one byte the first event still comes, since an empty page would leave the
  // reader unable to move on. After ids[2], the oversized ids[3] is passed over and ids[4] comes.
  const std::vector<Case> cases{
      {"all within the bytes", 0, 100, 10 << 20, {ids[0], ids[1], ids[2], ids[4]}},
      {"cut by bytes", 0, 100, 250 << 10, {ids[0], ids[1]}},
      {"one event over the bytes still comes", 0, 100, 1, {ids[0]}},
      {"cut by count", 0, 2, 10 << 20, {ids[0], ids[1]}},
      {"past the oversized event", ids[2], 100, 1, {ids[4]}},
      {"nothing after the last", ids[4], 100, 10 << 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store_->ListSyncPage(Context(), c.after, c.limit, c.maxBytes);
    ASSERT_TRUE(page) << page.error();
    std::vector<int64_t> got;
    for (const ClusterEvent& ev : *page) got.push_back(ev.LocalID);
    EXPECT_EQ(got, c.want);
  }
}

// The log's bound: past the count or the bytes the oldest events go, whatever
// their origins, so that a peer inventing origins cannot grow the log past
// it; an origin's next number still follows every number it was given.
TEST_F(StoreTest, TrimmingDropsTheOldestEventsWhateverTheirOrigin) {
  struct Case {
    std::string name;
    int64_t maxCount, maxBytes;
    std::vector<int> kept;  // of the six below, in local order
  };
  // Each event counts 1000 bytes with its type, so the six make exactly 6000. Reaching a bound is
  // allowed and only passing it trims: 3000 bytes keep the last three.
  const std::vector<Case> cases{
      {"within both", 6, 6000, {0, 1, 2, 3, 4, 5}},
      {"two over the count", 4, 6000, {2, 3, 4, 5}},
      {"one", 1, 6000, {5}},
      {"none", 0, 6000, {}},
      {"bytes for three", 6, 3000, {3, 4, 5}},
  };
  const UUID a = UUID::New(), b = UUID::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cluster_events");
    std::vector<int64_t> ids;
    // Origins a, a, b, a, b, b: a's newest is the fourth, b's the sixth.
    for (const UUID* origin : {&a, &a, &b, &a, &b, &b}) {
      ClusterEvent ev = event(*origin);
      ev.Payload = std::string(1000 - ev.EventType.size(), 'x');
      ASSERT_TRUE(store_->AppendEvent(Context(), ev));
      ids.push_back(ev.LocalID);
    }
    auto trimmed = store_->TrimEvents(Context(), c.maxCount, c.maxBytes);
    ASSERT_TRUE(trimmed) << trimmed.error();
    std::vector<int64_t> want, got;
    // The cases name events by position because local ids keep rising from one case to the next,
    // even after the log is emptied.
    for (int k : c.kept) want.push_back(ids[k]);
    auto all = store_->ListEventsSince(Context(), 0, 100);
    ASSERT_TRUE(all);
    // When everything was trimmed the listing holds no list at all; value_or turns that into an
    // empty one to loop over.
    for (const ClusterEvent& ev : all->value_or(std::vector<ClusterEvent>{}))
      got.push_back(ev.LocalID);
    EXPECT_EQ(got, want);
    // Each origin has had three numbers, so the next is 4 even where trimming removed all its
    // rows, as with a in the case "one". The highest Seq still in the log is therefore not enough
    // to number from.
    for (const UUID* origin : {&a, &b}) {
      ClusterEvent next = event(*origin);
      ASSERT_TRUE(store_->AppendEvent(Context(), next));
      EXPECT_EQ(next.Seq, 4) << "a number given again";
    }
    // Forgets the numbers given so far. Otherwise the next case's events would go on from 5 and
    // the check for 4 would fail.
    exec("DELETE FROM cluster_event_numbers");
  }
}

// The log's bound as event_log.h states it: once an append has returned, at
// most logCheckEvery - 1 events and fewer than logCheckBytes bytes lie beyond
// the bound, rows an earlier run left past it included.
TEST_F(StoreTest, AppendsKeepTheLogWithinItsBoundAndItsStatedSlack) {
  // With these values the log may hold at most 20 + 5 - 1 = 24 events and must stay under 10,000 +
  // 2,500 = 12,500 bytes.
  const StoreBounds bounds{
      .logEvents = 20, .logBytes = 10'000, .logCheckEvery = 5, .logCheckBytes = 2'500};
  // Measures events as the bound does, type plus payload. The sum over no rows is NULL in SQL, so
  // COALESCE turns it into 0.
  auto logBytes = [&] {
    int64_t n = -1;
    EXPECT_TRUE(pool_->QueryRow(Context(),
                                "SELECT COALESCE(sum(length(event_type) + length(payload)), 0) "
                                "FROM cluster_events",
                                {}, [&](const Row& r) {
                                  n = r.Int64(0);
                                  return Ok();
                                }));
    return n;
  };
  struct Case {
    std::string name;
    int64_t eventBytes;
  };
  // At 100 bytes, 20 events make only 2,000 bytes, so the count is reached first. At 1000 bytes,
  // ten events already make 10,000, so the bytes are.
  for (const Case& c :
       {Case{"small events: the count bounds", 100}, Case{"large events: the bytes bound", 1000}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cluster_events");
    // New origins for each case, so numbers remembered from the case before do not matter.
    const UUID own = UUID::New(), peer = UUID::New();
    auto sized = [&](const UUID& origin) {
      ClusterEvent ev = event(origin);
      ev.Payload = std::string(size_t(c.eventBytes) - ev.EventType.size(), 'x');
      return ev;
    };
    for (int i = 0; i < 30; ++i) {  // an earlier run's, past the bound
      ClusterEvent ev = sized(own);
      ASSERT_TRUE(store_->AppendEvent(Context(), ev));
    }
    // A new store on the same pool acts like a restart: it has appended none of the 30 rows, yet
    // the bound must hold from its very first append.
    store bounded(pool_, bounds);
    for (int i = 0; i < 60; ++i) {
      // Local and remote appends take turns, so both must count towards the checks; a bound kept
      // by only one of them would be passed.
      ClusterEvent ev = sized(i % 2 == 0 ? own : peer);
      if (i % 2 == 0) {
        ASSERT_TRUE(bounded.AppendEvent(Context(), ev));
      } else {
        // The peer's numbers are the odd values of i, each used once, so no event is a duplicate.
        // value_or(false) makes an error and an ignored duplicate both fail the assertion.
        ev.Seq = i;
        ASSERT_TRUE(bounded.AppendRemoteEvent(Context(), ev).value_or(false));
      }
      EXPECT_LE(count("cluster_events"), bounds.logEvents + bounds.logCheckEvery - 1) << i;
      EXPECT_LT(logBytes(), bounds.logBytes + bounds.logCheckBytes) << i;
    }
    // Guards against trimming too much: at least min(20, 100) = 20 small events or min(20, 10) =
    // 10 large ones must remain.
    EXPECT_GE(count("cluster_events"), std::min(bounds.logEvents, bounds.logBytes / c.eventBytes));
  }
}

TEST_F(StoreTest, ListingDeletingAndMaxLocalID) {
  // An empty log has 0 as its highest id. The fallback of -1 keeps an error from passing for that
  // 0.
  EXPECT_EQ(store_->MaxLocalID(Context()).value_or(-1), 0);
  auto none = store_->ListEventsBefore(Context(), std::numeric_limits<int64_t>::max(), 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const UUID origin = UUID::New();
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ClusterEvent ev = event(origin, std::to_string(i));
    ASSERT_TRUE(store_->AppendEvent(Context(), ev));
    ids.push_back(ev.LocalID);
  }
  EXPECT_EQ(store_->MaxLocalID(Context()).value_or(-1), ids.back());

  // The given id is itself left out and the order is oldest first: after ids[1] with a limit of
  // two come ids[2] and ids[3].
  auto since = store_->ListEventsSince(Context(), ids[1], 2);
  ASSERT_TRUE(since && since->has_value());
  ASSERT_EQ((*since)->size(), 2u);
  EXPECT_EQ((**since)[0].LocalID, ids[2]);
  EXPECT_EQ((**since)[1].LocalID, ids[3]);

  // This listing runs the other way, newest first, so the limit keeps the latest events.
  auto before = store_->ListEventsBefore(Context(), std::numeric_limits<int64_t>::max(), 2);
  ASSERT_TRUE(before && before->has_value());
  ASSERT_EQ((*before)->size(), 2u);
  EXPECT_EQ((**before)[0].LocalID, ids[4]);
  EXPECT_EQ((**before)[1].LocalID, ids[3]);

  // An empty list of ids and unknown ids are no errors. The result counts rows really removed: of
  // the three ids in the last call only two exist, so it is 2.
  EXPECT_EQ(store_->DeleteEventsByLocalIDs(Context(), {}).value_or(-1), 0);
  EXPECT_EQ(store_->DeleteEventsByLocalIDs(Context(), {ids.back() + 100}).value_or(-1), 0);
  EXPECT_EQ(store_->DeleteEventsByLocalIDs(Context(), {ids[0], ids[4], ids[4] + 1}).value_or(-1),
            2);
  EXPECT_EQ(count("cluster_events"), 3);

  // Local ids are never reused, also after the newest row is gone.
  ClusterEvent next = event(UUID::New());
  ASSERT_TRUE(store_->AppendEvent(Context(), next));
  // ids[4] was the newest and is deleted by now. If its id were given again, a reader that had
  // already got that far would never see the new event.
  EXPECT_GT(next.LocalID, ids.back());
}

// A stored time that does not parse (written by hand, or by an old build)
// is older than any record that arrives: every last-writer-wins upsert
// replaces it instead of refusing every later update.
TEST_F(StoreTest, UpsertsReplaceARowWhoseTimeDoesNotParse) {
  const Context ctx;
  const Time newer = testing::At("2025-06-01T00:00:00.5Z");
  models::Camera cam{.ID = UUID::New(), .Name = "cam"};
  models::Group group{.ID = UUID::New(), .Name = "group"};
  models::ClientUser user{
      .ID = UUID::New(), .Login = "ann", .PasswordHash = "h", .GroupID = group.ID};
  models::CameraGroup cameraGroup{.ID = UUID::New(), .Name = "yard"};
  cameraGroup.Schedule.Mode = std::string(models::kScheduleAlways);
  models::Incident incident{.ID = UUID::New(),
                            .Source = "camera",
                            .Type = "camera_offline",
                            .Title = "t",
                            .Status = "open"};
  struct Case {
    std::string_view table;
    std::function<Status(Time)> upsert;
  };
  // The order matters: the group is stored before the user that names it, and the user before the
  // preferences kept under its id. The lambdas capture the records by reference, so both upserts
  // of a case carry the same id and the second meets the existing row.
  const Case cases[] = {
      {"cameras",
       [&](Time t) {
         cam.UpdatedAt = t;
         return store_->UpsertCamera(ctx, cam);
       }},
      {"groups",
       [&](Time t) {
         group.UpdatedAt = t;
         return store_->UpsertGroup(ctx, group);
       }},
      {"client_users",
       [&](Time t) {
         user.UpdatedAt = t;
         return store_->UpsertClientUser(ctx, user);
       }},
      {"camera_groups",
       [&](Time t) {
         cameraGroup.UpdatedAt = t;
         return store_->UpsertCameraGroup(ctx, cameraGroup);
       }},
      {"user_preferences",
       [&](Time t) { return store_->SetUserPreferences(ctx, user.ID, "{}", t); }},
      {"incidents",
       [&](Time t) {
         incident.UpdatedAt = t;
         return store_->UpsertIncident(ctx, incident);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Status planted = c.upsert(testing::At("2025-01-01T00:00:00Z"));
    ASSERT_TRUE(planted) << planted.error();
    // The upserts take a Time and so cannot write such a text themselves. It also sorts after any
    // text that starts with a digit, so a plain text comparison would take this row for the newer
    // one and keep it.
    exec(fmt::format("UPDATE {} SET updated_at = 'last tuesday'", c.table));
    Status up = c.upsert(newer);
    ASSERT_TRUE(up) << up.error();
    std::string stored;
    ASSERT_TRUE(pool_->QueryRow(ctx, fmt::format("SELECT updated_at FROM {}", c.table), {},
                                [&](const Row& r) {
                                  stored = r.Text(0);
                                  return Ok();
                                }));
    // Success alone proves nothing, as an upsert that skips an older record can succeed too; only
    // the stored time shows that the row was replaced.
    EXPECT_EQ(stored, formatTime(newer));
  }
}

// A peer without a row reads as 0, the position before the first event. Setting a cursor again
// replaces it, and reading an unknown peer's cursor adds no row, so one row remains.
TEST_F(StoreTest, PeerCursors) {
  const UUID peer = UUID::New();
  EXPECT_EQ(store_->GetPeerSyncID(Context(), peer).value_or(-1), 0);
  ASSERT_TRUE(store_->SetPeerSyncID(Context(), peer, 120));
  EXPECT_EQ(store_->GetPeerSyncID(Context(), peer).value_or(-1), 120);
  ASSERT_TRUE(store_->SetPeerSyncID(Context(), peer, 150));
  EXPECT_EQ(store_->GetPeerSyncID(Context(), peer).value_or(-1), 150);
  EXPECT_EQ(store_->GetPeerSyncID(Context(), UUID::New()).value_or(-1), 0);
  EXPECT_EQ(count("cluster_sync_state"), 1);

  // With the pool closed the read must fail and not fall back to 0, which would look like a peer
  // that has received nothing yet.
  pool_->Close();
  Result<int64_t> closed = store_->GetPeerSyncID(Context(), peer);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrDBClosed));
}

// Writers on all connections at once: immediate transactions serialise the
// sequence-number reads, so no number is given twice.
TEST_F(StoreTest, ConcurrentAppendsGetDistinctNumbers) {
  // All threads share one origin, so they compete for the same run of numbers.
  const UUID origin = UUID::New();
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        ClusterEvent ev = event(origin);
        if (Status s = store_->AppendEvent(Context(), ev); !s) {
          // ADD_FAILURE records the error without leaving the loop; an ASSERT would only return
          // from this thread's lambda, not end the test.
          ADD_FAILURE() << s.error();
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, 0);
  auto all = store_->ListEventsSince(Context(), 0, 1000);
  ASSERT_TRUE(all && all->has_value());
  std::set<int64_t> seqs;
  for (const ClusterEvent& ev : **all) seqs.insert(ev.Seq);
  // 150 distinct numbers with 1 as the lowest and 150 as the highest leave room for neither a gap
  // nor a repeat.
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), kThreads * kEach);
}

TEST_F(StoreTest, AppendWaitingForTheWriteLockCanBeCancelled) {
  // The open transaction holds the write lock from the start without writing anything, so the
  // append below has to wait in its own begin.
  Result<std::unique_ptr<Tx>> holder = pool_->Begin(Context());
  ASSERT_TRUE(holder);
  Context ctx = Context().WithCancel();
  // Time for the append to start waiting for the lock: a cancel before it would
  // fail it at once, which passes without the wait under test.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  ClusterEvent ev = event(UUID::New());
  Status s = store_->AppendEvent(ctx, ev);
  // Joined before any assertion that can leave the test, since destroying a thread that is still
  // joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "begin tx: context canceled");
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  (*holder)->Rollback();
  // With the lock released the same event goes in and gets number 1, so the cancelled attempt used
  // up no number.
  EXPECT_TRUE(store_->AppendEvent(Context(), ev));
  EXPECT_EQ(ev.Seq, 1);
}

}  // namespace
}  // namespace nvr::storage
