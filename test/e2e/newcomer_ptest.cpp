// The road README's quick start walks, against the real node program: an
// empty data directory with a storage path, the first administrator, a camera of
// the fake camera that records, its relay stream, its segments, and recording
// that resumes after a restart. Before it: the program's help and version, and
// a start on a host that has loopback only.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "server/cmd/node/node_program_testing.h"
#include "test/peers/fake_camera.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvr::node::testing::eventually;
using nvr::testsupport::CommandResult;

class Newcomer : public nvr::node::testing::NodeProgram {
 protected:
  CommandResult client(const std::string& args) {
    return nvr::testsupport::RunCommand(
        "/usr/bin/python3 " + nvr::testsupport::SourcePath("test/e2e/newcomer.py").string() + " " +
        args + " 2>&1");
  }
};

TEST_F(Newcomer, AddsACameraThatRecordsAndResumesAfterARestart) {
  nvr::testpeers::FakeCamera camera({.mounts = {{"/door", "h264+aac"}}});
  ASSERT_TRUE(camera.Start());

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

// What the program answers on its command line, before it reads a setting or
// makes a file: the data directory stays unmade.
TEST_F(Newcomer, CommandLineAnswersWithoutStartingANode) {
  struct tc {
    std::vector<std::string> args;
    int code;
    std::string said;
  };
  const std::vector<tc> cases{
      {{"--help"}, 0, "NVR_GOSSIP_BIND"},
      {{"-h"}, 0, "Usage: node [--help | --version]"},
      {{"--version"}, 0, "node "},
      {{"--data=/tmp/x"}, 2, "unexpected argument \"--data=/tmp/x\""},
      {{"--help", "--version"}, 2, "unexpected argument \"--help\""},
  };
  for (const tc& c : cases) {
    launch_.args = c.args;
    fs::remove(tmp_.Path() / "node.stderr");
    startNode();
    std::optional<int> code;
    EXPECT_TRUE(eventually([&] { return (code = node_->Exited()).has_value(); })) << c.args[0];
    node_.reset();  // killed, when it went on running
    EXPECT_EQ(code, c.code) << c.args[0];
    EXPECT_NE(nodeOutput().find(c.said), std::string::npos) << c.args[0] << ":\n" << nodeOutput();
    EXPECT_FALSE(fs::exists(tmp_.Path() / "home")) << c.args[0];
  }
}

// A host with loopback only (a network namespace of its own, where only lo is
// up) and no NVR_GOSSIP_BIND: the node starts alone, saying what to set for
// peers on other machines, and stops in order.
TEST_F(Newcomer, StartsOnAHostWithLoopbackOnly) {
  const std::string loUp = "/usr/sbin/ip link set lo up";
  if (nvr::testsupport::RunCommand("unshare -rn /bin/sh -c '" + loUp + "' 2>&1").exitCode != 0)
    GTEST_SKIP() << "no user and network namespaces here";
  launch_.gossipBind.clear();
  launch_.wrapper = {"/usr/bin/unshare", "-rn", "/bin/sh", "-c", loUp + " && exec \"$0\" \"$@\""};
  startNode();
  std::optional<int> exited;
  ASSERT_TRUE(eventually([&] {
    exited = node_->Exited();
    return exited || nodeLog().find("\"node started\"") != std::string::npos;
  }));
  ASSERT_FALSE(exited) << nodeLog();
  EXPECT_NE(nodeLog().find("gossip listens on loopback only"), std::string::npos) << nodeLog();
  EXPECT_NE(nodeLog().find("set NVR_GOSSIP_BIND"), std::string::npos);
  EXPECT_EQ(stopNode(), 0) << nodeLog();
}

}  // namespace
