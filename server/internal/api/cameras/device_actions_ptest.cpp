// The device actions through the whole route chain against fake ONVIF
// devices on loopback. The refresh: what is answered before the device is
// asked, and what each answer of a device (credentials taken or refused, no
// device information, unreachable, silent) does to the stored camera, its
// capture, its events and the audit, also when the store fails. The time
// sync: the node's real service against device clocks ahead, empty or not
// settable.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "server/internal/api/cameras/device_actions.h"
#include "server/internal/timesync/timesync.h"
#include "test/peers/fake_onvif.h"
#include "test/support/api_routes_testing.h"
#include "test/support/api_server_testing.h"
#include "test/support/loopback.h"

namespace nvr::api {
namespace {

using models::Camera;
using models::Json;
using testing::TestNode;

// The refresh through the whole route chain, against a fake device per case
// at its own loopback address, over the node's real store.
class RefreshRoute : public testing::RouteTest {
 protected:
  // The administrator's first setup is audited: it comes before any count.
  void SetUp() override { admin(); }

  // An enabled camera with the ONVIF address `onvifAddr` (none when empty),
  // recorded by `owner` (this node unless given): texts "Old M0 0.9 SN0 HW0",
  // main stream rtsp://10.0.0.5/main with user "u" and password "p", sub
  // stream rtsp://10.0.0.5/sub with `subPassword` alone.
  Camera stored(std::string onvifAddr, std::optional<models::UUID> owner = std::nullopt,
                std::string subPassword = "") {
    // The creation time lies in the past so that a later refresh, stamped with the node's clock,
    // is certain to be newer. The default owner is this node, which is what lets a refresh touch
    // the capture.
    Camera c{.ID = models::UUID::New(),
             .Name = "gate",
             .ONVIFAddress = std::move(onvifAddr),
             .Manufacturer = "Old",
             .Model = "M0",
             .FirmwareVersion = "0.9",
             .SerialNumber = "SN0",
             .HardwareID = "HW0",
             .MACAddress = "11:22:33:44:55:66",
             .AssignedNodeID = owner.value_or(node.cluster.NodeID()),
             .Enabled = true,
             .CreatedAt = ParseTime("2025-01-01T00:00:00Z").value()};
    c.UpdatedAt = c.CreatedAt;
    // The two streams cover both sides of the filling rule: the main one has full credentials and
    // must keep them, while the sub one has no user and is filled only if `subPassword` is empty
    // too.
    c.Streams = std::vector<models::CameraStream>{
        {.URL = "rtsp://10.0.0.5/main", .Role = "main", .Username = "u", .Password = "p"},
        {.URL = "rtsp://10.0.0.5/sub", .Role = "sub", .Password = std::move(subPassword)}};
    EXPECT_TRUE(node.db->CreateCamera(ctx, c));
    // Returns the camera as the store reads it back, not as it was built, so that tests can
    // compare whole rows before and after a request.
    return row(c.ID);
  }
  Camera row(const models::UUID& id) {
    auto c = node.db->GetCamera(ctx, id);
    EXPECT_TRUE(c) << c.error();
    // After a failed read an empty camera is returned, and the test goes on to fail on its
    // comparisons instead of dereferencing an error.
    return c.value_or(Camera{});
  }

  // As the administrator.
  http::ResponseRecorder refresh(const Camera& c, std::string body) {
    return serve("POST", "/client-api/cameras/" + c.ID.String() + "/onvif-refresh",
                 std::move(body));
  }

  // From now on the store fails writing the streams of camera `id` (after
  // its row), as a failing disk would.
  void failCameraWrites(const models::UUID& id) {
    // The trigger matches one camera id, so cameras of other cases stay writable. It has to be
    // made after stored(), which inserts streams itself. The name is quoted because a UUID
    // contains hyphens.
    ASSERT_TRUE(node.pool->Exec(
        ctx, fmt::format("CREATE TRIGGER \"no_streams_{0}\" BEFORE INSERT ON camera_streams "
                         "WHEN NEW.camera_id = '{0}' BEGIN "
                         "SELECT RAISE(ABORT, 'disk I/O error'); END",
                         id.String())));
  }
  // From now on no event of camera `id` can be stored.
  void failCameraEvents(const models::UUID& id) {
    // Works like the trigger above, but on the events table, where the handler is expected to
    // carry on after the failure.
    ASSERT_TRUE(node.pool->Exec(
        ctx, fmt::format("CREATE TRIGGER \"no_events_{0}\" BEFORE INSERT ON camera_events "
                         "WHEN NEW.camera_id = '{0}' BEGIN "
                         "SELECT RAISE(ABORT, 'database is locked'); END",
                         id.String())));
  }

