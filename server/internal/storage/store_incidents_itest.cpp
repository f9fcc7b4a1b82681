/*
 * Checks the store's incident, detection scenario, vision event and vision zone methods against a
 * migrated database file in a temporary directory. Tests write through the store, or with raw SQL
 * where a row must be one the store itself would not write, then read back and compare whole
 * records or ordered lists of IDs. Timestamps with and without fractions recur because their text
 * order differs from their order in time. Tests of size limits assert a ceiling and also that
 * something is kept, so neither unlimited growth nor deleting too much passes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/last_writer_wins.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using models::DetectionScenario;
using models::Incident;
using models::UUID;
using models::VisionEvent;
using models::VisionZoneConfig;

// Compares the prefix alone: the tests pin the context the store puts in front of an error, while
// the text after it may vary with the database.
bool startsWith(const Error& e, std::string_view text) { return e.Message().starts_with(text); }

// GoogleTest builds a new fixture for each test, so no rows carry over between tests. Member order
// matters: dir must precede pool, and pool must precede s, since initialisation follows
// declaration order and destruction reverses it, letting go of the store and pool here before the
// directory goes.
struct IncidentsFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Pool> pool = testing::OpenMigrated(dir.Path() / "nvr.db");
  store s{pool};
  Context ctx;
  UUID node = UUID::New();
  UUID cam = UUID::New();

  // Builds a valid incident with a fresh ID and one instant for event, creation and update. Media,
  // Zone and the acknowledgement and resolution fields keep their defaults, so a test that
  // compares a whole read-back record must expect Media to be "{}".
  Incident incident(std::string_view created, std::string status = "open", std::string dedup = "") {
    Incident i;
    i.ID = UUID::New();
    i.Source = "camera";
    i.Type = "camera_offline";
    i.Severity = 6;
    i.Level = "warning";
    i.Title = "t";
    i.Description = "d";
    i.CameraID = cam;
    i.CameraIDs = {cam};
    i.Status = std::move(status);
    i.EventTime = testing::At(created);
    i.DedupKey = std::move(dedup);
    i.RefType = "camera";
    i.RefID = cam.String();
    i.OriginNode = node;
    i.CreatedAt = testing::At(created);
    i.UpdatedAt = testing::At(created);
    return i;
  }
  // The outer result tells whether the query worked, the inner optional whether a row exists.
  // Either failure is recorded without ending the test, and the blank incident returned then makes
  // the caller's comparison fail too.
  Incident get(const UUID& id) {
    auto got = s.GetIncident(ctx, id);
    EXPECT_TRUE(got && *got) << (got ? "none" : got.error().Message());
    return got && *got ? **got : Incident{};
  }
  // Keeps the store's order, so comparing the result with a vector checks membership and sorting
  // at once. A failed listing is recorded and gives an empty vector.
  std::vector<UUID> list(const IncidentFilter& f) {
    auto l = s.ListIncidents(ctx, f);
    EXPECT_TRUE(l) << l.error();
    std::vector<UUID> out;
    if (l)
      for (const Incident& i : *l) out.push_back(i.ID);
    return out;
  }
  // Inserts the row with plain SQL, because a vision zone configuration is refused unless its
  // camera group exists.
  UUID addCameraGroup(std::string_view name) {
    UUID id = UUID::New();
    EXPECT_TRUE(pool->Exec(ctx,
                           "INSERT INTO camera_groups (id, name, created_at, updated_at) "
                           "VALUES (?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                           {id.String(), name}));
    return id;
  }
};

TEST_F(IncidentsFixture, InsertAndReadBack) {
  // The .123 fraction makes the full comparison below also prove that milliseconds survive
  // storage.
  Incident full = incident("2025-01-01T10:00:00.123Z", "acked");
  full.AckedBy = UUID::New();
  full.AckedAt = testing::At("2025-01-01T10:01:00Z");
  full.Media = models::RawJSON{R"({"snapshot":"a.jpg"})"};
  full.Zone = "north";
  ASSERT_TRUE(s.InsertIncident(ctx, full));
  EXPECT_EQ(get(full.ID), full);

  // No camera (the nil UUID) is stored as '' and read back as none; empty
  // media is stored as {}.
  Incident bare = incident("2025-01-01T10:00:00Z");
  bare.CameraID = UUID();
  bare.CameraIDs.clear();
  bare.OriginNode = UUID();
  ASSERT_TRUE(s.InsertIncident(ctx, bare));
  Incident got = get(bare.ID);
  EXPECT_FALSE(got.CameraID);
  EXPECT_TRUE(got.CameraIDs.empty());
  EXPECT_EQ(got.Media.text, "{}");
  EXPECT_FALSE(got.AckedBy || got.AckedAt || got.ResolvedBy || got.ResolvedAt);
  // Starts as a value other than the expected "", so the check below cannot pass merely because
  // the callback was not run.
  std::string cameraColumn = "x";
  ASSERT_TRUE(pool->QueryRow(ctx, "SELECT camera_id FROM incidents WHERE id = ?",
                             {bare.ID.String()}, [&](const Row& r) {
                               cameraColumn = r.Text(0);
                               return Ok();
                             }));
  EXPECT_EQ(cameraColumn, "");

  // The ID is already stored, so a second insert must fail instead of replacing the row.
  auto dup = s.InsertIncident(ctx, full);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(startsWith(dup.error(), "insert incident: ")) << dup.error();
  // An unknown ID is a successful lookup that holds nothing, not an error; callers have to test
  // both levels.
  auto none = s.GetIncident(ctx, UUID::New());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(IncidentsFixture, UpdateWritesTheEngineFieldsOnly) {
  Incident i = incident("2025-01-01T10:00:00Z", "open", "camera_offline:x");
  ASSERT_TRUE(s.InsertIncident(ctx, i));

  Incident changed = i;
  changed.Type = "mass_camera_offline";
  changed.CameraIDs = {cam, UUID::New()};
  changed.Severity = 8;
  changed.Level = "critical";
  changed.Status = "resolved";
  changed.ResolvedBy = UUID::New();
  changed.ResolvedAt = testing::At("2025-01-01T11:00:00Z");
  changed.Resolution = "fixed";
  changed.UpdatedAt = testing::At("2025-01-01T11:00:00Z");
  // Not written by an update:
  changed.Source = "manual";
  // Together with the other assignments in this group, this gives unwritten fields values unlike
  // the stored ones, so an update that did write one would show in the comparison.
  changed.CameraID.reset();
  changed.DedupKey = "other";
  changed.EventTime = testing::At("2030-01-01T00:00:00Z");
  changed.CreatedAt = testing::At("2030-01-01T00:00:00Z");
  ASSERT_TRUE(s.UpdateIncident(ctx, changed));

  // The expected record is the changed one with the unwritten fields taken back from the original.
  // A field newly added to the update belongs in the first group above and not here.
  Incident want = changed;
  want.Source = i.Source;
  want.CameraID = i.CameraID;
  want.DedupKey = i.DedupKey;
  want.EventTime = i.EventTime;
  want.CreatedAt = i.CreatedAt;
  want.Media = models::RawJSON{"{}"};
  EXPECT_EQ(get(i.ID), want);

  // This incident was not inserted, so the update matches no row. That is reported as ErrNoRows,
  // which must stay distinguishable from ErrNotFound.
  Incident ghost = incident("2025-01-01T10:00:00Z");
  auto missing = s.UpdateIncident(ctx, ghost);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNoRows));
  EXPECT_FALSE(Is(missing.error(), ErrNotFound));
}

TEST_F(IncidentsFixture, UpsertIsLastWriterWinsOnInstants) {
  Incident stored = incident("2025-01-01T10:00:00Z");
  stored.UpdatedAt = testing::At(testsupport::kLastWriterStored);
  ASSERT_TRUE(s.UpsertIncident(ctx, stored));  // no row yet: inserted
  stored.Media = models::RawJSON{"{}"};
  EXPECT_EQ(get(stored.ID), stored);

  for (const testsupport::LastWriterCase& c : testsupport::LastWriterCases()) {
    SCOPED_TRACE(c.name);
    // The row is not reset between cases: an applied case leaves its own time behind, and the next
    // one competes with that. Hence the fresh read here, and the order of the cases matters.
    Incident before = get(stored.ID);
    Incident incoming = stored;
    incoming.Title = std::string(c.name);
    incoming.Status = "acked";
    incoming.DedupKey = std::string(c.name);
    // An upsert that wins overwrites the camera and the dedup key, unlike UpdateIncident, which
    // leaves both alone.
    incoming.CameraID.reset();
    incoming.UpdatedAt = testing::At(c.updatedAt);
    incoming.OriginNode = UUID::New();
    incoming.CreatedAt = testing::At("2030-01-01T00:00:00Z");
    incoming.EventTime = testing::At("2030-01-01T00:00:00Z");
    ASSERT_TRUE(s.UpsertIncident(ctx, incoming));
    Incident after = get(stored.ID);
    if (c.applies) {
      Incident want = incoming;
      // Origin node, creation time and event time stay as first inserted even when the incoming
      // version wins. When it loses, the row must be wholly unchanged.
      want.OriginNode = stored.OriginNode;
      want.CreatedAt = stored.CreatedAt;
      want.EventTime = stored.EventTime;
      EXPECT_EQ(after, want);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(IncidentsFixture, FindOpenIncidentByDedup) {
  EXPECT_FALSE(*s.FindOpenIncidentByDedup(ctx, ""));
  // Two live incidents share the key, and the later instant must win. As text "05.5Z" sorts before
  // "05Z", because '.' is below 'Z', so picking the greatest string would return first.
  Incident first = incident("2025-01-01T10:00:05Z", "open", "k");
  Incident second = incident("2025-01-01T10:00:05.5Z", "acked", "k");  // later, text sorts first
  // This one and the false positive are newer than both live incidents, so they would be returned
  // if closed statuses were not excluded.
  Incident resolved = incident("2025-01-01T10:00:09Z", "resolved", "k");
  Incident falsePositive = incident("2025-01-01T10:00:09Z", "false_positive", "k");
  Incident otherKey = incident("2025-01-01T10:00:09Z", "open", "other");
  for (const Incident* i : {&first, &second, &resolved, &falsePositive, &otherKey})
    ASSERT_TRUE(s.InsertIncident(ctx, *i));

  auto found = s.FindOpenIncidentByDedup(ctx, "k");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, second.ID);
  EXPECT_FALSE(*s.FindOpenIncidentByDedup(ctx, "missing"));
  // Blank keys are never looked up, even though incidents without one exist.
  ASSERT_TRUE(s.InsertIncident(ctx, incident("2025-01-01T10:00:00Z")));
  EXPECT_FALSE(*s.FindOpenIncidentByDedup(ctx, ""));
}

TEST_F(IncidentsFixture, ListFiltersAndOrdersByInstant) {
  UUID otherCam = UUID::New();
  // In time the order is a (5 s), c (5.25 s), b (5.5 s), d (6 s). Newest first by text would give
  // d, a, b, c, so these values expose a sort on strings.
  Incident a = incident("2025-01-01T10:00:05Z");
  Incident b = incident("2025-01-01T10:00:05.5Z", "acked");
  Incident c = incident("2025-01-01T10:00:05.25Z", "resolved");
  Incident d = incident("2025-01-01T10:00:06Z");
  d.CameraID = otherCam;
  // The camera is among d's cameras but is not its anchor, so a filter on CameraID must leave d
  // out.
  d.CameraIDs = {otherCam, cam};
  d.Source = "manual";
  for (const Incident* i : {&a, &b, &c, &d}) ASSERT_TRUE(s.InsertIncident(ctx, *i));

  struct Case {
    const char* name;
    IncidentFilter filter;
    std::vector<UUID> want;
  };
  // The limit of 2 must yield d and b, where a text sort would take d and a. Before 5.5 s drops b
  // itself but keeps a, whose text "05Z" compares as greater than "05.5Z".
  std::vector<Case> cases = {
      {"all, newest first", {}, {d.ID, b.ID, c.ID, a.ID}},
      {"limit within one second", {.Limit = 2}, {d.ID, b.ID}},
      {"statuses", {.Statuses = {"resolved", "open"}}, {d.ID, c.ID, a.ID}},
      {"anchor camera only", {.CameraID = cam}, {b.ID, c.ID, a.ID}},
      {"source", {.Source = "manual"}, {d.ID}},
      {"before is exclusive, on instants",
       {.Before = testing::At("2025-01-01T10:00:05.5Z")},
       {c.ID, a.ID}},
      {"before a whole second",
       {.Before = testing::At("2025-01-01T10:00:06Z")},
       {b.ID, c.ID, a.ID}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(list(k.filter), k.want);
  }
}

TEST_F(IncidentsFixture, ListLimitIsClamped) {
  // Gives 120 distinct seconds from 10:00:00 to 10:01:59, enough rows that a listing of 100 or 110
  // is a real cut.
  for (int n = 0; n < 120; ++n)
    ASSERT_TRUE(
        s.InsertIncident(ctx, incident(fmt::format("2025-01-01T10:{:02}:{:02}Z", n / 60, n % 60))));
  // Limits of 0 and 1000 both fall back to 100. That is a default and not the maximum, as the
  // accepted 110 shows.
  EXPECT_EQ(list({.Limit = 0}).size(), 100u);
  EXPECT_EQ(list({.Limit = 1000}).size(), 100u);
  EXPECT_EQ(list({.Limit = 110}).size(), 110u);
}

// Many incidents of one instant (a peer's flood): a listing takes the limit
// of them, the later stored first, whatever their number.
TEST_F(IncidentsFixture, ListingsOfOneInstantTakeTheLimitInStoredOrder) {
  std::vector<UUID> ids;
  for (int n = 0; n < 300; ++n) {
    Incident i = incident("2025-01-01T10:00:05.5Z");
    ASSERT_TRUE(s.InsertIncident(ctx, i));
    ids.push_back(i.ID);
  }
  // With equal instants the insertion order decides, last stored first, so the result is
  // predictable even when the limit cuts through the tie.
  EXPECT_EQ(list({.Limit = 2}), (std::vector<UUID>{ids[299], ids[298]}));
  // Shows that 500 is still an accepted limit: falling back to the default would return 100 of the
  // 300.
  EXPECT_EQ(list({.Limit = 500}).size(), 300u);
}

// Incidents with texts of a peer's making list within kIncidentListBytes: a
// listing shorter than its limit is the client's sign to go on before its
// oldest incident.
TEST_F(IncidentsFixture, IncidentListingsAreBoundedInBytes) {
  for (int n = 0; n < 20; ++n) {
    Incident i = incident(fmt::format("2025-01-01T10:00:{:02}Z", n));
    // Twenty descriptions of 200 KiB come to 4,096,000 bytes, while the count stays far below the
    // limit of 500. A shorter listing can therefore come only from the byte bound.
    i.Description = std::string(200 << 10, 'd');
    ASSERT_TRUE(s.InsertIncident(ctx, i));
  }
  auto l = s.ListIncidents(ctx, {.Limit = 500});
  ASSERT_TRUE(l) << l.error();
  ASSERT_FALSE(l->empty());
  EXPECT_LT(l->size(), 20u);
  size_t bytes = 0;
  for (const Incident& i : *l) bytes += i.Description.size();
  // Tolerates one description beyond the bound, so the incident that crosses it may still be part
  // of the listing.
  EXPECT_LE(bytes, kIncidentListBytes + (200 << 10));
}

// The incidents kept: past the count or the bytes, the oldest closed ones go
// first, then the oldest open ones.
TEST_F(IncidentsFixture, PruningDropsTheOldestClosedIncidentsFirst) {
  struct Case {
    std::string name;
    int64_t maxCount, maxBytes;
    // Indexes into statuses, which also serve as the seconds of the creation times, so a larger
    // index is a newer incident.
    std::vector<int> kept;  // of the six below, oldest first
  };
  // Open, resolved, open, false positive, resolved, open; 100 bytes each.
  const std::vector<std::string> statuses{"open",           "resolved", "open",
                                          "false_positive", "resolved", "open"};
  // Keeping 2 of 6 removes four: the closed 1, 3 and 4, then the oldest open, 0, leaving 2 and 5.
  // With 400 bytes two must go, and the oldest closed are 1 and 3, so the closed 4 outlives them.
  const std::vector<Case> cases{
      {"within both", 6, 600, {0, 1, 2, 3, 4, 5}},
      {"one over the count", 5, 600, {0, 2, 3, 4, 5}},
      {"three over the count: all closed go", 3, 600, {0, 2, 5}},
      {"past the closed: the oldest open go", 2, 600, {2, 5}},
      {"bytes for four", 6, 400, {0, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM incidents"));
    std::vector<UUID> ids;
    for (size_t n = 0; n < statuses.size(); ++n) {
      Incident i = incident(fmt::format("2025-01-01T10:00:0{}Z", n), statuses[n]);
      // Emptied so that these texts add nothing to the counted size.
      i.Type = i.Title = i.RefType = i.RefID = "";
      i.CameraIDs = {};
      // 96 characters plus two bytes for the empty camera list and two for the empty media make
      // exactly 100. Source, Level and Status are not empty, so the exact byte limits above hold
      // only while those are left out of the count.
      i.Description = std::string(100 - 2 - 2, 'd');  // with "[]" and "{}"
      ASSERT_TRUE(s.InsertIncident(ctx, i));
      ids.push_back(i.ID);
    }
    auto pruned = s.PruneIncidents(ctx, c.maxCount, c.maxBytes);
    ASSERT_TRUE(pruned) << pruned.error();
    std::vector<UUID> want;
    // Reversed because kept is written oldest first and listings run newest first.
    for (auto it = c.kept.rbegin(); it != c.kept.rend(); ++it) want.push_back(ids[*it]);
    EXPECT_EQ(list({.Limit = 500}), want);
    EXPECT_EQ(*pruned, int64_t(statuses.size() - c.kept.size()));
  }
}

// The incidents' bound as incidents.h states it: once a write has returned, at
// most incidentCheckEvery - 1 incidents and fewer than incidentCheckBytes of
// texts lie beyond the bound, rows an earlier run left past it included.
TEST_F(IncidentsFixture, StoredIncidentsStayWithinTheirBoundAndItsStatedSlack) {
  // Small enough to be passed within a few writes. The slack comes to 4 incidents or just under
  // 2,500 bytes.
  const StoreBounds bounds{.incidents = 20,
                           .incidentBytes = 10'000,
                           .incidentCheckEvery = 5,
                           .incidentCheckBytes = 2'500};
  // Reads the totals straight from the table, without the store's own bookkeeping. COALESCE is
  // needed because a sum over no rows is NULL, and the -1 pair marks a query that delivered no
  // row.
  auto kept = [&] {
    std::pair<int64_t, int64_t> n{-1, -1};
    EXPECT_TRUE(pool->QueryRow(ctx,
                               "SELECT count(*), COALESCE(sum(stored_bytes), 0) FROM incidents", {},
                               [&](const Row& r) {
                                 n = {r.Int64(0), r.Int64(1)};
                                 return Ok();
                               }));
    return n;
  };
  struct Case {
    std::string name;
    int64_t textBytes;
  };
  // At 100 bytes, 20 incidents take 2,000 bytes and the count is reached first. At 1,000 bytes,
  // ten already fill the 10,000 bytes.
  for (const Case& c : {Case{"small incidents: the count bounds", 100},
                        Case{"large incidents: the bytes bound", 1000}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM incidents"));
    int made = 0;
    // The counter runs on through both loops below, so each new incident is one second newer than
    // the last and pruning takes the earlier ones first.
    auto sized = [&] {
      Incident i = incident(fmt::format("2025-01-01T10:{:02}:{:02}Z", made / 60, made % 60));
      ++made;
      i.Type = i.Title = i.RefType = i.RefID = "";
      i.CameraIDs = {};
      i.Description = std::string(size_t(c.textBytes) - 2 - 2, 'd');  // with "[]" and "{}"
      return i;
    };
    // Written through s, which does not use the tight bounds, leaving 30 rows where 20 are
    // allowed, or 30,000 bytes where 10,000 are.
    for (int n = 0; n < 30; ++n) ASSERT_TRUE(s.InsertIncident(ctx, sized()));  // an earlier run's
    // A second store on the same pool stands for a restart. Its very first write must already
    // prune: the check at n = 0 demands at most 24 rows, so it cannot wait for the fifth write.
    store bounded(pool, bounds);
    for (int n = 0; n < 60; ++n) {
      // Alternates the two ways of writing, since both must count towards the next check.
      ASSERT_TRUE(n % 2 == 0 ? bounded.InsertIncident(ctx, sized())
                             : bounded.UpsertIncident(ctx, sized()));
      auto [count, bytes] = kept();
      EXPECT_LE(count, bounds.incidents + bounds.incidentCheckEvery - 1) << n;
      EXPECT_LT(bytes, bounds.incidentBytes + bounds.incidentCheckBytes) << n;
    }
    // Guards against pruning too much: at least 20 small or 10 large incidents, as many as the
    // bounds allow, have to remain.
    EXPECT_GE(kept().first, std::min(bounds.incidents, bounds.incidentBytes / c.textBytes));
  }
}

TEST_F(IncidentsFixture, DetectionScenarios) {
  DetectionScenario d;
  d.ID = UUID::New();
  d.Name = "no helmet";
  d.PrimitiveKey = "helmet";
  d.Mode = "absent";
  d.Severity = 7;
  d.CameraIDs = std::vector<UUID>{cam};
  d.Enabled = true;
  d.CreatedAt = testing::At("2025-01-01T10:00:05.5Z");
  d.UpdatedAt = testing::At("2025-01-01T10:00:05.5Z");
  ASSERT_TRUE(s.SetDetectionScenario(ctx, d));
  auto got = s.GetDetectionScenario(ctx, d.ID);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Message());
  EXPECT_EQ(**got, d);
  EXPECT_FALSE((*got)->Schedule);  // no grid: always active

  DetectionScenario earlier = d;
  earlier.ID = UUID::New();
  earlier.Mode = "present";
  // Seven rows of 24 flags, stored and compared as a whole further down. The scenario above has no
  // grid, which is a different state from one with all flags set.
  earlier.Schedule = std::vector<std::vector<bool>>(7, std::vector<bool>(24, true));
  // Earlier, although its text sorts after d's.
  earlier.CreatedAt = testing::At("2025-01-01T10:00:05Z");
  ASSERT_TRUE(s.SetDetectionScenario(ctx, earlier));

  // Overwrites whatever its time; created_at stays.
  DetectionScenario older = d;
  older.Name = "renamed";
  older.Enabled = false;
  older.CameraIDs.reset();
  older.UpdatedAt = testing::At("2020-01-01T00:00:00Z");
  older.CreatedAt = testing::At("2030-01-01T00:00:00Z");
  ASSERT_TRUE(s.SetDetectionScenario(ctx, older));
  auto list = s.ListDetectionScenarios(ctx);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // Creation times order the list by instant: 5 s comes before 5.5 s, although text order would
  // put d first.
  EXPECT_EQ((*list)[0], earlier);  // oldest created first
  EXPECT_EQ((*list)[1].Name, "renamed");
  EXPECT_FALSE((*list)[1].Enabled);
  EXPECT_FALSE((*list)[1].CameraIDs);
  EXPECT_EQ((*list)[1].CreatedAt, d.CreatedAt);

  DetectionScenario bad = d;
  // Has the ID of a stored scenario, so this checks that an unknown mode is refused on the
  // overwriting path too.
  bad.Mode = "sometimes";
  auto refused = s.SetDetectionScenario(ctx, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(startsWith(refused.error(), "upsert detection scenario: ")) << refused.error();

  // A grid that does not decode reads as none.
  ASSERT_TRUE(pool->Exec(ctx, "UPDATE detection_scenarios SET schedule = '[[' WHERE id = ?",
                         {earlier.ID.String()}));
  EXPECT_FALSE((*s.GetDetectionScenario(ctx, earlier.ID))->Schedule);

  ASSERT_TRUE(s.DeleteDetectionScenario(ctx, d.ID));
  // Deleting an ID that is already gone succeeds, so a repeated delete is harmless to callers.
  EXPECT_TRUE(s.DeleteDetectionScenario(ctx, d.ID));
  EXPECT_FALSE(*s.GetDetectionScenario(ctx, d.ID));
}

TEST_F(IncidentsFixture, VisionEvents) {
  UUID other = UUID::New();
  std::vector<int64_t> ids;
  for (int n = 0; n < 120; ++n) {
    VisionEvent e;
    e.JobID = fmt::format("job-{}", n);
    // Even numbers belong to cam and odd ones to other, 60 each, so the anchor filter has a known
    // count.
    e.CameraIDs = std::vector<UUID>{n % 2 == 0 ? cam : other};
    e.AnchorCameraID = n % 2 == 0 ? cam : other;
    e.Severity = n % 10;
    e.Danger = n % 3 == 0;
    e.Category = "fire";
    e.NodeID = node;
    e.CreatedAt = testing::At("2025-01-01T10:00:00Z");
    ASSERT_TRUE(s.InsertVisionEvent(ctx, e));
    // The insert writes the generated ID back into the event passed to it.
    EXPECT_GT(e.ID, 0);
    ids.push_back(e.ID);
  }
  // One above the largest limit used here; it falls back to 100 of the 120 rows instead of being
  // cut to 500.
  auto all = s.ListVisionEvents(ctx, {.Limit = 501});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 100u);
  // The events share one creation time, so newest first rests on the ID. The last is number 119,
  // which is odd and so belongs to the other camera.
  EXPECT_EQ((*all)[0].ID, ids.back());
  EXPECT_EQ((*all)[0].Verdict.text, "{}");
  EXPECT_EQ((*all)[0].NodeID, node);
  EXPECT_EQ((*all)[0].CameraIDs, std::vector<UUID>{other});

  auto mine = s.ListVisionEvents(ctx, {.AnchorCameraID = cam, .Limit = 500});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 60u);
  for (const VisionEvent& e : *mine) EXPECT_EQ(e.AnchorCameraID, cam);
  // The filtered list runs 118, 116, 114 and so on. 118 leaves a remainder of 1 when divided by 3,
  // so Danger is false, while 114 divides evenly.
  EXPECT_EQ((*mine)[0].JobID, "job-118");
  EXPECT_FALSE((*mine)[0].Danger);
  EXPECT_TRUE((*mine)[2].Danger);  // job-114
}

// Every insert keeps the newest kMaxVisionEvents: the ids before the cut go.
TEST_F(IncidentsFixture, VisionEventsKeepTheNewest) {
  auto insert = [&] {
    VisionEvent e;
    e.JobID = "job";
    e.NodeID = node;
    e.CreatedAt = testing::At("2025-01-01T10:00:00Z");
    EXPECT_TRUE(s.InsertVisionEvent(ctx, e));
    return e.ID;
  };
  for (int n = 0; n < 3; ++n) insert();
  // A row as far on as the bound: the next insert's cut passes the first three.
  ASSERT_TRUE(pool->Exec(ctx,
                         "INSERT INTO vision_events (id, job_id, node_id, created_at) "
                         "VALUES (?, 'job', ?, '2025-01-01T10:00:00Z')",
                         {kMaxVisionEvents + 2, node.String()}));
  // The new ID follows the largest one stored. Keeping kMaxVisionEvents IDs up to kMaxVisionEvents
  // + 3 cuts everything up to 3, which is exactly the first three rows; the cut goes by ID and not
  // by counting rows.
  EXPECT_EQ(insert(), kMaxVisionEvents + 3);
  auto left = s.ListVisionEvents(ctx, {});
  ASSERT_TRUE(left) << left.error();
  std::vector<int64_t> ids;
  for (const VisionEvent& e : *left) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{kMaxVisionEvents + 3, kMaxVisionEvents + 2}));
}

// Rows stored before analyzer results were bounded (verdicts and reasons of
// megabytes) list within kVisionEventListBytes, each text cut or replaced.
TEST_F(IncidentsFixture, VisionEventListingsAreBoundedInBytes) {
  // Four times the permitted length, in single-byte characters, so lengths in characters and in
  // bytes agree in the checks below.
  const std::string big(4 * size_t(kVisionEventTextChars), 'x');
  for (int n = 0; n < 20; ++n) {
    // Plain SQL puts the oversized texts in as they are. The verdict is valid JSON, a quoted
    // string, so its replacement below is due to its length and not to bad syntax.
    ASSERT_TRUE(pool->Exec(ctx,
                           "INSERT INTO vision_events (job_id, camera_ids, category, reason, "
                           "verdict, node_id, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, '2025-01-01T10:00:00Z')",
                           {big, "[" + big + "]", big, big, "\"" + big + "\"", node.String()}));
  }
  auto list = s.ListVisionEvents(ctx, {.Limit = 500});
  ASSERT_TRUE(list) << list.error();
  ASSERT_FALSE(list->empty());
  EXPECT_LT(list->size(), 20u);
  size_t bytes = 0;
  for (const VisionEvent& e : *list) {
    EXPECT_EQ(e.JobID.size(), size_t(kVisionEventTextChars));
    EXPECT_EQ(e.Category.size(), size_t(kVisionEventTextChars));
    EXPECT_EQ(e.Reason.size(), size_t(kVisionEventTextChars));
    // Plain texts are cut to the limit, but JSON cut in the middle would no longer parse. An
    // oversized verdict therefore becomes "null", and the oversized camera list reads as empty.
    EXPECT_EQ(e.Verdict.text, "null");
    EXPECT_EQ(e.CameraIDs, std::vector<UUID>{});
    bytes += e.JobID.size() + e.Category.size() + e.Reason.size() + e.Verdict.text.size();
  }
  // Leaves room for one event past the bound. An event here counts three cut texts plus the four
  // bytes of "null", which is less than the allowance.
  EXPECT_LE(bytes, kVisionEventListBytes + 4 * size_t(kVisionEventTextChars) + 8);
}

TEST_F(IncidentsFixture, VisionZoneConfigs) {
  UUID group = addCameraGroup("yard");
  VisionZoneConfig c{
      group, true, "look for smoke", 2, 5, 640, 30, 6, testing::At("2025-01-01T00:00:00Z")};
  ASSERT_TRUE(s.SetVisionZoneConfig(ctx, c));
  c.Enabled = false;
  c.Instruction = "look for people";
  c.UpdatedAt = testing::At("2020-01-01T00:00:00Z");  // no time comparison
  ASSERT_TRUE(s.SetVisionZoneConfig(ctx, c));
  auto got = s.GetVisionZoneConfig(ctx, group);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, c);
  // The second write for the same group replaced the first, so one configuration is listed, not
  // two.
  EXPECT_EQ(*s.ListVisionZoneConfigs(ctx), std::vector<VisionZoneConfig>{c});

  // Its group does not exist, so the write must fail with the store's prefix and not leave a
  // configuration without a group.
  VisionZoneConfig orphan = c;
  orphan.GroupID = UUID::New();
  auto refused = s.SetVisionZoneConfig(ctx, orphan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(startsWith(refused.error(), "set vision zone config: ")) << refused.error();

  // Deleting the camera group deletes its configuration.
  ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM camera_groups WHERE id = ?", {group.String()}));
  EXPECT_FALSE(*s.GetVisionZoneConfig(ctx, group));
  // The configuration is already gone with its group, and deleting it again still succeeds.
  EXPECT_TRUE(s.DeleteVisionZoneConfig(ctx, group));
}

}  // namespace
}  // namespace nvr::storage
