// The camera routes over a real store, called as the route table mounts them
// and with the caller set as the token check sets it: validation, masked
// passwords, camera-group scope, the relay address and the audit rows.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/cameras/camera_service_testing.h"
#include "server/internal/api/http/request_context.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/recorder.h"

namespace nvr::api {
namespace {

using models::Camera;
using models::Json;
using models::UUID;

constexpr std::string_view kSecret = "abcdefghijklmnopqrstuvwxyz012345";
constexpr std::string_view kClusterID = "c0ffee0123456789";

class CameraRoutes : public testing::CameraFixture {
 protected:
  testing::FakeEventBus auditEvents;
  testing::StoreAuditInserter auditRows{*db};
  auditWrapper auditor{log, nodeID, auditRows, auditEvents};
  testing::FakeClusterIdentity cluster{std::string(kClusterID), std::string(kSecret)};
  std::string relayAddr = ":8555";
  std::unique_ptr<cameraHandlers> h;
  http::Mux mux;

  void SetUp() override { mount(); }

  // The routes as the client table mounts them, without the token check and
  // the permission gates.
  void mount() {
    h = std::make_unique<cameraHandlers>(base{log}, svc, *db, *db, cap, cluster, relayAddr);
    mux = http::Mux();
    auto bind = [this](auto fn) {
      return [this, fn](http::ResponseWriter& w, http::Request& r) { (h.get()->*fn)(w, r); };
    };
    auto detail = [](http::Handler full, http::Handler client) {
      return [full, client](http::ResponseWriter& w, http::Request& r) {
        r.Query("detail") == "full" ? full(w, r) : client(w, r);
      };
    };
    auto audited = [this](http::Handler next) { return auditor.withAudit(std::move(next)); };
    using H = cameraHandlers;
    mux.Handle("GET /client-api/cameras",
               detail(bind(&H::listCameras), bind(&H::clientListCameras)));
    mux.Handle("GET /client-api/cameras/status", bind(&H::camerasStatus));
    mux.Handle("GET /client-api/cameras/{id}",
               detail(bind(&H::getCamera), bind(&H::clientGetCamera)));
    mux.Handle("GET /client-api/cameras/{id}/status", bind(&H::cameraStatus));
    mux.Handle("GET /client-api/cameras/{id}/stream-url", bind(&H::clientStreamURL));
    mux.Handle("POST /client-api/cameras", audited(bind(&H::createCamera)));
    mux.Handle("PUT /client-api/cameras/{id}", audited(bind(&H::updateCamera)));
    mux.Handle("DELETE /client-api/cameras/{id}", audited(bind(&H::deleteCamera)));
  }

  struct Call {
    std::string method, target, body{};
    std::vector<UUID> cameraGroups{};  // the caller's; empty: unrestricted
    http::Headers headers{};
    bool tunnel = false;
  };
  http::ResponseRecorder serve(Call c) {
    http::Request r = testing::MakeRequest({.method = c.method,
                                            .target = c.target,
                                            .headers = c.headers,
                                            .body = c.body,
                                            .remoteAddr = "127.0.0.1:40000"});
    setClientIdentity(r, {.UserID = UUID::New().String(),
                          .Login = "caller",
                          .CameraGroupIDs = std::move(c.cameraGroups)});
    if (c.tunnel) markRelayedByTunnel(r);
    http::ResponseRecorder rec;
    mux.ServeHTTP(rec, r);
    return rec;
  }
  http::ResponseRecorder get(std::string target, std::vector<UUID> groups = {}) {
    return serve({.method = "GET", .target = std::move(target), .cameraGroups = std::move(groups)});
  }

  static http::Headers headers(
      std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    http::Headers h;
    for (auto [k, v] : fields) h.Add(k, std::string(v));
    return h;
  }
  static Json body(const http::ResponseRecorder& rec) { return Json::parse(rec.BodyText()); }
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const Json& c : list) out.push_back(c.at("name"));
    return out;
  }
  std::vector<std::string> auditActions() {
    auto rows = db->ListAuditEntries(ctx, storage::AuditFilter{});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    for (const models::AuditEntry& e : rows.value_or(std::vector<models::AuditEntry>{})) {
      out.push_back(e.Action + " " + e.ResourceType + " " + e.ResourceID + " " + e.Details);
    }
    std::ranges::reverse(out);  // oldest first
    return out;
  }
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
  EXPECT_EQ((*db->GetCamera(ctx, *UUID::Parse(cameraID))->Streams)[0].Password, "shared");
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
  Camera back = db->GetCamera(ctx, cam.ID).value();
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
  Json create{
      {"name", "Gate"},
      {"onvif_address", onvif},
      {"streams", Json::array({Json{{"url", mainURL}, {"role", "main"}},
                               Json{{"url", "rtsp://viewer@10.0.0.5/sub"}, {"role", "sub"}},
                               Json{{"url", "rtsp://u:@10.0.0.5/none"}, {"role", "none"}}})}};
  auto created = serve({"POST", "/client-api/cameras", create.dump()});
  ASSERT_EQ(created.StatusCode(), 201) << created.BodyText();
  const std::string cameraID = body(created).at("id");
  const std::string target = "/client-api/cameras/" + cameraID;

