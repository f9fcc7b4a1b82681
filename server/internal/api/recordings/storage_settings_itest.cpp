// This node's storage settings through the server's client routes, over a
// real store and real directories: disks come from a stand-in for the
// machine's volumes that lists temporary directories. Covers what an added
// path must be, how a change survives in node_config (and is undone when it
// cannot be stored), retention, the advertised RTSP address, and segment rows
// written under another spelling of a storage path.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/internal/storage/file_store.h"
#include "server/internal/storage/retention.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/recorder.h"
#include "server/platform/sys/volumes_fake.h"
#include "test/support/api_routes_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

namespace fs = std::filesystem;
using models::Json;

// The node's local storage: disks come from a stand-in for the machine's
// volumes, the retention manager works over the node's store.
struct StorageParts {
  // Members are built in this order because the later ones take the earlier: `space` is given
  // `volumes`, and `files` is given `space`. Being the first base of the fixture, the whole struct
  // is built before RouteTest and destroyed after it, so the pointers given to the server stay
  // valid for as long as the node exists.
  testsupport::TempDir machine{"nvr-disks"};
  sys::FakeVolumes volumes;
  storage::DiskSpaceCache space{volumes, Clock::Real()};
  storage::LocalFileStore files{log::Logger(), space};
  Context retentionCtx = Context::Background().WithCancel();
  std::unique_ptr<storage::RetentionManager> retention;  // made with the node
};

// This node's storage settings, as a client with every permission changes
// them through the server.
class StorageSettings : protected StorageParts, public testing::RouteTest {
 protected:
  // An empty `advertiseEnv` stands for a variable that is not set. The lambda keeps its own copy
  // of the text and may use the members of StorageParts, which are already built when RouteTest
  // receives it. It must not touch `mounts_`, a member of this class that is built only after
  // RouteTest.
  explicit StorageSettings(std::string advertiseEnv = "")
      : RouteTest([this, advertiseEnv](testing::TestNode& n, ServerDeps& d) {
          // The manager needs the node's store, so it cannot be made with the other parts. Its 5
          // percent and 0 days are what RetentionRules expects to change from.
          retention = std::make_unique<storage::RetentionManager>(
              retentionCtx, *n.db, files,
              storage::RetentionConfig{.MinFreePercent = 5, .RetentionDays = 0}, log::Logger());
          (void)retention->Start();  // just built: cannot fail
          // The server gets plain pointers; the fixture keeps ownership of all three objects.
          d.FileStore = &files;
          d.Retention = retention.get();
          d.Volumes = &volumes;
          // The last choice for the advertised address: the tests expect ":8555" as the effective
          // one when neither the environment nor node_config gives another.
          d.RTSPRelayAddr = ":8555";
          d.RTSPAdvertiseEnv = advertiseEnv;
        }) {}
  // This body runs before RouteTest is destroyed, so the store that the manager refers to still
  // exists while it stops.
  ~StorageSettings() override {
    retention->Stop();
    retentionCtx.Cancel();
  }

  // A disk mounted at a new directory of the machine; its device number is
  // its own, so each one is listed.
  std::string disk(std::string_view name) {
    // Static, so the numbers go on from one test to the next within the process: the first disk
    // gets makedev(8, 16), the next makedev(8, 17). Atomic keeps two calls from getting the same
    // one.
    static std::atomic<unsigned> minor{16};
    fs::path p = machine.Path() / name;
    fs::create_directories(p);
    // The volumes are handed the whole list on each call, so `mounts_` has to keep the disks made
    // earlier. A disk named "b" gets the source "/dev/vdb", which DiskList reads back as its
    // device.
    mounts_.push_back({.mountPoint = p.string(),
                       .root = "/",
                       .source = "/dev/vd" + std::string(name),
                       .fsType = "ext4",
                       .dev = makedev(8, minor++)});
    volumes.SetMounts(mounts_);
    // 100 GiB in total and 50 GiB free, in that order; DiskList checks the second figure as
    // "free_bytes". The `ull` matters, since 100 << 30 does not fit in a 32-bit int.
    volumes.SetSpace(p.string(), 100ull << 30, 50ull << 30);
    return p.string();
  }
  // Builds only the text and creates nothing, so a test can put a file, a directory or a link
  // there before the server does.
  static std::string archive(const std::string& mount) { return mount + "/QVL-ARCHIVE"; }

