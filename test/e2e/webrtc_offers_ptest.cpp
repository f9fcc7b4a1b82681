// The node program under the usual soft limit of 1,024 open files, recording
// the fake camera, while one logged-in user sends 300 WebRTC offers, 10 at a
// time, from viewers that never connect: every offer is answered (a session,
// or a refusal with its reason), the node stays up, keeps recording and
// answers /health from another address, the user's event sockets share its
// part of the live sessions, and the node stops on SIGTERM within its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "server/cmd/node/node_program_testing.h"
#include "test/peers/fake_camera.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace {

using namespace std::chrono_literals;

using WebRTCOffersUnderTheFileLimit = nvr::node::testing::NodeProgram;

TEST_F(WebRTCOffersUnderTheFileLimit, OneUsersFloodLeavesTheNodeRecordingAndAnswering) {
  nvr::testpeers::FakeCamera camera({.mounts = {{"/door", "h264"}}});
  ASSERT_TRUE(camera.Start());
  // prlimit runs the node in its own place: the process is the node.
  launch_.wrapper = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  startNode();
  for (int i = 0; i < 300 && nodeLog().find("\"api listening\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }

  const std::string probe = nvr::testsupport::SpareLoopbackAddress();
  auto run = nvr::testsupport::RunCommand(
      "/usr/bin/python3 " + nvr::testsupport::SourcePath("test/e2e/webrtc_offers.py").string() +
      " " + base() + " " + camera.URL("/door") + " 300 10 " + probe + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output << "\n" << nodeLog();
  const auto report = nlohmann::json::parse(run.output.substr(run.output.find("{\"camera\"")));
  std::cout << "offers " << report["statuses"].dump() << ", /health " << report["health"].dump()
            << ", segments after " << report["segments_after"] << ", event sockets beside "
            << report["sockets_beside"].dump() << "\n";

  int answered = 0;
  for (const auto& [status, count] : report["statuses"].items()) {
    EXPECT_TRUE(status == "200" || status == "429" || status == "503") << run.output;
    answered += count.get<int>();
  }
  EXPECT_EQ(answered, 300) << run.output;
  EXPECT_GT(report["statuses"].value("200", 0), 0) << run.output;
  const double health = report["health"][0].get<double>() / report["health"][1].get<double>();
  EXPECT_GE(health, 0.95) << run.output;
  EXPECT_GT(report["segments_after"].get<int>(), 0) << "recording stopped: " << run.output;
  // The user's event sockets share its part with its WebRTC sessions: it
  // has fewer left than a quarter of the clients' 512 places, then 429.
  EXPECT_LT(report["sockets_beside"][0].get<int>(), 128) << run.output;
  EXPECT_EQ(report["sockets_beside"][1].get<int>(), 429) << run.output;
  EXPECT_EQ(node_->Exited(), std::nullopt) << "the node died";
  EXPECT_EQ(nodeLog().find("Too many open files"), std::string::npos);

  // The sessions still open end with the node, within its shutdown bound.
  node_->Signal(SIGTERM);
  std::optional<int> code;
  for (int i = 0; i < 200 && !(code = node_->Exited()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(code, 0) << "not ended 20 s after SIGTERM";
  node_.reset();  // killed, when it did not end
}

}  // namespace
