// The device actions: the ONVIF refresh over a real store and camera service
// with the device's answer given, as the route table mounts it behind the
// audit wrapper; the time synchronisation through the whole route chain.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_service_testing.h"
#include "server/internal/api/cameras/device_actions.h"
#include "server/internal/api/http/request_context.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_server_testing.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using models::Camera;
using models::Json;
using testing::FakeTimeSync;
using testing::TestNode;

// The camera events of a real store, whose inserts can be made to fail.
class FailingEvents final : public storage::AuditStore {
 public:
  explicit FailingEvents(storage::AuditStore& s) : s_(s) {}
  bool failInserts = false;

  // storage::AuditStore
  Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) override {
    return s_.DeleteOldAuditEntries(ctx, cutoff);
  }
  Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) override {
    return s_.DeleteOldCameraEvents(ctx, cutoff);
  }
  Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override {
    return s_.InsertAuditEntry(ctx, e);
  }
  Status InsertCameraEvent(const Context& ctx, models::CameraEvent& e) override {
    if (failInserts) return Fail("database is locked");
    return s_.InsertCameraEvent(ctx, e);
  }
  Result<std::optional<models::CameraEvent>> LastCameraEvent(const Context& ctx,
                                                             const models::UUID& id) override {
    return s_.LastCameraEvent(ctx, id);
  }
  Result<std::vector<models::CameraEvent>> LatestCameraEvents(const Context& ctx,
                                                              int limit) override {
    return s_.LatestCameraEvents(ctx, limit);
  }
  Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context& ctx,
                                                           const storage::AuditFilter& f) override {
    return s_.ListAuditEntries(ctx, f);
  }
  Result<std::vector<models::CameraEvent>> ListCameraEvents(const Context& ctx,
                                                            const models::UUID& id,
                                                            int64_t beforeID,
                                                            std::string_view eventType,
                                                            int limit) override {
    return s_.ListCameraEvents(ctx, id, beforeID, eventType, limit);
  }

 private:
  storage::AuditStore& s_;
};

// A device that answers with its information and two profiles.
discovery::EnrichResult acmeX1() {
  discovery::EnrichResult r;
  r.cam = {.Manufacturer = "Acme",
           .Model = "X1",
           .FirmwareVersion = "1.2",
           .SerialNumber = "SN1",
           .HardwareID = "HW1",
           .MACAddress = "AA:BB:CC:DD:EE:10",
           .Name = "Acme X1",
           .RTSPURL = "rtsp://10.0.0.9/other",
           .Profiles = {{.Token = "p0"}, {.Token = "p1"}}};
  return r;
}

class RefreshRoute : public testing::CameraFixture {
 protected:
  testing::FakeEventBus auditEvents;
  testing::StoreAuditInserter auditRows{*db};
  auditWrapper auditor{log, nodeID, auditRows, auditEvents};
  FailingEvents events{*db};
  // What the device answers, and the credentials of every call.
  discovery::EnrichResult answer = acmeX1();
  std::vector<std::optional<onvif::Credentials>> asked;
  deviceActionHandlers h{base{log},
                         svc,
                         cameraStore,
                         events,
                         nullptr,
                         nodeID,
                         [this](const Context&, std::string_view addr, const onvif::Credentials* c,
                                const log::Logger&) {
                           EXPECT_EQ(addr, "127.0.0.30:8080");
                           asked.push_back(c ? std::optional(*c) : std::nullopt);
                           return answer;
                         }};
  http::Mux mux;

  void SetUp() override {
    mux.Handle("POST /client-api/cameras/{id}/onvif-refresh",
               auditor.withAudit([this](http::ResponseWriter& w, http::Request& r) {
                 h.refreshCameraONVIF(w, r);
               }));
  }

  // `stored()` with an ONVIF address, owned by `owner` (this node unless
  // given). Calls so far are forgotten.
  Camera device(std::optional<models::UUID> owner = std::nullopt, std::string subPassword = "") {
    Camera c = stored();
    (*c.Streams)[1].Password = std::move(subPassword);
    c.ONVIFAddress = "127.0.0.30:8080";
    c.Manufacturer = "Old";
    c.Model = "M0";
    c.MACAddress = "11:22:33:44:55:66";
    if (owner) c.AssignedNodeID = *owner;
    EXPECT_TRUE(db->UpdateCamera(ctx, c));
    return row(c.ID);
  }
  Camera row(const models::UUID& id) {
    auto c = db->GetCamera(ctx, id);
    EXPECT_TRUE(c) << c.error();
    return c.value_or(Camera{});
  }

