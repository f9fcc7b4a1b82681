#pragma once

// The node program under the open-file limit of a plain service unit (1,024),
// recording one camera of the fake camera, with a few live viewers' accounts:
// the roads its clients may take within their rights, one at a time
// (client_roads.py drives each), every one of them leaving the node alive,
// recording, and answering /health from another address.
//
//   TEST_F(ClientRoads, Something) {
//     Road r = Drive({"ws", "/client-api/ws", "--count", "100", "--token", Viewers(2)});
//     ExpectNodeWell(r);
//   }
//
// One node serves every road of the test program, each road's clients gone
// before the next one starts. A road that needs another node of the cluster
// starts the second one (JoinSecondNode).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test/e2e/node_cluster.h"
#include "test/peers/fake_camera.h"
#include "test/support/process.h"

namespace nvr::testnodes {

class ClientRoads : public testing::Test {
 protected:
  static constexpr uint64_t kOpenFiles = 1024;

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // A failed road prints the nodes' warnings and errors: the cluster, which
  // prints them otherwise, ends with the test program.
  void TearDown() override;

  // What one road's clients met.
  struct Road {
    Json outcomes;  // what each client (or request) met: its count
    int health = 0, probes = 0;
    std::string output;  // the driver's, for a failure's message
    int Count(const std::string& what) const { return outcomes.value(what, 0); }
    int Total() const;
    // What the ask road's `loop` asked, whatever each ask met.
    int Asks(const std::string& loop) const;
  };
  // A road's driver at work.
  class Run {
   public:
    Run(std::vector<std::string> args, std::filesystem::path output);
    // The clients are in place (polls for up to 2 minutes).
    bool Held() { return !Printed("held").is_null(); }
    // The first line the driver printed with `key` (polls for up to 2
    // minutes); null when none came.
    Json Printed(const std::string& key);
    // Lets the clients go before the end of their --hold.
    void EndHold();
    // Waits for the driver's end.
    Road Finish();

   private:
    std::filesystem::path output_;
    testsupport::Process proc_;
  };
  // Starts client_roads.py's road `args` against the node's API (the relay's
  // URL comes with the road), the clients from `sources` of the test's own
  // loopback addresses from the `first` on, /health probed from one more.
  static std::unique_ptr<Run> Start(std::vector<std::string> args, int sources = 1,
                                    int first = 0);
  static Road Drive(std::vector<std::string> args, int sources = 1) {
    return Start(std::move(args), sources)->Finish();
  }
  // The node still runs, answered every probe, and records.
  void ExpectNodeWell(const Road& r);
  // The ask road's `loop` asked, and at least 95 % of its asks met `outcome`.
  static void ExpectAnswered(const Road& r, const std::string& loop,
                             const std::string& outcome = "200");

  static NodeProcess& Node() { return (*cluster_)[1]; }
  static const std::string& CameraID() { return cameraID_; }
  // The camera's relay URL with its credentials.
  static const std::string& StreamURL() { return streamURL_; }
  // The tokens of the first n live viewers (live view and playback; at most
  // kMaxViewers), comma-separated; the viewers are made as needed.
  static std::string Viewers(int n);
  static constexpr int kMaxViewers = 10;
  static std::string ViewerLogin(int k);  // the k-th, from 1; its password is kAdminPassword
  static std::string ViewerToken(int k);  // the k-th's, from 1
  static std::string Admin() { return Node().Admin(); }
  // The file route of the camera's first segment; "" (and a failure) when
  // there is none.
  static std::string FirstSegmentFile();
  // Every footage of the camera since `since` lies in segments that follow
  // each other within a second.
  static void ExpectNoFootageGap(std::chrono::system_clock::time_point since);

  // Starts the cluster's second node (at the default open-file limit),
  // joins it to Node(), and gives it a camera of `camera` at `path` of its
  // own, added through Node(), while Node() keeps recording CameraID(): its
  // name is chosen so that placement falls so. The file route of that
  // camera's first segment on the second node, asked of Node() (?node=);
  // "" (and a failure) when there is none.
  static std::string JoinSecondNode(const testpeers::FakeCamera& camera, const std::string& path);
  static NodeProcess& SecondNode() { return (*cluster_)[2]; }
  // The cluster's directory, for what a road keeps beside the nodes'.
  static const std::filesystem::path& Dir() { return cluster_->Dir(); }
  // A loopback address of the test's own beside the node's, from .100 up.
  static std::string TestAddress(int k) { return testAddress(100 + k); }

 private:
  // The camera's, of the last and the next hour.
  static Reply segments(const std::string& cameraID = cameraID_);
  static int segmentCount();
  // The test's own loopback addresses beside the node's "127.a.b.1": the
  // load's from .100 up, the probe's .99.
  static std::string testAddress(int k);

  static std::unique_ptr<NodeCluster> cluster_;
  static std::unique_ptr<testpeers::FakeCamera> camera_;
  static std::string cameraID_, streamURL_;
  static std::vector<std::string> viewers_;
  static std::string groupID_;  // the viewers' group
  static int runs_;  // drivers started: each writes a file of its own
  int segmentsBefore_ = 0;
};

}  // namespace nvr::testnodes