  // The client route of this node's setting `tail` ("/paths", ...).
  std::string here(std::string_view tail) {
    return "/client-api/storage/node/" + node.cluster.NodeID().String() + std::string(tail);
  }
  http::ResponseRecorder add(const std::string& mountPoint) {
    return serve("POST", here("/paths"), Json{{"mount_point", mountPoint}}.dump());
  }
  // `path` goes into the query unescaped, so it must not hold characters with a meaning there,
  // such as "&", "%" or "+".
  http::ResponseRecorder remove(const std::string& path) {
    return serve("DELETE", here("/paths?path=" + path));
  }
  std::string stored(std::string_view key) {
    return node.db->GetConfig(Context(), key).value_or("<none>");
  }
  // One change of the advertised RTSP address: its reply, and what a read
  // shows afterwards.
  struct AdvertiseCase {
    std::string addr;
    int status;
    std::string stored;  // after the request
    std::string effective;
  };
  // Sends the change, then reads the state back. For a refused address, `stored` and `effective`
  // are those left by an earlier case, so the order of the cases matters: after "[::1]:8554" is
  // accepted, "nvr.local" gets the error text, and the read must still show "[::1]:8554".
  void checkAdvertise(const AdvertiseCase& c, bool envOverride) {
    SCOPED_TRACE(c.addr);
    const std::string bad = "addr must be host:port (e.g. nvr.example.com:8555)";
    http::ResponseRecorder rec =
        serve("PUT", here("/rtsp-advertise"), Json{{"addr", c.addr}}.dump());
    EXPECT_EQ(rec.StatusCode(), c.status);
    Json want = {{"addr", c.stored}, {"env_override", envOverride}, {"effective", c.effective}};
    EXPECT_EQ(rec.BodyText(), (c.status == 200 ? want.dump() : bad) + "\n");
    EXPECT_EQ(serve("GET", here("/rtsp-advertise")).BodyText(), want.dump() + "\n");
  }
  // From now on node_config refuses every write, as a failing disk would.
  void failConfigWrites() {
    // Both statements are blocked because a key may be written for the first time or replaced.
    // Reads still work, so a test can check afterwards what node_config kept. A failed assertion
    // here returns from this helper only, not from the calling test.
    for (std::string_view op : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(node.pool->Exec(Context(), fmt::format("CREATE TRIGGER node_config_no_{0} "
                                                         "BEFORE {0} ON node_config BEGIN "
                                                         "SELECT RAISE(ABORT, 'disk I/O error'); "
                                                         "END",
                                                         op)));
    }
  }
  // The storage settings' audit rows (not the sign-in's), oldest first.
  std::vector<std::pair<std::string, Json>> auditRowsSoFar() {
    std::vector<std::pair<std::string, Json>> out;
    for (const models::AuditEntry& e : auditRows()) {
      if (!e.Action.starts_with("client_")) out.emplace_back(e.Action, Json::parse(e.Details));
    }
    return out;
  }

 private:
  std::vector<sys::Mount> mounts_;
};

// The same, where the environment sets the advertised RTSP address.
class StorageSettingsWithEnv : public StorageSettings {
 protected:
  StorageSettingsWithEnv() : StorageSettings("relay.example.com:9000") {}
};

