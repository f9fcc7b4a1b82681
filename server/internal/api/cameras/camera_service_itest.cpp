// The camera service over a real store: input checks, the camera and its
// event in one transaction, notices and pushes, capture on the owning node,
// and what a peer rebuilds from the events.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/internal/api/cameras/camera_service_testing.h"
#include "server/internal/api/cameras/camera_views.h"

namespace nvr::api {
namespace {

using models::Camera;
using models::Json;
using models::UUID;

class CameraServiceTest : public testing::CameraFixture {};

TEST_F(CameraServiceTest, CreateRejectsBadInputAndStoresNothing) {
  auto main = [](std::string url) { return streamRequest{.URL = std::move(url), .Role = "main"}; };
  struct Case {
    std::string_view name;
    cameraCreate in;
    std::string_view err;
  };
  for (const Case& c : {
           Case{"blank name",
                {.Name = " \t ", .Streams = {main("rtsp://a/1")}},
                "camera name is required"},
           Case{"two mains",
                {.Name = "x", .Streams = {main("rtsp://a/1"), main("rtsp://a/2")}},
                "only one stream with role 'main' is allowed, got 2"},
           Case{"role in capitals",
                {.Name = "x", .Streams = {{.URL = "rtsp://a/1", .Role = "MAIN"}}},
                "invalid stream role: MAIN"},
           Case{"only a sub stream",
                {.Name = "x", .Streams = {{.URL = "rtsp://a/1", .Role = "sub"}}},
                "at least one stream with role 'main' is required"},
           Case{"no streams", {.Name = "x"}, "at least one stream with role 'main' is required"},
           Case{"bad url",
                {.Name = "x", .Streams = {main("file:///etc/passwd")}},
                "stream url must be a valid rtsp://, rtsps://, or HLS (http/https .m3u8) URL: "
                "file:///etc/passwd"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = svc.Create(ctx, c.in);
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().Payload<cameraInputError>(), nullptr);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_FALSE(db->ListCameras(ctx).value().has_value());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(gossip.Sent().empty());
  EXPECT_TRUE(ws.Lines().empty());
  EXPECT_TRUE(cap.Calls().empty());
}

TEST_F(CameraServiceTest, CreateStoresAnnouncesPushesAndStarts) {
  cameraCreate in{.Name = " Front door",
                  .ONVIFAddress = "192.168.1.20",
                  .Enabled = true,
                  .Streams = {{.URL = "rtsp://10.0.0.5:554/stream1", .Role = "main"},
                              {.URL = "rtsp://10.0.0.5:554/stream2",
                               .Role = "sub",
                               .Username = "viewer",
                               .Password = "own"}},
                  .RTSPUsername = "admin",
                  .RTSPPassword = "shared"};
  Result<Camera> cam = svc.Create(ctx, in);
  ASSERT_TRUE(cam) << cam.error();
  EXPECT_EQ(cam->Name, " Front door");
  EXPECT_EQ(cam->IPAddress, "10.0.0.5");
  EXPECT_EQ(cam->AssignedNodeID, nodeID);
  EXPECT_EQ(cam->CameraGroups, std::vector<models::CameraGroupRef>{});
  ASSERT_EQ(cam->Streams->size(), 2u);
  EXPECT_EQ((*cam->Streams)[0].Username, "admin");
  EXPECT_EQ((*cam->Streams)[0].Password, "shared");
  EXPECT_EQ((*cam->Streams)[1].Username, "viewer");
  EXPECT_EQ((*cam->Streams)[1].Password, "own");
  for (const models::CameraStream& s : *cam->Streams) {
    EXPECT_NE(s.ID, 0);
    EXPECT_EQ(s.CameraID, cam->ID);
  }

  Camera back = db->GetCamera(ctx, cam->ID).value();
  EXPECT_EQ(back.Streams, cam->Streams);
  EXPECT_TRUE(back.Enabled);

  // The event carries the record as sent, credentials included, before the
  // store gave the streams their ids.
  std::vector<models::ClusterEvent> evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].EventType, "camera_added");
  EXPECT_EQ(evs[0].NodeOrigin, nodeID);
  Camera payload = Json::parse(evs[0].Payload).at("camera").get<Camera>();
  EXPECT_EQ(payload.ID, cam->ID);
  EXPECT_EQ((*payload.Streams)[0].Password, "shared");
  EXPECT_EQ((*payload.Streams)[0].ID, 0);
  EXPECT_EQ((*payload.Streams)[0].CameraID, UUID());

  ASSERT_EQ(gossip.Sent().size(), 1u);
  EXPECT_EQ(gossip.Sent()[0], evs[0]);

  // A new camera is in no group: only unrestricted clients hear of it.
  Json view{{"id", id(*cam)},
            {"name", " Front door"},
            {"ip_address", "10.0.0.5"},
            {"assigned_node_id", nodeID.String()},
            {"enabled", true},
            {"has_sub_stream", true},
            {"camera_groups", Json::array()}};
  EXPECT_EQ(ws.Lines(), std::vector<std::string>{"filtered  camera_added " + view.dump()});
  EXPECT_EQ(cap.Calls(), std::vector<std::string>{"start " + id(*cam)});
}

TEST_F(CameraServiceTest, CreateIPAddress) {
  struct Case {
    std::string_view name;
    std::string ip, onvif, mainURL, want;
  };
  for (const Case& c : {
           Case{"given, trimmed", " 10.1.1.1 ", "", "rtsp://10.0.0.5/s", "10.1.1.1"},
           Case{"from the main stream", "", "", "rtsp://10.0.0.5:554/stream1", "10.0.0.5"},
           Case{"from an IPv6 main stream", "", "", "rtsp://[fd00::5]:554/s", "fd00::5"},
           Case{"from a bare ONVIF address", "", "192.168.1.20", "", "192.168.1.20"},
           Case{"none", "", "", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto cam = svc.Create(ctx, {.Name = std::string(c.name),
                                .IPAddress = c.ip,
                                .ONVIFAddress = c.onvif,
                                .Streams = {{.URL = c.mainURL, .Role = "main"}}});
    ASSERT_TRUE(cam) << cam.error();
    EXPECT_EQ(cam->IPAddress, c.want);
  }
}

TEST_F(CameraServiceTest, CaptureStartsOnlyForAnEnabledCameraRecordedHere) {
  struct Case {
    std::string_view name;
    bool local, enabled;
    std::string mainURL;
    bool started;
  };
  for (const Case& c : {
           Case{"local, enabled", true, true, "rtsp://a/1", true},
           Case{"local, disabled", true, false, "rtsp://a/1", false},
           Case{"another node's", false, true, "rtsp://a/1", false},
           // The start fails and is logged; the camera is created all the same.
           Case{"local, main stream without url", true, true, "", true},
       }) {
    SCOPED_TRACE(c.name);
    cap.ClearCalls();
    cls.SetOwner(c.local ? nodeID : otherNode);
    auto cam = svc.Create(
        ctx, {.Name = "x", .Enabled = c.enabled, .Streams = {{.URL = c.mainURL, .Role = "main"}}});
    ASSERT_TRUE(cam) << cam.error();
    EXPECT_EQ(cap.Calls(), c.started ? std::vector<std::string>{"start " + id(*cam)}
                                     : std::vector<std::string>{});
  }
  auto failed = logs->WithMsg("reconcile: start capture");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_TRUE(failed[0].contains("camera_id"));
  EXPECT_EQ(db->ListCameras(ctx).value()->size(), 4u);
}

TEST_F(CameraServiceTest, UpdateReconcilesCapture) {
  using Streams = std::vector<streamRequest>;
  const streamRequest mainS{
      .URL = "rtsp://10.0.0.5/main", .Role = "main", .Username = "u", .Password = "********"};
  const streamRequest subS{.URL = "rtsp://10.0.0.5/sub", .Role = "sub"};
  struct Case {
    std::string_view name;
    bool enabledBefore;
    cameraUpdate u;
    std::vector<std::string_view> calls;  // with the camera id after each
  };
  for (const Case& c : {
           Case{"rename and device texts",
                true,
                {.Name = "new", .Model = "M1", .HardwareID = "h"},
                {}},
           Case{"same streams resent", true, {.Streams = Streams{mainS, subS}}, {}},
           Case{"only a width",
                true,
                {.Streams = Streams{{.URL = mainS.URL,
                            .Role = "main",
                            .Width = 640,
                            .Username = "u",
                            .Password = "********"},
                                    subS}},
                {}},
           Case{"order swapped", true, {.Streams = Streams{subS, mainS}}, {"stop", "start"}},
           Case{"password changed",
                true,
                {.Streams =
                     Streams{
                         {.URL = mainS.URL, .Role = "main", .Username = "u", .Password = "other"},
                         subS}},
                {"stop", "start"}},
           Case{"shared password fills the sub stream",
                true,
                {.RTSPPassword = "pw"},
                {"stop", "start"}},
           Case{"disabled", true, {.Enabled = false}, {"stop"}},
           Case{"enabled again", false, {.Enabled = true}, {"start"}},
           Case{"disabled stays disabled", false, {.Streams = Streams{subS, mainS}}, {}},
       }) {
    SCOPED_TRACE(c.name);
    Camera cam = stored("cam", c.enabledBefore);
    auto got = svc.Update(ctx, cam.ID, c.u);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> want;
    for (std::string_view call : c.calls) want.push_back(std::string(call) + " " + id(cam));
    EXPECT_EQ(cap.Calls(), want);
  }
}

TEST_F(CameraServiceTest, UpdateOfAnotherNodesCameraTouchesNoCapture) {
  cls.SetOwner(otherNode);
  Camera cam = stored();
  ASSERT_TRUE(svc.Update(ctx, cam.ID, {.Enabled = false}));
  ASSERT_TRUE(svc.Update(ctx, cam.ID, {.Enabled = true}));
  EXPECT_TRUE(cap.Calls().empty());
  // The owner stays as assigned: only the rebalancer moves cameras.
  cls.SetOwner(nodeID);
  EXPECT_EQ(svc.Update(ctx, cam.ID, {.Name = "n"})->AssignedNodeID, otherNode);
}

TEST_F(CameraServiceTest, UpdateFieldsAndPasswords) {
  Camera cam = stored();
  auto mainWith = [](std::string url, std::string password) {
    return streamRequest{.URL = std::move(url), .Role = "main", .Password = std::move(password)};
  };
  auto update = [&](cameraUpdate u) {
    auto got = svc.Update(ctx, cam.ID, u);
    EXPECT_TRUE(got) << got.error();
    return db->GetCamera(ctx, cam.ID).value();
  };

  // The mask keeps the stored password of the same URL, and only of it.
  Camera kept = update({.Streams = std::vector{mainWith("rtsp://10.0.0.5/main", "********")}});
  EXPECT_EQ((*kept.Streams)[0].Password, "p");
  Camera moved = update({.Streams = std::vector{mainWith("rtsp://10.0.0.6/main", "********")}});
  EXPECT_EQ((*moved.Streams)[0].Password, "");

  // Without streams, a shared password fills only the streams without one.
  update({.Streams = std::vector{mainWith("rtsp://10.0.0.5/main", "p"),
                                 streamRequest{.URL = "rtsp://10.0.0.5/sub", .Role = "sub"}}});
  Camera filled = update({.RTSPUsername = "admin", .RTSPPassword = "shared"});
  EXPECT_EQ((*filled.Streams)[0].Password, "p");
  EXPECT_EQ((*filled.Streams)[0].Username, "admin");
  EXPECT_EQ((*filled.Streams)[1].Password, "shared");
  Camera masked =
      update({.Streams = std::vector{streamRequest{.URL = "rtsp://10.0.0.5/m2", .Role = "main"}},
              .RTSPPassword = "********"});
  EXPECT_EQ((*masked.Streams)[0].Password, "");

  // Texts replace as sent, an empty name too; a present empty IP stays empty.
  Camera texts = update({.Name = "", .IPAddress = "", .Manufacturer = "Acme"});
  EXPECT_EQ(texts.Name, "");
  EXPECT_EQ(texts.IPAddress, "");
  EXPECT_EQ(texts.Manufacturer, "Acme");
  EXPECT_EQ(texts.MACAddress, "");
  EXPECT_EQ(texts.CreatedAt, cam.CreatedAt);
  // An absent IP is filled from the main stream when empty.
  EXPECT_EQ(update({.Model = "M"}).IPAddress, "10.0.0.5");

  std::vector<models::ClusterEvent> evs = events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().EventType, "camera_updated");
  EXPECT_EQ(Json::parse(evs.back().Payload).at("camera").at("model"), "M");
}

// A URL sent back as a reply shows it (its secrets masked), edited or not:
// each mask keeps the stored secret at its place, so that capture dials what
// was stored; a mask that stands for nothing stored is refused, never stored.
TEST_F(CameraServiceTest, AMaskedURLSentBackKeepsEachStoredSecretAtItsPlace) {
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  const std::string kRTSP =
      "rtsp://admin:Kw7x@10.0.0.5:554/main?user=admin&password=Qp9z&token=Tk3y&keyframe=1";
  const std::string kHLS = "https://10.0.0.5/live.m3u8?author=bob&X-Auth-Token=Tk4w";
  struct Case {
    std::string name, stored;
    std::function<std::string(const std::string& shown)> edit;
    std::string want;  // empty: refused
  };
  for (const Case& c : {
           Case{"as shown", kRTSP, [](const std::string& s) { return s; }, kRTSP},
           Case{"a parameter added", kRTSP, [](const std::string& s) { return s + "&channel=2"; },
                kRTSP + "&channel=2"},
           Case{"the path changed", kRTSP,
                [&](const std::string& s) { return replace(s, "/main?", "/live/ch1?"); },
                replace(kRTSP, "/main?", "/live/ch1?")},
           Case{"parameters reordered", kRTSP,
                [](const std::string&) {
                  return std::string(
                      "rtsp://admin:********@10.0.0.5:554/main?token=********&"
                      "keyframe=1&password=********&user=admin");
                },
                "rtsp://admin:Kw7x@10.0.0.5:554/main?token=Tk3y&keyframe=1&password=Qp9z&"
                "user=admin"},
           Case{"one secret typed anew", kRTSP,
                [&](const std::string& s) {
                  return replace(s, "password=********", "password=N3w");
                },
                replace(kRTSP, "password=Qp9z", "password=N3w")},
           Case{"over HLS, a parameter added", kHLS,
                [](const std::string& s) { return s + "&channel=2"; }, kHLS + "&channel=2"},
           Case{"another host", kRTSP,
                [&](const std::string& s) { return replace(s, "10.0.0.5", "10.0.0.9"); }, ""},
           Case{"a mask for a secret never stored", kRTSP,
                [](const std::string& s) { return s + "&api_key=********"; }, ""},
       }) {
    SCOPED_TRACE(c.name);
    cameraCreate in = testing::TwoStreamCamera("masked");
    in.Streams[0].URL = c.stored;
    Result<Camera> cam = svc.Create(ctx, in);
    ASSERT_TRUE(cam) << cam.error();
    const std::string shown = maskURLPassword(c.stored);
    ASSERT_EQ(shown.find("Kw7x"), std::string::npos);
    ASSERT_EQ(shown.find("Tk3y"), std::string::npos);
    ASSERT_EQ(shown.find("Tk4w"), std::string::npos);
    // Names that only hold a secret word's letters are no secret's.
    EXPECT_NE(shown.find(c.stored == kRTSP ? "keyframe=1" : "author=bob"), std::string::npos);

    Result<Camera> got = svc.Update(
        ctx, cam->ID,
        {.Streams = std::vector{streamRequest{.URL = c.edit(shown), .Role = "main"},
                                streamRequest{.URL = "rtsp://10.0.0.5/sub", .Role = "sub"}}});
    const Camera now = db->GetCamera(ctx, cam->ID).value();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), kMaskWithoutStoredValue);
      EXPECT_EQ(now.MainStreamURL(), c.stored);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(now.MainStreamURL(), c.want);
    // What capture dials holds the stored secrets and no mask.
    const std::string dialled = now.MainStream()->URLWithAuth();
    EXPECT_EQ(dialled.find("********"), std::string::npos) << dialled;
    EXPECT_EQ(dialled, c.want);
  }
}

TEST_F(CameraServiceTest, UpdateErrors) {
  auto missing = svc.Update(ctx, UUID::New(), {.Name = "x"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Payload<cameraNotFound>(), nullptr);
  EXPECT_EQ(missing.error().Message(), "camera not found");

  Camera cam = stored();
  size_t before = events().size();
  auto bad = svc.Update(ctx, cam.ID, {.Name = "renamed", .Streams = std::vector<streamRequest>{}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "at least one stream with role 'main' is required");
  EXPECT_EQ(db->GetCamera(ctx, cam.ID)->Name, "cam");
  EXPECT_EQ(events().size(), before);
}

TEST_F(CameraServiceTest, UpdatePushReachesTheCamerasGroups) {
  Camera cam = stored();
  models::CameraGroup yard = storedGroup("yard", {cam.ID});
  models::CameraGroup gate = storedGroup("gate", {cam.ID});
  auto got = svc.Update(ctx, cam.ID, {.Name = "renamed"});
  ASSERT_TRUE(got) << got.error();
  Json view = Json::parse(ws.Lines().back().substr(ws.Lines().back().find('{')));
  EXPECT_EQ(ws.Lines().back().substr(0, ws.Lines().back().find('{')),
            "filtered " + gate.ID.String() + "," + yard.ID.String() + " camera_updated ");
  EXPECT_EQ(view.at("name"), "renamed");
  EXPECT_EQ(view.at("camera_groups").size(), 2u);
  EXPECT_FALSE(view.contains("streams"));
}

TEST_F(CameraServiceTest, DeleteStopsDeletesAnnouncesAndPurges) {
  Camera cam = stored();
  models::CameraGroup g = storedGroup("yard", {cam.ID});
  size_t pushes = ws.Lines().size();

  ASSERT_TRUE(svc.Delete(ctx, cam.ID));
  EXPECT_FALSE(db->GetCamera(ctx, cam.ID));
  EXPECT_EQ(cap.Calls(), (std::vector<std::string>{"stop " + id(cam), "purge " + id(cam)}));
  Json data{{"camera_id", id(cam)}};
  ASSERT_EQ(ws.Lines().size(), pushes + 1);
  EXPECT_EQ(ws.Lines().back(), "filtered " + g.ID.String() + " camera_deleted " + data.dump());

  // An id without a camera: the event is stored all the same, and every
  // client is told.
  cap.ClearCalls();
  UUID ghost = UUID::New();
  ASSERT_TRUE(svc.Delete(ctx, ghost));
  const Json ghostData{{"camera_id", ghost.String()}};
  EXPECT_EQ(ws.Lines().back(), "filtered * camera_deleted " + ghostData.dump());
  std::vector<models::ClusterEvent> evs = events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.back().EventType, "camera_deleted");
  EXPECT_EQ(Json::parse(evs.back().Payload), ghostData);
  EXPECT_EQ(gossip.Sent().back(), evs.back());
  EXPECT_EQ(cap.Calls(),
            (std::vector<std::string>{"stop " + ghost.String(), "purge " + ghost.String()}));
}

TEST_F(CameraServiceTest, AFailedTransactionChangesNothingElse) {
  Camera cam = stored();
  size_t pushes = ws.Lines().size();
  size_t notices = gossip.Sent().size();
  size_t logged = events().size();
  cameraStore.failWrites = true;

  auto created = svc.Create(
      ctx, {.Name = "x", .Enabled = true, .Streams = {{.URL = "rtsp://a/1", .Role = "main"}}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "disk I/O error");
  auto updated = svc.Update(ctx, cam.ID, {.Enabled = false});
  ASSERT_FALSE(updated);
  EXPECT_TRUE(cap.Calls().empty());

  // The camera stays, and so do its recordings and its capture.
  ASSERT_FALSE(svc.Delete(ctx, cam.ID));
  EXPECT_EQ(cap.Calls(), (std::vector<std::string>{"stop " + id(cam), "start " + id(cam)}));
  EXPECT_TRUE(db->GetCamera(ctx, cam.ID));

  EXPECT_EQ(ws.Lines().size(), pushes);
  EXPECT_EQ(gossip.Sent().size(), notices);
  EXPECT_EQ(events().size(), logged);
}

// What a peer rebuilds from the events alone, applied as the cluster does:
// cameras upserted with their streams, deletions by id.
TEST_F(CameraServiceTest, EventsRebuildTheCamerasOnAPeer) {
  testsupport::TempDir peerDir;
  std::unique_ptr<storage::Storage> peer =
      storage::New(storage::testing::OpenMigrated(peerDir.Path() / "peer.db"));

  Camera kept = stored("kept");
  Camera gone = stored("gone");
  ASSERT_TRUE(
      svc.Update(ctx, kept.ID,
                 {.Name = "kept, renamed",
                  .Streams = std::vector<streamRequest>{
                      {.URL = "rtsp://10.0.0.5/main", .Role = "main", .Password = "********"},
                      {.URL = "rtsp://10.0.0.5/third", .Role = "none", .Password = "t"}}}));
  ASSERT_TRUE(svc.Delete(ctx, gone.ID));

  for (const models::ClusterEvent& ev : events()) {
    Json p = Json::parse(ev.Payload);
    if (ev.EventType == "camera_deleted") {
      ASSERT_TRUE(peer->DeleteCamera(ctx, p.at("camera_id").get<UUID>()));
    } else {
      Camera c = p.at("camera").get<Camera>();
      ASSERT_TRUE(peer->UpsertCamera(ctx, c));
    }
  }

  auto strip = [](std::vector<Camera> cams) {
    for (Camera& c : cams) {
      for (models::CameraStream& s : *c.Streams) s.ID = 0;  // each store numbers its own
    }
    return cams;
  };
  std::vector<Camera> here = strip(db->ListCameras(ctx).value().value());
  std::vector<Camera> there = strip(peer->ListCameras(ctx).value().value());
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(there, here);
  EXPECT_EQ((*there[0].Streams)[0].Password, "p");
  EXPECT_EQ((*there[0].Streams)[1].Password, "t");
}

}  // namespace
}  // namespace nvr::api
