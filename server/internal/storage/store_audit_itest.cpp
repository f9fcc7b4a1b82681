/*
 * Tests the audit log, camera event and metrics queries of the store against a migrated database
 * in a temporary directory. The fixture gives each test its own database and shares one pool
 * between the store and raw SQL, which the tests use for bulk rows and for damaged rows. Its
 * insert helpers return the ID found in the entry after the insert, and the tests compare those
 * IDs with what the listings deliver. Several timestamps differ by fractions of a second, so that
 * ordering them as text and as instants gives different answers.
 */
#include <gtest/gtest.h>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using models::AuditEntry;
using models::CameraEvent;
using models::UUID;

// Members are built in declaration order and destroyed in reverse: the directory must exist before
// the pool opens nvr.db in it, and the store and the fixture's hold on the pool must go before the
// directory does. Keep dir first, then pool, then s.
struct AuditFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Pool> pool = testing::OpenMigrated(dir.Path() / "nvr.db");
  store s{pool};
  Context ctx;
  UUID node = UUID::New();

  // Uses EXPECT_TRUE because the fatal ASSERT macros do not compile in a function that returns a
  // value. A failed insert is therefore recorded and the test runs on with whatever e.ID holds.
  int64_t audit(std::string_view ts, std::string login, std::string action,
                std::string details = "{}", std::string resourceID = "") {
    AuditEntry e;
    e.Timestamp = testing::At(ts);
    e.ActorType = "user";
    e.ActorID = "id";
    e.ActorLogin = std::move(login);
    e.Action = std::move(action);
    // Type and ID are set together, so an entry without a resource ID has no resource type either.
    e.ResourceType = resourceID.empty() ? "" : "camera";
    e.ResourceID = std::move(resourceID);
    e.Details = std::move(details);
    e.NodeOrigin = node.String();
    EXPECT_TRUE(s.InsertAuditEntry(ctx, e));
    return e.ID;
  }
  // Runs a filter and reduces the result to IDs in listing order. A failed listing records a
  // failure and yields an empty vector, since dereferencing the failed result would be invalid.
  std::vector<int64_t> ids(const AuditFilter& f) {
    auto list = s.ListAuditEntries(ctx, f);
    EXPECT_TRUE(list) << list.error();
    std::vector<int64_t> out;
    if (list)
      for (const AuditEntry& e : *list) out.push_back(e.ID);
    return out;
  }
  int64_t event(const UUID& cam, std::string type, std::string_view created) {
    CameraEvent e{0, cam, std::move(type), "m", node, testing::At(created)};
    EXPECT_TRUE(s.InsertCameraEvent(ctx, e));
    return e.ID;
  }
  // The table name is formatted into the SQL because an identifier cannot be a bound parameter, so
  // pass literal table names here.
  int64_t count(std::string_view table) {
    int64_t n = 0;
    EXPECT_TRUE(
        pool->QueryRow(ctx, fmt::format("SELECT count(*) FROM {}", table), {}, [&](const Row& r) {
          n = r.Int64(0);
          return Ok();
        }));
    return n;
  }
};

TEST_F(AuditFixture, AuditFiltersAndPaging) {
  // a2 and a3 lie half a second apart. As text, ":05.5Z" sorts before ":05Z" because '.' precedes
  // 'Z', so a textual comparison would get the range cases below wrong.
  int64_t a1 = audit("2025-01-01T10:00:00Z", "admin", "camera_created", "{}", "c1");
  int64_t a2 = audit("2025-01-01T10:00:05Z", "ADMIN", "user_login");
  int64_t a3 = audit("2025-01-01T10:00:05.5Z", "ad-m", "user_login", R"({"camera":"yard"})");
  int64_t a4 = audit("2025-01-01T10:00:10Z", "x_y", "group_deleted");

  auto entries = s.ListAuditEntries(ctx, {});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  // The listing runs from the newest ID down, so index 3 of four is a1.
  EXPECT_EQ((*entries)[3].ResourceID, "c1");
  EXPECT_EQ((*entries)[3].Timestamp, testing::At("2025-01-01T10:00:00Z"));

  struct Case {
    const char* name;
    AuditFilter filter;
    std::vector<int64_t> want;
  };
  // "adm" finds "admin" and "ADMIN" but not "ad-m". The search for "camera" finds a1 through its
  // action and a3 through its details. Designated initialisers must follow the field order of
  // AuditFilter, and fields left out keep their defaults.
  std::vector<Case> cases = {
      {"no filter, newest id first", {}, {a4, a3, a2, a1}},
      {"cursor", {.BeforeID = a3}, {a2, a1}},
      {"negative cursor means none", {.BeforeID = -5}, {a4, a3, a2, a1}},
      {"limit", {.Limit = 2}, {a4, a3}},
      {"action", {.Action = "user_login"}, {a3, a2}},
      {"login substring ignores ASCII case", {.ActorLogin = "adm"}, {a2, a1}},
      {"underscore is a wildcard", {.ActorLogin = "x_"}, {a4}},
      {"resource", {.ResourceType = "camera", .ResourceID = "c1"}, {a1}},
      {"from is inclusive, on instants",
       {.From = testing::At("2025-01-01T10:00:05Z")},
       {a4, a3, a2}},
      {"from inside a second", {.From = testing::At("2025-01-01T10:00:05.25Z")}, {a4, a3}},
      {"to is inclusive, on instants", {.To = testing::At("2025-01-01T10:00:05Z")}, {a2, a1}},
      {"from and to",
       {.From = testing::At("2025-01-01T10:00:05.5Z"), .To = testing::At("2025-01-01T10:00:05.5Z")},
       {a3}},
      {"search over action and details", {.Search = "camera"}, {a3, a1}},
      {"filters combine", {.Action = "user_login", .ActorLogin = "ad-"}, {a3}},
  };
  for (const Case& c : cases) {
    // The cases share one EXPECT line, so the trace is what tells which case failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.filter), c.want);
  }
}