// Each of the three disks fails at another step: "b" is used for paths that are no mount point,
// "c" cannot get its archive directory, and "d" has one that fails the write test.
TEST_F(StorageSettings, AddRefusals) {
  std::string plain = disk("b");
  fs::create_directories(plain + "/sub");
  std::string archiveIsFile = disk("c");
  // A regular file already has the directory's name, so mkdir fails.
  std::ofstream(archive(archiveIsFile)) << "x";
  std::string testFileIsDir = disk("d");
  // The leftover test file is a directory here, and the "x" inside keeps it from being removed: an
  // empty directory could still be deleted by a call such as remove(3).
  fs::create_directories(archive(testFileIsDir) + "/.nvr_write_test/x");

  struct Case {
    std::string body;
    std::string text;  // the reply starts with it
  };
  // A missing or null mount point counts as not given, while a number makes the whole body
  // invalid. A directory below a mount, the one above it and a relative name are all refused, so
  // only the mount point itself will do. The last two texts end before the path and the system's
  // error, hence the comparison by prefix.
  const Case cases[] = {
      {"{", "invalid request body"},
      {R"({})", "mount_point is required"},
      {R"({"mount_point":null})", "mount_point is required"},
      {R"({"mount_point":7})", "invalid request body"},
      {Json{{"mount_point", plain + "/sub"}}.dump(), "mount_point is not a valid disk"},
      {Json{{"mount_point", machine.Path().string()}}.dump(), "mount_point is not a valid disk"},
      {Json{{"mount_point", "b"}}.dump(), "mount_point is not a valid disk"},
      {Json{{"mount_point", archiveIsFile}}.dump(), "cannot create directory: mkdir "},
      {Json{{"mount_point", testFileIsDir}}.dump(), "disk not writable: remove "},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec = serve("POST", here("/paths"), c.body);
    EXPECT_EQ(rec.StatusCode(), 400) << c.body;
    EXPECT_TRUE(rec.BodyText().starts_with(c.text)) << c.body << ": " << rec.BodyText();
  }
  // A refusal at whatever step leaves no trace in the file store, in node_config or in the audit
  // log.
  EXPECT_TRUE(files.Paths().empty());
  EXPECT_EQ(stored("storage_paths"), "<none>");
  EXPECT_TRUE(auditRowsSoFar().empty());
}

TEST_F(StorageSettings, AddAndRemovePersistTheList) {
  // The variables are one letter behind the disks: `a` is the mount of disk "b", so `a + "/../b"`
  // below cleans to `a` again.
  std::string a = disk("b"), b = disk("c");
  // The "/./" is cleaned away before the mount is looked up, so the reply holds the same path as
  // for `a` itself.
  http::ResponseRecorder first = add(a + "/./");
  ASSERT_EQ(first.StatusCode(), 201) << first.BodyText();
  EXPECT_EQ(first.BodyText(), (Json{{"path", archive(a)}}.dump() + "\n"));
  EXPECT_TRUE(fs::is_directory(archive(a)));
  EXPECT_EQ(fs::status(archive(a)).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(archive(a) + "/.nvr_write_test"));

  // Another spelling of the same disk passes the write test, then is refused.
  http::ResponseRecorder again = add(a + "/../b");
  EXPECT_EQ(again.StatusCode(), 409);
  EXPECT_EQ(again.BodyText(), "disk already added\n");
  ASSERT_EQ(add(b).StatusCode(), 201);
  // The list is stored in the order of adding, and the refused duplicate has left no second entry.
  EXPECT_EQ(stored("storage_paths"), Json({archive(a), archive(b)}).dump());

  Json listed = Json::parse(serve("GET", here("/paths")).BodyText());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["path"], archive(a));

  struct Case {
    std::string target;
    int status;
    std::string text;
  };
  // The third case names the mount point. A removal needs the archive directory as it was returned
  // by the add, so `a` alone is not found.
  const Case refusals[] = {
      {here("/paths"), 400, "path query parameter is required\n"},
      {here("/paths?path="), 400, "path query parameter is required\n"},
      {here("/paths?path=" + a), 404, "path not found\n"},
  };
  for (const Case& c : refusals) {
    http::ResponseRecorder rec = serve("DELETE", c.target);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.target;
    EXPECT_EQ(rec.BodyText(), c.text) << c.target;
  }

  // The trailing "/" is cleaned off before the comparison. One path is left after this, so the
  // warning about disabled recording must not appear yet; it comes with the next removal, which
  // empties the list.
  EXPECT_EQ(remove(archive(a) + "/").StatusCode(), 204);
  EXPECT_EQ(stored("storage_paths"), Json({archive(b)}).dump());
  EXPECT_TRUE(node.logs
                  ->WithMsg("all storage paths removed, segment recording is disabled until a "
                            "new path is added")
                  .empty());
  EXPECT_EQ(remove(archive(b)).StatusCode(), 204);
  EXPECT_EQ(stored("storage_paths"), "[]");
  EXPECT_EQ(node.logs
                ->WithMsg("all storage paths removed, segment recording is disabled until a new "
                          "path is added")
                .size(),
            1u);
  EXPECT_TRUE(fs::is_directory(archive(b))) << "the files stay on disk";

  // Two adds and two removals make four rows: the 409, 400 and 404 replies above were not audited.
  auto rows = auditRowsSoFar();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::pair<std::string, Json>{"storage_path_added", {{"path", archive(a)}}}));
  EXPECT_EQ(rows[3],
            (std::pair<std::string, Json>{"storage_path_removed", {{"path", archive(b)}}}));
}

