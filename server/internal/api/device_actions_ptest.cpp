// The ONVIF refresh through the whole route chain against fake ONVIF devices:
// one that takes the given credentials, one that refuses an anonymous caller
// and one that never answers.

#include <gtest/gtest.h>

#include "server/internal/api/server_testing.h"
#include "test/peers/fake_onvif.h"

namespace nvr::api {
namespace {

using models::Json;
using testing::TestNode;

TEST(RefreshRoutePeer, AgainstFakeDevices) {
  TestNode node;
  const std::string admin = node.setupAdmin();
  const std::string viewer = node.userWith(admin, "viewer", {"live_view"});

  struct Case {
    std::string name;
    testpeers::FakeOnvifOptions device;
    std::string token, body;
    int status;
    std::string reply;                // prefix
    std::optional<bool> credentials;  // the device saw some (a silent one logs nothing)
    std::vector<std::string> events;  // types
  };
  const std::vector<Case> cases = {
      {"credentials",
       {.host = "127.0.0.41", .auth = "digest"},
       admin,
       R"({"username":"admin","password":"secret"})",
       200,
       "{",
       true,
       {"onvif_probe_ok"}},
      {"no body: asked anonymously and refused",
       {.host = "127.0.0.42", .auth = "digest"},
       admin,
       "",
       422,
       "ONVIF probe failed: onvif setup failed (device reachable): ",
       false,
       {"onvif_probe_fail"}},
      {"silent device",
       {.host = "127.0.0.43", .mode = "silent"},
       admin,
       R"({"username":"admin","password":"secret"})",
       422,
       "ONVIF probe failed: ",
       std::nullopt,
       {"onvif_probe_fail"}},
      {"without manage_cameras",
       {.host = "127.0.0.44"},
       viewer,
       R"({"username":"admin","password":"secret"})",
       403,
       "forbidden",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpeers::FakeOnvif dev(c.device);
    ASSERT_TRUE(dev.Start());
    Json create = {
        {"name", "gate"},
        {"onvif_address", dev.Addr()},
        {"enabled", true},
        {"streams",
         {{{"url", "rtsp://10.0.0.5/main"}, {"role", "main"}, {"username", "u"}, {"password", "p"}},
          {{"url", "rtsp://10.0.0.5/sub"}, {"role", "sub"}}}}};
    auto created = node.call("POST", "/client-api/cameras", admin, create.dump());
    ASSERT_EQ(created.StatusCode(), 201) << created.BodyText();
    const std::string id = Json::parse(created.BodyText()).value("id", "");
    const models::UUID cameraID = *models::UUID::Parse(id);
    const std::string before(
        node.call("GET", "/client-api/cameras/" + id + "?detail=full", admin).BodyText());

    auto rec = node.call("POST", "/client-api/cameras/" + id + "/onvif-refresh", c.token, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    EXPECT_TRUE(rec.BodyText().starts_with(c.reply)) << rec.BodyText();

    const std::string after(
        node.call("GET", "/client-api/cameras/" + id + "?detail=full", admin).BodyText());
    auto events = node.db->ListCameraEvents(node.root, cameraID, 0, "", 100);
    ASSERT_TRUE(events) << events.error();
    std::vector<std::string> types;
    for (const auto& e : *events) types.push_back(e.EventType);
    EXPECT_EQ(types, c.events);
    auto audit = node.db->ListAuditEntries(node.root, {});
    ASSERT_TRUE(audit) << audit.error();
    int refreshes = 0;
    for (const auto& e : *audit) {
      if (e.Action == "camera_onvif_refreshed" && e.ResourceID == id) ++refreshes;
    }
    bool carried = false;
    for (const auto& r : dev.Requests())
      carried |= !r.value("authorization", "").empty() || r.value("wsse", false);
    if (c.credentials) {
      EXPECT_EQ(carried, *c.credentials);
    }

    if (c.status != 200) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(refreshes, 0);
      // The reply names the same cause as the stored event.
      if (!events->empty()) {
        EXPECT_EQ("ONVIF probe failed: " + events->front().Message + "\n", rec.BodyText());
      }
      continue;
    }
    Json cam = Json::parse(after);
    EXPECT_EQ(cam["manufacturer"], "Acme");
    EXPECT_EQ(cam["model"], "X1");
    EXPECT_EQ(cam["firmware_version"], "1.2");
    EXPECT_EQ(cam["serial_number"], "SN1");
    EXPECT_EQ(cam["hardware_id"], "HW1");
    EXPECT_EQ(cam["streams"][0]["username"], "u");
    EXPECT_EQ(cam["streams"][1]["username"], "admin");
    EXPECT_EQ(cam["streams"][1]["password"], "********");
    EXPECT_EQ(events->front().Message, "Acme X1, 3 profiles");
    EXPECT_EQ(refreshes, 1);
    auto stored = node.db->GetCamera(node.root, cameraID);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored->Streams)[1].Password, "secret");
  }
}

}  // namespace
}  // namespace nvr::api
