// This node's storage settings over a real store and real directories: disks
// come from a stand-in for the machine's volumes that lists temporary
// directories. Covers what an added path must be, how a change survives in
// node_config (and is undone when it cannot be stored), retention and the
// advertised RTSP address.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/api/recordings/storage_settings.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/recorder.h"
#include "server/platform/sys/volumes_fake.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

namespace fs = std::filesystem;
using models::Json;

// node_config whose writes can be made to fail.
class switchableConfig final : public storage::ConfigStore {
 public:
  explicit switchableConfig(storage::ConfigStore& s) : s_(s) {}
  std::atomic<bool> failWrites{false};
  Result<std::string> GetConfig(const Context& ctx, std::string_view key) override {
    return s_.GetConfig(ctx, key);
  }
  Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) override {
    if (failWrites) return Fail("disk I/O error");
    return s_.SetConfig(ctx, key, value);
  }
  Status SetConfigs(const Context& ctx,
                    const std::vector<std::pair<std::string, std::string>>& values) override {
    if (failWrites) return Fail("disk I/O error");
    return s_.SetConfigs(ctx, values);
  }

 private:
  storage::ConfigStore& s_;
};

class StorageSettings : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::TempDir machine{"nvr-disks"};
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  switchableConfig config{*db};
  std::shared_ptr<testing::MemoryLog> logs = std::make_shared<testing::MemoryLog>();
  log::Logger log = testing::LoggerTo(logs);
  sys::FakeVolumes volumes;
  storage::DiskSpaceCache space{volumes, Clock::Real()};
  storage::LocalFileStore files{log, space};
  Context ctx = Context::Background().WithCancel();
  std::unique_ptr<storage::RetentionManager> retention = [this] {
    auto r = std::make_unique<storage::RetentionManager>(
        ctx, *db, files, storage::RetentionConfig{.MinFreePercent = 5, .RetentionDays = 0}, log);
    (void)r->Start();  // just built: cannot fail
    return r;
  }();
  std::string relayAddr = ":8555";
  std::string advertiseEnv;
  testing::FakeEventBus auditEvents;
  testing::StoreAuditInserter auditRows{*db};
  auditWrapper auditor{log, models::UUID::New(), auditRows, auditEvents};

  ~StorageSettings() override {
    retention->Stop();
    ctx.Cancel();
  }

  // A disk mounted at a new directory of the machine; its device number is
  // its own, so each one is listed.
  std::string disk(std::string_view name) {
    static std::atomic<unsigned> minor{16};
    fs::path p = machine.Path() / name;
    fs::create_directories(p);
    mounts_.push_back({.mountPoint = p.string(),
                       .root = "/",
                       .source = "/dev/vd" + std::string(name),
                       .fsType = "ext4",
                       .dev = makedev(8, minor++)});
    volumes.SetMounts(mounts_);
    volumes.SetSpace(p.string(), 100ull << 30, 50ull << 30);
    return p.string();
  }
  static std::string archive(const std::string& mount) { return mount + "/QVL-ARCHIVE"; }

  http::ResponseRecorder serve(std::string method, std::string target, std::string body = "") {
    storageSettingsHandlers h{base{log},
                              {.files = &files,
                               .retention = retention.get(),
                               .config = &config,
                               .volumes = &volumes,
                               .rtspRelayAddr = relayAddr,
                               .rtspAdvertiseEnv = advertiseEnv}};
    using S = storageSettingsHandlers;
    auto bind = [&h](auto fn) {
      return [&h, fn](http::ResponseWriter& w, http::Request& r) { (h.*fn)(w, r); };
    };
    auto audited = [this](http::Handler next) { return auditor.withAudit(std::move(next)); };
    http::Mux m;
    m.Handle("GET /internal/storage/paths", bind(&S::listStoragePaths));
    m.Handle("POST /internal/storage/paths", audited(bind(&S::addStoragePath)));
    m.Handle("DELETE /internal/storage/paths", audited(bind(&S::removeStoragePath)));
    m.Handle("GET /internal/storage/disks", bind(&S::listDisks));
    m.Handle("GET /internal/storage/retention", bind(&S::getRetention));
    m.Handle("PUT /internal/storage/retention", audited(bind(&S::updateRetention)));
    m.Handle("GET /internal/rtsp-advertise", bind(&S::getRTSPAdvertise));
    m.Handle("PUT /internal/rtsp-advertise", audited(bind(&S::updateRTSPAdvertise)));
    http::Request r = testing::MakeRequest(
        {.method = std::move(method), .target = std::move(target), .body = std::move(body)});
    setClientIdentity(r, {.UserID = models::UUID::New().String(), .Login = "admin"});
    http::ResponseRecorder rec;
    m.ServeHTTP(rec, r);
    return rec;
  }
  http::ResponseRecorder add(const std::string& mountPoint) {
    return serve("POST", "/internal/storage/paths", Json{{"mount_point", mountPoint}}.dump());
  }
  http::ResponseRecorder remove(const std::string& path) {
    return serve("DELETE", "/internal/storage/paths?path=" + path);
  }
  std::string stored(std::string_view key) {
    return db->GetConfig(Context(), key).value_or("<none>");
  }
  std::vector<std::pair<std::string, Json>> auditRowsSoFar() {
    auto rows = db->ListAuditEntries(Context(), storage::AuditFilter{});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::pair<std::string, Json>> out;
    for (const models::AuditEntry& e : rows.value_or(std::vector<models::AuditEntry>{})) {
      out.emplace_back(e.Action, Json::parse(e.Details));
    }
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }

 private:
  std::vector<sys::Mount> mounts_;
};