TEST_F(StorageSettings, WriteTestNeverFollowsAPlantedLink) {
  std::string a = disk("b");
  // The archive directory exists beforehand, so this also shows that an add accepts one that is
  // already there.
  fs::create_directories(archive(a));
  fs::path precious = machine.Path() / "precious";
  std::ofstream(precious) << "keep me";
  fs::create_symlink(precious, archive(a) + "/.nvr_write_test");

  ASSERT_EQ(add(a).StatusCode(), 201);
  std::ifstream in(precious);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive(a) + "/.nvr_write_test")));
}

// The store's list changes before it is persisted, so a failed write has to be taken back in
// memory. The comparison includes the order: putting `a` back at the end would give {b, a} and
// fail. The audit log keeps just the two rows of the successful adds.
TEST_F(StorageSettings, FailedPersistUndoesTheChange) {
  std::string a = disk("b"), b = disk("c"), c = disk("d");
  ASSERT_EQ(add(a).StatusCode(), 201);
  ASSERT_EQ(add(b).StatusCode(), 201);
  failConfigWrites();

  http::ResponseRecorder added = add(c);
  EXPECT_EQ(added.StatusCode(), 500);
  EXPECT_EQ(added.BodyText(), "internal error\n");
  EXPECT_EQ(remove(archive(a)).StatusCode(), 500);
  const std::vector<std::string> before = {archive(a), archive(b)};
  EXPECT_EQ(files.Paths(), before);
  EXPECT_EQ(stored("storage_paths"), Json(before).dump());
  EXPECT_EQ(auditRowsSoFar().size(), 2u);
}

