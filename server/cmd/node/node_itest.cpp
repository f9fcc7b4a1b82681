// The node program as a process: exit codes, standard error, the log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "server/internal/storage/db.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"
#include "server/pkg/version/version.h"
#include "test/peers/error_receiver.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built node program as a child process in a temporary home and judges it from outside:
// by exit code, standard error, nvr.log and the database. A test calls start(), mostly awaitLog()
// and a signal, then wait(); startAndStop() does the whole round.
class NodeProcess : public testing::Test {
 protected:
  // The child inherits this umask, so the file modes checked later do not depend on the shell that
  // runs the tests. Only the home is made here; the "nvr" directory in it is left to the node or
  // to freshDataDir().
  void SetUp() override {
    ::umask(022);
    fs::create_directories(dir_);
  }

  // Starts the node with only `env` (plus the sanitizer settings), through
  // `launcher` when one is given; its standard error goes to a file that
  // wait() reads.
  void start(std::map<std::string, std::string> env, std::vector<std::string> launcher = {}) {
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) env[keep] = v;
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    // The node program is built beside this test.
    fs::path node = fs::read_symlink("/proc/self/exe").parent_path() / "node";
    // The program follows the launcher's own arguments: with prlimit in front, prlimit is run and
    // executes the node; without a launcher the node's path is the first argument.
    launcher.push_back(node.string());
    node_.emplace(nvr::testsupport::ProcessOptions{
        .args = std::move(launcher), .env = std::move(entries), .output = stderrFile()});
    ASSERT_TRUE(node_->Started());
  }

  // Waits for the exit; returns the exit code and fills `stderrText`.
  int wait(std::string& stderrText) {
    // The file is read after the exit, when nothing more can be added to it.
    int code = node_->Wait();
    stderrText = nvr::testsupport::ReadFile(stderrFile());
    return code;
  }

  fs::path stderrFile() const { return tmp_.Path() / "stderr"; }

  // Parses the log from its beginning on each call, so records of earlier runs in the same file
  // are included. ordered_json keeps the keys as they were written, which the check of the key
  // order needs.
  std::vector<nlohmann::ordered_json> logLines() {
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& line : nvr::testsupport::FinishedLines(
             nvr::testsupport::ReadFile(dir_ / "nvr" / "logs" / "nvr.log")))
      out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }

  // Replaces `lines_` as findLog() does, so a record pointer obtained earlier must not be used
  // after this call.
  bool logHas(const std::string& msg) { return findLog(msg) != nullptr; }

  // The first record with `msg` of the last logLines() call, or null.
  const nlohmann::ordered_json* findLog(const std::string& msg) {
    // The result points into `lines_`, and this assignment ends the life of the records returned
    // before. Copy what is needed from one record before looking for the next.
    lines_ = logLines();
    for (const auto& l : lines_) {
      if (l["msg"] == msg) return &l;
    }
    return nullptr;
  }

  // The raw text, for searching the log for a value that must not stand anywhere in it, whatever
  // the field. A log that cannot be opened gives an empty string.
  std::string logText() {
    std::ifstream in(dir_ / "nvr" / "logs" / "nvr.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waiting for a record is a sync point, not a timing assertion.
  bool awaitLog(const std::string& msg) {
    // 3000 rounds of 10 ms give the node at least 30 s. The log alone is watched: a node that
    // exits early still costs the whole wait, and a record left by an earlier run in the same file
    // is accepted at once.
    for (int i = 0; i < 3000; ++i) {
      if (logHas(msg)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The node's listeners stay on loopback, on ports free for this test.
  std::map<std::string, std::string> baseEnv() {
    // The API port and the gossip address are fixed for the test, so URLs can be built from them
    // and a second start uses them again; the relay port is chosen anew on each call.
    return {{"LOCALAPPDATA", dir_.string()},
            {"NVR_API_ADDR", "127.0.0.1:" + std::to_string(apiPort_)},
            {"NVR_GOSSIP_BIND", gossipAddr_},
            {"NVR_RTSP_RELAY_ADDR",
             "127.0.0.1:" + std::to_string(nvr::testsupport::FreeLoopbackPort())}};
  }

  // Starts the node, waits for "node started", stops it with `sig` and
  // returns the exit code.
  int startAndStop(std::map<std::string, std::string> env, int sig = SIGTERM) {
    start(std::move(env));
    // Signalling before this record could stop the node in the middle of its start-up. The -1
    // makes a caller that expects an exit code of 0 fail as well.
    if (!awaitLog("node started")) {
      ADD_FAILURE() << "no \"node started\"";
      return -1;
    }
    node_->Signal(sig);
    std::string err;
    int code = wait(err);
    // A node that came up reports through its log, so a normal run must leave standard error
    // empty.
    EXPECT_EQ(err, "");
    return code;
  }

  // An empty data directory whose node_config holds `stored`, as an earlier
  // run, an installer or a hand edit leaves it.
  void freshDataDir(const std::map<std::string, std::string>& stored) {
    // This removes the log along with the database, so later searches see only the run that
    // follows.
    fs::remove_all(dir_ / "nvr");
    fs::create_directories(dir_ / "nvr");
    auto pool = nvr::storage::NewDB(dbFile());
    ASSERT_TRUE(pool) << pool.error();
    // The table for the settings has to exist before SetConfig writes to it. The node then finds a
    // database that is already migrated, and the pool is closed before the node starts.
    ASSERT_TRUE(nvr::storage::Migrate(nvr::Context(), **pool));
    auto store = nvr::storage::New(*pool);
    for (const auto& [k, v] : stored) ASSERT_TRUE(store->SetConfig(nvr::Context(), k, v));
    (*pool)->Close();
  }

  fs::path dbFile() const { return dir_ / "nvr" / "nvr.db"; }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : logLines()) out.push_back(l["msg"]);
    return out;
  }

  const uint16_t apiPort_ = nvr::testsupport::FreeLoopbackPort();
  const std::string gossipAddr_ = nvr::testsupport::SpareLoopbackAddress();
  nvr::testsupport::TempDir tmp_{"node-itest"};
  // Built from `tmp_`, so it must stay declared after it.
  const fs::path dir_ = tmp_.Path() / "home";  // the node's LOCALAPPDATA
  // Holds the records that findLog() points into.
  std::vector<nlohmann::ordered_json> lines_;
  // Declared last and therefore destroyed first, before the temporary directory that the process
  // works in.
  std::optional<nvr::testsupport::Process> node_;
};

// Both bad variables are reported in one line, joined by "; ". Their order is the node's own: the
// environment is passed sorted by name, with NVR_EXPORT_RATE_MBPS first, yet the message begins
// with NVR_RELAY_TLS_INSECURE.
TEST_F(NodeProcess, MalformedVariablesExitBeforeAnyLogFile) {
  start({{"LOCALAPPDATA", dir_.string()},
         {"NVR_EXPORT_RATE_MBPS", "abc"},
         {"NVR_RELAY_TLS_INSECURE", "yes"}});
  std::string err;
  EXPECT_EQ(wait(err), 1);
  EXPECT_EQ(err,
            "parse env config: NVR_RELAY_TLS_INSECURE: invalid boolean \"yes\"; "
            "NVR_EXPORT_RATE_MBPS: invalid integer \"abc\"\n");
  // The home is still empty, so not even the "nvr" directory was made before the variables were
  // parsed.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(NodeProcess, UnusableLogDirectory) {
  // A regular file in the place of a parent directory makes mkdir fail with "Not a directory" for
  // any user; permission bits would not stop a test run as root.
  std::ofstream(dir_ / "file") << "x";
  start({{"LOCALAPPDATA", dir_.string()}, {"NVR_LOG_DIR", (dir_ / "file" / "logs").string()}});
  std::string err;
  EXPECT_EQ(wait(err), 1);
  const std::string blocker = (dir_ / "file").string();
  EXPECT_EQ(err, "init logger: create log directory " + blocker + "/logs: mkdir " + blocker +
                     ": Not a directory\n");
}

TEST_F(NodeProcess, NodeIDForms) {
  struct Case {
    const char* name;
    const char* given;
  };
  // The one form in which the node must log its id, whichever spelling it was given: lower case,
  // with dashes, without braces or prefix.
  const std::string canonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const Case cases[] = {
      {"upper case", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8"},
      {"braces", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}"},
      {"urn", "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
      {"32 hex", "6ba7b8109dad41d180b400c04fd430c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // findLog() returns the first match, so without this the record of the previous case would be
    // checked again.
    fs::remove_all(dir_ / "nvr");
    auto env = baseEnv();
    env["NVR_NODE_ID"] = c.given;
    EXPECT_EQ(startAndStop(env), 0);
    const auto* started = findLog("node started");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ((*started)["id"], canonical);
  }
}

TEST_F(NodeProcess, InvalidNodeIDEndsStartUp) {
  auto env = baseEnv();
  env["NVR_NODE_ID"] = "abc";
  start(env);
  std::string err;
  EXPECT_EQ(wait(err), 1);
  // The log is already open at this point, so the error goes there and standard error stays empty,
  // unlike with a malformed variable.
  EXPECT_EQ(err, "");
  const auto* rec = findLog("invalid NVR_NODE_ID");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_EQ((*rec)["err"], "invalid UUID \"abc\"");
  EXPECT_FALSE(logHas("node started"));
  // The id is checked before the database is opened, so a bad one leaves no database file behind.
  EXPECT_FALSE(fs::exists(dir_ / "nvr" / "nvr.db"));
}

TEST_F(NodeProcess, UnusableDatabasePath) {
  std::ofstream(dir_ / "file") << "x";
  auto env = baseEnv();
  // Only the database lies under the regular file; the log keeps its usual place and can carry the
  // error.
  env["NVR_DB_PATH"] = (dir_ / "file" / "nvr.db").string();
  start(env);
  std::string err;
  EXPECT_EQ(wait(err), 1);
  const auto* rec = findLog("db open");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_FALSE((*rec)["err"].get<std::string>().empty());
  EXPECT_FALSE(logHas("node started"));
}

// Started as a plain service unit starts it, with a low soft limit of open
// files, the node raises it to the hard limit and says both.
TEST_F(NodeProcess, RaisesItsOpenFileLimit) {
  // The child inherits the test's own hard limit, so the expected value is read here instead of
  // being fixed.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "hard limit of open files is " << own.rlim_max;
  // prlimit lowers the soft limit to 256, keeps the hard one and then executes the node. With a
  // hard limit of 4096 it gets "--nofile=256:4096", and both logged fields must say 4096.
  start(baseEnv(), {"/usr/bin/prlimit", "--nofile=256:" + std::to_string(own.rlim_max), "--"});
  ASSERT_TRUE(awaitLog("node started"));
  node_->Signal(SIGTERM);
  std::string err;
  EXPECT_EQ(wait(err), 0) << err;
  const auto* started = findLog("node started");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ((*started)["open_files"], own.rlim_max);
  EXPECT_EQ((*started)["open_files_hard"], own.rlim_max);
}

TEST_F(NodeProcess, ClusterIdentityIsGeneratedOnceAndKept) {
  EXPECT_EQ(startAndStop(baseEnv()), 0);
  const auto* generated = findLog("generated cluster_id");
  ASSERT_NE(generated, nullptr);
  // Copied out now, because the next findLog() replaces the records that `generated` points into.
  const std::string clusterID = (*generated)["cluster_id"];
  const auto* secretRecord = findLog("generated cluster_secret");
  ASSERT_NE(secretRecord, nullptr);
  // The four keys are time, level, msg and service. A secret logged as an attribute would be a
  // fifth.
  EXPECT_EQ(secretRecord->size(), 4u) << secretRecord->dump();  // no attributes

  // The first run's text is kept for the search for the secret at the end. The file is then
  // removed, so that the two "generated" checks below look at the second run alone.
  const std::string firstLog = logText();
  fs::remove(dir_ / "nvr" / "logs" / "nvr.log");
  EXPECT_EQ(startAndStop(baseEnv()), 0);
  EXPECT_FALSE(logHas("generated cluster_id"));
  EXPECT_FALSE(logHas("generated cluster_secret"));

  // The stored values are read once the node has exited, and the id must still be the one the
  // first run logged.
  auto pool = nvr::storage::NewDB(dir_ / "nvr" / "nvr.db");
  ASSERT_TRUE(pool) << pool.error();
  auto store = nvr::storage::New(*pool);
  auto storedID = store->GetConfig(nvr::Context(), "cluster_id");
  auto secret = store->GetConfig(nvr::Context(), "cluster_secret");
  (*pool)->Close();
  ASSERT_TRUE(storedID && secret);
  EXPECT_EQ(*storedID, clusterID);
  // The id has 16 characters and the secret 32, both from lower-case letters and digits.
  for (const auto& [value, length] : {std::pair{*storedID, 16u}, std::pair{*secret, 32u}}) {
    EXPECT_EQ(value.size(), length);
    EXPECT_EQ(value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
  // Neither run may have written the secret to its log, in any field or message.
  EXPECT_EQ((firstLog + logText()).find(*secret), std::string::npos);
}

TEST_F(NodeProcess, UnreadableClusterIdentityEndsStartUp) {
  EXPECT_EQ(startAndStop(baseEnv()), 0);
  {
    auto pool = nvr::storage::NewDB(dir_ / "nvr" / "nvr.db");
    ASSERT_TRUE(pool) << pool.error();
    // With the table renamed, the read itself fails, which differs from a table that merely lacks
    // the key. The node must end then: if it took the error for a missing identity, it would
    // generate a new one and no longer match its cluster.
    auto renamed =
        (*pool)->Exec(nvr::Context(), "ALTER TABLE node_config RENAME TO node_config_saved");
    (*pool)->Close();
    ASSERT_TRUE(renamed) << renamed.error();
  }
  start(baseEnv());
  std::string err;
  EXPECT_EQ(wait(err), 1);
  const auto* rec = findLog("read cluster_id");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_NE((*rec)["err"].get<std::string>().find("node_config"), std::string::npos);
  // Only the first start generated an identity or got as far as "node started".
  auto msgs = messages();
  // Both runs wrote to the same log, so a count of 1 means that the second start added none.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "generated cluster_id"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "node started"), 1);
}

TEST_F(NodeProcess, StopSignalRunsTheStopStepsInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // Each signal gets a new log; otherwise the first "node started" would be that of the SIGTERM
    // run, with both runs behind it.
    fs::remove_all(dir_ / "nvr");
    auto env = baseEnv();
    env["TZ"] = "UTC";
    EXPECT_EQ(startAndStop(env, sig), 0);
    auto msgs = messages();
    auto started = std::find(msgs.begin(), msgs.end(), "node started");
    ASSERT_NE(started, msgs.end());
    // The comparison takes in everything up to the end of the log, so an added, missing or moved
    // message after "node started" fails the test, whatever its level.
    EXPECT_EQ(std::vector<std::string>(started + 1, msgs.end()),
              (std::vector<std::string>{"shutdown: stopping tunnel", "shutdown: stopping api",
                                        "shutdown: stopping streaming",
                                        "shutdown: stopping cluster", "shutdown: stopping capture",
                                        "shutdown: stopping retention", "node stopped"}));
    auto lines = logLines();
    // The first stop step is a DEBUG record, so the list above also depends on debug records being
    // written by default.
    EXPECT_EQ(lines[size_t(started - msgs.begin()) + 1]["level"], "DEBUG");
    // The node has exited, so both reads of the log give the same records and an index into `msgs`
    // fits `lines`.
    const auto& rec = lines[size_t(started - msgs.begin())];
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "service", "id", "name",
                                              "admin_ui", "open_files", "open_files_hard"}));
    EXPECT_EQ(rec["service"], "node");
    EXPECT_EQ(rec["name"], "node-1");
    EXPECT_EQ(rec["admin_ui"], "http://localhost:" + std::to_string(apiPort_));
    // No id was given, so the node made one: 32 hex digits and 4 dashes.
    EXPECT_EQ(std::string(rec["id"]).size(), 36u);
    EXPECT_TRUE(fs::exists(dir_ / "nvr" / "nvr.db"));
    // Under umask 022 a plain mkdir with mode 777 would give 755 and a plain file with mode 666
    // would give 644. The values here therefore show that the node asks for narrower modes itself.
    EXPECT_EQ(nvr::testsupport::FileMode(dir_ / "nvr"), "700");
    EXPECT_EQ(nvr::testsupport::FileMode(dir_ / "nvr" / "logs"), "750");
    EXPECT_EQ(nvr::testsupport::FileMode(dir_ / "nvr" / "logs" / "nvr.log"), "640");
  }
}

TEST_F(NodeProcess, ErrorRecordsBecomeReportsWithTheNodeTags) {
  nvr::testpeers::ErrorReceiver rx;
  std::ofstream(dir_ / "file") << "x";
  auto env = baseEnv();
  env["NVR_SENTRY_DSN"] = rx.Dsn();
  env["NVR_NODE_ID"] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  env["NVR_NODE_NAME"] = "edge-7";
  // The unusable database path is what provokes an error record soon after start-up.
  env["NVR_DB_PATH"] = (dir_ / "file" / "nvr.db").string();
  start(env);
  std::string err;
  EXPECT_EQ(wait(err), 1);
  const auto* enabled = findLog("sentry error reporting enabled");
  ASSERT_NE(enabled, nullptr);
  // The build's environment (release builds are "production"), "development"
  // when the build names none; the reports carry the same.
  const std::string environment = nvr::version::Environment().empty()
                                      ? "development"
                                      : std::string(nvr::version::Environment());
  EXPECT_EQ((*enabled)["environment"], environment);
  EXPECT_FALSE((*enabled)["release"].get<std::string>().empty());
  // The final flush has delivered the report before the exit.
  auto events = rx.Events();
  // One error record gives one event; the informational record about reporting being enabled must
  // not become an event too.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["environment"], environment);
  EXPECT_EQ(events[0]["message"]["formatted"], "db open");
  EXPECT_EQ(events[0]["server_name"], "edge-7");
  EXPECT_EQ(events[0]["tags"]["node_id"], "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_EQ(events[0]["tags"]["node_name"], "edge-7");
}

TEST_F(NodeProcess, MalformedDsnDisablesReporting) {
  auto env = baseEnv();
  env["NVR_SENTRY_DSN"] = "not a dsn";
  // Reporting is optional: with a malformed DSN the node still starts, stops with 0 and leaves
  // only a warning.
  EXPECT_EQ(startAndStop(env), 0);
  const auto* warning = findLog("sentry init failed, error reporting disabled");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ((*warning)["level"], "WARN");
  EXPECT_FALSE((*warning)["err"].get<std::string>().empty());
  EXPECT_FALSE(logHas("sentry error reporting enabled"));
}

}  // namespace

// A run killed while it recorded leaves the segment it had open without a row;
// the next start removes what is no whole segment.
TEST_F(NodeProcess, AnEmptySegmentFileOfAKilledRunIsRemovedAtStart) {
  const fs::path media = tmp_.Path() / "segments";
  // The path is camera id, day, then the start time in Unix milliseconds: 1741341600000 is 10:00
  // UTC on 2025-03-07, the day of the directory. The database is new, so no row can belong to the
  // file.
  const fs::path left = media / "0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b" / "2025-03-07" /
                        "1741341600000.mp4";
  fs::create_directories(left.parent_path());
  std::ofstream(left).close();
  // Dated an hour back, as a file of an earlier run would be, not one that is being written now.
  fs::last_write_time(left, fs::file_time_type::clock::now() - 1h);
  auto env = baseEnv();
  env["NVR_STORAGE_PATH"] = media.string();
  start(env);
  // Waits for the record of the cleanup itself, since "node started" would not show that the
  // cleanup has run.
  ASSERT_TRUE(awaitLog("retention: segment files without a row"));
  node_->Signal(SIGTERM);
  std::string err;
  EXPECT_EQ(wait(err), 0);
  EXPECT_FALSE(fs::exists(left));
  const auto* rec = findLog("retention: segment files without a row");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["removed"], 1);
  EXPECT_EQ((*rec)["path"], media.string());
}

// Settings stored by earlier runs (or set by the installer) are read back at
// start, and what was read is logged once.
TEST_F(NodeProcess, StoredSettingsAreReadBackAtStart) {
  // One row of the table: what is stored, what the environment adds, and which messages the start
  // must and must not log.
  struct Case {
    std::string name;
    std::map<std::string, std::string> stored;  // node_config before the start
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;  // messages that must appear
    std::vector<std::string> absent;    // messages that must not
  };
  const std::string storagePath = (tmp_.Path() / "segments").string();
  // The malformed values differ in kind: "[1," is JSON cut short, while "{}" parses but is an
  // object where the path setting is an array. Neither keeps the node from starting. The last case
  // adds "/./" to the path, which must be logged without it.
  const std::vector<Case> cases = {
      {"nothing stored",
       {},
       {},
       {"no storage paths configured, segment recording is disabled until storage is added via "
        "API"},
       {"loaded retention config", "loaded storage paths from config"}},
      {"stored values",
       {{"retention", R"({"retention_days": 30})"},
        {"storage_paths", nlohmann::json::array({storagePath}).dump()}},
       {},
       {"loaded retention config", "loaded storage paths from config"},
       {"malformed retention config in node_config, using defaults"}},
      {"malformed values",
       {{"retention", "[1,"}, {"storage_paths", "{}"}},
       {},
       {"malformed retention config in node_config, using defaults"},
       {"loaded storage paths from config", "loaded retention config"}},
      {"storage path from the environment",
       {},
       {{"NVR_STORAGE_PATH", storagePath}},
       {"using NVR_STORAGE_PATH as storage path"},
       {"no storage paths configured, segment recording is disabled until storage is added via "
        "API"}},
      {"storage path from the environment in another spelling",
       {},
       {{"NVR_STORAGE_PATH", storagePath + "/./"}},
       {"using NVR_STORAGE_PATH as storage path"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal failure inside a helper returns from the helper only; this wrapper ends the test
    // too, before a node is started on a half-made database.
    ASSERT_NO_FATAL_FAILURE(freshDataDir(c.stored));
    auto env = baseEnv();
    // insert() keeps a key that is already there, so a case can add variables to the base
    // environment but not replace them.
    env.insert(c.env.begin(), c.env.end());
    EXPECT_EQ(startAndStop(env), 0);
    for (const auto& msg : c.expected) EXPECT_TRUE(logHas(msg)) << msg;
    for (const auto& msg : c.absent) EXPECT_FALSE(logHas(msg)) << msg;
    // These checks apply where the record exists; whether it has to exist is settled by the two
    // lists above.
    if (const auto* rec = findLog("loaded retention config")) {
      EXPECT_EQ((*rec)["retention_days"], 30);
      // The stored JSON names only retention_days, so this field shows its default.
      EXPECT_EQ((*rec)["min_free_percent"], 0);
    }
    if (const auto* rec = findLog("loaded storage paths from config")) {
      EXPECT_EQ((*rec)["paths"], storagePath);
    }
    if (const auto* rec = findLog("using NVR_STORAGE_PATH as storage path")) {
      EXPECT_EQ((*rec)["path"], storagePath);
    }
  }
}

// A storage path stored with a trailing "/" is served in the form the storage
// routes compare with, so that either spelling removes it.
TEST_F(NodeProcess, AStoredStoragePathInAnotherSpellingIsListedCleanAndRemovable) {
  // Stored before the start, so that the node does not generate a secret and the test knows what
  // to send in the peer header.
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string storagePath = (tmp_.Path() / "segments").string();
  fs::create_directories(storagePath);
  const std::string paths =
      "http://127.0.0.1:" + std::to_string(apiPort_) + "/internal/storage/paths";
  const std::string asPeer = " -H 'X-Cluster-Secret: " + secret + "' ";
  // Each round stores the path with the slash; only the spelling sent with the DELETE changes.
  for (const std::string& spelling : {storagePath + "/", storagePath}) {
    SCOPED_TRACE(spelling);
    ASSERT_NO_FATAL_FAILURE(
        freshDataDir({{"cluster_secret", secret},
                      {"storage_paths", nlohmann::json::array({storagePath + "/"}).dump()}}));
    start(baseEnv());
    ASSERT_TRUE(awaitLog("node started"));
    auto listed = nvr::testsupport::RunCommand("curl -s" + asPeer + "'" + paths + "'");
    // With exceptions off, an answer that is no JSON becomes a discarded value, which is no array,
    // so the assertion below fails and prints the raw output.
    auto body = nlohmann::json::parse(listed.output, nullptr, false);
    ASSERT_TRUE(body.is_array() && body.size() == 1) << listed.output;
    EXPECT_EQ(body[0]["path"], storagePath);
    // -G moves the encoded path into the query string, and -X keeps the method DELETE. The body is
    // dropped, so the output is the status code alone.
    auto removed = nvr::testsupport::RunCommand(
        "curl -s -o /dev/null -w '%{http_code}' -X DELETE -G --data-urlencode 'path=" + spelling +
        "'" + asPeer + "'" + paths + "'");
    EXPECT_EQ(removed.output, "204");
    node_->Signal(SIGTERM);
    std::string err;
    EXPECT_EQ(wait(err), 0);

    auto pool = nvr::storage::NewDB(dbFile());
    ASSERT_TRUE(pool) << pool.error();
    // The removal must have reached the database as an empty list. The fallback "" keeps a failed
    // read from passing for one.
    EXPECT_EQ(nvr::storage::New(*pool)->GetConfig(nvr::Context(), "storage_paths").value_or(""),
              "[]");
    (*pool)->Close();
  }
}

// Segment rows written under a stored path's older spelling take the form the path is loaded
// in, before retention looks for the path's oldest rows.
TEST_F(NodeProcess, SegmentRowsUnderAnOlderSpellingOfAStoredPathTakeItsCleanForm) {
  const std::string storagePath = (tmp_.Path() / "segments").string();
  fs::create_directories(storagePath);
  // Creates the tables that the rows below go into; the node has not run yet.
  ASSERT_NO_FATAL_FAILURE(
      freshDataDir({{"storage_paths", nlohmann::json::array({storagePath + "/"}).dump()}}));
  {
    auto pool = nvr::storage::NewDB(dbFile());
    ASSERT_TRUE(pool) << pool.error();
    const std::string cam = "0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b";
    ASSERT_TRUE(
        (*pool)->Exec(nvr::Context(), "INSERT INTO cameras (id, name) VALUES (?, 'c')", {cam}));
    // Two rows carry the trailing slash and one is already clean, so the logged count must be 2,
    // not 3.
    for (const std::string& path : {storagePath + "/", storagePath + "/", storagePath}) {
      ASSERT_TRUE((*pool)->Exec(nvr::Context(),
                                "INSERT INTO segments (camera_id, start_time, end_time, "
                                "storage_key, file_size, storage_path) VALUES (?, "
                                "'2025-01-01T00:00:00Z', '2025-01-01T00:00:10Z', 'k', 1, ?)",
                                {cam, path}));
    }
    (*pool)->Close();
  }
  EXPECT_EQ(startAndStop(baseEnv()), 0);
  const auto* moved = findLog("segment rows moved to the clean storage path");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ((*moved)["from"], storagePath + "/");
  EXPECT_EQ((*moved)["path"], storagePath);
  EXPECT_EQ((*moved)["rows"], 2);

  auto pool = nvr::storage::NewDB(dbFile());
  ASSERT_TRUE(pool) << pool.error();
  // The three rows now share one path, so a single entry is listed; a row left with the slash
  // would add a second.
  EXPECT_EQ(nvr::storage::New(*pool)
                ->SegmentStoragePaths(nvr::Context())
                .value_or(std::vector<std::string>{}),
            std::vector<std::string>{storagePath});
  (*pool)->Close();
}

// The API answers on NVR_API_ADDR once "node started" is logged.
TEST_F(NodeProcess, ServesHealthOnItsAPIAddress) {
  start(baseEnv());
  ASSERT_TRUE(awaitLog("node started"));
  // The request carries no token or secret, so the health route has to answer without either.
  auto health = nvr::testsupport::RunCommand(
      "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(apiPort_) +
      "/health");
  EXPECT_EQ(health.output, "200");
  node_->Signal(SIGTERM);
  std::string err;
  EXPECT_EQ(wait(err), 0);
}

// A listener that cannot bind ends the node with 1, after "node started" and
// the whole ordered shutdown.
TEST_F(NodeProcess, TakenAPIPortEndsTheNodeThroughTheShutdown) {
  // Holds its port for the whole test, so the node's bind to the same address fails.
  nvr::testsupport::LoopbackListener taken;
  auto env = baseEnv();
  env["NVR_API_ADDR"] = "127.0.0.1:" + std::to_string(taken.Port());
  start(env);
  std::string err;
  // No signal is sent: the failed listener alone makes the node shut down, and the exit code still
  // tells of the failure.
  EXPECT_EQ(wait(err), 1);
  auto msgs = messages();
  auto started = std::find(msgs.begin(), msgs.end(), "node started");
  auto failed = std::find(msgs.begin(), msgs.end(), "api server error");
  ASSERT_NE(started, msgs.end());
  ASSERT_NE(failed, msgs.end());
  EXPECT_LT(started, failed);
  // The search begins at the error, so the stop step found is one that followed it.
  EXPECT_NE(std::find(failed, msgs.end(), "shutdown: stopping retention"), msgs.end());
  EXPECT_EQ(msgs.back(), "node stopped");
}

// A relay port in use costs the relay only.
TEST_F(NodeProcess, TakenRelayPortLeavesTheNodeRunning) {
  nvr::testsupport::LoopbackListener taken;
  auto env = baseEnv();
  env["NVR_RTSP_RELAY_ADDR"] = "127.0.0.1:" + std::to_string(taken.Port());
  // A 0 here means that the node logged "node started", ran until the signal and stopped normally,
  // all without its relay.
  EXPECT_EQ(startAndStop(env), 0);
  const auto* rec = findLog("RTSP relay failed to start (non-fatal)");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["level"], "WARN");
}
