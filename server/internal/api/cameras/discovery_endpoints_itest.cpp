// The discovery and import routes through a real API server, each request
// with the token a real client sends: scans over a fake discoverer and the
// server's own heavy limiter, body-shape refusals, adding and importing
// cameras into the real store, the audit rows and the permission gate.

#include <gtest/gtest.h>

#include <string_view>

#include "server/internal/api/http/handlers.h"
#include "test/support/api_routes_testing.h"

namespace nvr::api {
namespace {

using discovery::DiscoveredCamera;
using models::Json;

// Built before the server that is handed it.
struct FakeDiscovery {
  testing::FakeDiscoverer disc;
};

class DiscoveryRoutes : protected FakeDiscovery, public testing::RouteTest {
 protected:
  DiscoveryRoutes()
      : RouteTest([this](testing::TestNode&, ServerDeps& d) { d.Discoverer = &disc; }) {}

  // A POST of `body` to /client-api/discovery/<path> as the administrator,
  // named `type` (not named when empty).
  http::ResponseRecorder post(std::string_view path, std::string body,
                              std::string_view type = "application/json") {
    Call c{.method = "POST", .target = fmt::format("/client-api/discovery/{}", path)};
    if (type.empty()) {
      // serve() names every body JSON: this one goes without a Content-Type.
      http::Headers hs;
      hs.Set("Authorization", "Bearer " + admin());
      return node.call({.method = std::move(c.method),
                        .target = std::move(c.target),
                        .headers = std::move(hs),
                        .body = std::move(body),
                        .remoteAddr = "127.0.0.1:40000"});
    }
    c.body = std::move(body);
    c.headers.Set("Content-Type", std::string(type));
    return serve(std::move(c));
  }
  // "action details" of the discovery audit rows, oldest first.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const models::AuditEntry& e : auditRows()) {
      if (e.Action.starts_with("discovery_")) out.push_back(e.Action + " " + e.Details);
    }
    return out;
  }
  std::vector<models::Camera> cameras() {
    auto l = node.db->ListCameras(ctx);
    EXPECT_TRUE(l);
    return l && *l ? **l : std::vector<models::Camera>{};
  }
};

TEST_F(DiscoveryRoutes, BrokenScanBodyIsAnsweredWithoutTheTextRead) {
  auto r = post("subnet-scan", R"({"username":"u","password":"Zq7Kw\x"})");
  EXPECT_EQ(r.StatusCode(), 400);
  EXPECT_TRUE(r.BodyText().starts_with("invalid JSON: ")) << r.BodyText();
  EXPECT_EQ(r.BodyText().find("Zq7Kw"), std::string::npos) << r.BodyText();
  for (const std::string& line : node.logs->Lines()) {
    EXPECT_EQ(line.find("Zq7Kw"), std::string::npos) << line;
  }
}

TEST_F(DiscoveryRoutes, ScansMarkKnownDevicesAndRefusalsAreNotAudited) {
  models::Camera known = camera("known");  // rtsp://10.0.0.5/main
  disc.found = {DiscoveredCamera{.XAddr = "http://10.0.0.9/onvif/device_service",
                                 .RTSPURL = "rtsp://10.0.0.5/main"},
                DiscoveredCamera{.XAddr = "http://10.0.0.8/onvif/device_service",
                                 .RTSPURL = "rtsp://10.0.0.8/main"}};
  auto rec = post("scan", "");
  ASSERT_EQ(rec.StatusCode(), 200) << rec.BodyText();
  Json got = Json::parse(rec.BodyText());
  EXPECT_EQ(got[0]["existing_id"], known.ID.String());
  EXPECT_FALSE(got[1].contains("existing_id"));

  struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"subnets":["10.0.0.0/15"]})", 400, "subnet \"10.0.0.0/15\" too large (min /16)\n"},
      {R"({"subnets":["x"]})", 400, "invalid CIDR \"x\": invalid CIDR address: x\n"},
      {R"({"subnets":)", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = post("subnet-scan", c.body);
    EXPECT_EQ(r.StatusCode(), c.status) << c.body;
    if (c.text.empty()) {
      EXPECT_TRUE(r.BodyText().starts_with("invalid JSON: ")) << r.BodyText();
    } else {
      EXPECT_EQ(r.BodyText(), c.text);
    }
  }
  // The zero-length body scans with defaults; credentials need a user name.
  ASSERT_EQ(post("subnet-scan", "").StatusCode(), 200);
  EXPECT_TRUE(disc.LastOptions()->Subnets.empty());
  EXPECT_FALSE(disc.LastOptions()->Creds);
  // Five of the client's tokens are spent, refused requests' included:
  // refused scans alone empty the bucket, then even a good scan is turned
  // away before the discoverer is asked.
  int spent = 5;
  int status = 400;
  while (status == 400 && spent < 10 * kHeavyBurst) {
    status = post("subnet-scan", R"({"subnets":["x"]})").StatusCode();
    if (status == 400) ++spent;
  }
  ASSERT_EQ(status, 429) << "after " << spent << " tokens";
  EXPECT_GE(spent, kHeavyBurst) << "a full bucket to start with";
  EXPECT_EQ(post("subnet-scan", R"({"username":"u","subnets":["10.0.0.0/16"],"ports":[80]})")
                .StatusCode(),
            429);
  EXPECT_TRUE(disc.LastOptions()->Subnets.empty());
  EXPECT_FALSE(disc.LastOptions()->Creds);
  EXPECT_EQ(audits(),
            (std::vector<std::string>{"discovery_scan_started {}", "discovery_scan_started {}"}));
}

