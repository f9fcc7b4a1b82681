// The node's API server for load tests: the whole chain (request stage with
// the access log into a rotating log file, router, token check, gates) over a
// real SQLite store in a temporary directory, with a first administrator.
// Prints "<port> <access token>", serves until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "server/cmd/node/api_parts.h"
#include "server/internal/api/http/server.h"
#include "server/internal/auth/storage_users_test_util.h"
#include "server/internal/storage/migrate.h"
#include "server/platform/http/recorder.h"
#include "test/support/idle_capture_testing.h"

namespace {

// A cluster of one node: nothing to tell, nobody to hear.
class loneNode final : public nvr::api::Cluster {
 public:
  nvr::Status Broadcast(const nvr::models::ClusterEvent&) override { return {}; }
  std::string LocalNodeID() const override { return id_.String(); }
  // The requested ID is ignored and this node's own is returned, so whatever is assigned lands
  // here.
  nvr::models::UUID AssignNode(const nvr::models::UUID&) override { return id_; }
  void OnEvent(nvr::api::EventListener) override {}
  std::vector<nvr::models::Node> LiveNodes() const override { return {}; }

 private:
  // Generated once per process, so LocalNodeID and AssignNode name the same node for the whole
  // run.
  nvr::models::UUID id_ = nvr::models::UUID::New();
};

// A string_view need not end in a NUL, so its length is passed with it. Returns 1, which lets main
// report and exit in one statement.
int fail(std::string_view step, const nvr::Error& err) {
  std::fprintf(stderr, "%.*s: %s\n", int(step.size()), step.data(), err.Message().c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace nvr;
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/nvr-api-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  Context root = Context::Background().WithCancel();

  auto logging = log::New("node", dir / "logs");
  if (!logging) return fail("open log", logging.error());
  auto pool = storage::NewDB(dir / "nvr.db");
  if (!pool) return fail("open db", pool.error());
  if (auto st = storage::Migrate(root, **pool); !st) return fail("migrate", st.error());
  std::unique_ptr<storage::Storage> db = storage::New(*pool);
  auth::testing::StorageUsers users(*db);
  auth::ClientService tokens(users);
  loneNode cluster;
  api::testing::IdleCaptureManager capture;
  net::Runtime rt(net::Runtime::DefaultThreads());

  // The store, cluster, capture and runtime are declared earlier, so they are destroyed after
  // parts and the server. Keep that order when adding a dependency.
  node::APIParts parts(root, logging->logger,
                       node::APIInputs{.capture = capture,
                                       .store = *db,
                                       .cluster = cluster,
                                       .runtime = rt,
                                       .clusterID = "bench",
                                       .clusterSecret = "bench-secret"});
  api::ServerDeps d;
  d.Capturer = &capture;
  d.Store = db.get();
  d.Cluster = &cluster;
  d.ClientAuth = &tokens;
  // Port 0 lets the kernel pick a free port; the one it picked is read back from Port() for the
  // output line.
  d.ListenAddr = "127.0.0.1:0";
  d.Runtime = &rt;
  d.Shared = parts.Shared();
  std::unique_ptr<api::Server> srv = api::New(root, logging->logger, std::move(d));
  if (auto st = srv->Start(); !st) return fail("start", st.error());

  // contentLength is written by hand and has to match the body: the JSON below is exactly 45
  // bytes. Changing the login or password means counting again.
  auto setup = http::Request::Make({.method = "POST",
                                    .target = "/client-api/auth/setup",
                                    .headers =
                                        [] {
                                          http::Headers h;
                                          h.Set("Content-Type", "application/json");
                                          return h;
                                        }(),
                                    .contentLength = 45,
                                    .body = std::make_shared<http::StringBody>(
                                        R"({"login":"admin","password":"bench-password"})")});
  if (!setup) return fail("setup request", setup.error());
  http::ResponseRecorder rec;
  // The handler is called directly with an in-memory recorder, so creating the administrator needs
  // no client connection.
  srv->Handler()(rec, *setup);
  if (rec.StatusCode() != 200) return fail("setup", Error(std::string(rec.BodyText())));
  std::string token = models::Json::parse(rec.BodyText()).value("access_token", "");

  std::printf("%u %s\n", srv->Port().value_or(0), token.c_str());
  // Stdout into a pipe is fully buffered; without the flush a parent process waiting for this line
  // would block while the server waits on stdin.
  std::fflush(stdout);
  std::string line;
  // Input lines are discarded; only end of input or a read error ends the loop.
  while (std::getline(std::cin, line)) {
  }
  (void)srv->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(2)));
  // The server stops before the context, runtime, log and database that its requests use.
  srv->Stop();
  root.Cancel();
  rt.Stop();
  (void)logging->closer->Close();
  // The database is closed before its directory is deleted.
  pool->get()->Close();
  std::filesystem::remove_all(dir);
}