  const Json wantURLs = Json::array({"rtsp://admin:********@10.0.0.5:554/main?ch=1",
                                     "rtsp://viewer@10.0.0.5/sub", "rtsp://u:@10.0.0.5/none"});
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
  Camera back = db->GetCamera(ctx, *UUID::Parse(cameraID)).value();
  EXPECT_EQ((*back.Streams)[0].URL, mainURL);
  EXPECT_EQ(back.ONVIFAddress, onvif);
  EXPECT_TRUE(cap.Calls().empty());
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
  models::CameraGroup ga = storedGroup("A", {a.ID}), gb = storedGroup("B", {b.ID});
  storedGroup("empty");
  const std::vector<UUID> onlyA{ga.ID};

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
  Json groups = Json::array({Json{{"id", ga.ID.String()}, {"name", "A"}, {"color", ""}}});
  EXPECT_EQ(view, (Json{{"id", id(a)},
                        {"name", "a"},
                        {"ip_address", "10.0.0.5"},
                        {"assigned_node_id", nodeID.String()},
                        {"enabled", true},
                        {"has_sub_stream", true},
                        {"camera_groups", groups}}));

  EXPECT_EQ(names(body(get("/client-api/cameras", onlyA))), std::vector<std::string>{"a"});
  EXPECT_EQ(names(body(get("/client-api/cameras"))), (std::vector<std::string>{"a", "b", "none"}));
  EXPECT_EQ(body(get("/client-api/cameras"))[2].at("camera_groups"), Json::array());
  // The full view is for camera managers and ignores the restriction.
  EXPECT_EQ(names(body(get("/client-api/cameras?detail=full", onlyA))),
            (std::vector<std::string>{"a", "b", "none"}));
  EXPECT_EQ(get("/client-api/cameras/" + id(b) + "?detail=full", onlyA).StatusCode(), 200);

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
  models::CameraGroup ga = storedGroup("A", {a.ID}), gb = storedGroup("B", {b.ID});
  models::CameraGroup empty = storedGroup("empty");
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  for (const Case& c : {
           Case{"", {"a", "b", "c"}},
           Case{"&camera_group=not-a-uuid", {"a", "b", "c"}},
           Case{"&camera_group=" + empty.ID.String(), {}},
           Case{"&camera_group=" + ga.ID.String() + "&camera_group=" + gb.ID.String(), {"a", "b"}},
           Case{"&camera_group=%zz&camera_group=" + gb.ID.String(), {"b"}},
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
    auto c = svc.Create(ctx, {.Name = "m", .Streams = {{.URL = "rtsp://a/1", .Role = "main"}}});
    return c.value();
  }();
  const std::string pw = media::RelayPassword(kSecret, id(cam));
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
           Case{"through the tunnel", base + "?role=sub", "relay.example:443", true, 200,
                "rtsp://nvr:" + pw + "@relay.example:8555/" + std::string(kClusterID) +
                    "/cameras/" + id(cam) + "/sub"},
           Case{"no sub stream", "/client-api/cameras/" + id(mainOnly) + "/stream-url?role=sub",
                "h", false, 404, "sub stream is not configured for this camera"},
           Case{"missing camera", "/client-api/cameras/" + UUID::New().String() + "/stream-url",
                "h", false, 404, "camera not found"},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = serve({.method = "GET",
                      .target = c.target,
                      .headers = headers({{"Host", c.host}}),
                      .tunnel = c.tunnel});
    ASSERT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    if (c.status == 200) {
      EXPECT_EQ(body(rec), (Json{{"url", c.reply}}));
    } else {
      EXPECT_EQ(rec.BodyText(), c.reply + "\n");
    }
  }
  // A direct client cannot claim the tunnel with a header.
  auto forged = serve({.method = "GET",
                       .target = base,
                       .headers = headers({{"Host", "h:1"}, {"X-Forwarded-Via", "tunnel"}})});
  EXPECT_EQ(body(forged).at("url"), "rtsp://nvr:" + pw + "@h:8555/cameras/" + id(cam));

  // Without a relay nothing else is looked at, not even the id.
  relayAddr = "";
  mount();
  auto off = get("/client-api/cameras/not-a-uuid/stream-url");
  EXPECT_EQ(off.StatusCode(), 503);
  EXPECT_EQ(off.BodyText(), "RTSP relay is not enabled\n");
}

TEST_F(CameraRoutes, StoreFailuresAreInternalErrors) {
  Camera cam = stored();
  models::CameraGroup g = storedGroup("A", {cam.ID});
  pool->Close();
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
  auto status = get("/client-api/cameras/" + id(cam) + "/status", {g.ID});
  EXPECT_EQ(status.StatusCode(), 500);
  for (auto [method, body] : {std::pair{"PUT", R"({"name":"x"})"}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    auto rec = serve({method, "/client-api/cameras/" + id(cam), body});
    EXPECT_EQ(rec.StatusCode(), 500);
    EXPECT_EQ(rec.BodyText(), "internal error\n");
  }
  EXPECT_FALSE(logs->WithMsg("api error").empty());
}

}  // namespace
}  // namespace nvr::api
