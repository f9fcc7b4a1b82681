/*
 * Runs the migrations against real database files and checks both the schema they reach and what
 * they do to stored rows. The upgrade tests share a pattern: migrate up to a chosen file number,
 * insert rows in the shape of that schema, then run the rest and compare. The resulting schema is
 * rendered as text and held against a stored description, so an unintended change of a column,
 * reference or index shows as a difference. Other tests pass made-up files to see ordering,
 * failure and cancellation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "server/pkg/models/models.h"
#include "test/support/log_capture.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using testsupport::TempDir;

// Gives each row as one line with its columns joined by "|", as in "a|NULL|3". Nothing is escaped,
// so a stored text "NULL" looks the same as a null. A failed query fails the test but still
// returns the rows read so far.
std::vector<std::string> column(Pool& p, std::string_view sql, const Args& args = {}) {
  std::vector<std::string> out;
  Status s = p.Query(Context(), sql, args, [&](const Row& r) {
    std::string line;
    for (int i = 0; i < r.ColumnCount(); ++i) {
      if (i > 0) line += "|";
      line += r.IsNull(i) ? "NULL" : r.Text(i);
    }
    out.push_back(line);
    return Ok();
  });
  EXPECT_TRUE(s) << sql << ": " << s.error();
  return out;
}

std::string one(Pool& p, std::string_view sql, const Args& args = {}) {
  std::vector<std::string> rows = column(p, sql, args);
  EXPECT_EQ(rows.size(), 1u) << sql;
  // A query without rows gives "" instead of indexing an empty vector; the expectation above has
  // already failed by then.
  return rows.empty() ? "" : rows[0];
}

// Tables with their columns, references and indexes, as PRAGMA reports them.
std::string describeSchema(Pool& p) {
  // Every list below is ordered, by name, column position or key sequence, so equal schemas give
  // equal text whatever order their tables and indexes were created in.
  std::ostringstream out;
  for (const std::string& table : column(p,
                                         "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                         "name NOT LIKE 'sqlite_%' ORDER BY name")) {
    out << "table " << table << "\n";
    for (const std::string& c : column(p,
                                       "SELECT name, type, \"notnull\", dflt_value, pk "
                                       "FROM pragma_table_info(?) ORDER BY cid",
                                       {table})) {
      out << "  column " << c << "\n";
    }
    for (const std::string& f : column(p,
                                       "SELECT \"from\", \"table\", \"to\", on_delete "
                                       "FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                                       {table})) {
      out << "  references " << f << "\n";
    }
    // Each entry reads "name|unique|origin"; the name is cut off at the first "|" for the lookup
    // and the remainder is printed behind it. An index could come out as "index idx_a|0|c
    // (x|0,y|1)", where the 1 marks a descending column.
    for (const std::string& idx : column(p,
                                         "SELECT name, \"unique\", origin FROM "
                                         "pragma_index_list(?) ORDER BY name",
                                         {table})) {
      std::string name = idx.substr(0, idx.find('|'));
      std::string cols;
      // key = 1 leaves out the columns SQLite appends to an index only to find the table row.
      for (const std::string& c : column(p,
                                         "SELECT coalesce(name, '<rowid>'), \"desc\" FROM "
                                         "pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                                         {name})) {
        cols += (cols.empty() ? "" : ",") + c;
      }
      // Done after the column lookup, which needs the real name. Automatic names carry the table's
      // name and a counter, which say nothing about the constraint behind them.
      if (name.starts_with("sqlite_autoindex_")) name = "(auto)";
      out << "  index " << name << idx.substr(idx.find('|')) << " (" << cols << ")\n";
    }
  }
  return out.str();
}

// A file that cannot be opened reads as "", so a missing description fails the comparison instead
// of passing unnoticed.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::filesystem::path kFinalSchema =
    testsupport::SourcePath("server/internal/storage/testdata/final_schema.txt");

// The embedded migrations up to and including `last`.
std::vector<Migration> upTo(std::string_view last) {
  std::vector<Migration> out;
  for (const Migration& m : EmbeddedMigrations()) {
    // Compares the three-digit prefix as text, which matches numeric order because the numbers are
    // padded: "009" comes before "011".
    if (m.name.substr(0, 3) <= last) out.push_back(m);
  }
  return out;
}

// The count and the last name are fixed here, and the count again in the tests below, so adding a
// migration means updating them all.
TEST(Migrate, EmbeddedFilesInOrder) {
  std::span<const Migration> all = EmbeddedMigrations();
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(all.front().name, "001_init.sql");
  EXPECT_EQ(all.back().name, "049_cluster_event_numbers.sql");
  // Strictly rising names also rule out duplicates, and schema_migrations uses the name as its
  // primary key.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);
}

TEST(Migrate, FreshDatabaseReachesTheFinalSchema) {
  TempDir dir;
  auto p = testing::OpenMigrated(dir.Path() / "nvr.db");
  ASSERT_TRUE(p);
  std::string schema = describeSchema(*p);
  // After a schema change: NVR_WRITE_SCHEMA=1 rewrites the description, to be
  // reviewed in the diff.
  if (std::getenv("NVR_WRITE_SCHEMA") != nullptr) {
    // Written before the comparison below, so with the variable set that comparison passes for any
    // schema.
    std::ofstream(kFinalSchema) << schema;
  }
  EXPECT_EQ(schema, readFile(kFinalSchema));
  EXPECT_EQ(one(*p, "SELECT count(*) FROM schema_migrations"), "49");
  // The count takes in schema_migrations itself, which is an ordinary table; only SQLite's own
  // tables are left out.
  EXPECT_EQ(column(*p,
                   "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                   "name NOT LIKE 'sqlite_%'")[0],
            "23");

  // The demo floor plan, in snake case, readable as a FloorPlan.
  std::string row = one(*p, "SELECT id || '|' || name || '|' || created_at FROM floor_plans");
  EXPECT_EQ(row, "a0000000-0000-0000-0000-000000000001|Офис — пример|2025-01-01T00:00:00Z");
  // The table keeps cameras and elements as JSON text in separate columns, so the object that
  // FloorPlan reads is put together by hand. Reading it through the model shows that the stored
  // keys are the ones the model expects.
  models::Json plan = {
      {"id", "a0000000-0000-0000-0000-000000000001"},
      {"cameras", models::Json::parse(one(*p, "SELECT cameras FROM floor_plans"))},
      {"elements", models::Json::parse(one(*p, "SELECT elements FROM floor_plans"))}};
  models::FloorPlan fp = plan.get<models::FloorPlan>();
  ASSERT_TRUE(fp.Cameras.has_value());
  ASSERT_EQ(fp.Cameras->size(), 4u);
  EXPECT_EQ((*fp.Cameras)[3].CameraID, "a0000001-0000-0000-0000-000000000004");
  EXPECT_EQ((*fp.Cameras)[3].Rotation, 270);
  ASSERT_EQ(fp.Elements.size(), 25u);
  EXPECT_EQ(fp.Elements[18].Fill, "#475569");
  EXPECT_EQ(fp.Elements[24].Text, "Коридор");
  EXPECT_EQ(fp.Elements[23].FontSize, 13);
  // Writes the element back and compares the exact text, so key order, the fractional form of
  // whole numbers such as 550.0, and the absence of a text or font_size key on a wall are all
  // pinned.
  EXPECT_EQ(models::Json(fp.Elements[0]).dump(),
            R"({"id":"w1","type":"wall","x":550.0,"y":100.0,"length":900.0,"thickness":8.0,)"
            R"("rotation":0.0,"stroke":"#475569"})");

  // Detection scenario modes are limited by the table.
  EXPECT_FALSE(p->Exec(Context(),
                       "INSERT INTO detection_scenarios (id, primitive_key, mode) "
                       "VALUES ('x', 'k', 'sometimes')"));
}

TEST(Migrate, SecondRunChangesNothing) {
  TempDir dir;
  auto p = testing::OpenMigrated(dir.Path() / "nvr.db");
  ASSERT_TRUE(p);
  // Serves as a marker: were the file that replaces the floor plans to run again, the demo plan
  // would be back under its own name.
  ASSERT_TRUE(p->Exec(Context(), "UPDATE floor_plans SET name = 'renamed'"));
  // applied_at is compared along with the names, so a file recorded anew would show even though
  // the list of names stayed the same.
  std::vector<std::string> before =
      column(*p, "SELECT filename, applied_at FROM schema_migrations");
  ASSERT_TRUE(Migrate(Context(), *p));
  EXPECT_EQ(column(*p, "SELECT filename, applied_at FROM schema_migrations"), before);
  EXPECT_EQ(one(*p, "SELECT name FROM floor_plans"), "renamed");
  EXPECT_EQ(describeSchema(*p), readFile(kFinalSchema));
}

// An old database with rows in it: each upgrade step converts the data.
TEST(Migrate, UpgradeConvertsStoredRows) {
  TempDir dir;
  Result<std::shared_ptr<Pool>> opened = NewDB(dir.Path() / "old.db");
  ASSERT_TRUE(opened);
  Pool& p = **opened;
  // An ASSERT returns from this lambda only. The test is marked as failed but goes on with the
  // next statement.
  auto exec = [&](std::string_view sql, const Args& args = {}) {
    Result<ExecResult> r = p.Exec(Context(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  };
  const std::string c1 = "11111111-1111-4111-8111-111111111111";
  const std::string c2 = "22222222-2222-4222-8222-222222222222";
  const std::string c3 = "33333333-3333-4333-8333-333333333333";
  const std::string c4 = "44444444-4444-4444-8444-444444444444";

  // The run pauses after 005, 011 and 023, because the rows inserted at each stop use columns or
  // tables that later files convert or remove.
  std::vector<Migration> to005 = upTo("005");
  ASSERT_TRUE(Migrate(Context(), p, to005));
  // Each camera covers another mix of addresses: a has both streams and no ONVIF address, b an
  // ONVIF address with an upper-case scheme and a port, c only a sub stream, and d an ONVIF
  // address that is not HTTP, so its main stream has to supply the host.
  exec(
      "INSERT INTO cameras (id, name, rtsp_url, sub_stream_url, onvif_address) VALUES "
      "(?, 'a', 'rtsp://10.0.0.6/live', 'rtsp://10.0.0.6/sub', ''),"
      "(?, 'b', 'rtsp://h/main', '', 'HTTP://10.0.0.5:80/onvif/device_service'),"
      "(?, 'c', '', 'rtsp://h/sub', 'https://cam.local'),"
      "(?, 'd', 'RTSPS://[fe80::1]:322/x', '', 'ftp://elsewhere/')",
      {c1, c2, c3, c4});
  // Three kinds of path: an absolute one containing the camera's id, which is cut to start there,
  // a relative one, and an absolute one without the id; the last two must come through unchanged.
  exec(
      "INSERT INTO segments (camera_id, start_time, end_time, file_path, file_size) VALUES "
      "(?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:10Z', ?, 10),"
      "(?, '2025-01-01T00:00:10Z', '2025-01-01T00:00:20Z', 'relative/x.mp4', 20),"
      "(?, '2025-01-01T00:00:20Z', '2025-01-01T00:00:30Z', '/other/x.mp4', 30)",
      {c1, "/var/nvr/segments/" + c1 + "/2025-01-01/1735689600000.mp4", c1, c1});

  ASSERT_TRUE(Migrate(Context(), p, upTo("011")));
  const std::string g1 = "aaaaaaaa-0000-4000-8000-000000000001";
  exec("INSERT INTO groups (id, name) VALUES (?, 'operators')", {g1});
  // lobby is on two cameras and yard on one, which gives two camera groups with three memberships
  // in all.
  exec("INSERT INTO camera_tags (camera_id, tag) VALUES (?, 'lobby'), (?, 'lobby'), (?, 'yard')",
       {c1, c2, c2});
  // No camera carries the tag ghost, so it must leave neither a camera group nor a link behind.
  exec("INSERT INTO group_camera_tags (group_id, tag) VALUES (?, 'lobby'), (?, 'ghost')", {g1, g1});

  ASSERT_TRUE(Migrate(Context(), p, upTo("023")));
  // Camera a has both credentials on both of its streams to fill; camera c has a password without
  // a user name, which must be carried over as it is.
  exec("UPDATE cameras SET rtsp_username = 'admin', rtsp_password = 'p@ss' WHERE id = ?", {c1});
  exec("UPDATE cameras SET rtsp_password = 'only' WHERE id = ?", {c3});
  // One time without a zone, taken as UTC, and one already in the wanted form, which must keep its
  // single fractional digit.
  exec(
      "UPDATE groups SET created_at = '2026-06-08 17:45:04', updated_at = "
      "'2026-06-08T17:45:04.5Z'");
  // An offset has to be applied, not just dropped: 17:45:04+02:00 becomes 15:45:04 UTC.
  exec("UPDATE camera_groups SET created_at = '2026-06-08 17:45:04+02:00'");
  exec(
      "INSERT INTO floor_plans (id, name, created_at, updated_at) VALUES "
      "('b0000000-0000-0000-0000-000000000002', 'mine', 'x', 'x')");
  // Two keys that a later file removes and one that has to stay, so that both deleting too little
  // and deleting too much are seen.
  exec(
      "INSERT INTO node_config (key, value) VALUES ('jwt_secret', 's'), ('admin_login', 'a'), "
      "('cluster_id', 'keepme')");

  // This overload takes the embedded files and also runs the two repairs after them, as a start of
  // the program does.
  ASSERT_TRUE(Migrate(Context(), p));
  EXPECT_EQ(one(p, "SELECT count(*) FROM schema_migrations"), "49");
  EXPECT_EQ(describeSchema(p), readFile(kFinalSchema));

  // 006: main streams first, then sub streams; 024: credentials on the streams.
  EXPECT_EQ(column(p,
                   "SELECT camera_id, url, role, username, password FROM camera_streams "
                   "ORDER BY id"),
            (std::vector<std::string>{
                c1 + "|rtsp://10.0.0.6/live|main|admin|p@ss",
                c2 + "|rtsp://h/main|main||",
                c4 + "|RTSPS://[fe80::1]:322/x|main||",
                c1 + "|rtsp://10.0.0.6/sub|sub|admin|p@ss",
                c3 + "|rtsp://h/sub|sub||only",
            }));
  // 008: host of the ONVIF URL, else of the main stream's URL.
  EXPECT_EQ(column(p, "SELECT name, ip_address FROM cameras ORDER BY name"),
            (std::vector<std::string>{"a|10.0.0.6", "b|10.0.0.5", "c|cam.local", "d|[fe80"}));
  // 016: absolute keys start at the camera id.
  EXPECT_EQ(column(p, "SELECT storage_key, storage_path FROM segments ORDER BY id"),
            (std::vector<std::string>{c1 + "/2025-01-01/1735689600000.mp4|", "relative/x.mp4|",
                                      "/other/x.mp4|"}));
  // 017: tags became camera groups, members and links; the tag tables are gone.
  std::vector<std::string> groups =
      column(p, "SELECT name, description, color, schedule FROM camera_groups ORDER BY name");
  EXPECT_EQ(groups, (std::vector<std::string>{"lobby|||{\"mode\":\"always\"}",
                                              "yard|||{\"mode\":\"always\"}"}));
  // The ids were made by the migration itself, so they are checked for the form of a version 4
  // UUID: position 14 holds the version digit, and position 19 the variant, one of 8, 9, a or b.
  // The round trip through UUID shows they are stored in the form the program writes.
  for (const std::string& id : column(p, "SELECT id FROM camera_groups")) {
    std::optional<models::UUID> u = models::UUID::Parse(id);
    ASSERT_TRUE(u) << id;
    EXPECT_EQ(u->String(), id);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_EQ(column(p,
                   "SELECT g.name, m.camera_id FROM camera_group_members m JOIN camera_groups "
                   "g ON g.id = m.group_id ORDER BY g.name, m.camera_id"),
            (std::vector<std::string>{"lobby|" + c1, "lobby|" + c2, "yard|" + c2}));
  EXPECT_EQ(column(p,
                   "SELECT l.group_id, g.name FROM group_camera_groups l JOIN camera_groups g "
                   "ON g.id = l.camera_group_id"),
            (std::vector<std::string>{g1 + "|lobby"}));
  // 032: blank-separated times rewritten as RFC 3339 in UTC.
  EXPECT_EQ(one(p, "SELECT created_at, updated_at FROM groups"),
            "2026-06-08T17:45:04.000Z|2026-06-08T17:45:04.5Z");
  EXPECT_EQ(column(p, "SELECT DISTINCT created_at FROM camera_groups"),
            (std::vector<std::string>{"2026-06-08T15:45:04.000Z"}));
  // 033: every floor plan replaced by the demo plan.
  EXPECT_EQ(column(p, "SELECT id FROM floor_plans"),
            (std::vector<std::string>{"a0000000-0000-0000-0000-000000000001"}));
  EXPECT_NE(one(p, "SELECT cameras FROM floor_plans").find("\"camera_id\""), std::string::npos);
  // 036: the obsolete keys are gone, the others stay.
  EXPECT_EQ(column(p, "SELECT key, value FROM node_config"),
            (std::vector<std::string>{"cluster_id|keepme"}));
  // Every row survived, with its references intact.
  EXPECT_EQ(one(p, "SELECT count(*) FROM cameras"), "4");
  EXPECT_EQ(one(p, "SELECT count(*) FROM segments"), "3");
  EXPECT_TRUE(column(p, "PRAGMA foreign_key_check").empty());
}

// A database of an earlier build references nodes from cameras; the rebuild
// drops the reference and keeps every camera and every row that refers to one.
TEST(Migrate, EarlierBuildLosesTheCameraNodeReference) {
  TempDir dir;
  Result<std::shared_ptr<Pool>> opened = NewDB(dir.Path() / "early.db");
  ASSERT_TRUE(opened);
  Pool& p = **opened;
  std::vector<std::string> texts;
  std::vector<Migration> early;
  // All texts are copied before any view is taken. Migration holds string views, and a vector that
  // still grows could move its strings and leave earlier views dangling.
  for (const Migration& m : EmbeddedMigrations()) texts.emplace_back(m.text);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (EmbeddedMigrations()[i].name == "001_init.sql") {
      size_t at = texts[i].find("assigned_node_id TEXT,");
      ASSERT_NE(at, std::string::npos);
      // 22 is the length of "assigned_node_id TEXT," with its comma, so the column definition is
      // replaced whole.
      texts[i].replace(at, 22, "assigned_node_id TEXT REFERENCES nodes(id) ON DELETE SET NULL,");
    }
    // Taken after the replacement, which may have moved the string's buffer.
    early.push_back({EmbeddedMigrations()[i].name, texts[i]});
  }
  // Every file is recorded under its usual name, so the run further down applies none of them and
  // what changes the cameras table is the rebuild.
  ASSERT_TRUE(Migrate(Context(), p, early));
  ASSERT_EQ(column(p, "SELECT \"table\" FROM pragma_foreign_key_list('cameras')"),
            (std::vector<std::string>{"nodes"}));

  auto exec = [&](std::string_view sql, const Args& args = {}) {
    Result<ExecResult> r = p.Exec(Context(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  };
  const std::string node = "99999999-9999-4999-8999-999999999999";
  const std::string cam = "11111111-1111-4111-8111-111111111111";
  // The node has to exist first, because the old reference is enforced for the camera inserted
  // next.
  exec("INSERT INTO nodes (id, address, name) VALUES (?, 'n:7946', 'n')", {node});
  // Sets the nullable columns to values other than their defaults, so a column forgotten in the
  // rebuild's copy changes the row compared below.
  exec(
      "INSERT INTO cameras (id, name, assigned_node_id, last_time_sync, time_drift_ms, "
      "mac_address) VALUES (?, 'door', ?, '2025-01-01T00:00:00Z', -20, 'aa:bb')",
      {cam, node});
  // From here on come rows that refer to the camera: a stream, a segment and a group membership.
  // With enforcement on, dropping the old table would delete them through their cascades.
  exec("INSERT INTO camera_streams (camera_id, url, role) VALUES (?, 'rtsp://h/main', 'main')",
       {cam});
  exec(
      "INSERT INTO segments (camera_id, start_time, end_time, storage_key) VALUES "
      "(?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:10Z', 'k')",
      {cam});
  exec("INSERT INTO camera_groups (id, name, created_at, updated_at) VALUES ('g', 'g', 't', 't')");
  exec("INSERT INTO camera_group_members (group_id, camera_id) VALUES ('g', ?)", {cam});
  // The stale reference refuses a camera owned by a node never stored here.
  EXPECT_FALSE(p.Exec(Context(),
                      "INSERT INTO cameras (id, name, assigned_node_id) VALUES "
                      "('c2', 'x', '88888888-8888-4888-8888-888888888888')"));
  // SELECT * makes the comparison cover the order of the columns as well as their values.
  const std::vector<std::string> cameraRow = column(p, "SELECT * FROM cameras");

  ASSERT_TRUE(Migrate(Context(), p));
  EXPECT_EQ(describeSchema(p), readFile(kFinalSchema));
  EXPECT_EQ(column(p, "SELECT * FROM cameras"), cameraRow);
  EXPECT_EQ(one(p, "SELECT count(*) FROM camera_streams"), "1");
  EXPECT_EQ(one(p, "SELECT count(*) FROM segments"), "1");
  EXPECT_EQ(one(p, "SELECT count(*) FROM camera_group_members"), "1");
  // The rebuild works with enforcement off, so this checks that it is on again afterwards.
  EXPECT_EQ(one(p, "PRAGMA foreign_keys"), "1");
  EXPECT_TRUE(p.Exec(Context(),
                     "INSERT INTO cameras (id, name, assigned_node_id) VALUES "
                     "('c2', 'x', '88888888-8888-4888-8888-888888888888')"));
  // The cascades still hold after the rebuild.
  exec("DELETE FROM cameras WHERE id = ?", {cam});
  // The child rows go with the camera, which shows that their references bind to the renamed
  // table.
  EXPECT_EQ(one(p, "SELECT count(*) FROM camera_streams"), "0");
  EXPECT_EQ(one(p, "SELECT count(*) FROM segments"), "0");
  // A second run finds nothing to do.
  EXPECT_TRUE(Migrate(Context(), p));
}

// A database of the earlier schema, with segments of two cameras
// interleaved as a node writes them, takes the covering index in place: the
// store answers as before, a camera's listing and timeline read the index
// alone, and the run logs how long each file took.
TEST(Migrate, SegmentIndexRebuiltInPlace) {
  TempDir dir;
  Result<std::shared_ptr<Pool>> opened = NewDB(dir.Path() / "seg.db");
  ASSERT_TRUE(opened);
  Pool& p = **opened;
  // Stops just before 045, the file that brings the covering index.
  ASSERT_TRUE(Migrate(Context(), p, upTo("044")));
  const models::UUID a = *models::UUID::Parse("11111111-1111-4111-8111-111111111111");
  const models::UUID b = *models::UUID::Parse("22222222-2222-4222-8222-222222222222");
  for (const models::UUID& c : {a, b}) {
    ASSERT_TRUE(p.Exec(Context(), "INSERT INTO cameras (id, name) VALUES (?, 'c')", {c.String()}));
  }
  // Ten-second segments, some with fractional seconds (they sort out of
  // instant order as text) and a gap.
  const Time t0 = *ParseTime("2025-01-01T00:00:00Z");
  for (int i = 0; i < 40; ++i) {
    // Leaves 39 segments a camera, 78 in all, with a hole from about 200 to 210 seconds.
    if (i == 20) continue;
    // The camera loop is the inner one, so rows of the two cameras alternate in the table.
    for (const models::UUID& c : {a, b}) {
      Time start = t0 + i * std::chrono::seconds(10) +
                   (i % 3 == 0 ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
      ASSERT_TRUE(
          p.Exec(Context(),
                 "INSERT INTO segments (camera_id, start_time, end_time, storage_key, "
                 "file_size, storage_path) VALUES (?, ?, ?, ?, ?, '/m')",
                 {c.String(), FormatRFC3339(start), FormatRFC3339(start + std::chrono::seconds(9)),
                  c.String() + "/" + std::to_string(i) + ".mp4", int64_t(1000 + i)}));
    }
  }
  // Holds the results of all four queries, so one comparison before and after the run covers them
  // together.
  struct answers {
    std::vector<models::Segment> list, from;
    std::vector<TimeSpan> timeline;
    TimeSpan range;
    bool operator==(const answers&) const = default;
  };
  auto ask = [&](const models::UUID& cam) {
    // A store is made for each call, so the answers after the run come from one created on the new
    // schema.
    auto store = New(*opened);
    answers got;
    got.list = store
                   ->ListSegments(Context(), cam, t0 + std::chrono::seconds(35),
                                  t0 + std::chrono::seconds(305), 0)
                   .value();
    got.from = store->ListSegmentsFrom(Context(), cam, t0 + std::chrono::seconds(95), 7).value();
    got.timeline =
        store->Timeline(Context(), cam, t0, t0 + std::chrono::hours(1), std::chrono::seconds(2))
            .value();
    got.range = store->RecordingRange(Context(), cam).value();
    return got;
  };
  const answers beforeA = ask(a), beforeB = ask(b);
  // The window runs from 35 to 305 seconds. Segment 3 ends at 39.5 and segment 30 starts at 300.5,
  // so both overlap it: 3 to 30 are 28 segments, less the missing number 20.
  ASSERT_EQ(beforeA.list.size(), 27u);
  // Neighbouring segments lie at most 1.5 seconds apart, within the 2 seconds allowed, and so
  // merge. Segment 19 ends at 199 and segment 21 starts at 210.5, which splits the timeline in
  // two.
  ASSERT_EQ(beforeA.timeline.size(), 2u);

  auto logs = std::make_shared<testsupport::LogCapture>();
  ASSERT_TRUE(Migrate(Context(), p, log::Logger(log::JsonLines(logs, "test"))));
  EXPECT_EQ(describeSchema(p), readFile(kFinalSchema));
  EXPECT_EQ(ask(a), beforeA);
  EXPECT_EQ(ask(b), beforeB);
  EXPECT_EQ(one(p, "SELECT count(*) FROM segments"), "78");

  for (const std::string& sql : {
           std::string("SELECT id, camera_id, start_time, end_time, storage_key, file_size "
                       "FROM segments WHERE camera_id = ? AND start_time < ? AND start_time >= ? "
                       "AND end_time > ? ORDER BY start_time ASC"),
           std::string("SELECT start_time, end_time FROM segments WHERE camera_id = ? AND "
                       "start_time < ? AND start_time >= ? AND end_time > ? ORDER BY start_time "
                       "ASC"),
       }) {
    // EXPLAIN QUERY PLAN does not run the query, so the same placeholder text can stand for all
    // four parameters.
    std::vector<std::string> plan = column(p, "EXPLAIN QUERY PLAN " + sql, Args(4, Arg("x")));
    // A single plan row also means there is no separate sorting step: the index already delivers
    // the rows in start_time order.
    ASSERT_EQ(plan.size(), 1u) << sql;
    EXPECT_NE(plan[0].find("COVERING INDEX idx_segments_camera_start"), std::string::npos)
        << plan[0];
  }

  std::vector<std::string> lines = logs->Lines();
  // One line for each file after 044. The subtraction holds because the numbers have no gaps, and
  // because the two repairs log nothing.
  ASSERT_EQ(lines.size(), EmbeddedMigrations().size() - 44);
  models::Json line = models::Json::parse(lines[0]);
  EXPECT_EQ(line["msg"], "migration applied");
  EXPECT_EQ(line["file"], "045_segments_camera_start_covering.sql");
  EXPECT_TRUE(line["duration_ms"].is_number_integer()) << lines[0];
}

// Events stored before the log kept compaction keys get theirs at the next
// start; an event without a key (an audit entry, a payload that does not
// read) keeps none.
TEST(Migrate, EventsOfAnEarlierBuildGetTheirCompactionKeys) {
  TempDir dir;
  auto opened = NewDB(dir.Path() / "nvr.db");
  ASSERT_TRUE(opened);
  Pool& p = **opened;
  // Events stored at this point have no compaction key, as in a log written before keys were kept.
  ASSERT_TRUE(Migrate(Context(), p, upTo("045")));
  const std::string cam = "11111111-1111-4111-8111-111111111111";
  struct Row {
    std::string type, payload, key;
  };
  // The two camera events carry the id in different places, one nested and one at the top, and
  // must still arrive at the same key.
  const std::vector<Row> rows{
      {"camera_updated", R"({"camera":{"id":")" + cam + R"("}})", "camera/" + cam},
      {"camera_deleted", R"({"camera_id":")" + cam + R"("})", "camera/" + cam},
      {"audit_log_entry", "{}", ""},
      {"incident_opened", "not json", ""},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(p.Exec(Context(),
                       "INSERT INTO cluster_events (seq, event_type, payload, node_origin, "
                       "created_at) VALUES (?, ?, ?, 'o', '2025-01-01T00:00:00Z')",
                       {int64_t(i + 1), rows[i].type, Blob{rows[i].payload}}));
  }
  ASSERT_TRUE(Migrate(Context(), p));
  std::vector<std::string> want;
  for (const Row& r : rows) want.push_back(r.key);
  // A missing key is NULL in the table and "" in the expected list, hence the COALESCE; local_id
  // follows the order of insertion.
  EXPECT_EQ(column(p, "SELECT COALESCE(compaction_key, '') FROM cluster_events ORDER BY local_id"),
            want);
}

// The numbers given each origin start from the log an earlier build left.
TEST(Migrate, EventNumbersStartFromTheLogOfAnEarlierBuild) {
  TempDir dir;
  auto opened = NewDB(dir.Path() / "nvr.db");
  ASSERT_TRUE(opened);
  Pool& p = **opened;
  ASSERT_TRUE(Migrate(Context(), p, upTo("048")));
  // Origin a has a gap, so its expected 7 can only be the highest number; a count of its rows
  // would give 2.
  for (auto [origin, seq] : {std::pair{"a", 1}, {"a", 7}, {"b", 3}}) {
    ASSERT_TRUE(p.Exec(Context(),
                       "INSERT INTO cluster_events (seq, event_type, payload, node_origin) "
                       "VALUES (?, 'camera_updated', '{}', ?)",
                       {int64_t(seq), std::string(origin)}));
  }
  ASSERT_TRUE(Migrate(Context(), p));
  EXPECT_EQ(column(p,
                   "SELECT node_origin || ':' || last_seq FROM cluster_event_numbers "
                   "ORDER BY node_origin"),
            (std::vector<std::string>{"a:7", "b:3"}));
}

TEST(Migrate, FloorPlanKeysRenamedOnTheText) {
  TempDir dir;
  Result<std::shared_ptr<Pool>> opened = NewDB(dir.Path() / "fp.db");
  ASSERT_TRUE(opened);
  Pool& p = **opened;
  ASSERT_TRUE(Migrate(Context(), p, upTo("018")));
  // The text value is itself "fontSize". The renaming works on the stored text and not on parsed
  // keys, so the value changes too, as the expected row shows.
  ASSERT_TRUE(p.Exec(Context(),
                     "INSERT INTO floor_plans VALUES ('p', 'n', "
                     "'[{\"cameraId\":\"c\",\"x\":1}]', "
                     "'[{\"fontSize\":1,\"strokeWidth\":2,\"text\":\"fontSize\"}]', 't', 't')"));
  // Stops at 020, since a later file replaces every floor plan and would remove this row.
  ASSERT_TRUE(Migrate(Context(), p, upTo("020")));
  // 019 saw a non-empty table and added no demo plan.
  EXPECT_EQ(
      column(p, "SELECT id, cameras, elements FROM floor_plans"),
      (std::vector<std::string>{
          R"(p|[{"camera_id":"c","x":1}]|[{"font_size":1,"stroke_width":2,"text":"font_size"}])"}));
}

TEST(Migrate, FailedMigrationLeavesNoTrace) {
  TempDir dir;
  Result<std::shared_ptr<Pool>> opened = NewDB(dir.Path() / "f.db");
  ASSERT_TRUE(opened);
  Pool& p = **opened;
  // Listed out of order on purpose. Sorted, the blank file comes first and is passed over, 001
  // succeeds, 002 fails in its third statement, and 003 is never reached; README.md is dropped for
  // its ending.
  const std::vector<Migration> files = {
      {"003_after.sql", "CREATE TABLE c (x);"},
      {"001_first.sql", "-- +goose Up\nCREATE TABLE a (x);\n-- +goose Down\nDROP TABLE a;\n"},
      {"002_broken.sql",
       "CREATE TABLE b (x); INSERT INTO b VALUES (1); INSERT INTO nope VALUES (1);"},
      {"000_blank.sql", "-- +goose Up\n\n   \n-- +goose Down\nDROP TABLE a;"},
      {"README.md", "not sql"},
  };
  Status s = Migrate(Context(), p, files);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "apply migration 002_broken.sql: no such table: nope");
  // The blank file is missing as well, because it is skipped without being recorded.
  EXPECT_EQ(column(p, "SELECT filename FROM schema_migrations"),
            (std::vector<std::string>{"001_first.sql"}));
  // Table b was created before the failing statement, so its absence shows that the whole file was
  // rolled back, while table a from the file before it stays.
  EXPECT_EQ(column(p,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                   "('a', 'b', 'c') ORDER BY name"),
            (std::vector<std::string>{"a"}));
}

TEST(Migrate, CancelledContextStopsTheRun) {
  TempDir dir;
  Result<std::shared_ptr<Pool>> opened = NewDB(dir.Path() / "c.db");
  ASSERT_TRUE(opened);
  Context ctx = Context().WithCancel();
  // Cancelled before the run begins, so the very first statement fails, and the message names that
  // step.
  ctx.Cancel();
  Status s = Migrate(ctx, **opened);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "create schema_migrations: context canceled");
}

TEST(Migrate, ExtractUpSection) {
  struct Case {
    std::string name, text, want;
  };
  // The cases without a Down marker run to the end of the text, and the blank one must give "",
  // which is what makes the runner skip such a file.
  for (const Case& c : std::vector<Case>{
           {"no marker: whole text, untrimmed", "  CREATE TABLE a (x);\n",
            "  CREATE TABLE a (x);\n"},
           {"up and down", "-- +goose Up\nCREATE TABLE a (x);\n-- +goose Down\nDROP TABLE a;\n",
            "CREATE TABLE a (x);"},
           {"up only", "header\n-- +goose Up\n  SELECT 1;  \n", "SELECT 1;"},
           {"blank up", "-- +goose Up\n \n\t\n-- +goose Down\nDROP TABLE a;", ""},
           {"first markers win", "-- +goose Up\nA\n-- +goose Down\nB\n-- +goose Up\nC", "A"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractUpSection(c.text), c.want);
  }
}

}  // namespace
}  // namespace nvr::storage
