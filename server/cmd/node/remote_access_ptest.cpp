// Remote access of the node program against the python3-websockets relay of
// the tunnel's tests, curl as the client: switched on it is "connecting" while
// the relay refuses and "connected" once one accepts, switched off it is
// "disabled", and a restart with it on starts the tunnel by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "server/internal/tunnel/python_relay_testing.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Polls `done` for up to a minute: a sync point, not a timing assertion.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The headers of the node's connections that the relay accepted.
std::vector<json> acceptedConnections(const nvr::tunnel::testing::PythonRelay& relay) {
  std::vector<json> out;
  for (const json& e : relay.Events()) {
    if (e.value("event", "") == "connect") out.push_back(e["headers"]);
  }
  return out;
}

class RemoteAccess : public testing::Test {
 protected:
  void startNode(const std::string& relayURL) {
    std::vector<std::string> env = {
        "LOCALAPPDATA=" + (tmp_.Path() / "home").string(),
        "NVR_API_ADDR=127.0.0.1:" + std::to_string(apiPort_),
        "NVR_RTSP_RELAY_ADDR=127.0.0.1:" + std::to_string(rtspPort_),
        "NVR_GOSSIP_BIND=" + gossipAddr_,
        "NVR_RELAY_URL=" + relayURL,
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    fs::path node = fs::read_symlink("/proc/self/exe").parent_path() / "node";
    node_.emplace(nvr::testsupport::ProcessOptions{
        .args = {node.string()}, .env = std::move(env), .output = tmp_.Path() / "node.stderr"});
    ASSERT_TRUE(node_->Started());
    // The log file goes on across runs: this run's start is the next one.
    ASSERT_TRUE(eventually([&] { return logCount("node started") > starts_; })) << nodeLog();
    ++starts_;
  }
  int stopNode() {
    node_->Signal(SIGTERM);
    int code = node_->Wait();
    node_.reset();
    return code;
  }
  std::string nodeLog() {
    return nvr::testsupport::ReadFile(tmp_.Path() / "home" / "nvr" / "logs" / "nvr.log");
  }
  // The log lines holding `text`, in every run so far.
  int logCount(std::string_view text) {
    int n = 0;
    std::istringstream in(nodeLog());
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  struct reply {
    int status = 0;
    json body;
  };
  reply curl(const std::string& method, const std::string& target, const std::string& data = "") {
    const fs::path out = tmp_.Path() / "out", body = tmp_.Path() / "body.json";
    std::string args = "-X " + method;
    if (!token_.empty()) args += " -H 'Authorization: Bearer " + token_ + "'";
    if (!data.empty()) {
      std::ofstream(body, std::ios::trunc) << data;
      args += " -H 'Content-Type: application/json' --data-binary '@" + body.string() + "'";
    }
    auto run = nvr::testsupport::RunCommand(
        "curl -s --max-time 20 -o '" + out.string() + "' -w '%{http_code}' " + args +
        " 'http://127.0.0.1:" + std::to_string(apiPort_) + target + "'");
    json got = json::parse(nvr::testsupport::ReadFile(out), nullptr, /*allow_exceptions=*/false);
    // A body that is no JSON fails the checks on its keys, not the test's run.
    if (got.is_discarded()) got = json::object();
    return {std::atoi(run.output.c_str()), std::move(got)};
  }
  void login(bool first) {
    token_.clear();
    reply r = curl("POST", first ? "/client-api/auth/setup" : "/client-api/auth/login",
                   R"({"login":"admin","password":"s3cret-pass"})");
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = r.body.value("access_token", "");
  }
  std::string status() { return curl("GET", "/client-api/remote-access").body.value("status", ""); }
  reply setEnabled(bool on) {
    return curl("POST", "/client-api/remote-access", json{{"enabled", on}}.dump());
  }

  nvr::testsupport::TempDir tmp_{"remote-access"};
  const uint16_t apiPort_ = nvr::testsupport::FreeLoopbackPort();
  const uint16_t rtspPort_ = nvr::testsupport::FreeLoopbackPort();
  const std::string gossipAddr_ = nvr::testsupport::SpareLoopbackAddress();
  std::optional<nvr::testsupport::Process> node_;
  std::string token_;
  int starts_ = 0;
};

TEST_F(RemoteAccess, SwitchedOnAndOffAndStartedAgainAfterARestart) {
  nvr::tunnel::testing::PythonRelay refusing({.refuse = 403});
  startNode(refusing.URL());
  login(/*first=*/true);

  reply off = curl("GET", "/client-api/remote-access");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body["status"], "disabled");
  EXPECT_EQ(off.body["enabled"], false);
  EXPECT_EQ(off.body["can_disable"], true);
  const std::string relayURL = off.body.value("relay_url", "");

  // A relay that refuses: the node keeps trying.
  reply on = setEnabled(true);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body["enabled"], true);
  ASSERT_TRUE(eventually([&] { return logCount("tunnel disconnected, will reconnect") > 0; }))
      << nodeLog();
  EXPECT_EQ(status(), "connecting");
  EXPECT_EQ(setEnabled(false).body["status"], "disabled");
  EXPECT_EQ(status(), "disabled");
  ASSERT_EQ(setEnabled(true).status, 200);
  EXPECT_EQ(stopNode(), 0);

  // Again, with a relay that accepts: the stored switch starts the tunnel.
  nvr::tunnel::testing::PythonRelay relay({});
  startNode(relay.URL());
  EXPECT_EQ(logCount("tunnel auto-started (remote_access enabled)"), 1);
  login(/*first=*/false);
  ASSERT_TRUE(eventually([&] { return status() == "connected"; })) << nodeLog();
  ASSERT_TRUE(eventually([&] { return acceptedConnections(relay).size() == 1; }));
  const json headers = acceptedConnections(relay)[0];
  EXPECT_FALSE(headers.value("X-Cluster-ID", "").empty());
  EXPECT_EQ(relayURL, refusing.PublicURL() + "/" + headers.value("X-Cluster-ID", ""));

  reply disabled = setEnabled(false);
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.body["status"], "disabled");
  EXPECT_EQ(disabled.body["enabled"], false);
  ASSERT_EQ(setEnabled(true).status, 200);
  ASSERT_TRUE(eventually([&] { return status() == "connected"; })) << nodeLog();
  EXPECT_TRUE(eventually([&] { return acceptedConnections(relay).size() == 2; }));
  EXPECT_EQ(stopNode(), 0);
}

}  // namespace
