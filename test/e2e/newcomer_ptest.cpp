// The road README's quick start walks, against the real node program: an
// empty data directory with a storage path, the first administrator, a camera of
// the fake camera that records, its relay stream, its segments, and recording
// that resumes after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test/peers/fake_camera.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nvr::testsupport::CommandResult;

class Newcomer : public testing::Test {
 protected:
  // The node with only loopback listeners and its data under the temporary
  // directory; its standard error is kept beside the log.
  void startNode() {
    std::vector<std::string> env = {
        "LOCALAPPDATA=" + (tmp_.Path() / "home").string(),
        "NVR_API_ADDR=127.0.0.1:" + std::to_string(apiPort_),
        "NVR_RTSP_RELAY_ADDR=127.0.0.1:" + std::to_string(relayPort_),
        "NVR_GOSSIP_BIND=" + gossipAddr_,
        "NVR_STORAGE_PATH=" + (tmp_.Path() / "segments").string(),
        "PATH=" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    fs::path node = fs::read_symlink("/proc/self/exe").parent_path() / "../../server/cmd/node/node";
    node_.emplace(nvr::testsupport::ProcessOptions{
        .args = {node.string()}, .env = std::move(env), .output = tmp_.Path() / "node.stderr"});
    ASSERT_TRUE(node_->Started());
  }

  int stopNode() {
    node_->Signal(SIGTERM);
    int code = node_->Wait();
    node_.reset();
    return code;
  }

  CommandResult client(const std::string& args) {
    return nvr::testsupport::RunCommand(
        "/usr/bin/python3 " + nvr::testsupport::SourcePath("test/e2e/newcomer.py").string() + " " +
        args + " 2>&1");
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(apiPort_); }

  std::string nodeLog() {
    return nvr::testsupport::ReadFile(tmp_.Path() / "home" / "nvr" / "logs" / "nvr.log");
  }

  nvr::testsupport::TempDir tmp_{"newcomer"};
  const uint16_t apiPort_ = nvr::testsupport::FreeLoopbackPort();
  const uint16_t relayPort_ = nvr::testsupport::FreeLoopbackPort();
  const std::string gossipAddr_ = nvr::testsupport::SpareLoopbackAddress();
  std::optional<nvr::testsupport::Process> node_;
};

TEST_F(Newcomer, AddsACameraThatRecordsAndResumesAfterARestart) {
  nvr::testpeers::FakeCamera camera({.mounts = {{"/door", "h264+aac"}}});
  ASSERT_TRUE(camera.Start());
  fs::create_directories(tmp_.Path() / "segments");

  startNode();
  CommandResult first = client("first " + base() + " " + camera.URL("/door"));
  EXPECT_EQ(first.exitCode, 0) << first.output << "\n" << nodeLog();
  const size_t at = first.output.find("\ncamera ");
  ASSERT_NE(at, std::string::npos) << first.output;
  const std::string cameraID = first.output.substr(at + 8, 36);
  EXPECT_EQ(stopNode(), 0);

  startNode();
  CommandResult again = client("again " + base() + " " + cameraID);
  EXPECT_EQ(again.exitCode, 0) << again.output << "\n" << nodeLog();
  EXPECT_EQ(stopNode(), 0);
}

}  // namespace
