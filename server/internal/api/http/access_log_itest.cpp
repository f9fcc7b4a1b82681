// The access log in front of a real server on loopback (the client address,
// a large upload streamed past the capture, a writer that keeps the
// connection's abilities), and in front of the routes that take secrets.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server/internal/api/http/access_log.h"
#include "server/internal/api/http/body_capture.h"
#include "server/internal/api/http/log_masking.h"
#include "server/platform/http/json.h"
#include "server/platform/http/testing.h"
#include "test/support/api_server_testing.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

TEST(AccessLogServerTest, LargeUploadFromLoopback) {
  auto sink = std::make_shared<testing::MemoryLog>();
  log::Logger reqLog = testing::LoggerTo(sink);
  std::atomic<size_t> handlerRead{0};
  std::atomic<bool> canFlush{false}, canHijack{false};
  http::testing::TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    serveWithAccessLog(reqLog, w, r, [&](http::ResponseWriter& rw, http::Request& in) {
      Result<std::string> body = http::ReadAll(in.Body(), SIZE_MAX);
      handlerRead = body ? body->size() : 0;
      canFlush = rw.CanFlush();
      canHijack = rw.CanHijack();
      json::Reply(rw, json::Ordered{{"read", handlerRead.load()}});
    });
  });
  ASSERT_NE(srv.Port(), 0);

  const std::string body = "{\"data\":\"" + std::string(100'000 - 11, 'a') + "\"}";
  ASSERT_EQ(body.size(), 100'000u);
  http::testing::RawConn c(srv.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(
      c.Send("POST /client-api/import HTTP/1.1\r\nHost: x\r\nContent-Type: "
             "application/json\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
             body));
  ASSERT_TRUE(c.ReadToEOF());
  EXPECT_NE(c.Data().find("{\"read\":100000}"), std::string::npos) << c.Data();
  EXPECT_EQ(handlerRead, 100'000u);
  EXPECT_TRUE(canFlush);
  EXPECT_TRUE(canHijack);

  auto entries = sink->WithMsg("http");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["ip"], "127.0.0.1");
  EXPECT_EQ(entries[0]["status"], 200);
  EXPECT_EQ(entries[0]["req_body"],
            body.substr(0, kBodyCaptureLimit) + std::string(kTruncatedMarker));
  EXPECT_EQ(entries[0]["resp_body"], "{\"read\":100000}\n");
}

// The handlers decode JSON whatever type a client declares, so no declared
// type may let a secret of the body into the log.
TEST(AccessLogServerTest, NoSecretReachesTheLogWhateverTheDeclaredType) {
  struct Type {
    const char* name;
    std::string contentType;
  };
  const std::vector<Type> types = {
      {"none", ""},
      {"plain text", "text/plain"},
      {"form (curl -d)", "application/x-www-form-urlencoded"},
      {"json, odd casing and parameters", "Application/JSON ; Charset=UTF-8"},
      {"multipart", "multipart/form-data; boundary=x"},
  };
  const std::vector<std::string> secrets = {"setup-pw-Q7", "user-pw-K2", "new-pw-M9", "rtsp-pw-Z4",
                                            "url-pw-W1"};
  for (const Type& t : types) {
    SCOPED_TRACE(t.name);
    testing::TestNode node;
    auto send = [&](std::string method, std::string target, std::string_view token,
                    const models::Json& body) {
      testing::RequestSpec s{.method = std::move(method), .target = std::move(target)};
      if (!token.empty()) s.headers.Set("Authorization", "Bearer " + std::string(token));
      if (!t.contentType.empty()) s.headers.Set("Content-Type", t.contentType);
      s.body = body.dump();
      return node.call(std::move(s));
    };
    auto idOf = [](const http::ResponseRecorder& rec) {
      return models::Json::parse(rec.BodyText()).value("id", "");
    };
    ASSERT_EQ(
        send("POST", "/client-api/auth/setup", "", {{"login", "admin"}, {"password", secrets[0]}})
            .StatusCode(),
        200);
    http::ResponseRecorder login =
        send("POST", "/client-api/auth/login", "", {{"login", "admin"}, {"password", secrets[0]}});
    ASSERT_EQ(login.StatusCode(), 200) << login.BodyText();
    std::string token = models::Json::parse(login.BodyText()).value("access_token", "");
    http::ResponseRecorder group = node.call("POST", "/client-api/groups", token,
                                             R"({"name":"staff","permissions":["live_view"]})");
    ASSERT_EQ(group.StatusCode(), 201) << group.BodyText();
    http::ResponseRecorder user =
        send("POST", "/client-api/client-users", token,
             {{"login", "ann"}, {"password", secrets[1]}, {"group_id", idOf(group)}});
    ASSERT_EQ(user.StatusCode(), 201) << user.BodyText();
    EXPECT_EQ(
        send("PUT", "/client-api/client-users/" + idOf(user), token, {{"password", secrets[2]}})
            .StatusCode(),
        200);
    models::Json camera = {
        {"name", "Gate"},
        {"rtsp_password", secrets[3]},
        {"streams",
         {{{"url", "rtsp://admin:" + secrets[4] + "@10.0.0.5/main"}, {"role", "main"}}}}};
    EXPECT_EQ(send("POST", "/client-api/cameras", token, camera).StatusCode(), 201);

    size_t logged = 0;
    for (const std::string& line : node.logs->Lines()) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
      logged += line.find("\"msg\":\"http\"") != std::string::npos;
    }
    EXPECT_GE(logged, 6u);
  }
}

// Bodies that the routes refuse or that only a close reading tells apart:
// neither the access log, the debug lines nor the replies may hold the
// password they carry.
TEST(AccessLogServerTest, NoSecretOfAnOddOrBrokenBodyReachesTheLog) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  };
  // Every secret holds the marker, which no token or id spells by chance.
  const std::string marker = "ZqQK";
  const std::string setupPassword = "ZqQK&Kw7=ZqQK9mX";
  const std::vector<Case> cases = {
      {"setup with a bad escape", "/client-api/auth/setup",
       R"({"login":"admin","password":"ZqQK1\x"})", 400},
      {"setup with a raw tab", "/client-api/auth/setup",
       "{\"login\":\"admin\",\"password\":\"ZqQK2\tx\"}", 400},
      {"setup after a byte order mark", "/client-api/auth/setup",
       "\xEF\xBB\xBF{\"login\":\"admin\",\"password\":\"" + setupPassword + "\"}", 200},
      {"login with a missing closing quote", "/client-api/auth/login",
       R"({"login":"admin","password":"ZqQK3)", 400},
      {"login with a bad UTF-8 byte", "/client-api/auth/login",
       "{\"login\":\"admin\",\"password\":\"ZqQK4\xff\"}", 400},
      {"login after a byte order mark", "/client-api/auth/login",
       "\xEF\xBB\xBF{\"login\":\"admin\",\"password\":\"" + setupPassword + "\"}", 200},
      {"camera with a bad escape", "/client-api/cameras",
       R"({"name":"Gate","rtsp_password":"ZqQK5\x"})", 400},
      {"stream password with bytes that end a URL in text", "/client-api/cameras",
       R"({"name":"Gate","streams":[{"role":"main",)"
       R"("url":"rtsp://admin:ZqQK6^{}|`<>'\"\\ x@10.0.0.5/main"}]})",
       201},
      {"stream password that cuts the authority short", "/client-api/cameras",
       R"({"name":"Gate","streams":[{"role":"main","url":"rtsp://admin:ZqQK7#a?b/c@10.0.0.5/main"}]})",
       400},
      {"stream password of digits before a hash", "/client-api/cameras",
       R"({"name":"Gate","streams":[{"role":"main","url":"rtsp://admin:2580#ZqQK8@10.0.0.5/main"}]})",
       400},
      {"stream password before a raw tab", "/client-api/cameras",
       "{\"name\":\"Gate\",\"streams\":[{\"role\":\"main\",\"url\":\"rtsp://admin:ZqQK9\t\"}]}",
       400},
      {"stream password at the end of the body", "/client-api/cameras",
       R"({"name":"Gate","streams":[{"role":"main","url":"rtsp://admin:ZqQKa)", 400},
      {"stream password before a bad UTF-8 byte", "/client-api/cameras",
       "{\"name\":\"Gate\",\"streams\":[{\"role\":\"main\",\"url\":\"rtsp://admin:ZqQKb\xff\"}]}",
       400},
  };
  testing::TestNode node;
  std::string token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RequestSpec s{.method = "POST", .target = c.target, .body = c.body};
    s.headers.Set("Content-Type", "application/json");
    if (!token.empty()) s.headers.Set("Authorization", "Bearer " + token);
    http::ResponseRecorder rec = node.call(std::move(s));
    EXPECT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    EXPECT_EQ(rec.BodyText().find(marker), std::string::npos) << rec.BodyText();
    if (c.target == "/client-api/auth/login" && rec.StatusCode() == 200) {
      token = models::Json::parse(rec.BodyText()).value("access_token", "");
    }
  }
  ASSERT_FALSE(token.empty());
  size_t logged = 0;
  for (const std::string& line : node.logs->Lines()) {
    EXPECT_EQ(line.find(marker), std::string::npos) << line;
    logged += line.find("\"msg\":\"http\"") != std::string::npos;
  }
  EXPECT_EQ(logged, cases.size());
}

}  // namespace
}  // namespace nvr::api