  http::ResponseRecorder refresh(std::string target, std::string body) {
    http::Request r = testing::MakeRequest({.method = "POST",
                                            .target = std::move(target),
                                            .body = std::move(body),
                                            .remoteAddr = "127.0.0.1:40000"});
    setClientIdentity(r, {.UserID = models::UUID::New().String(), .Login = "caller"});
    http::ResponseRecorder rec;
    mux.ServeHTTP(rec, r);
    return rec;
  }
  static std::string path(const Camera& c) {
    return "/client-api/cameras/" + c.ID.String() + "/onvif-refresh";
  }

  // "type message" of the camera's events, oldest first.
  std::vector<std::string> cameraEvents(const models::UUID& id) {
    auto evs = db->ListCameraEvents(ctx, id, 0, "", 100);
    EXPECT_TRUE(evs) << evs.error();
    std::vector<std::string> out;
    for (const auto& e : evs.value_or(std::vector<models::CameraEvent>{})) {
      EXPECT_EQ(e.NodeID, nodeID);
      out.push_back(e.EventType + " " + e.Message);
    }
    std::ranges::reverse(out);
    return out;
  }
  std::vector<std::string> auditActions() {
    auto rows = db->ListAuditEntries(ctx, storage::AuditFilter{});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    for (const models::AuditEntry& e : rows.value_or(std::vector<models::AuditEntry>{}))
      out.push_back(e.Action + " " + e.ResourceType + " " + e.ResourceID);
    return out;
  }
  // "user:password" of each stream, in order.
  static std::vector<std::string> streamCreds(const Camera& c) {
    std::vector<std::string> out;
    for (const auto& s : c.Streams.value_or(std::vector<models::CameraStream>{}))
      out.push_back(s.Username + ":" + s.Password);
    return out;
  }
};