  // "type message" of the camera's events, oldest first.
  std::vector<std::string> cameraEvents(const models::UUID& id) {
    // Zero and the empty type set no condition. The limit of 100 is far above the single event
    // that a refresh writes.
    auto evs = node.db->ListCameraEvents(ctx, id, 0, "", 100);
    EXPECT_TRUE(evs) << evs.error();
    std::vector<std::string> out;
    for (const auto& e : evs.value_or(std::vector<models::CameraEvent>{})) {
      // Each event must name the node that handled the request, also for a camera that another
      // node owns.
      EXPECT_EQ(e.NodeID, node.cluster.NodeID());
      out.push_back(e.EventType + " " + e.Message);
    }
    // The store lists the newest first.
    std::ranges::reverse(out);
    return out;
  }
  // The device's texts, space-separated.
  static std::string texts(const Camera& c) {
    return fmt::format("{} {} {} {} {}", c.Manufacturer, c.Model, c.FirmwareVersion, c.SerialNumber,
                       c.HardwareID);
  }
  // "user:password" of each stream, in order.
  static std::vector<std::string> streamCreds(const Camera& c) {
    // An empty stream shows as ":" and one with a password alone as ":p2", so the two stay
    // distinct in a comparison.
    std::vector<std::string> out;
    for (const auto& s : c.Streams.value_or(std::vector<models::CameraStream>{}))
      out.push_back(s.Username + ":" + s.Password);
    return out;
  }
  // The user names that the device's requests carried, each once.
  static std::set<std::string> askedAs(const testpeers::FakeOnvif& dev) {
    std::set<std::string> out;
    for (const nlohmann::json& r : dev.Requests()) {
      // Anonymous requests carry no user name and are left out. An empty set therefore means that
      // no credentials were sent, not that the device was never asked.
      if (std::string u = r.value("username", ""); !u.empty()) out.insert(u);
    }
    return out;
  }
};

// Requests answered before the device is asked: no event, no audit.
TEST_F(RefreshRoute, AnsweredBeforeTheDevice) {
  // The device is up and reachable, so an empty request log at the end proves that the handler did
  // not ask it.
  testpeers::FakeOnvif dev({.host = "127.0.0.60"});
  ASSERT_TRUE(dev.Start());
  Camera cam = stored(dev.Addr());
  Camera bare = stored("");
  const std::string viewer = user({"live_view"});
  // Counted after the cameras and the viewer exist, so that only the requests below could raise
  // it.
  const size_t audited = auditRows().size();
  auto path = [](const Camera& c) {
    return "/client-api/cameras/" + c.ID.String() + "/onvif-refresh";
  };
  struct Case {
    std::string name, target, body;
    std::optional<std::string> token;  // the administrator's when unset
    int status;
    std::string reply;
  };
  // The order of the checks shows in the answers: permission, id, camera, address, body. The
  // oversized body has a password as long as the whole limit, and the JSON round it pushes the
  // total over.
  const std::vector<Case> cases = {
      {"without manage_cameras", path(cam), "", viewer, 403, "forbidden\n"},
      {"bad id", "/client-api/cameras/nope/onvif-refresh", "", {}, 400, "invalid id\n"},
      {"unknown camera",
       "/client-api/cameras/" + models::UUID::New().String() + "/onvif-refresh",
       "",
       {},
       404,
       "sql: no rows in result set\n"},
      {"no ONVIF address",
       path(bare),
       R"({"username":"a"})",
       {},
       422,
       "camera has no ONVIF address\n"},
      {"body not JSON", path(cam), "{", {}, 400, "invalid request body\n"},
      {"body over 64 KiB",
       path(cam),
       R"({"username":"a","password":")" + std::string(kDeviceActionBodyLimit, 'x') + R"("})",
       {},
       413,
       "request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = serve({.method = "POST", .target = c.target, .body = c.body, .token = c.token});
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.reply);
  }
  // Checked once after all the cases: none of them may have left a trace at the device, in the
  // events, in the audit, in the row or in the capture.
  EXPECT_TRUE(dev.Requests().empty());
  EXPECT_TRUE(cameraEvents(cam.ID).empty());
  EXPECT_TRUE(cameraEvents(bare.ID).empty());
  EXPECT_EQ(auditRows().size(), audited);
  EXPECT_EQ(row(cam.ID), cam);
  EXPECT_TRUE(node.capture.Calls().empty());
}

// Only a missing camera is 404; a store that cannot answer is the node's fault.
TEST_F(RefreshRoute, ABrokenStoreIsNoMissingCamera) {
  testpeers::FakeOnvif dev({.host = "127.0.0.61"});
  ASSERT_TRUE(dev.Start());
  Camera cam = stored(dev.Addr());
  const size_t audited = auditRows().size();
  // Reading a camera also reads its streams, so without this table the lookup fails with an error
  // other than "no rows". The handler must then answer 500 and not 404.
  ASSERT_TRUE(node.pool->Exec(ctx, "DROP TABLE camera_streams", {}));
  auto rec = refresh(cam, R"({"username":"admin","password":"secret"})");
  EXPECT_EQ(rec.StatusCode(), 500);
  EXPECT_EQ(rec.BodyText(), "internal error\n");
  EXPECT_TRUE(dev.Requests().empty());
  EXPECT_EQ(auditRows().size(), audited);
}

// Runs one refresh per case, each with a fresh device and a fresh camera, and compares everything
// the request can change: the reply, the row, the capture, the events and the audit. Fields that a
// case leaves out keep their defaults, so an absent `.restarted` or `.events` is itself an
// expectation of nothing.
TEST_F(RefreshRoute, DeviceOutcomes) {
  const std::string creds = R"({"username":"admin","password":"secret"})";
  struct Case {
    std::string name;
    // Each device gets its own loopback host, so a request that strays to another case's device
    // cannot pass unnoticed as its own.
    testpeers::FakeOnvifOptions device;
    bool unreachable = false;  // nothing listens at the camera's address
    std::string body;
    bool ownedElsewhere = false;
    std::string subPassword;  // of the stored sub stream
    bool failEvents = false, failWrites = false;
    int status;
    // "{addr}" stands for an address whose port is known only once the device has started, after
    // this table is built.
    std::string reply;                 // the whole reply unless 200; "{addr}" the device's
    std::set<std::string> askedAs;     // the user names the device was asked with
    std::string texts;                 // stored afterwards
    std::vector<std::string> streams;  // stored "user:password" afterwards
    bool restarted = false;            // capture stopped and started
    std::vector<std::string> events;   // "type message"; "{addr}" the device's
  };
  const std::string acme = "Acme X1 1.2 SN1 HW1", old = "Old M0 0.9 SN0 HW0";
  // What stored() writes when no sub password is given: the main stream's "u:p" and an empty sub
  // stream.
  const std::vector<std::string> kept = {"u:p", ":"};
  // The text is "manufacturer model, n profiles". With no device information both names are empty
  // and only the blank between them is left, which gives the odd " , 3 profiles" further down.
  const std::string ok = "onvif_probe_ok Acme X1, 3 profiles";
  // The device's own reason (a 401, a timeout, a refused connection) is not
  // part of the text.
  const std::string notAvailable =
      "camera is not available at {addr} or it does not support ONVIF services";
  // The two failure texts separate a device that accepts connections but yields no ONVIF data from
  // one where nothing listens. Refused credentials and a silent device both fall under the first.
  const std::string reachable = "onvif setup failed (device reachable): " + notAvailable;
  const std::string unreachable = "device unreachable: connect to {addr}: " + notAvailable;
  // Three rules run through the cases. Capture restarts only when credentials filled a stream and
  // this node owns the camera; new texts alone do not restart it. A failed probe stores an event
  // but leaves the row as it was. A failed write comes after a good probe, yet stores no event,
  // because the success event is written only after the update.
  const std::vector<Case> cases = {
      {.name = "no body: anonymous, streams kept",
       .device = {.host = "127.0.0.62"},
       .status = 200,
       .texts = acme,
       .streams = kept,
       .events = {ok}},
      {.name = "password alone: anonymous",
       .device = {.host = "127.0.0.63"},
       .body = R"({"password":"secret"})",
       .status = 200,
       .texts = acme,
       .streams = kept,
       .events = {ok}},
      {.name = "credentials by digest fill the empty stream and restart capture",
       .device = {.host = "127.0.0.64", .auth = "digest"},
       .body = R"({"username":"admin","password":"secret","extra":1})",
       .status = 200,
       .askedAs = {"admin"},
       .texts = acme,
       .streams = {"u:p", "admin:secret"},
       .restarted = true,
       .events = {ok}},
      {.name = "owned elsewhere: stored, capture untouched",
       .device = {.host = "127.0.0.65", .auth = "wsse"},
       .body = creds,
       .ownedElsewhere = true,
       .status = 200,
       .askedAs = {"admin"},
       .texts = acme,
       .streams = {"u:p", "admin:secret"},
       .events = {ok}},
      {.name = "a stream with a password alone is not filled",
       .device = {.host = "127.0.0.66"},
       .body = creds,
       .subPassword = "p2",
       .status = 200,
       .askedAs = {"admin"},
       .texts = acme,
       .streams = {"u:p", ":p2"},
       .events = {ok}},
      {.name = "no device information: the stored texts stay",
       .device = {.host = "127.0.0.67", .mode = "no-info"},
       .status = 200,
       .texts = old,
       .streams = kept,
       .events = {"onvif_probe_ok  , 3 profiles"}},
      {.name = "an event that cannot be stored fails nothing",
       .device = {.host = "127.0.0.68"},
       .failEvents = true,
       .status = 200,
       .texts = acme,
       .streams = kept},
      {.name = "credentials refused: camera unchanged",
       .device = {.host = "127.0.0.69", .auth = "digest", .password = "other"},
       .body = creds,
       .status = 422,
       .reply = "ONVIF probe failed: " + reachable + "\n",
       .askedAs = {"admin"},
       .texts = old,
       .streams = kept,
       .events = {"onvif_probe_fail " + reachable}},
      {.name = "no body: asked anonymously and refused",
       .device = {.host = "127.0.0.70", .auth = "digest"},
       .status = 422,
       .reply = "ONVIF probe failed: " + reachable + "\n",
       .texts = old,
       .streams = kept,
       .events = {"onvif_probe_fail " + reachable}},
      {.name = "unreachable",
       .device = {.host = "127.0.0.1"},
       .unreachable = true,
       .body = creds,
       .status = 422,
       .reply = "ONVIF probe failed: " + unreachable + "\n",
       .texts = old,
       .streams = kept,
       .events = {"onvif_probe_fail " + unreachable}},
      {.name = "silent device",
       .device = {.host = "127.0.0.71", .mode = "silent"},
       .body = creds,
       .status = 422,
       .reply = "ONVIF probe failed: " + reachable + "\n",
       .texts = old,
       .streams = kept,
       .events = {"onvif_probe_fail " + reachable}},
      {.name = "store fails: 500, camera unchanged",
       .device = {.host = "127.0.0.72"},
       .body = creds,
       .failWrites = true,
       .status = 500,
       .reply = "internal error\n",
       .askedAs = {"admin"},
       .texts = old,
       .streams = kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made in every case but started only when the camera should be reachable; one that is never
    // started has an empty request log, which the checks below rely on.
    testpeers::FakeOnvif dev(c.device);
    std::string addr;
    if (c.unreachable) {
      // A port that was just free, so that the connection is refused at once instead of running
      // into a timeout.
      addr = fmt::format("{}:{}", c.device.host, testsupport::FreeLoopbackPort());
    } else {
      ASSERT_TRUE(dev.Start());
      addr = dev.Addr();
    }
    auto atDevice = [&](std::string text) {
      // Replaces every occurrence, since the unreachable text names the address twice. The number
      // 6 is the length of "{addr}". The loop ends because an address never contains the
      // placeholder.
      for (size_t at; (at = text.find("{addr}")) != std::string::npos;) text.replace(at, 6, addr);
      return text;
    };
    // A random node id makes the camera belong to a node other than this one.
    Camera before = stored(
        addr, c.ownedElsewhere ? std::optional(models::UUID::New()) : std::nullopt, c.subPassword);
    // The triggers come after the camera is stored and before the request, so that only the
    // refresh meets them.
    if (c.failEvents) failCameraEvents(before.ID);
    if (c.failWrites) failCameraWrites(before.ID);
    // Creating the camera and earlier cases may have left calls behind; from here on only those of
    // this refresh count.
    node.capture.ClearCalls();
    const size_t audited = auditRows().size();

    auto rec = refresh(before, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    EXPECT_EQ(askedAs(dev), c.askedAs);
    // A silent device logs nothing.
    EXPECT_EQ(dev.Requests().empty(), c.unreachable || c.device.mode == "silent");

    Camera after = row(before.ID);
    EXPECT_EQ(texts(after), c.texts);
    EXPECT_EQ(streamCreds(after), c.streams);
    // What the device reports beyond its texts never replaces what is stored.
    EXPECT_EQ(after.Name, before.Name);
    // The MAC address and the stream addresses are compared as well, because a probe may find such
    // values and the handler takes over none but the five texts.
    EXPECT_EQ(after.MACAddress, before.MACAddress);
    EXPECT_EQ(after.ONVIFAddress, before.ONVIFAddress);
    EXPECT_EQ(after.MainStreamURL(), before.MainStreamURL());
    EXPECT_EQ(after.SubStreamURL(), before.SubStreamURL());
    if (c.status != 200) {
      EXPECT_EQ(rec.BodyText(), atDevice(c.reply));
      // The whole row, its update time included: neither a failed probe nor a failed write may
      // leave half a change behind.
      EXPECT_EQ(after, before);
      EXPECT_EQ(auditRows().size(), audited);
    } else {
      std::vector<models::AuditEntry> audit = auditRows();
      // Exactly one new entry, also when the event could not be stored.
      ASSERT_EQ(audit.size(), audited + 1);
      EXPECT_EQ(
          audit.back().Action + " " + audit.back().ResourceType + " " + audit.back().ResourceID,
          "camera_onvif_refreshed camera " + before.ID.String());
      Json reply = Json::parse(rec.BodyText());
      EXPECT_EQ(reply["manufacturer"], after.Manufacturer);
      EXPECT_EQ(reply["model"], after.Model);
      // The mask belongs to the reply only. streamCreds() has just shown that the stored password
      // is still the real one.
      EXPECT_EQ(reply["streams"][0]["password"], "********");
      EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
    }
    std::vector<std::string> restart;
    // The order counts: the old capture has to stop before the one with the new credentials
    // starts. In all other cases the list stays empty.
    if (c.restarted) restart = {"stop " + before.ID.String(), "start " + before.ID.String()};
    EXPECT_EQ(node.capture.Calls(), restart);
    std::vector<std::string> events;
    for (const std::string& e : c.events) events.push_back(atDevice(e));
    EXPECT_EQ(cameraEvents(before.ID), events);
  }
}

// The node's time-sync service, made once the node's store exists.
class storeTimeSync final : public timesync::ClockSync {
 public:
  // The node wants the service's address when it is built, while the service needs the node's
  // store. This wrapper breaks the circle: the node gets it empty and `svc` is filled in
  // afterwards, before the first request.
  std::unique_ptr<timesync::Service> svc;
  timesync::SyncResult SyncCamera(const Context& ctx, const onvif::Credentials* creds,
                                  const models::Camera& cam) override {
    return svc->SyncCamera(ctx, creds, cam);
  }
};

// Seconds since the epoch of the time that a SetSystemDateAndTime carried.
double setTime(const nlohmann::json& fields) {
  // The fields arrive as text. An absent one counts as 0.
  auto num = [&](const char* k) { return std::stoi(fields.value(k, "0")); };
  // Goes through a calendar date, so that months and leap years are handled by the library. For 2
  // January 1970, 01:00:00, the day gives 86400 s and the hour 3600 s, together 90000.
  std::chrono::sys_days day = std::chrono::year(num("Year")) /
                              std::chrono::month(static_cast<unsigned>(num("Month"))) /
                              std::chrono::day(static_cast<unsigned>(num("Day")));
  auto t = day + std::chrono::hours(num("Hour")) + std::chrono::minutes(num("Minute")) +
           std::chrono::seconds(num("Second"));
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Checks the real service behind the route: which credentials it uses, when it sets the clock and
// what it stores. A second device request log, kept by the fake, shows whether a new time was
// really sent.
TEST(SyncTimeRoutePeer, AgainstDeviceClocks) {
  storeTimeSync ts;
  TestNode node(testing::kClusterSecret, "127.0.0.1:0", nullptr, &ts);
  // Has to follow the node, whose database and id it takes, and to precede any request, since the
  // wrapper forwards to it without a check.
  ts.svc = timesync::New(*node.db, log::Logger(), node.cluster.NodeID());
  const std::string admin = node.setupAdmin();

  struct Case {
    std::string name;
    testpeers::FakeOnvifOptions device;
    std::string streamUser, body;
    int status;
    std::string reply;  // the error's text, or empty
    // In milliseconds and signed: positive when the device is ahead, so an offset of -12 s gives
    // -12000.
    int64_t drift;
    bool synced;
  };
  // The first two cases differ in where the user name comes from, the stored stream or the body.
  // The third shows that a small drift is reported without touching the clock. The last two fail
  // at different stages, reading the time and setting it, and the reply names the stage.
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
    // The password is there in each case, but the user name is often empty. In the second case the
    // stream alone would not be enough, and the body has to supply the credentials.
    cam.Streams = std::vector<models::CameraStream>{{.URL = "rtsp://10.0.0.5/main",
                                                     .Role = "main",
                                                     .Username = c.streamUser,
                                                     .Password = "secret"}};
    ASSERT_TRUE(node.db->CreateCamera(node.root, cam));

    // Taken right before the request, as the lower bound for the time that the device is given.
    const double asked =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto rec =
        node.call("POST", "/client-api/cameras/" + cam.ID.String() + "/sync-time", admin, c.body);
    ASSERT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    auto row = node.db->GetCamera(node.root, cam.ID);
    ASSERT_TRUE(row) << row.error();
    if (c.status != 200) {
      EXPECT_EQ(rec.BodyText(), c.reply);
      // Neither field is stored after a failure, even when setting was refused and the drift had
      // therefore already been measured.
      EXPECT_FALSE(row->LastTimeSync.has_value());
      EXPECT_FALSE(row->TimeDriftMs.has_value());
      // The error reply is plain text, so the JSON checks below apply only to a success.
      continue;
    }
    Json reply = Json::parse(rec.BodyText());
    EXPECT_EQ(reply["camera_id"], cam.ID.String());
    // Compared through a helper and not for equality, because the time between asking and
    // answering goes into the measured drift.
    EXPECT_TRUE(testpeers::DriftFitsOffset(reply["drift_ms"].get<int64_t>(), c.drift)) << reply;
    EXPECT_EQ(reply["synced"], c.synced);
    EXPECT_FALSE(reply.contains("error"));
    // The stored drift must equal the reported one exactly, as both come from a single
    // measurement. An unset field would not compare equal either.
    EXPECT_EQ(row->TimeDriftMs, reply["drift_ms"].get<int64_t>());
    EXPECT_TRUE(row->LastTimeSync.has_value());

    std::vector<nlohmann::json> sets;
    for (const auto& r : dev.Requests()) {
      if (r.contains("set")) sets.push_back(r);
    }
    // One request to set the clock if the reply says synced, otherwise none. The ASSERT also
    // guards the access to the first element below.
    ASSERT_EQ(sets.size(), c.synced ? 1u : 0u);
    if (c.synced) {
      EXPECT_EQ(sets[0]["set"]["DateTimeType"], "Manual");
      // The node's UTC time while the request ran, the fraction dropped.
      const double set = setTime(sets[0]["set"]);
      // The protocol carries whole seconds, so the sent time may lie just before the request
      // began: with 100.7 as the start, 100 is still right, hence the floor.
      EXPECT_GE(set, std::floor(asked));
      // The upper bound is the moment recorded for the request. Together the two bounds show that
      // the node's own time was sent, and not the device's time with its offset.
      EXPECT_LE(set, sets[0]["received_at"].get<double>());
    }
  }
}

}  // namespace
}  // namespace nvr::api
