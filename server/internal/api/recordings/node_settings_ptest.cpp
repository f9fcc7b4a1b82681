// Two API servers on 127.0.0.2 and 127.0.0.3, curl as the client of the
// first: the second node's storage paths, retention and RTSP address are
// changed through the first, hold on the second across its restart (a new
// server over the same SQLite file, reading its settings back as the node
// does at start), and are audited on the first.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "server/internal/api/recordings/storage_settings.h"
#include "server/internal/storage/node_settings.h"
#include "server/platform/sys/volumes_fake.h"
#include "test/support/api_server_testing.h"
#include "test/support/process.h"

namespace nvr::api {
namespace {

using models::Json;
namespace fs = std::filesystem;

// One node's API server with a file store and retention over its data
// directory; the directory outlives the node.
struct settingsNode {
  // Members are built in this order and destroyed in reverse. The user store takes a reference to
  // *db, and the file store uses `logs` and `space`, so those have to come first.
  std::shared_ptr<storage::Pool> pool;
  std::unique_ptr<storage::Storage> db;
  auth::testing::StorageUsers tokenStore{*db};
  auth::ClientService tokens{tokenStore};
  testing::FakeCluster cluster;
  testing::IdleCaptureManager capture;
  std::shared_ptr<testing::MemoryLog> logs = std::make_shared<testing::MemoryLog>();
  storage::DiskSpaceCache space;
  storage::LocalFileStore files;
  net::Runtime rt{2};
  Context root = Context::Background().WithCancel();
  std::unique_ptr<storage::RetentionManager> retention;
  std::unique_ptr<node::APIParts> parts;  // outlives srv
  std::unique_ptr<Server> srv;
  std::string host;

  settingsNode(const fs::path& dir, models::UUID id, std::string_view host_,
               sys::VolumeProbe& volumes)
      : pool(storage::testing::OpenMigrated(dir / "nvr.db")),
        db(storage::New(pool)),
        cluster(id),
        space(volumes, Clock::Real()),
        files(testing::LoggerTo(logs), space),
        host(host_) {
    // Paths saved by an earlier node over the same directory are in place before retention and the
    // server start.
    files.SetPaths(storedStoragePaths(root, *db));
    storage::RetentionConfig cfg;
    // Two layers: the outer one is empty when the read failed, the inner one when nothing has been
    // saved yet. In both cases the default configuration stays.
    if (auto stored = storage::StoredRetention(root, *db); stored && *stored) cfg = **stored;
    retention =
        std::make_unique<storage::RetentionManager>(root, *db, files, cfg, testing::LoggerTo(logs));
    (void)retention->Start();
    parts = testing::NodeParts(root, testing::LoggerTo(logs), capture, *db, cluster, nullptr, rt,
                               testing::kClusterSecret);
    ServerDeps d;
    d.Capturer = &capture;
    d.Store = db.get();
    d.FileStore = &files;
    d.Cluster = &cluster;
    d.Retention = retention.get();
    d.Volumes = &volumes;
    d.ClientAuth = &tokens;
    // Port 0 lets the system choose a free port, so a restarted node usually has another address
    // than before.
    d.ListenAddr = host + ":0";
    d.RTSPRelayAddr = host + ":8554";
    d.Runtime = &rt;
    d.Shared = parts->Shared();
    srv = New(root, testing::LoggerTo(logs), std::move(d));
    EXPECT_TRUE(srv->Start());
  }
  ~settingsNode() {
    // The server stops first because its requests reach the retention manager and the stores
    // through plain pointers. The runtime it runs on is stopped last, before the members
    // themselves go.
    srv->Stop();
    retention->Stop();
    root.Cancel();
    rt.Stop();
  }
  // Asks the running server for its port, as the configured one is 0.
  std::string url() const { return fmt::format("http://{}:{}", host, srv->Port().value_or(0)); }
  models::Node member() const { return {.ID = cluster.NodeID(), .APIAddress = url()}; }
};

struct reply {
  // Stays 0 when no answer came: curl then prints 000 as the status.
  int status = 0;
  std::string body;
};

class NodeSettingsPeer : public ::testing::Test {
 protected:
  NodeSettingsPeer() {
    // The disks are plain directories. Their sizes come from the fake volumes, for the mount point
    // as well as for the archive directory that is created below it later.
    for (const fs::path& m : {disk1, disk2}) {
      fs::create_directories(m);
      volumes.SetSpace(m.string(), 100ull << 30, 60ull << 30);
      volumes.SetSpace((m / "QVL-ARCHIVE").string(), 100ull << 30, 60ull << 30);
    }
    // Both directories are presented as mounts of separate devices, since a path that is no mount
    // point is refused as a disk.
    volumes.SetMounts(std::vector<sys::Mount>{{.mountPoint = disk1.string(),
                                               .root = "/",
                                               .source = "/dev/vdb",
                                               .fsType = "ext4",
                                               .dev = makedev(8, 16)},
                                              {.mountPoint = disk2.string(),
                                               .root = "/",
                                               .source = "/dev/vdc",
                                               .fsType = "xfs",
                                               .dev = makedev(8, 32)}});
    // The SQLite file is created inside this directory, so it has to exist before the node opens
    // it.
    fs::create_directories(dataB);
    // B is held by pointer so that a test can destroy it and build it again; A lives as long as
    // the fixture.
    b = std::make_unique<settingsNode>(dataB, idB, "127.0.0.3", volumes);
    joinBoth();
  }