TEST_F(AuditFixture, AuditLimitDefaultsToFiftyWithoutUpperBound) {
  // The recursive query counts from 1 to 1200 and inserts one row per number, so results of 50 and
  // 1000 come from the limit and not from running out of rows.
  ASSERT_TRUE(pool->Exec(ctx,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 1200) INSERT INTO audit_log (timestamp, actor_type, action, "
                         "node_origin) SELECT '2025-01-01T00:00:00Z', 'user', 'a', 'n' FROM n"));
  EXPECT_EQ(ids({}).size(), 50u);
  EXPECT_EQ(ids({.Limit = 1000}).size(), 1000u);
}

TEST_F(AuditFixture, DamagedAuditTimestampFailsTheListing) {
  // The text has a space instead of 'T' and no zone. Raw SQL is needed because InsertAuditEntry
  // takes a parsed time and could not be given this value.
  ASSERT_TRUE(pool->Exec(ctx,
                         "INSERT INTO audit_log (timestamp, actor_type, action, node_origin) "
                         "VALUES ('2025-01-01 00:00:00', 'user', 'a', 'n')"));
  auto list = s.ListAuditEntries(ctx, {});
  ASSERT_FALSE(list);
  // Only the prefix is compared, which leaves the parser's own wording after the last colon free
  // to change.
  EXPECT_TRUE(list.error().Message().starts_with(
      R"(query audit log: parse audit timestamp "2025-01-01 00:00:00": )"))
      << list.error();
}

TEST_F(AuditFixture, OldRowsAreDeletedInBatchesByInstant) {
  // 2500 old rows (more than two batches) of each log, then the boundary cases.
  for (std::string_view table : {"audit_log", "camera_events"}) {
    std::string insert =
        table == "audit_log"
            ? "INSERT INTO audit_log (timestamp, actor_type, action, node_origin) "
              "SELECT '2024-01-01T00:00:00.5Z', 'user', 'a', 'n' FROM n"
            : "INSERT INTO camera_events (camera_id, event_type, node_id, created_at) "
              "SELECT 'c', 'online', 'n', '2024-01-01T00:00:00.5Z' FROM n";
    ASSERT_TRUE(pool->Exec(ctx,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 2500) " +
                               insert));
  }
  UUID cam = UUID::New();
  const Time cutoff = testing::At("2025-01-01T10:00:05Z");
  // ":05.5Z" sorts before ":05Z" as text, yet lies after the cutoff.
  for (std::string_view t :
       {"2025-01-01T10:00:04.9Z", "2025-01-01T10:00:05Z", "2025-01-01T10:00:05.5Z"}) {
    // Both tables receive the same three instants, so the same totals are expected of both
    // deletions.
    audit(t, "u", "a");
    event(cam, "online", t);
  }

  auto audits = s.DeleteOldAuditEntries(ctx, cutoff);
  ASSERT_TRUE(audits) << audits.error();
  // 2500 bulk rows plus the one at 04.9 make 2501. The row exactly at the cutoff stays, as does
  // the one at 05.5, which gives the count of 2 below.
  EXPECT_EQ(*audits, 2501);
  auto events = s.DeleteOldCameraEvents(ctx, cutoff);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(*events, 2501);
  EXPECT_EQ(count("audit_log"), 2);
  EXPECT_EQ(count("camera_events"), 2);
  EXPECT_EQ(*s.DeleteOldAuditEntries(ctx, cutoff), 0);
}