TEST_F(StorageSettings, AddRefusals) {
  std::string plain = disk("b");
  fs::create_directories(plain + "/sub");
  std::string archiveIsFile = disk("c");
  std::ofstream(archive(archiveIsFile)) << "x";
  std::string testFileIsDir = disk("d");
  fs::create_directories(archive(testFileIsDir) + "/.nvr_write_test/x");

  struct Case {
    std::string body;
    std::string text;  // the reply starts with it
  };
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
    http::ResponseRecorder rec = serve("POST", "/internal/storage/paths", c.body);
    EXPECT_EQ(rec.StatusCode(), 400) << c.body;
    EXPECT_TRUE(rec.BodyText().starts_with(c.text)) << c.body << ": " << rec.BodyText();
  }
  EXPECT_TRUE(files.Paths().empty());
  EXPECT_EQ(stored("storage_paths"), "<none>");
  EXPECT_TRUE(auditRowsSoFar().empty());
}

TEST_F(StorageSettings, AddAndRemovePersistTheList) {
  std::string a = disk("b"), b = disk("c");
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
  EXPECT_EQ(stored("storage_paths"), Json({archive(a), archive(b)}).dump());

  Json listed = Json::parse(serve("GET", "/internal/storage/paths").BodyText());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["path"], archive(a));

  struct Case {
    std::string target;
    int status;
    std::string text;
  };
  const Case refusals[] = {
      {"/internal/storage/paths", 400, "path query parameter is required\n"},
      {"/internal/storage/paths?path=", 400, "path query parameter is required\n"},
      {"/internal/storage/paths?path=" + a, 404, "path not found\n"},
  };
  for (const Case& c : refusals) {
    http::ResponseRecorder rec = serve("DELETE", c.target);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.target;
    EXPECT_EQ(rec.BodyText(), c.text) << c.target;
  }

  EXPECT_EQ(remove(archive(a) + "/").StatusCode(), 204);
  EXPECT_EQ(stored("storage_paths"), Json({archive(b)}).dump());
  EXPECT_TRUE(logs->WithMsg("all storage paths removed, segment recording is disabled until a "
                            "new path is added")
                  .empty());
  EXPECT_EQ(remove(archive(b)).StatusCode(), 204);
  EXPECT_EQ(stored("storage_paths"), "[]");
  EXPECT_EQ(logs->WithMsg("all storage paths removed, segment recording is disabled until a new "
                          "path is added")
                .size(),
            1u);
  EXPECT_TRUE(fs::is_directory(archive(b))) << "the files stay on disk";

  auto rows = auditRowsSoFar();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::pair<std::string, Json>{"storage_path_added", {{"path", archive(a)}}}));
  EXPECT_EQ(rows[3],
            (std::pair<std::string, Json>{"storage_path_removed", {{"path", archive(b)}}}));
}

TEST_F(StorageSettings, WriteTestNeverFollowsAPlantedLink) {
  std::string a = disk("b");
  fs::create_directories(archive(a));
  fs::path precious = machine.Path() / "precious";
  std::ofstream(precious) << "keep me";
  fs::create_symlink(precious, archive(a) + "/.nvr_write_test");

  ASSERT_EQ(add(a).StatusCode(), 201);
  std::ifstream in(precious);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive(a) + "/.nvr_write_test")));
}