  // A sees itself and B as live, with B's current address.
  void joinBoth() { a.cluster.SetLiveNodes({a.member(), b->member()}); }

  // curl against A; `data` goes as a JSON body when given.
  reply curl(std::string_view method, std::string_view target, std::string_view data = "",
             std::string_view extra = "") {
    // The token is empty until the setup call has returned one, and that call is the first a test
    // makes.
    std::string args = fmt::format("-X {} -H 'Authorization: Bearer {}'", method, token);
    if (!data.empty()) {
      // The JSON goes through a file, so its quotes need no escaping in the shell. The temporary
      // stream closes at the end of the statement, which puts the data on disk before curl runs.
      std::ofstream(bodyFile, std::ios::trunc) << data;
      args += fmt::format(" -H 'Content-Type: application/json' --data-binary '@{}'",
                          bodyFile.string());
    }
    // The body goes to outFile and the status to standard output, so the captured output is the
    // bare number that atoi reads below.
    auto run = testsupport::RunCommand(
        fmt::format("curl -s --max-time 20 -o '{}' -w '%{{http_code}}' {} {} '{}{}'",
                    outFile.string(), args, extra, a.url(), target));
    std::ifstream in(outFile);
    std::stringstream s;
    s << in.rdbuf();
    return {std::atoi(run.output.c_str()), s.str()};
  }
  // The path names B while the request itself goes to A, which makes A pass it on.
  std::string onB(std::string_view rest) const {
    return fmt::format("/client-api/storage/node/{}{}", idB.String(), rest);
  }
  std::string archive(const fs::path& disk) const { return (disk / "QVL-ARCHIVE").string(); }

