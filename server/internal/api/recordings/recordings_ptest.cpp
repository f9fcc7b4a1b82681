// A peer that is a separate process: its segments join the answer while it
// runs, and once it is frozen (SIGSTOP) the answer still comes, bounded by the
// peer deadline, with the other nodes' data.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "server/internal/api/recordings/recordings_testing.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace nvr::api {
namespace {

using testing::describe;
using testing::RecordingNode;
using testing::ts;

// The test covers one peer in two states: first it answers along with the others, then it is
// stopped and its rows must drop out without failing the request.
TEST(FrozenPeer, AnswerComesWithTheOthersData) {
  RecordingNode a, b;
  models::UUID cam = models::UUID::New();
  for (RecordingNode* n : {&a, &b}) n->addCamera(cam);
  a.addSegment(1, cam, 0, 10);
  b.addSegment(1, cam, 20, 30);

  testsupport::TempDir dir;
  std::filesystem::path portFile = dir.Path() / "port";
  testsupport::Process peer(
      {"/usr/bin/python3",
       testsupport::SourcePath("server/internal/api/testdata/recording_peer.py").string(),
       portFile.string(), cam.String(), std::string(testing::kClusterSecret)},
      dir.Path() / "peer.log");
  ASSERT_TRUE(peer.Started());
  // Waits at most 600 times 50 ms, about 30 seconds, for the peer to create its port file. A
  // timeout only ends the loop; the empty port then fails the assertion below.
  for (int i = 0; i < 600 && !std::filesystem::exists(portFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string port;
  std::ifstream(portFile) >> port;
  ASSERT_FALSE(port.empty()) << "the peer did not start";
  models::Node python{.ID = models::UUID::New(), .APIAddress = "http://127.0.0.1:" + port};
  // The cluster can be formed only now, because the peer's address needs the port it has just
  // written.
  testing::formCluster({&a, &b}, {python});
  std::string admin = a.setupAdmin();

  std::string target =
      "/client-api/cameras/" + cam.String() + "/segments?from=" + ts(0) + "&to=" + ts(3600);
  std::string idA = a.cluster.NodeID().String(), idB = b.cluster.NodeID().String();
  // Both stores use segment id 1, so the node id is what tells those two rows apart; row 4 comes
  // from the peer.
  EXPECT_EQ(describe(a.getJSON(target, admin)),
            (std::vector<std::string>{idA + " 1 0-10", idB + " 1 20-30",
                                      python.ID.String() + " 4 40-50"}));

  // A stopped process keeps its sockets open, so nothing is refused or closed and only a deadline
  // can end the wait.
  peer.Signal(SIGSTOP);
  EXPECT_EQ(describe(a.getJSON(target, admin)),
            (std::vector<std::string>{idA + " 1 0-10", idB + " 1 20-30"}));
  auto failed = a.logs->WithMsg("cluster fanout: peer failed");
  // The log covers the whole test, so a count of one also shows that the first listing logged no
  // such failure.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("node"), python.ID.String());
  // A stopped process does not act on catchable signals, so it is woken before `peer` is
  // destroyed.
  peer.Signal(SIGCONT);
}

}  // namespace
}  // namespace nvr::api
