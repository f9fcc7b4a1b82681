// The camera routes through a real API server: validation, masked passwords,
// camera-group scope, the relay address and the audit rows, each request with
// the token a real client sends and through the real permission gates.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "server/internal/api/cameras/camera_service_testing.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/http/testing.h"
#include "test/support/api_routes_testing.h"

namespace nvr::api {
namespace {

using models::Camera;
using models::Json;
using models::UUID;

// A reply read off the wire.
struct WireReply {
  int status = 0;
  std::string body;
};

class CameraRoutes : public testing::RouteTest {
 protected:
  CameraRoutes()
      : RouteTest([](testing::TestNode&, ServerDeps& d) { d.RTSPRelayAddr = ":8555"; }) {}

  testing::TestCapture& cap = node.capture;

  // An enabled camera recorded here (testing::TwoStreamCamera), made by the
  // node's camera service (no audit row). Capture calls so far are forgotten.
  Camera stored(std::string name = "cam") {
    Result<Camera> c =
        node.parts->Shared().Cameras->Create(ctx, testing::TwoStreamCamera(std::move(name)));
    EXPECT_TRUE(c) << c.error();
    cap.ClearCalls();
    return c ? *c : Camera{};
  }
  static std::string id(const Camera& c) { return c.ID.String(); }

  // A GET with `token` (unset: the administrator's).
  http::ResponseRecorder get(std::string target, std::optional<std::string> token = {}) {
    return serve({.target = std::move(target), .token = std::move(token)});
  }
  // A viewer who sees only the cameras of `groups`.
  std::string viewerOf(const std::vector<UUID>& groups) {
    return user({models::kPermLiveView}, groups);
  }

  // A GET to the server's own listener, as a client that reaches the node
  // directly sends it.
  WireReply direct(std::string_view target, std::string_view host,
                   std::string_view extraHeaders = "") {
    if (!listening_) {
      EXPECT_TRUE(node.srv->Start());
      listening_ = true;
    }
    http::testing::RawConn conn(node.srv->Port().value_or(0));
    EXPECT_TRUE(conn.Connected());
    conn.Send(fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n{}Connection: close\r\n\r\n",
        target, host, admin(), extraHeaders));
    EXPECT_TRUE(conn.ReadToEOF());
    const std::string& raw = conn.Data();
    WireReply out;
    if (raw.size() > 12) out.status = std::atoi(raw.c_str() + 9);  // "HTTP/1.1 200 OK"
    if (size_t end = raw.find("\r\n\r\n"); end != std::string::npos) out.body = raw.substr(end + 4);
    return out;
  }

  static Json body(const http::ResponseRecorder& rec) { return Json::parse(rec.BodyText()); }
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const Json& c : list) out.push_back(c.at("name"));
    return out;
  }
  // "action type id details" of the cameras' audit rows, oldest first.
  std::vector<std::string> auditActions() {
    std::vector<std::string> out;
    for (const models::AuditEntry& e : auditRows()) {
      if (e.ResourceType != "camera") continue;
      out.push_back(e.Action + " " + e.ResourceType + " " + e.ResourceID + " " + e.Details);
    }
    return out;
  }

 private:
  bool listening_ = false;
};

