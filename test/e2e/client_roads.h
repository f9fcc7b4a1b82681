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
// before the next one starts.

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

  // What one road's clients met.
  struct Road {
    Json outcomes;  // what each client (or request) met: its count
    int health = 0, probes = 0;
    std::string output;  // the driver's, for a failure's message
    int Count(const std::string& what) const { return outcomes.value(what, 0); }
    int Total() const;
  };
  // A road's driver at work.
  class Run {
   public:
    Run(std::vector<std::string> args, std::filesystem::path output);
    // The clients are in place (polls for up to 2 minutes).
    bool Held();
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

  static NodeProcess& Node() { return (*cluster_)[1]; }
  static const std::string& CameraID() { return cameraID_; }
  // The camera's relay URL with its credentials.
  static const std::string& StreamURL() { return streamURL_; }
  // The tokens of the first n live viewers, comma-separated.
  static std::string Viewers(int n);
  static std::string Admin() { return Node().Admin(); }

 private:
  static int segmentCount();
  // The test's own loopback addresses beside the node's "127.a.b.1": the
  // load's from .100 up, the probe's .99.
  static std::string testAddress(int k);

  static std::unique_ptr<NodeCluster> cluster_;
  static std::unique_ptr<testpeers::FakeCamera> camera_;
  static std::string cameraID_, streamURL_;
  static std::vector<std::string> viewers_;
  static int runs_;  // drivers started: each writes a file of its own
  int segmentsBefore_ = 0;
};

}  // namespace nvr::testnodes