  testsupport::TempDir tmp;
  // The blanks in the second name test the quoting and percent-encoding of paths on their way to
  // B.
  const fs::path disk1 = tmp.Path() / "disk1", disk2 = tmp.Path() / "data disk 2";
  const fs::path dataB = tmp.Path() / "b", bodyFile = tmp.Path() / "body.json",
                 outFile = tmp.Path() / "out";
  sys::FakeVolumes volumes;
  // A's constructor takes the volumes by reference and opens its database in the temporary
  // directory, so both are declared above it.
  settingsNode a{tmp.Path(), models::UUID::New(), "127.0.0.2", volumes};
  // Fixed for the whole test: the restarted B has to come back under the same id.
  const models::UUID idB = models::UUID::New();
  std::unique_ptr<settingsNode> b;
  std::string token;
};

TEST_F(NodeSettingsPeer, ChangesThroughANodeHoldOnTheOtherAcrossItsRestart) {
  // Setup runs on A alone, so B has no account of its own when the changes reach it.
  reply setup = curl("POST", "/client-api/auth/setup",
                     Json{{"login", "admin"}, {"password", testing::kAdminPassword}}.dump());
  ASSERT_EQ(setup.status, 200) << setup.body;
  token = Json::parse(setup.body).value("access_token", "");

  for (const fs::path& disk : {disk1, disk2}) {
    // The request names the mount point; the answer gives the archive directory below it, which is
    // the path B stores.
    reply added = curl("POST", onB("/paths"), Json{{"mount_point", disk.string()}}.dump());
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(Json::parse(added.body), (Json{{"path", archive(disk)}}));
  }
  reply kept = curl("PUT", onB("/retention"), R"({"retention_days":14,"min_free_percent":12.5})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(Json::parse(kept.body), (Json{{"min_free_percent", 12.5}, {"retention_days", 14}}));
  // The blanks around the address are sent on purpose and are gone from the answer and from what
  // is stored.
  reply addr = curl("PUT", onB("/rtsp-advertise"), R"({"addr":" b.example:8555 "})");
  ASSERT_EQ(addr.status, 200) << addr.body;
  EXPECT_EQ(
      Json::parse(addr.body),
      (Json{{"addr", "b.example:8555"}, {"env_override", false}, {"effective", "b.example:8555"}}));

  // Shown on B, A untouched.
  EXPECT_EQ(b->files.Paths(), (std::vector{archive(disk1), archive(disk2)}));
  // The directory was really created on disk, blanks in its parent's name included.
  EXPECT_TRUE(fs::is_directory(archive(disk2)));
  // The running manager has the new values at once, before any restart.
  EXPECT_EQ(b->retention->Config().RetentionDays, 14);
  EXPECT_EQ(b->retention->Config().MinFreePercent, 12.5);
  // A passes the change on without applying it to its own store.
  EXPECT_TRUE(a.files.Paths().empty());

  // B's refusals come back with B's status and text.
  struct Refusal {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // A trailing "/" does not make the first disk a new one. The temporary directory exists but is
  // not among the mounts. The third body has two values out of range and the answer names the free
  // percentage, so that is checked first. The last address lacks a port.
  const Refusal refusals[] = {
      {"POST", onB("/paths"), Json{{"mount_point", disk1.string() + "/"}}.dump(), 409,
       "disk already added\n"},
      {"POST", onB("/paths"), Json{{"mount_point", tmp.Path().string()}}.dump(), 400,
       "mount_point is not a valid disk\n"},
      {"PUT", onB("/retention"), R"({"min_free_percent":101,"retention_days":-1})", 400,
       "min_free_percent must be between 0 and 100\n"},
      {"PUT", onB("/rtsp-advertise"), R"({"addr":"b.example"})", 400,
       "addr must be host:port (e.g. nvr.example.com:8555)\n"},
  };
  for (const Refusal& r : refusals) {
    reply got = curl(r.method, r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_EQ(got.body, r.text) << r.body;
  }

  // B again, over the same data directory and SQLite file.
  b.reset();
  // The old node was destroyed first; assigning alone would build the new one while the old still
  // had the database open.
  b = std::make_unique<settingsNode>(dataB, idB, "127.0.0.3", volumes);
  // B listens on a newly chosen port now, so A needs its address again before it can forward
  // anything.
  joinBoth();
  reply paths = curl("GET", onB("/paths"));
  ASSERT_EQ(paths.status, 200) << paths.body;
  std::vector<std::string> listed;
  for (const Json& p : Json::parse(paths.body)) listed.push_back(p.value("path", ""));
  // The paths come back in the order they were added.
  EXPECT_EQ(listed, (std::vector{archive(disk1), archive(disk2)})) << paths.body;
  EXPECT_EQ(Json::parse(curl("GET", onB("/retention")).body),
            (Json{{"min_free_percent", 12.5}, {"retention_days", 14}}));
  EXPECT_EQ(Json::parse(curl("GET", onB("/rtsp-advertise")).body)["addr"], "b.example:8555");

  // The query reaches B as sent: a percent-encoded blank and a trailing "/".
  reply removed = curl("DELETE", onB("/paths"), "",
                       fmt::format("-G --data-urlencode 'path={}/'", archive(disk2)));
  EXPECT_EQ(removed.status, 204) << removed.body;
  // The trailing "/" in the request did not keep the stored path from matching.
  EXPECT_EQ(b->files.Paths(), (std::vector{archive(disk1)}));
  // The database is checked besides the running store, as the next start reads the paths from
  // there.
  EXPECT_EQ(storage::StoredStoragePaths(Context(), *b->db), (std::vector{archive(disk1)}));

  // A's audit log holds each accepted change with B's id; B's holds none.
  auto rows = a.db->ListAuditEntries(Context(), storage::AuditFilter{});
  ASSERT_TRUE(rows) << rows.error();
  // Sorted by id, the rows follow the order of the changes, whatever order the query returned them
  // in.
  std::ranges::sort(*rows, {}, &models::AuditEntry::ID);
  std::vector<std::string> forwarded;
  for (const models::AuditEntry& e : *rows) {
    // Parsing without exceptions turns unreadable details into a value that is no object, which
    // the next line passes over together with entries that do not name B, such as those about A
    // itself.
    nvr::json::Sorted details = nvr::json::Sorted::parse(e.Details, nullptr, false);
    if (!details.is_object() || details.value("node_id", "") != idB.String()) continue;
    // The id has been checked, so it is taken out and the rest can be compared as text with its
    // keys sorted.
    details.erase("node_id");
    forwarded.push_back(fmt::format("{} {}", e.Action, details.dump()));
  }
  // Five accepted changes give five entries, and the four refusals left none. The address is
  // recorded trimmed, but the removed path as the client sent it, with its "/".
  EXPECT_EQ(forwarded,
            (std::vector<std::string>{
                fmt::format("storage_path_added {{\"path\":\"{}\"}}", archive(disk1)),
                fmt::format("storage_path_added {{\"path\":\"{}\"}}", archive(disk2)),
                "retention_updated {\"min_free_percent\":12.5,\"retention_days\":14}",
                "rtsp_advertise_updated {\"addr\":\"b.example:8555\"}",
                fmt::format("storage_path_removed {{\"path\":\"{}/\"}}", archive(disk2))}));
  auto rowsB = b->db->ListAuditEntries(Context(), storage::AuditFilter{});
  ASSERT_TRUE(rowsB) << rowsB.error();
  EXPECT_TRUE(rowsB->empty());

  // B no longer live.
  a.cluster.SetLiveNodes({a.member()});
  // B is still running here; A answers by its list of live nodes and does not try the old address.
  reply gone = curl("GET", onB("/retention"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, fmt::format("node {} not found or not alive\n", idB.String()));
}

}  // namespace
}  // namespace nvr::api
