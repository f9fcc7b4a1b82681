// The node program under the usual soft limit of 1,024 open files, recording
// the fake camera, while one logged-in user sends 300 WebRTC offers, 10 at a
// time, from viewers that never connect: every offer is answered (a session,
// or a refusal with its reason), the node stays up, keeps recording and
// answers /health from another address, the user's event sockets share its
// part of the live sessions, and the node stops on SIGTERM within its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "test/peers/fake_camera.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WebRTCOffersUnderTheFileLimit, OneUsersFloodLeavesTheNodeRecordingAndAnswering) {
  nvr::testsupport::TempDir tmp{"webrtc-offers"};
  nvr::testpeers::FakeCamera camera({.mounts = {{"/door", "h264"}}});
  ASSERT_TRUE(camera.Start());
  fs::create_directories(tmp.Path() / "segments");
  const uint16_t apiPort = nvr::testsupport::FreeLoopbackPort();
  std::vector<std::string> env = {
      "LOCALAPPDATA=" + (tmp.Path() / "home").string(),
      "NVR_API_ADDR=127.0.0.1:" + std::to_string(apiPort),
      "NVR_RTSP_RELAY_ADDR=127.0.0.1:" + std::to_string(nvr::testsupport::FreeLoopbackPort()),
      "NVR_GOSSIP_BIND=" + nvr::testsupport::SpareLoopbackAddress(),
      "NVR_STORAGE_PATH=" + (tmp.Path() / "segments").string(),
      "PATH=" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"),
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  fs::path node = fs::read_symlink("/proc/self/exe").parent_path() / "../../server/cmd/node/node";
  // prlimit runs the node in its own place: the process is the node.
  nvr::testsupport::Process proc(
      {.args = {"/usr/bin/prlimit", "--nofile=1024:1024", "--", node.string()},
       .env = std::move(env),
       .output = tmp.Path() / "node.stderr"});
  ASSERT_TRUE(proc.Started());
  const std::string log = (tmp.Path() / "home" / "nvr" / "logs" / "nvr.log").string();
  for (int i = 0;
       i < 300 && nvr::testsupport::ReadFile(log).find("\"api listening\"") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(100ms);
  }

  const std::string probe = nvr::testsupport::SpareLoopbackAddress();
  auto run = nvr::testsupport::RunCommand(
      "/usr/bin/python3 " + nvr::testsupport::SourcePath("test/e2e/webrtc_offers.py").string() +
      " http://127.0.0.1:" + std::to_string(apiPort) + " " + camera.URL("/door") + " 300 10 " +
      probe + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output << "\n" << nvr::testsupport::ReadFile(log);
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
  EXPECT_EQ(proc.Exited(), std::nullopt) << "the node died";
  EXPECT_EQ(nvr::testsupport::ReadFile(log).find("Too many open files"), std::string::npos);

  // The sessions still open end with the node, within its shutdown bound.
  proc.Signal(SIGTERM);
  std::optional<int> code;
  for (int i = 0; i < 200 && !(code = proc.Exited()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(code, 0) << "not ended 20 s after SIGTERM";
}

}  // namespace
