// The device actions through the whole route chain against fake ONVIF
// devices. The refresh: a device that takes the given credentials, one that
// refuses an anonymous caller and one that never answers. The time sync: the
// node's real service against device clocks ahead, empty or not settable.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "server/internal/timesync/timesync.h"
#include "test/peers/fake_onvif.h"
#include "test/support/api_server_testing.h"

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

// The node's time-sync service, made once the node's store exists.
class storeTimeSync final : public timesync::ClockSync {
 public:
  std::unique_ptr<timesync::Service> svc;
  timesync::SyncResult SyncCamera(const Context& ctx, const onvif::Credentials* creds,
                                  const models::Camera& cam) override {
    return svc->SyncCamera(ctx, creds, cam);
  }
};

// Seconds since the epoch of the time that a SetSystemDateAndTime carried.
double setTime(const nlohmann::json& fields) {
  auto num = [&](const char* k) { return std::stoi(fields.value(k, "0")); };
  std::chrono::sys_days day = std::chrono::year(num("Year")) /
                              std::chrono::month(static_cast<unsigned>(num("Month"))) /
                              std::chrono::day(static_cast<unsigned>(num("Day")));
  auto t = day + std::chrono::hours(num("Hour")) + std::chrono::minutes(num("Minute")) +
           std::chrono::seconds(num("Second"));
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TEST(SyncTimeRoutePeer, AgainstDeviceClocks) {
  storeTimeSync ts;
  TestNode node(testing::kClusterSecret, "127.0.0.1:0", nullptr, &ts);
  ts.svc = timesync::New(*node.db, log::Logger(), node.cluster.NodeID());
  const std::string admin = node.setupAdmin();

  struct Case {
    std::string name;
    testpeers::FakeOnvifOptions device;
    std::string streamUser, body;
    int status;
    std::string reply;  // the error's text, or empty
    int64_t drift;
    bool synced;
  };
  const std::vector<Case> cases = {
      {"10 s ahead, digest, the stream's credentials",
       {.host = "127.0.0.45", .auth = "digest", .clockOffset = 10},
       "admin",
       "",
       200,
       "",
       10000,
       true},
      {"12 s behind, WS-Security, the body's credentials",
       {.host = "127.0.0.46", .auth = "wsse", .clockOffset = -12},
       "",
       R"({"username":"admin","password":"secret"})",
       200,
       "",
       -12000,
       true},
      {"1 s ahead: measured, not set",
       {.host = "127.0.0.47", .clockOffset = 1},
       "",
       "",
       200,
       "",
       1000,
       false},
      {"empty date",
       {.host = "127.0.0.48", .clockMode = "empty"},
       "",
       "",
       422,
       "time sync failed: get time: camera returned empty UTCDateTime (possibly NTP-configured)\n",
       0,
       false},
      {"set refused",
       {.host = "127.0.0.49", .clockOffset = 30, .clockMode = "set-fault"},
       "",
       "",
       422,
       "time sync failed: set time: soap fault: Time not settable\n",
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpeers::FakeOnvif dev(c.device);
    ASSERT_TRUE(dev.Start());
    models::Camera cam{.ID = models::UUID::New(),
                       .Name = "gate",
                       .ONVIFAddress = dev.Addr(),
                       .AssignedNodeID = node.cluster.NodeID()};
    cam.Streams = std::vector<models::CameraStream>{{.URL = "rtsp://10.0.0.5/main",
                                                     .Role = "main",
                                                     .Username = c.streamUser,
                                                     .Password = "secret"}};
    ASSERT_TRUE(node.db->CreateCamera(node.root, cam));

    const double asked =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto rec =
        node.call("POST", "/client-api/cameras/" + cam.ID.String() + "/sync-time", admin, c.body);
    ASSERT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    auto row = node.db->GetCamera(node.root, cam.ID);
    ASSERT_TRUE(row) << row.error();
    if (c.status != 200) {
      EXPECT_EQ(rec.BodyText(), c.reply);
      EXPECT_FALSE(row->LastTimeSync.has_value());
      EXPECT_FALSE(row->TimeDriftMs.has_value());
      continue;
    }
    Json reply = Json::parse(rec.BodyText());
    EXPECT_EQ(reply["camera_id"], cam.ID.String());
    EXPECT_TRUE(testpeers::DriftFitsOffset(reply["drift_ms"].get<int64_t>(), c.drift)) << reply;
    EXPECT_EQ(reply["synced"], c.synced);
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_EQ(row->TimeDriftMs, reply["drift_ms"].get<int64_t>());
    EXPECT_TRUE(row->LastTimeSync.has_value());

    std::vector<nlohmann::json> sets;
    for (const auto& r : dev.Requests()) {
      if (r.contains("set")) sets.push_back(r);
    }
    ASSERT_EQ(sets.size(), c.synced ? 1u : 0u);
    if (c.synced) {
      EXPECT_EQ(sets[0]["set"]["DateTimeType"], "Manual");
      // The node's UTC time while the request ran, the fraction dropped.
      const double set = setTime(sets[0]["set"]);
      EXPECT_GE(set, std::floor(asked));
      EXPECT_LE(set, sets[0]["received_at"].get<double>());
    }
  }
}

}  // namespace
}  // namespace nvr::api