// A user who may not manage cameras is refused by every route's gate: no
// audit row, nothing scanned or stored, and none of the address's heavy
// tokens spent; a request without a token is refused before any gate. (The
// devices named are on loopback, should a gate let a request through.)
TEST_F(DiscoveryRoutes, RefusesUsersWhoMayNotManageCameras) {
  std::string viewer = user({models::kPermLiveView});
  std::string door = R"([{"name":"Door","rtsp_url":"rtsp://10.0.0.20/m"}])";
  struct Case {
    std::string_view path;
    std::string body;
  };
  for (const Case& c : {Case{"scan", ""}, Case{"subnet-scan", ""}, Case{"add", door},
                        Case{"import", door}, Case{"probe", R"({"address":"127.0.0.1:1"})"},
                        Case{"test-stream", R"({"url":"rtsp://127.0.0.1:1/m"})"}}) {
    SCOPED_TRACE(c.path);
    std::string target = fmt::format("/client-api/discovery/{}", c.path);
    auto rec = serve({.method = "POST", .target = target, .body = c.body, .token = viewer});
    EXPECT_EQ(rec.StatusCode(), 403);
    EXPECT_EQ(rec.BodyText(), "forbidden\n");
    rec = serve({.method = "POST", .target = target, .body = c.body, .token = ""});
    EXPECT_EQ(rec.StatusCode(), 401);
  }
  for (int i = 0; i < kHeavyBurst; ++i) {
    ASSERT_EQ(
        serve({.method = "POST", .target = "/client-api/discovery/subnet-scan", .token = viewer})
            .StatusCode(),
        403);
  }
  EXPECT_EQ(post("subnet-scan", "").StatusCode(), 200) << "the bucket is still full";
  EXPECT_EQ(audits(), std::vector<std::string>{"discovery_scan_started {}"});
  EXPECT_TRUE(cameras().empty());
}

// Bodies that are not an object of the expected types are refused before
// any device is asked.
TEST_F(DiscoveryRoutes, ProbeAndStreamTestRefuseBodiesOfOtherShapes) {
  struct Case {
    std::string path, body, reply;
  };
  for (const Case& c : {
           Case{"probe", "[1]", "invalid request body\n"},
           Case{"probe", R"({"address":5})", "invalid request body\n"},
           Case{"probe", R"({"address":"10.0.0.9","username":["a"]})", "invalid request body\n"},
           Case{"probe", "{", "invalid request body\n"},
           Case{"probe", R"({"address":" "})", "address is required\n"},
           Case{"test-stream", "[1]", "invalid request body\n"},
           Case{"test-stream", R"({"url":5})", "invalid request body\n"},
           Case{"test-stream", R"({"url":"rtsp://a/1","password":{}})", "invalid request body\n"},
           Case{"test-stream", R"("rtsp://a/1")", "invalid request body\n"},
           Case{"test-stream", R"({"address":"rtsp://a/1"})", "url is required\n"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto rec = post(c.path, c.body);
    EXPECT_EQ(rec.StatusCode(), 400);
    EXPECT_EQ(rec.BodyText(), c.reply);
  }
}

// A stream URL whose password holds "#", "?" or "/": one that reads as a port
// and the rest of the URL is refused, the others fail to parse, and neither the reply
// nor any log line (the access log's included) holds a part of the password.
TEST_F(DiscoveryRoutes, StreamTestShowsNoPartOfAPasswordThatCutsTheURLShort) {
  struct Case {
    std::string_view name;
    std::string url;
    int status;
    std::string reply;
  };
  const std::string parseError =
      Json{{"status", "error"}, {"detail", "parse url: invalid port"}}.dump();
  const std::vector<std::string> parts = {"31415926", "ZqQK"};
  for (const Case& c : {
           Case{"digits before a hash", "rtsp://admin:31415926#ZqQK1@127.0.0.1:1/s", 400,
                std::string(kStreamURLHidesUserinfo) + "\n"},
           Case{"digits before a question mark", "rtsp://admin:31415926?ZqQK5@127.0.0.1:1/s", 400,
                std::string(kStreamURLHidesUserinfo) + "\n"},
           Case{"digits before a slash", "rtsp://admin:31415926/ZqQK6@127.0.0.1:1/s", 400,
                std::string(kStreamURLHidesUserinfo) + "\n"},
           Case{"hash", "rtsp://admin:ZqQK2#x@127.0.0.1:1/s", 200, parseError},
           Case{"question mark", "rtsp://admin:ZqQK3?x@127.0.0.1:1/s", 200, parseError},
           Case{"slash", "rtsp://admin:ZqQK4/x@127.0.0.1:1/s", 200, parseError},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = post("test-stream", Json{{"url", c.url}}.dump());
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(c.status == 200 ? Json::parse(rec.BodyText()).dump() : rec.BodyText(), c.reply);
  }
  size_t logged = 0;
  for (const std::string& line : node.logs->Lines()) {
    for (const std::string& part : parts) EXPECT_EQ(line.find(part), std::string::npos) << line;
    logged += line.find("\"msg\":\"http\"") != std::string::npos;
  }
  EXPECT_GE(logged, 4u);
}

TEST_F(DiscoveryRoutes, AddCreatesThenUpdatesKeepingStoredPasswords) {
  auto found = [](std::string user, std::string pass) {
    return Json::array(
        {Json{{"name", "Door"},
              {"x_addr", "http://10.0.0.20/onvif/device_service"},
              {"rtsp_url", "rtsp://10.0.0.20:554/stream/p0"},
              {"sub_stream_url", "http://not-rtsp/"},
              {"rtsp_username", user},
              {"rtsp_password", pass},
              {"manufacturer", "Acme"}},
         Json{{"name", "Door again"}, {"rtsp_url", "rtsp://10.0.0.20:554/stream/p0"}}});
  };
  auto rec = post("add", found("admin", "secret").dump());
  ASSERT_EQ(rec.StatusCode(), 201) << rec.BodyText();
  Json got = Json::parse(rec.BodyText());
  ASSERT_EQ(got["added"].size(), 1u) << "the repeated URL is skipped";
  EXPECT_TRUE(got["updated"].is_null());
  EXPECT_EQ(got["added"][0]["streams"].size(), 1u) << "the invalid sub URL is dropped";
  EXPECT_EQ(got["added"][0]["streams"][0]["password"], "********");
  EXPECT_EQ(got["added"][0]["ip_address"], "10.0.0.20");
  EXPECT_EQ(node.capture.Calls(),
            std::vector<std::string>{"start " + got["added"][0]["id"].get<std::string>()});

  // A scan without credentials, then the masked reply sent back: the stored
  // secret stays both times; an empty manufacturer clears the stored one.
  for (std::string pass : {"", "********"}) {
    Json again = found("", pass);
    again[0]["manufacturer"] = "";
    rec = post("add", again.dump());
    ASSERT_EQ(rec.StatusCode(), 201) << rec.BodyText();
    got = Json::parse(rec.BodyText());
    EXPECT_TRUE(got["added"].is_null());
    ASSERT_EQ(got["updated"].size(), 1u);
    auto cams = cameras();
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(cams[0].Manufacturer, "");
    EXPECT_EQ((*cams[0].Streams)[0].Username, "admin");
    EXPECT_EQ((*cams[0].Streams)[0].Password, "secret") << "after " << pass;
  }

  struct {
    Json body;
    std::string text;
  } bad[] = {
      {Json::array({Json{{"name", "ok"}, {"rtsp_url", "rtsp://a/1"}}, Json{{"name", " "}}}),
       "camera name is required\n"},
      {Json::array({Json{{"name", "x"}, {"rtsp_url", "http://a/1"}}}),
       "camera rtsp_url must be a valid rtsp:// URL\n"},
      {Json::array(), ""},
  };
  for (const auto& c : bad) {
    rec = post("add", c.body.dump());
    if (c.text.empty()) {
      EXPECT_EQ(rec.StatusCode(), 201);
      EXPECT_EQ(rec.BodyText(), "{\"added\":null,\"updated\":null}\n");
    } else {
      EXPECT_EQ(rec.StatusCode(), 400);
      EXPECT_EQ(rec.BodyText(), c.text);
    }
  }
  EXPECT_EQ(cameras().size(), 1u) << "a bad entry stores nothing";
  EXPECT_EQ(audits(),
            (std::vector<std::string>{R"(discovery_cameras_imported {"added":1,"updated":0})",
                                      R"(discovery_cameras_imported {"added":0,"updated":1})",
                                      R"(discovery_cameras_imported {"added":0,"updated":1})",
                                      R"(discovery_cameras_imported {"added":0,"updated":0})"}));
}

TEST_F(DiscoveryRoutes, ImportCountsEntriesNotLines) {
  camera("known");  // rtsp://10.0.0.5/main
  std::string csv =
      "name,rtsp_url,sub_stream_url,onvif_address,rtsp_username,rtsp_password\n"
      "A,rtsp://10.0.1.1/m,rtsp://10.0.1.1/s,http://10.0.1.1,u,p\n"
      "\n"
      "B,http://10.0.1.2/m\n"
      "C,rtsp://10.0.0.5/main\n"
      "D,rtsp://10.0.1.4/m,,http://10.0.1.1\n"
      ",rtsp://10.0.1.5/m\n"
      "F,rtsp://10.0.1.6/m,bad\n";
  auto rec = post("import", csv, "text/csv; charset=utf-8");
  ASSERT_EQ(rec.StatusCode(), 200) << rec.BodyText();
  Json got = Json::parse(rec.BodyText());
  EXPECT_EQ(got["added"], 2);
  EXPECT_EQ(got["skipped"], 2);
  EXPECT_EQ(got["errors"], Json::parse(R"([{"line":2,"error":"invalid rtsp_url"},
                                           {"line":5,"error":"name is required"}])"));
  ASSERT_EQ(got["cameras"].size(), 2u);
  EXPECT_EQ(got["cameras"][0]["streams"][1]["password"], "********");
  EXPECT_EQ(got["cameras"][1]["streams"].size(), 1u);

  std::string form =
      "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cams.csv\"\r\n\r\n"
      "G,rtsp://10.0.1.7/m\r\n--b0--\r\n";
  rec = post("import", form, "multipart/form-data; boundary=b0");
  EXPECT_EQ(rec.StatusCode(), 200) << rec.BodyText();
  struct {
    std::string body, type, text;
  } bad[] = {
      {"null", "application/json", "no cameras to import\n"},
      {"[]", "", "no cameras to import\n"},
      {"", "text/csv", "no cameras to import\n"},
      {"a,\"b\n", "text/csv", ""},
      {"A,rtsp://10.0.1.8/m\n", "TEXT/CSV", ""},  // not CSV: the JSON decoder refuses it
      {"--b0\r\n\r\n--b0--", "multipart/form-data; boundary=b0", "file field required\n"},
  };
  for (const auto& c : bad) {
    rec = post("import", c.body, c.type);
    EXPECT_EQ(rec.StatusCode(), 400) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(rec.BodyText(), c.text) << c.body;
    }
  }
  EXPECT_EQ(audits(),
            (std::vector<std::string>{R"(discovery_cameras_imported {"added":2,"skipped":2})",
                                      R"(discovery_cameras_imported {"added":1,"skipped":0})"}));
}

}  // namespace
}  // namespace nvr::api