TEST_F(StorageSettings, ConcurrentChangesPersistTheFinalList) {
  std::vector<std::string> mounts;
  // Eight disks, "b" to "i", all made before the threads start, because disk() changes `mounts_`
  // without a lock.
  for (char name = 'b'; name < 'b' + 8; ++name) mounts.push_back(disk(std::string(1, name)));
  admin();  // signed in before the workers share the token
  std::vector<std::thread> workers;
  for (size_t i = 0; i < mounts.size(); ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(add(mounts[i]).StatusCode(), 201);
        // Workers with an even index remove their path in all five rounds and end without it.
        // Those with an odd index skip the removal in round 4 and end with it, so 4 of the 8 paths
        // remain. Each worker touches only its own path, so every add must give 201 and every
        // removal 204.
        if (i % 2 == 0 || round < 4) {
          EXPECT_EQ(remove(archive(mounts[i])).StatusCode(), 204);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  std::vector<std::string> final = files.Paths();
  EXPECT_EQ(final.size(), mounts.size() / 2);
  // The order of the remaining paths depends on how the threads interleave, so the stored text is
  // compared with the store's own list. A worker that wrote an outdated list last would make the
  // two differ.
  EXPECT_EQ(stored("storage_paths"), Json(final).dump());
}

TEST_F(StorageSettings, DiskList) {
  std::string a = disk("b");
  Json got = Json::parse(serve("GET", here("/disks")).BodyText());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["mount_point"], a);
  EXPECT_EQ(got[0]["device"], "/dev/vdb");
  EXPECT_EQ(got[0]["free_bytes"], 50ull << 30);

  // With the mounts unreadable, an add cannot tell whether `a` is a disk, so it answers 500 and
  // not the 400 of an invalid mount point.
  volumes.SetMounts(Fail("mountinfo unreadable"));
  http::ResponseRecorder failed = serve("GET", here("/disks"));
  EXPECT_EQ(failed.StatusCode(), 500);
  EXPECT_EQ(add(a).StatusCode(), 500);
}

TEST_F(StorageSettings, RetentionRules) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // the body, or the error text
  };
  // A field left out becomes 0 and does not keep its value: the first body turns the initial 5
  // percent into 0.0, and the second turns 7 days back into 0. 100 is still accepted, 100.5 is
  // not. With both fields out of range the percentage is reported, null counts as left out, and so
  // does a misspelled key.
  const Case cases[] = {
      {R"({"retention_days":7})", 200, R"({"min_free_percent":0.0,"retention_days":7})"},
      {R"({"min_free_percent":100})", 200, R"({"min_free_percent":100.0,"retention_days":0})"},
      {R"({"min_free_percent":12.5,"retention_days":30})", 200,
       R"({"min_free_percent":12.5,"retention_days":30})"},
      {R"({"min_free_percent":100.5})", 400, "min_free_percent must be between 0 and 100"},
      {R"({"min_free_percent":-1,"retention_days":-1})", 400,
       "min_free_percent must be between 0 and 100"},
      {R"({"retention_days":-1})", 400, "retention_days must be >= 0"},
      {R"({"retention_days":"7"})", 400, "invalid request body"},
      {R"({"retention_days":1.5})", 400, "invalid request body"},
      {R"({"retention_days":true})", 400, "invalid request body"},
      {R"({"retention_days":null,"min_free_percent":null})", 400,
       "retention_days or min_free_percent is required"},
      {"{}", 400, "retention_days or min_free_percent is required"},
      {R"({"retentionDays":7})", 400, "retention_days or min_free_percent is required"},
  };
  // Holds the last accepted reply, which is also the exact text in node_config. A refused body
  // must leave both the stored value and the one read back at it.
  std::string last = "<none>";
  for (const Case& c : cases) {
    http::ResponseRecorder rec = serve("PUT", here("/retention"), c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.body;
    EXPECT_EQ(rec.BodyText(), c.reply + "\n") << c.body;
    if (c.status == 200) last = c.reply;
    EXPECT_EQ(stored("retention"), last) << c.body;
    EXPECT_EQ(serve("GET", here("/retention")).BodyText(),
              (last == "<none>" ? R"({"min_free_percent":5.0,"retention_days":0})" : last) + "\n");
  }
  auto rows = auditRowsSoFar();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].second, Json::parse(R"({"min_free_percent":12.5,"retention_days":30})"));

  // Not stored: the manager keeps the new values until the next start.
  failConfigWrites();
  // Unlike a storage path, this change is not taken back: the manager goes on with 1 day while
  // node_config still holds 12.5 percent and 30 days.
  EXPECT_EQ(serve("PUT", here("/retention"), R"({"retention_days":1})").StatusCode(), 500);
  EXPECT_EQ(retention->Config().RetentionDays, 1);
  EXPECT_EQ(stored("retention"), last);
}

TEST_F(StorageSettings, RTSPAdvertiseAddress) {
  // Blanks around an address are trimmed, and an IPv6 host needs its brackets, so "::1:8555" is
  // refused. The blank address at the end is no error: it clears the stored one, and the effective
  // address falls back to the relay's ":8555".
  const AdvertiseCase cases[] = {
      {" nvr.local:8555\t", 200, "nvr.local:8555", "nvr.local:8555"},
      {"[::1]:8554", 200, "[::1]:8554", "[::1]:8554"},
      {"nvr.local", 400, "[::1]:8554", "[::1]:8554"},
      {":8555", 400, "[::1]:8554", "[::1]:8554"},
      {"nvr.local:", 400, "[::1]:8554", "[::1]:8554"},
      {"::1:8555", 400, "[::1]:8554", "[::1]:8554"},
      {"   ", 200, "", ":8555"},
  };
  for (const AdvertiseCase& c : cases) checkAdvertise(c, false);
  EXPECT_EQ(auditRowsSoFar().back(),
            (std::pair<std::string, Json>{"rtsp_advertise_updated", {{"addr", ""}}}));
}