TEST_F(CameraRoutes, CreateValidatesAndAnswersTheMaskedFullView) {
  struct Case {
    std::string_view name, body;
    int status;
    std::string_view reply;
  };
  for (const Case& c : {
           Case{"not JSON", "{", 400, "invalid request body\n"},
           Case{"not an object", "[1]", 400, "invalid request body\n"},
           Case{"streams not a list", R"({"name":"x","streams":"rtsp://a/1"})", 400,
                "invalid request body\n"},
           Case{"blank name", R"({"name":"  ","streams":[{"url":"rtsp://a/1","role":"main"}]})",
                400, "camera name is required\n"},
           Case{"no main stream", R"({"name":"x","streams":[{"url":"rtsp://a/1","role":"sub"}]})",
                400, "at least one stream with role 'main' is required\n"},
           Case{"bad url", R"({"name":"x","streams":[{"url":"rtsp://u:secret@/1","role":"main"}]})",
                400,
                "stream url must be a valid rtsp://, rtsps://, or HLS (http/https .m3u8) URL: "
                "rtsp:///1\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = serve({"POST", "/client-api/cameras", std::string(c.body)});
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.reply);
  }
  EXPECT_TRUE(auditActions().empty());
  EXPECT_TRUE(cap.Calls().empty());

  auto rec = serve({"POST", "/client-api/cameras",
                    R"({"name":"Gate","enabled":true,"rtsp_password":"shared",
                        "streams":[{"url":"rtsp://10.0.0.5/main","role":"main","username":"admin"},
                                   {"url":"rtsp://10.0.0.5/sub","role":"sub","password":""}]})"});
  ASSERT_EQ(rec.StatusCode(), 201) << rec.BodyText();
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
  Json cam = body(rec);
  EXPECT_EQ(cam.at("ip_address"), "10.0.0.5");
  EXPECT_EQ(cam.at("streams")[0].at("username"), "admin");
  EXPECT_EQ(cam.at("streams")[0].at("password"), "********");
  EXPECT_EQ(cam.at("streams")[1].at("password"), "********");
  std::string cameraID = cam.at("id");
  EXPECT_EQ(auditActions(),
            std::vector<std::string>{"camera_created camera " + cameraID + " {\"name\":\"Gate\"}"});
  EXPECT_EQ(cap.Calls(), std::vector<std::string>{"start " + cameraID});
  EXPECT_EQ((*node.db->GetCamera(ctx, *UUID::Parse(cameraID))->Streams)[0].Password, "shared");
}

TEST_F(CameraRoutes, MaskedPasswordsSentBackKeepTheStoredOnes) {
  Camera cam = stored("Gate");
  auto full = get("/client-api/cameras/" + id(cam) + "?detail=full");
  ASSERT_EQ(full.StatusCode(), 200);
  Json view = body(full);
  EXPECT_EQ(view.at("streams")[0].at("password"), "********");
  EXPECT_FALSE(view.at("streams")[1].contains("password"));  // none stored
  EXPECT_EQ(view.at("streams")[0].at("username"), "u");
  EXPECT_EQ(body(get("/client-api/cameras?detail=full"))[0].at("streams"), view.at("streams"));

  // The client edits the name and sends the streams back as it got them.
  Json edit{{"name", "Gate 2"}, {"streams", view.at("streams")}};
  auto put = serve({"PUT", "/client-api/cameras/" + id(cam), edit.dump()});
  ASSERT_EQ(put.StatusCode(), 200) << put.BodyText();
  EXPECT_EQ(body(put).at("streams")[0].at("password"), "********");
  Camera back = node.db->GetCamera(ctx, cam.ID).value();
  EXPECT_EQ(back.Name, "Gate 2");
  EXPECT_EQ((*back.Streams)[0].Password, "p");
  EXPECT_TRUE(cap.Calls().empty());  // nothing capture dials has changed
  EXPECT_EQ(auditActions(), std::vector<std::string>{"camera_updated camera " + id(cam) +
                                                     " {\"name\":\"Gate 2\"}"});
}

// Credentials written into a URL are shown like those of the password
// fields, and a URL sent back as shown keeps the stored one.
TEST_F(CameraRoutes, PasswordsInsideURLsAreMaskedInEveryReply) {
  const std::string mainURL = "rtsp://admin:s3cret@10.0.0.5:554/main?ch=1";
  const std::string onvif = "http://admin:s3cret@10.0.0.5/onvif/device_service";
  const std::string queryURL = "rtsp://10.0.0.5/q?user=admin&password=s3cret&ch=2";
  Json create{{"name", "Gate"},
              {"onvif_address", onvif},
              {"streams", Json::array({Json{{"url", mainURL}, {"role", "main"}},
                                       Json{{"url", "rtsp://viewer@10.0.0.5/sub"}, {"role", "sub"}},
                                       Json{{"url", "rtsp://u:@10.0.0.5/none"}, {"role", "none"}},
                                       Json{{"url", queryURL}, {"role", "none"}}})}};
  auto created = serve({"POST", "/client-api/cameras", create.dump()});
  ASSERT_EQ(created.StatusCode(), 201) << created.BodyText();
  const std::string cameraID = body(created).at("id");
  const std::string target = "/client-api/cameras/" + cameraID;

  const Json wantURLs = Json::array({"rtsp://admin:********@10.0.0.5:554/main?ch=1",
                                     "rtsp://viewer@10.0.0.5/sub", "rtsp://u:@10.0.0.5/none",
                                     "rtsp://10.0.0.5/q?user=admin&password=********&ch=2"});
  auto urls = [](const Json& cam) {
    Json out = Json::array();
    for (const Json& s : cam.at("streams")) out.push_back(s.at("url"));
    return out;
  };
  auto put = serve({"PUT", target, R"({"name":"Gate 2"})"});
  struct Case {
    std::string_view name;
    http::ResponseRecorder rec;
    bool list;
  };
  for (const Case& c : {Case{"create", created, false}, Case{"update", put, false},
                        Case{"full view", get(target + "?detail=full"), false},
                        Case{"full list", get("/client-api/cameras?detail=full"), true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.rec.StatusCode(), c.name == "create" ? 201 : 200) << c.rec.BodyText();
    EXPECT_EQ(c.rec.BodyText().find("s3cret"), std::string::npos) << c.rec.BodyText();
    Json cam = c.list ? body(c.rec).at(0) : body(c.rec);
    EXPECT_EQ(urls(cam), wantURLs);
    EXPECT_EQ(cam.at("onvif_address"), "http://admin:********@10.0.0.5/onvif/device_service");
  }

  // The client sends back what it was shown: nothing changes, capture is not
  // restarted.
  cap.ClearCalls();
  Json view = body(get(target + "?detail=full"));
  Json edit{{"onvif_address", view.at("onvif_address")}, {"streams", view.at("streams")}};
  ASSERT_EQ(serve({"PUT", target, edit.dump()}).StatusCode(), 200);
  Camera back = node.db->GetCamera(ctx, *UUID::Parse(cameraID)).value();
  EXPECT_EQ((*back.Streams)[0].URL, mainURL);
  EXPECT_EQ((*back.Streams)[3].URL, queryURL);
  EXPECT_EQ(back.ONVIFAddress, onvif);
  EXPECT_TRUE(cap.Calls().empty());

  // Stored before a password that "#", "?" or "/" cuts short was refused: it
  // is masked whole all the same.
  for (std::string_view cut : {"#", "?", "/"}) {
    SCOPED_TRACE(cut);
    (*back.Streams)[0].URL = "rtsp://admin:2580" + std::string(cut) + "Kw7x@10.0.0.5/s";
    ASSERT_TRUE(node.db->UpdateCamera(ctx, back));
    auto reply = get(target + "?detail=full");
    EXPECT_EQ(reply.BodyText().find("Kw7x"), std::string::npos) << reply.BodyText();
    EXPECT_EQ(body(reply).at("streams")[0].at("url"), "rtsp://admin:********@10.0.0.5/s");
  }
}

TEST_F(CameraRoutes, UpdateAndDeleteReplies) {
  Camera cam = stored();
  struct Case {
    std::string_view name;
    std::string method, target, body;
    int status;
    std::string_view reply;
  };
  for (const Case& c : {
           Case{"full view of a missing camera", "GET",
                "/client-api/cameras/" + UUID::New().String() + "?detail=full", "", 404,
                "sql: no rows in result set\n"},
           Case{"update of a bad id", "PUT", "/client-api/cameras/nope", "{}", 400, "invalid id\n"},
           Case{"update of a missing camera", "PUT", "/client-api/cameras/" + UUID::New().String(),
                R"({"name":"x"})", 404, "camera not found\n"},
           Case{"update with a bad body", "PUT", "/client-api/cameras/" + id(cam), "nope", 400,
                "invalid request body\n"},
           Case{"update with a bad role", "PUT", "/client-api/cameras/" + id(cam),
                R"({"streams":[{"url":"rtsp://a/1","role":"Main"}]})", 400,
                "invalid stream role: Main\n"},
           Case{"null counts as absent", "PUT", "/client-api/cameras/" + id(cam),
                R"({"name":null,"streams":null,"enabled":null})", 200, ""},
           Case{"delete of a bad id", "DELETE", "/client-api/cameras/nope", "", 400,
                "invalid id\n"},
           Case{"delete", "DELETE", "/client-api/cameras/" + id(cam), "", 204, ""},
           Case{"delete of a missing camera", "DELETE", "/client-api/cameras/" + id(cam), "", 204,
                ""},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = serve({c.method, c.target, c.body});
    EXPECT_EQ(rec.StatusCode(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(rec.BodyText(), c.reply);
    }
  }
  std::vector<std::string> actions = auditActions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0], "camera_updated camera " + id(cam) + " {\"name\":\"cam\"}");
  EXPECT_EQ(actions[1], "camera_deleted camera " + id(cam) + " {}");
}

// A camera outside the caller's camera groups is answered exactly like a
// camera that does not exist.
TEST_F(CameraRoutes, CameraGroupScope) {
  Camera a = stored("a"), b = stored("b"), none = stored("none");
  const UUID ga = cameraGroup("A", {a.ID});
  cameraGroup("B", {b.ID});
  cameraGroup("empty");
  const std::string onlyA = viewerOf({ga});
  // Camera managers restricted to the same groups.
  const std::string managerOfA = user({models::kPermLiveView, models::kPermManageCameras}, {ga});

  for (std::string_view suffix : {"", "/status", "/stream-url"}) {
    SCOPED_TRACE(suffix);
    std::string missing = UUID::New().String();
    auto reference = get("/client-api/cameras/" + missing + std::string(suffix), onlyA);
    EXPECT_EQ(reference.StatusCode(), 404);
    EXPECT_EQ(reference.BodyText(), "camera not found\n");
    for (const Camera* hidden : {&b, &none}) {
      auto rec = get("/client-api/cameras/" + id(*hidden) + std::string(suffix), onlyA);
      EXPECT_EQ(rec.StatusCode(), reference.StatusCode());
      EXPECT_EQ(rec.BodyText(), reference.BodyText());
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), reference.SentHeader().Get("Content-Type"));
    }
    EXPECT_EQ(get("/client-api/cameras/" + id(a) + std::string(suffix), onlyA).StatusCode(), 200);
  }

  Json view = body(get("/client-api/cameras/" + id(a), onlyA));
  Json groups = Json::array({Json{{"id", ga.String()}, {"name", "A"}, {"color", ""}}});
  EXPECT_EQ(view, (Json{{"id", id(a)},
                        {"name", "a"},
                        {"ip_address", "10.0.0.5"},
                        {"assigned_node_id", node.cluster.NodeID().String()},
                        {"enabled", true},
                        {"has_sub_stream", true},
                        {"camera_groups", groups}}));

  EXPECT_EQ(names(body(get("/client-api/cameras", onlyA))), std::vector<std::string>{"a"});
  EXPECT_EQ(names(body(get("/client-api/cameras"))), (std::vector<std::string>{"a", "b", "none"}));
  EXPECT_EQ(body(get("/client-api/cameras"))[2].at("camera_groups"), Json::array());
  // The full view is for camera managers and ignores the restriction.
  EXPECT_EQ(names(body(get("/client-api/cameras?detail=full", managerOfA))),
            (std::vector<std::string>{"a", "b", "none"}));
  EXPECT_EQ(get("/client-api/cameras/" + id(b) + "?detail=full", managerOfA).StatusCode(), 200);

  cap.SetStatus(
      {{.CameraID = a.ID, .State = "recording"},
       {.CameraID = b.ID,
        .State = "error",
        .Error = "dial: refused",
        .Streams = {{.StreamID = 7, .Role = "main", .State = "error", .URL = "rtsp://x/1"}}}});
  Json statuses = body(get("/client-api/cameras/status", onlyA));
  EXPECT_EQ(statuses, Json::array({Json{{"camera_id", id(a)}, {"state", "recording"}}}));
  EXPECT_EQ(body(get("/client-api/cameras/status")).size(), 2u);
  EXPECT_EQ(
      body(get("/client-api/cameras/" + id(b) + "/status")),
      (Json{
          {"camera_id", id(b)},
          {"state", "error"},
          {"error", "dial: refused"},
          {"streams",
           Json::array({Json{
               {"stream_id", 7}, {"role", "main"}, {"state", "error"}, {"url", "rtsp://x/1"}}})}}));
  // Unrestricted callers are not looked up: an unknown id is just offline.
  std::string unknown = UUID::New().String();
  EXPECT_EQ(body(get("/client-api/cameras/" + unknown + "/status")),
            (Json{{"camera_id", unknown}, {"state", "offline"}}));
}