TEST_F(StorageSettings, FailedPersistUndoesTheChange) {
  std::string a = disk("b"), b = disk("c"), c = disk("d");
  ASSERT_EQ(add(a).StatusCode(), 201);
  ASSERT_EQ(add(b).StatusCode(), 201);
  config.failWrites = true;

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
  for (char name = 'b'; name < 'b' + 8; ++name) mounts.push_back(disk(std::string(1, name)));
  std::vector<std::thread> workers;
  for (size_t i = 0; i < mounts.size(); ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(add(mounts[i]).StatusCode(), 201);
        if (i % 2 == 0 || round < 4) {
          EXPECT_EQ(remove(archive(mounts[i])).StatusCode(), 204);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  std::vector<std::string> final = files.Paths();
  EXPECT_EQ(final.size(), mounts.size() / 2);
  EXPECT_EQ(stored("storage_paths"), Json(final).dump());
}

TEST_F(StorageSettings, DiskList) {
  std::string a = disk("b");
  Json got = Json::parse(serve("GET", "/internal/storage/disks").BodyText());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["mount_point"], a);
  EXPECT_EQ(got[0]["device"], "/dev/vdb");
  EXPECT_EQ(got[0]["free_bytes"], 50ull << 30);

  volumes.SetMounts(Fail("mountinfo unreadable"));
  http::ResponseRecorder failed = serve("GET", "/internal/storage/disks");
  EXPECT_EQ(failed.StatusCode(), 500);
  EXPECT_EQ(add(a).StatusCode(), 500);
}

TEST_F(StorageSettings, RetentionRules) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // the body, or the error text
  };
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
  std::string last = "<none>";
  for (const Case& c : cases) {
    http::ResponseRecorder rec = serve("PUT", "/internal/storage/retention", c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.body;
    EXPECT_EQ(rec.BodyText(), c.reply + "\n") << c.body;
    if (c.status == 200) last = c.reply;
    EXPECT_EQ(stored("retention"), last) << c.body;
    EXPECT_EQ(serve("GET", "/internal/storage/retention").BodyText(),
              (last == "<none>" ? R"({"min_free_percent":5.0,"retention_days":0})" : last) + "\n");
  }
  auto rows = auditRowsSoFar();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].second, Json::parse(R"({"min_free_percent":12.5,"retention_days":30})"));

  // Not stored: the manager keeps the new values until the next start.
  config.failWrites = true;
  EXPECT_EQ(serve("PUT", "/internal/storage/retention", R"({"retention_days":1})").StatusCode(),
            500);
  EXPECT_EQ(retention->Config().RetentionDays, 1);
  EXPECT_EQ(stored("retention"), last);
}

TEST_F(StorageSettings, RTSPAdvertiseAddress) {
  struct Case {
    std::string env;
    std::string addr;
    int status;
    std::string stored;  // after the request
    std::string effective;
  };
  const std::string bad = "addr must be host:port (e.g. nvr.example.com:8555)";
  const Case cases[] = {
      {"", " nvr.local:8555\t", 200, "nvr.local:8555", "nvr.local:8555"},
      {"", "[::1]:8554", 200, "[::1]:8554", "[::1]:8554"},
      {"", "nvr.local", 400, "[::1]:8554", "[::1]:8554"},
      {"", ":8555", 400, "[::1]:8554", "[::1]:8554"},
      {"", "nvr.local:", 400, "[::1]:8554", "[::1]:8554"},
      {"", "::1:8555", 400, "[::1]:8554", "[::1]:8554"},
      {"", "   ", 200, "", ":8555"},
      {"relay.example.com:9000", "nvr.local:8555", 200, "nvr.local:8555", "relay.example.com:9000"},
      {"relay.example.com:9000", "", 200, "", "relay.example.com:9000"},
  };
  for (const Case& c : cases) {
    advertiseEnv = c.env;
    http::ResponseRecorder rec =
        serve("PUT", "/internal/rtsp-advertise", Json{{"addr", c.addr}}.dump());
    EXPECT_EQ(rec.StatusCode(), c.status) << c.addr;
    Json want = {{"addr", c.stored}, {"env_override", !c.env.empty()}, {"effective", c.effective}};
    EXPECT_EQ(rec.BodyText(), (c.status == 200 ? want.dump() : bad) + "\n") << c.addr;
    EXPECT_EQ(serve("GET", "/internal/rtsp-advertise").BodyText(), want.dump() + "\n") << c.addr;
  }
  EXPECT_EQ(auditRowsSoFar().back(),
            (std::pair<std::string, Json>{"rtsp_advertise_updated", {{"addr", ""}}}));
}

}  // namespace
}  // namespace nvr::api
