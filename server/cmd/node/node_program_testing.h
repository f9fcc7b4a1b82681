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
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::node::testing {

// Polls `f` until it holds, up to 90 s: a sync point, not a timing assertion.
template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

class NodeProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) stopNode();
  }

  // The node with `extraEnv` ("NAME=value") beside its listeners and data.
  void startNode(const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {
        "LOCALAPPDATA=" + (tmp_.Path() / "home").string(),
        "NVR_API_ADDR=127.0.0.1:" + std::to_string(apiPort_),
        "NVR_RTSP_RELAY_ADDR=127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()),
        "NVR_GOSSIP_BIND=" + testsupport::SpareLoopbackAddress(),
        "NVR_STORAGE_PATH=" + (tmp_.Path() / "segments").string(),
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::filesystem::create_directories(tmp_.Path() / "segments");
    std::filesystem::path node =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "node";
    node_.emplace(testsupport::ProcessOptions{
        .args = {node.string()}, .env = std::move(env), .output = tmp_.Path() / "node.stderr"});
    ASSERT_TRUE(node_->Started());
  }
  int stopNode() {
    node_->Signal(SIGTERM);
    int code = node_->Wait();
    node_.reset();
    return code;
  }
  std::string nodeLog() {
    return testsupport::ReadFile(tmp_.Path() / "home" / "nvr" / "logs" / "nvr.log");
  }

  struct reply {
    int status = 0;
    models::Json body;
  };
  // With the access token of token_, when set.
  reply call(std::string method, std::string path, const std::optional<models::Json>& body = {}) {
    http::ClientRequest req{.method = std::move(method),
                            .url = fmt::format("http://127.0.0.1:{}{}", apiPort_, path)};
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
  net::Runtime rt_{2};
  http::Client client_{rt_, http::ClientOptions{.timeout = std::chrono::seconds(30)}};
  std::optional<testsupport::Process> node_;
  std::string token_;
};

}  // namespace nvr::node::testing