// Requests answered before the device is asked: no event, no audit.
TEST_F(RefreshRoute, AnsweredBeforeTheDevice) {
  Camera cam = device();
  Camera bare = stored("bare");
  struct Case {
    std::string name, target, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"bad id", "/client-api/cameras/nope/onvif-refresh", "", 400, "invalid id\n"},
      {"unknown camera", "/client-api/cameras/" + models::UUID::New().String() + "/onvif-refresh",
       "", 404, "sql: no rows in result set\n"},
      {"no ONVIF address", path(bare), R"({"username":"a"})", 422, "camera has no ONVIF address\n"},
      {"body not JSON", path(cam), "{", 400, "invalid request body\n"},
      {"body over 64 KiB", path(cam),
       R"({"username":"a","password":")" + std::string(kDeviceActionBodyLimit, 'x') + R"("})", 413,
       "request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = refresh(c.target, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.reply);
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(cameraEvents(cam.ID).empty());
  EXPECT_TRUE(cameraEvents(bare.ID).empty());
  EXPECT_TRUE(auditActions().empty());
  EXPECT_TRUE(cap.Calls().empty());
}

// Only a missing camera is 404; a store that cannot answer is the node's fault.
TEST_F(RefreshRoute, ABrokenStoreIsNoMissingCamera) {
  Camera cam = device();
  ASSERT_TRUE(pool->Exec(ctx, "DROP TABLE camera_streams", {}));
  auto rec = refresh(path(cam), R"({"username":"admin","password":"secret"})");
  EXPECT_EQ(rec.StatusCode(), 500);
  EXPECT_EQ(rec.BodyText(), "internal error\n");
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(auditActions().empty());
}

TEST_F(RefreshRoute, DeviceOutcomes) {
  const models::UUID elsewhere = otherNode;
  struct Case {
    std::string name;
    std::string body;
    std::optional<models::UUID> owner;  // this node when unset
    std::string subPassword;            // of the stored sub stream
    std::function<void(discovery::EnrichResult&)> device;
    bool failEvents = false, failWrites = false;
    int status;
    std::optional<std::string> user;   // the credentials the device was asked with
    std::string manufacturer;          // stored afterwards
    std::vector<std::string> streams;  // stored "user:password" afterwards
    bool restarted = false;            // capture stopped and started
    std::vector<std::string> events;   // "type message"
  };
  const std::vector<std::string> kept = {"u:p", ":"};
  const std::string ok = "onvif_probe_ok Acme X1, 2 profiles";
  const std::vector<Case> cases = {
      {.name = "no body: anonymous, streams kept",
       .status = 200,
       .manufacturer = "Acme",
       .streams = kept,
       .events = {ok}},
      {.name = "password alone: anonymous",
       .body = R"({"password":"secret"})",
       .status = 200,
       .manufacturer = "Acme",
       .streams = kept,
       .events = {ok}},
      {.name = "credentials fill the empty stream and restart capture",
       .body = R"({"username":"admin","password":"secret","extra":1})",
       .status = 200,
       .user = "admin",
       .manufacturer = "Acme",
       .streams = {"u:p", "admin:secret"},
       .restarted = true,
       .events = {ok}},
      {.name = "owned elsewhere: stored, capture untouched",
       .body = R"({"username":"admin","password":"secret"})",
       .owner = elsewhere,
       .status = 200,
       .user = "admin",
       .manufacturer = "Acme",
       .streams = {"u:p", "admin:secret"},
       .events = {ok}},
      {.name = "a stream with a password alone is not filled",
       .body = R"({"username":"admin","password":"secret"})",
       .subPassword = "p2",
       .status = 200,
       .user = "admin",
       .manufacturer = "Acme",
       .streams = {"u:p", ":p2"},
       .events = {ok}},
      {.name = "no device texts: the stored ones stay",
       .device =
           [](discovery::EnrichResult& r) {
             r.cam.Manufacturer = r.cam.Model = r.cam.FirmwareVersion = r.cam.SerialNumber =
                 r.cam.HardwareID = "";
           },
       .status = 200,
       .manufacturer = "Old",
       .streams = kept,
       .events = {"onvif_probe_ok  , 2 profiles"}},
      {.name = "an event that cannot be stored fails nothing",
       .failEvents = true,
       .status = 200,
       .manufacturer = "Acme",
       .streams = kept},
      {.name = "probe fails: camera unchanged",
       .body = R"({"username":"admin","password":"secret"})",
       .device = [](discovery::EnrichResult& r) { r.status = Fail("device unreachable: refused"); },
       .status = 422,
       .user = "admin",
       .manufacturer = "Old",
       .streams = kept,
       .events = {"onvif_probe_fail device unreachable: refused"}},
      {.name = "store fails: 500, camera unchanged",
       .body = R"({"username":"admin","password":"secret"})",
       .failWrites = true,
       .status = 500,
       .user = "admin",
       .manufacturer = "Old",
       .streams = kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera before = device(c.owner, c.subPassword);
    answer = acmeX1();
    if (c.device) c.device(answer);
    asked.clear();
    events.failInserts = c.failEvents;
    cameraStore.failWrites = c.failWrites;
    auto auditBefore = auditActions().size();

    auto rec = refresh(path(before), c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0] ? std::optional(asked[0]->Username) : std::nullopt, c.user);

    Camera after = row(before.ID);
    EXPECT_EQ(after.Manufacturer, c.manufacturer);
    EXPECT_EQ(streamCreds(after), c.streams);
    // What the device reports beyond its texts never replaces what is stored.
    EXPECT_EQ(after.Name, before.Name);
    EXPECT_EQ(after.MACAddress, before.MACAddress);
    EXPECT_EQ(after.ONVIFAddress, before.ONVIFAddress);
    EXPECT_EQ(after.MainStreamURL(), before.MainStreamURL());
    if (c.status != 200) {
      EXPECT_EQ(Json(after).dump(), Json(before).dump());
      EXPECT_EQ(auditActions().size(), auditBefore);
    } else {
      EXPECT_EQ(auditActions().size(), auditBefore + 1);
      EXPECT_EQ(auditActions().front(), "camera_onvif_refreshed camera " + before.ID.String());
      Json reply = Json::parse(rec.BodyText());
      EXPECT_EQ(reply["manufacturer"], c.manufacturer);
      EXPECT_EQ(reply["streams"][0]["password"], "********");
      EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
    }
    if (c.status == 422) {
      EXPECT_EQ(rec.BodyText(), "ONVIF probe failed: device unreachable: refused\n");
    } else if (c.status == 500) {
      EXPECT_EQ(rec.BodyText(), "internal error\n");
    }
    std::vector<std::string> restart;
    if (c.restarted) restart = {"stop " + before.ID.String(), "start " + before.ID.String()};
    EXPECT_EQ(cap.Calls(), restart);
    EXPECT_EQ(cameraEvents(before.ID), c.events);
  }
}

TEST(SyncCameraTimeRoute, Table) {
  FakeTimeSync ts;
  TestNode node(testing::kClusterSecret, "127.0.0.1:0", nullptr, &ts);
  std::string token = node.setupAdmin();
  models::Camera cam;
  cam.ID = models::UUID::New();
  cam.Name = "gate";
  cam.ONVIFAddress = "127.0.0.30:80";
  cam.Streams = std::vector<models::CameraStream>{};
  ASSERT_TRUE(node.db->CreateCamera(node.root, cam));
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
    std::string reply;                // substring
    std::optional<std::string> user;  // credentials the service got
  };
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
    ts.creds.reset();
    auto rec = node.call("POST", tc.target, token, tc.body);
    EXPECT_EQ(rec.StatusCode(), tc.status) << rec.BodyText();
    EXPECT_NE(rec.BodyText().find(tc.reply), std::string::npos) << rec.BodyText();
    EXPECT_EQ(ts.creds ? std::optional(ts.creds->Username) : std::nullopt, tc.user);
  }
}

}  // namespace
}  // namespace nvr::api
