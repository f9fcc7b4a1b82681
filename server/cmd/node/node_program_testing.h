#pragma once

// For tests of the node program against real peers: the node as a process
// with only loopback listeners and its data under a temporary directory, and
// its API called as a client would.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/platform/http/client.h"
#include "server/platform/net/runtime.h"
#include "test/support/eventually.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/node_launch.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::node::testing {

// Polls `f` until it holds, up to 90 s: a sync point, not a timing assertion.
template <class F>
bool eventually(F f) {
  return testsupport::Eventually(f, std::chrono::seconds(90), std::chrono::milliseconds(100));
}

class NodeProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) stopNode();
  }

  // The node with `extraEnv` ("NAME=value") beside its listeners and data;
  // launch_ as the test set it (a wrapper, arguments, no gossip bind).
  void startNode(const std::vector<std::string>& extraEnv = {}) {
    testsupport::NodeLaunch launch = launch_;
    launch.env.insert(launch.env.end(), extraEnv.begin(), extraEnv.end());
    ASSERT_TRUE(testsupport::StartNode(node_, launch));
  }
  int stopNode() { return testsupport::StopNode(node_); }
  std::string nodeLog() { return testsupport::NodeLog(tmp_.Path()); }
  // Standard output and error of every start so far.
  std::string nodeOutput() { return testsupport::ReadFile(tmp_.Path() / "node.stderr"); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", apiPort_); }

  struct reply {
    int status = 0;
    models::Json body;
  };
  // With the access token of token_, when set.
  reply call(std::string method, std::string path, const std::optional<models::Json>& body = {}) {
    http::ClientRequest req{.method = std::move(method), .url = base() + path};
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    if (body) {
      std::string text = body->dump();
      req.headers.Set("Content-Type", "application/json");
      req.length = text.size();
      req.body = std::make_shared<http::StringBody>(std::move(text));
    }
    auto resp =
        client_.Do(Context::Background().WithTimeout(std::chrono::seconds(30)), std::move(req));
    if (!resp) return {};
    std::string text = resp->ReadAll(1 << 20).value_or("");
    return {resp->StatusCode(), models::Json::parse(text, nullptr, false)};
  }

  testsupport::TempDir tmp_{"node-program"};
  const uint16_t apiPort_ = testsupport::FreeLoopbackPort();
  testsupport::NodeLaunch launch_{
      .dir = tmp_.Path(),
      .apiAddr = fmt::format("127.0.0.1:{}", apiPort_),
      .relayAddr = fmt::format("127.0.0.1:{}", testsupport::FreeLoopbackPort()),
      .gossipBind = testsupport::SpareLoopbackAddress()};
  net::Runtime rt_{2};
  http::Client client_{rt_, http::ClientOptions{.timeout = std::chrono::seconds(30)}};
  std::optional<testsupport::Process> node_;
  std::string token_;
};

}  // namespace nvr::node::testing