TEST_F(CameraRoutes, FullViewCameraGroupFilter) {
  Camera a = stored("a"), b = stored("b");
  stored("c");
  const UUID ga = cameraGroup("A", {a.ID}), gb = cameraGroup("B", {b.ID});
  const UUID empty = cameraGroup("empty");
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  for (const Case& c : {
           Case{"", {"a", "b", "c"}},
           Case{"&camera_group=not-a-uuid", {"a", "b", "c"}},
           Case{"&camera_group=" + empty.String(), {}},
           Case{"&camera_group=" + ga.String() + "&camera_group=" + gb.String(), {"a", "b"}},
           Case{"&camera_group=%zz&camera_group=" + gb.String(), {"b"}},
       }) {
    SCOPED_TRACE(c.query);
    auto rec = get("/client-api/cameras?detail=full" + c.query);
    ASSERT_EQ(rec.StatusCode(), 200);
    EXPECT_EQ(names(body(rec)), c.names);
    EXPECT_TRUE(body(rec).is_array());
  }
}

TEST_F(CameraRoutes, StreamURL) {
  Camera cam = stored();
  Camera mainOnly = [&] {
    auto c = node.parts->Shared().Cameras->Create(
        ctx, {.Name = "m", .Streams = {{.URL = "rtsp://a/1", .Role = "main"}}});
    return c.value();
  }();
  const std::string pw = media::RelayPassword(testing::kClusterSecret, id(cam));
  const std::string base = "/client-api/cameras/" + id(cam) + "/stream-url";
  struct Case {
    std::string_view name;
    std::string target, host;
    bool tunnel;
    int status;
    std::string reply;  // the url, or the error text
  };
  for (const Case& c : {
           Case{"direct", base, "nvr.local:8090", false, 200,
                "rtsp://nvr:" + pw + "@nvr.local:8555/cameras/" + id(cam)},
           Case{"sub stream", base + "?role=sub", "10.1.2.3:8090", false, 200,
                "rtsp://nvr:" + pw + "@10.1.2.3:8555/cameras/" + id(cam) + "/sub"},
           Case{"another role is main", base + "?role=other", "10.1.2.3", false, 200,
                "rtsp://nvr:" + pw + "@10.1.2.3:8555/cameras/" + id(cam)},
           Case{"IPv6 host", base, "[fd00::1]:8090", false, 200,
                "rtsp://nvr:" + pw + "@[fd00::1]:8555/cameras/" + id(cam)},
           Case{
               "through the tunnel", base + "?role=sub", "relay.example:443", true, 200,
               "rtsp://nvr:" + pw + "@relay.example:8555/test-cluster/cameras/" + id(cam) + "/sub"},
           Case{"no sub stream", "/client-api/cameras/" + id(mainOnly) + "/stream-url?role=sub",
                "h", false, 404, "sub stream is not configured for this camera"},
           Case{"missing camera", "/client-api/cameras/" + UUID::New().String() + "/stream-url",
                "h", false, 404, "camera not found"},
       }) {
    SCOPED_TRACE(c.name);
    // The tunnel's requests come in through the server's handler, which
    // marks them; the others reach the listener.
    WireReply rec;
    if (c.tunnel) {
      http::Headers host;
      host.Set("Host", c.host);
      auto relayed = serve({.target = c.target, .headers = host});
      rec = {relayed.StatusCode(), std::string(relayed.BodyText())};
    } else {
      rec = direct(c.target, c.host);
    }
    ASSERT_EQ(rec.status, c.status) << rec.body;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(rec.body), (Json{{"url", c.reply}}));
    } else {
      EXPECT_EQ(rec.body, c.reply + "\n");
    }
  }
  // A direct client cannot claim the tunnel with a header.
  WireReply forged = direct(base, "h:1", "X-Forwarded-Via: tunnel\r\n");
  ASSERT_EQ(forged.status, 200) << forged.body;
  EXPECT_EQ(Json::parse(forged.body).at("url"), "rtsp://nvr:" + pw + "@h:8555/cameras/" + id(cam));
}