TEST_F(AuditFixture, CameraEventListings) {
  UUID cam = UUID::New(), other = UUID::New();
  // The outer result is a success and the inner value is empty: having no event is not an error.
  EXPECT_FALSE(*s.LastCameraEvent(ctx, cam));
  std::vector<int64_t> mine;
  // All 520 events carry the same timestamp, so their order can come only from the ID. Even values
  // of i give 260 rtsp_error events.
  for (int i = 0; i < 520; ++i)
    mine.push_back(event(cam, i % 2 == 0 ? "rtsp_error" : "online", "2025-01-01T00:00:00Z"));
  int64_t last = event(other, "offline", "2025-01-01T00:00:01Z");

  struct Case {
    const char* name;
    int64_t before;
    std::string type;
    int limit;
    size_t want;
  };
  // A limit of 501 falls back to 100 and is not clipped to 500. The cursor excludes its own row:
  // before mine[10] lie mine[0] to mine[9], hence 10.
  for (const Case& c : {
           Case{"limit 0 gives 100", 0, "", 0, 100},
           Case{"limit 501 gives 100", 0, "", 501, 100},
           Case{"limit 500", 0, "", 500, 500},
           Case{"type", 0, "rtsp_error", 500, 260},
           Case{"cursor", mine[10], "", 500, 10},
       }) {
    SCOPED_TRACE(c.name);
    auto list = s.ListCameraEvents(ctx, cam, c.before, c.type, c.limit);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), c.want);
    for (size_t i = 1; i < list->size(); ++i) EXPECT_GT((*list)[i - 1].ID, (*list)[i].ID);
    for (const CameraEvent& e : *list) {
      EXPECT_EQ(e.CameraID, cam);
      if (!c.type.empty()) {
        EXPECT_EQ(e.EventType, c.type);
      }
    }
  }
  EXPECT_TRUE(s.ListCameraEvents(ctx, UUID::New(), 0, "", 10)->empty());

  auto latest = s.LatestCameraEvents(ctx, 2);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].ID, last);
  EXPECT_EQ((*latest)[0].NodeID, node);
  EXPECT_EQ((*latest)[0].CreatedAt, testing::At("2025-01-01T00:00:01Z"));
  EXPECT_EQ((*latest)[1].ID, mine.back());
  // There are 521 events in all, so 100 is the default for a limit of 0.
  EXPECT_EQ(s.LatestCameraEvents(ctx, 0)->size(), 100u);

  auto lastOfCam = s.LastCameraEvent(ctx, cam);
  ASSERT_TRUE(lastOfCam && *lastOfCam);
  EXPECT_EQ((*lastOfCam)->ID, mine.back());
}

TEST_F(AuditFixture, MetricsHistoryByRange) {
  // The fraction is dropped and not rounded: 12:00:05.9 is found by the range 12:00:05 to 12:00:05
  // and comes back as 12:00:05.
  ASSERT_TRUE(s.SaveMetrics(ctx, testing::At("2025-01-01T12:00:05.9Z"), R"({"cpu":1})"));
  ASSERT_TRUE(s.SaveMetrics(ctx, testing::At("2025-01-01T12:01:05Z"), R"({"cpu":2})"));
  ASSERT_TRUE(s.SaveMetrics(ctx, testing::At("2025-01-01T12:02:05Z"), R"({"cpu":3})"));
  ASSERT_TRUE(pool->Exec(ctx,
                         "INSERT INTO metrics_history (timestamp, data) "
                         "VALUES ('2025-01-01T12:01:30', '{}')"));  // damaged: skipped

  auto one =
      s.QueryMetrics(ctx, testing::At("2025-01-01T12:00:05Z"), testing::At("2025-01-01T12:00:05Z"));
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Timestamp, testing::At("2025-01-01T12:00:05Z"));
  EXPECT_EQ((*one)[0].Data.text, R"({"cpu":1})");

  // The damaged 12:01:30 row lies inside this range, yet three samples return: it is skipped,
  // whereas a damaged audit row fails its listing. The sample at 12:02:05 shows that the upper
  // bound is inclusive.
  auto all =
      s.QueryMetrics(ctx, testing::At("2025-01-01T12:00:00Z"), testing::At("2025-01-01T12:02:05Z"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].Data.text, R"({"cpu":3})");

  // The cleanup bound is exclusive: the sample at exactly 12:01:05 survives and the one at
  // 12:00:05 goes.
  ASSERT_TRUE(s.CleanupMetrics(ctx, testing::At("2025-01-01T12:01:05Z")));
  auto rest = s.QueryMetrics(ctx, kZeroTime, testing::At("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].Timestamp, testing::At("2025-01-01T12:01:05Z"));
}

}  // namespace
}  // namespace nvr::storage