TEST_F(StorageSettingsWithEnv, RTSPAdvertiseAddress) {
  // A change is still accepted, stored and audited while the environment overrides it; only the
  // effective address stays the same.
  const AdvertiseCase cases[] = {
      {"nvr.local:8555", 200, "nvr.local:8555", "relay.example.com:9000"},
      {"", 200, "", "relay.example.com:9000"},
  };
  for (const AdvertiseCase& c : cases) checkAdvertise(c, true);
  EXPECT_EQ(auditRowsSoFar().back(),
            (std::pair<std::string, Json>{"rtsp_advertise_updated", {{"addr", ""}}}));
}

// Rows written under other spellings of a storage path, before the paths were loaded clean,
// are given the clean one, so that retention, which reads a path's oldest rows by its text,
// deletes them first. Rows without a path keep none; a move is not made twice.
TEST(SegmentPaths, RowsUnderAnOlderSpellingAreTheOldestOfTheirCleanPath) {
  testsupport::TempDir dir;
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  ASSERT_TRUE(pool);
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  Context ctx;
  const models::UUID cam = models::UUID::New();
  ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO cameras (id, name) VALUES (?, 'cam')", {cam.String()}));
  const std::string media = (dir.Path() / "media").string();
  const Time t0 = *ParseTime("2025-01-01T00:00:00Z");
  struct Row {
    std::string path;
    int hour;  // after t0
  };
  // The hour is each row's age and its name in the checks below. The spellings of `media` are
  // mixed over the hours, with `media + "/"` at both 1 and 6, so only the start time can give the
  // right order. The oldest row, hour 0, belongs to another path and must not turn up among those
  // of `media`.
  for (const Row& r : {Row{media + "/", 1}, Row{media + "//", 2}, Row{"", 3}, Row{media + "/./", 4},
                       Row{media, 5}, Row{media + "/", 6}, Row{"/other/", 0}}) {
    models::Segment seg{.CameraID = cam,
                        .StartTime = t0 + std::chrono::hours(r.hour),
                        .EndTime = t0 + std::chrono::hours(r.hour) + std::chrono::seconds(10),
                        .StorageKey = "k" + std::to_string(r.hour),
                        .FileSize = 1000,
                        .StoragePath = r.path};
    ASSERT_TRUE(db->CreateSegment(ctx, seg));
  }

  auto moved = cleanSegmentPaths(ctx, *db);
  ASSERT_TRUE(moved) << moved.error();
  using Move = std::tuple<std::string, std::string, int64_t>;  // from, to, rows
  std::vector<Move> got;
  for (const movedSegmentRows& m : *moved) got.emplace_back(m.from, m.to, m.rows);
  // The order of the moves is not relied on, so they are sorted by their old spelling, where "/./"
  // comes before "//" because "." sorts before "/". Neither the row already under `media` nor the
  // one without a path is listed.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<Move>{{"/other/", "/other", 1},
                                    {media + "/", media, 2},
                                    {media + "/./", media, 1},
                                    {media + "//", media, 1}}));

  auto hours = [&](const std::vector<models::Segment>& segs) {
    std::vector<int64_t> out;
    for (const models::Segment& seg : segs) {
      out.push_back(std::chrono::duration_cast<std::chrono::hours>(seg.StartTime - t0).count());
    }
    return out;
  };
  // Two rows' worth of room wanted: the two oldest, both of an older spelling.
  auto first = db->DeleteOldestSegmentsCovering(ctx, media, 3, 2000);
  // There are two layers to check: the outer one fails with an error, the inner one can be empty.
  // Each row is 1000 bytes, so the 2000 asked for are covered by hours 1 and 2.
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().Message());
  EXPECT_EQ(hours(**first), (std::vector<int64_t>{1, 2}));
  // Hour 3 has no path, yet it is deleted along with those of `media`: this call takes rows
  // without a path as well, but not the one under "/other".
  auto rest = db->DeleteOldestSegmentsOnPath(ctx, media, 100);
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(hours(**rest), (std::vector<int64_t>{3, 4, 5, 6}));
  auto other = db->DeleteOldestSegmentsOnPath(ctx, "/other", 100);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(hours(**other), (std::vector<int64_t>{0}));

  auto again = cleanSegmentPaths(ctx, *db);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace nvr::api
