// Remote access of the node program against the python3-websockets relay of
// the tunnel's tests, curl as the client: switched on it is "connecting" while
// the relay refuses and "connected" once one accepts, switched off it is
// "disabled", and a restart with it on starts the tunnel by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "server/cmd/node/node_program_testing.h"
#include "server/internal/tunnel/python_relay_testing.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nvr::node::testing::eventually;

// The headers of the node's connections that the relay accepted.
std::vector<json> acceptedConnections(const nvr::tunnel::testing::PythonRelay& relay) {
  std::vector<json> out;
  for (const json& e : relay.Events()) {
    if (e.value("event", "") == "connect") out.push_back(e["headers"]);
  }
  return out;
}

class RemoteAccess : public nvr::node::testing::NodeProgram {
 protected:
  void startWithRelay(const std::string& relayURL) {
    startNode({"NVR_RELAY_URL=" + relayURL});
    // The log file goes on across runs: this run's start is the next one.
    ASSERT_TRUE(eventually([&] { return logCount("node started") > starts_; })) << nodeLog();
    ++starts_;
  }
  // The log lines holding `text`, in every run so far.
  int logCount(std::string_view text) {
    int n = 0;
    std::istringstream in(nodeLog());
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  reply curl(const std::string& method, const std::string& target, const std::string& data = "") {
    const fs::path out = tmp_.Path() / "out", body = tmp_.Path() / "body.json";
    std::string args = "-X " + method;
    if (!token_.empty()) args += " -H 'Authorization: Bearer " + token_ + "'";
    if (!data.empty()) {
      std::ofstream(body, std::ios::trunc) << data;
      args += " -H 'Content-Type: application/json' --data-binary '@" + body.string() + "'";
    }
    auto run =
        nvr::testsupport::RunCommand("curl -s --max-time 20 -o '" + out.string() +
                                     "' -w '%{http_code}' " + args + " '" + base() + target + "'");
    nvr::models::Json got = nvr::models::Json::parse(nvr::testsupport::ReadFile(out), nullptr,
                                                     /*allow_exceptions=*/false);
    // A body that is no JSON fails the checks on its keys, not the test's run.
    if (got.is_discarded()) got = nvr::models::Json::object();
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

  int starts_ = 0;
};

TEST_F(RemoteAccess, SwitchedOnAndOffAndStartedAgainAfterARestart) {
  nvr::tunnel::testing::PythonRelay refusing({.refuse = 403});
  startWithRelay(refusing.URL());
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
  startWithRelay(relay.URL());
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
