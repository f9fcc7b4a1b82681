// The time synchronisation of a camera through the whole route chain, with
// the device's answer given. The ONVIF refresh, which asks a device, is in
// device_actions_ptest.cpp.

#include <gtest/gtest.h>

#include "test/support/api_server_testing.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using testing::FakeTimeSync;
using testing::TestNode;

// Drives the route with a fake service whose result each case presets, and checks the status, part
// of the reply and the credentials that reached the service.
TEST(SyncCameraTimeRoute, Table) {
  // Declared before the node, which keeps a pointer to it and so must go first.
  FakeTimeSync ts;
  TestNode node(testing::kClusterSecret, "127.0.0.1:0", nullptr, &ts);
  std::string token = node.setupAdmin();
  models::Camera cam;
  cam.ID = models::UUID::New();
  cam.Name = "gate";
  cam.ONVIFAddress = "127.0.0.30:80";
  cam.Streams = std::vector<models::CameraStream>{};
  ASSERT_TRUE(node.db->CreateCamera(node.root, cam));
  // The same camera without an address. It needs an id of its own to be stored as a second row.
  models::Camera bare = cam;
  bare.ID = models::UUID::New();
  bare.Name = "bare";
  bare.ONVIFAddress = "";
  ASSERT_TRUE(node.db->CreateCamera(node.root, bare));
  std::string path = "/client-api/cameras/" + cam.ID.String() + "/sync-time";

  struct Case {
    std::string name, target, body;
    timesync::SyncResult result;
    int status;
    // Only a part is compared, because a successful reply also carries other fields, such as those
    // the case does not name.
    std::string reply;                // substring
    std::optional<std::string> user;  // credentials the service got
  };
  // The first three cases fix when credentials are passed on: no body and a password alone both
  // reach the service as none, and only a user name makes them count. The last four are answered
  // before the service is called, so their preset result plays no part.
  std::vector<Case> cases = {
      {"synced, no body",
       path,
       "",
       {.DriftMs = 10000, .Synced = true},
       200,
       R"("drift_ms":10000,"synced":true})",
       std::nullopt},
      {"with credentials",
       path,
       R"({"username":"op","password":"x"})",
       {.DriftMs = 5},
       200,
       R"("synced":false})",
       "op"},
      {"password only: anonymous",
       path,
       R"({"password":"x"})",
       {},
       200,
       R"("drift_ms":0)",
       std::nullopt},
      {"sync error",
       path,
       "",
       {.Error = "sync already in progress"},
       422,
       "time sync failed: sync already in progress",
       std::nullopt},
      {"bad body", path, "{", {}, 400, "invalid request body", std::nullopt},
      {"no address",
       "/client-api/cameras/" + bare.ID.String() + "/sync-time",
       "",
       {},
       422,
       "camera has no ONVIF address",
       std::nullopt},
      {"unknown camera",
       "/client-api/cameras/" + models::UUID::New().String() + "/sync-time",
       "",
       {},
       404,
       "no rows",
       std::nullopt},
      {"bad id", "/client-api/cameras/nope/sync-time", "", {}, 400, "invalid id", std::nullopt},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ts.result = tc.result;
    // Cleared for each case; otherwise "op" from the second case would still be there in the third
    // and look like credentials passed on.
    ts.creds.reset();
    auto rec = node.call("POST", tc.target, token, tc.body);
    EXPECT_EQ(rec.StatusCode(), tc.status) << rec.BodyText();
    EXPECT_NE(rec.BodyText().find(tc.reply), std::string::npos) << rec.BodyText();
    // Unset covers two situations, a service called without credentials and one not called at all.
    // The status and the reply tell them apart.
    EXPECT_EQ(ts.creds ? std::optional(ts.creds->Username) : std::nullopt, tc.user);
  }
}

}  // namespace
}  // namespace nvr::api