// Without a relay nothing else is looked at, not even the id.
TEST(CameraRoutesWithoutRelay, StreamURLIsUnavailable) {
  testing::TestNode node;
  auto off = node.call("GET", "/client-api/cameras/not-a-uuid/stream-url", node.setupAdmin());
  EXPECT_EQ(off.StatusCode(), 503);
  EXPECT_EQ(off.BodyText(), "RTSP relay is not enabled\n");
}

TEST_F(CameraRoutes, StoreFailuresAreInternalErrors) {
  Camera cam = stored();
  const std::string restricted = viewerOf({cameraGroup("A", {cam.ID})});
  // The camera tables fail as a broken disk would; the accounts stay
  // readable, so every request passes the token check.
  for (const char* sql : {"DROP TABLE camera_streams", "DROP TABLE camera_group_members",
                          "CREATE TRIGGER cameras_undeletable BEFORE DELETE ON cameras "
                          "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"}) {
    ASSERT_TRUE(node.pool->Exec(ctx, sql, {})) << sql;
  }
  for (const std::string& target : std::vector<std::string>{
           "/client-api/cameras/" + id(cam) + "?detail=full", "/client-api/cameras/" + id(cam),
           "/client-api/cameras?detail=full", "/client-api/cameras"}) {
    SCOPED_TRACE(target);
    auto rec = get(target);
    EXPECT_EQ(rec.StatusCode(), 500);
    EXPECT_EQ(rec.BodyText(), "internal error\n");
  }
  // A failed lookup is not a missing camera: neither for an update nor for a
  // restricted caller's access check.
  auto status = get("/client-api/cameras/" + id(cam) + "/status", restricted);
  EXPECT_EQ(status.StatusCode(), 500);
  for (auto [method, body] : {std::pair{"PUT", R"({"name":"x"})"}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    auto rec = serve({method, "/client-api/cameras/" + id(cam), body});
    EXPECT_EQ(rec.StatusCode(), 500);
    EXPECT_EQ(rec.BodyText(), "internal error\n");
  }
  EXPECT_FALSE(node.logs->WithMsg("api error").empty());
}

}  // namespace
}  // namespace nvr::api
