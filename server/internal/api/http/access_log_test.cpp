#include "server/internal/api/http/access_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/http/body_capture.h"
#include "server/internal/api/http/log_masking.h"
#include "server/internal/api/http/status_recorder.h"
#include "server/platform/http/json.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using testing::LoggerTo;
using testing::MakeRequest;
using testing::MemoryLog;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

TEST(LogMaskingTest, NothingSecretReachesTheLog) {
  enum Kind { kHeader, kQuery, kBody, kReply };
  struct Case {
    const char* name;
    Kind kind;
    std::string input;  // header: "Name: value"
    std::string want;
    std::string contentType = "";
    bool truncated = false;
  };
  const std::string cut = std::string(kTruncatedMarker);
  const std::vector<Case> cases = {
      {"authorization", kHeader, "Authorization: Bearer abc", "REDACTED"},
      {"proxy authorization", kHeader, "Proxy-Authorization: Basic YTpi", "REDACTED"},
      {"cookie", kHeader, "Cookie: nvr_refresh=abc", "REDACTED"},
      {"set-cookie", kHeader, "Set-Cookie: nvr_refresh=abc; HttpOnly", "REDACTED"},
      {"cluster secret", kHeader, "X-Cluster-Secret: s", "REDACTED"},
      {"token in a name", kHeader, "X-Api-Token: t", "REDACTED"},
      {"credential in a name", kHeader, "X-Credential-Id: c", "REDACTED"},
      {"plain header kept", kHeader, "X-Request-Id: abc", "abc"},
      {"url in a header", kHeader, "Referer: rtsp://u:p@h/x", "rtsp://u:xxxxx@h/x"},
      {"url in a header without its at sign", kHeader, "Referer: rtsp://admin:Kw7x",
       "rtsp://admin:xxxxx"},
      {"port in a header kept", kHeader, "Origin: http://127.0.0.1:5173", "http://127.0.0.1:5173"},

      {"empty query", kQuery, "", ""},
      {"sorted, token masked", kQuery, "token=abc&b=2&a=1&b=1", "a=1&b=2&b=1&token=REDACTED"},
      {"words inside names", kQuery, "access_token=x&cluster_secret=y&rtsp_password=z",
       "access_token=REDACTED&cluster_secret=REDACTED&rtsp_password=REDACTED"},
      {"credential word", kQuery, "credentials=x", "credentials=REDACTED"},
      {"url in a value", kQuery, "url=rtsp%3A%2F%2Fadmin%3Ahunter2%40cam%2Fs",
       "url=rtsp%3A%2F%2Fadmin%3Axxxxx%40cam%2Fs"},
      {"encoded again", kQuery, "q=a+b&x=%7e&y=%2F", "q=a+b&x=~&y=%2F"},
      {"unparsable, no word", kQuery, "a=%zz", "a=%zz"},
      {"unparsable with a word", kQuery, "password=%zz", "REDACTED"},
      {"semicolon with a word", kQuery, "a=1;token=2", "REDACTED"},

      {"login body", kBody, R"({"login":"admin","password":"pw"})",
       R"({"login":"admin","password":"REDACTED"})", "application/json"},
      {"nested members and urls", kBody,
       R"({"streams":[{"url":"rtsp://u:p@h/1","rtsp_password":"x"}],"meta":{"Secret":{"a":1}}})",
       R"({"streams":[{"url":"rtsp://u:xxxxx@h/1","rtsp_password":"REDACTED"}],"meta":{"Secret":"REDACTED"}})",
       "application/json"},
      {"credential member", kBody, R"({"credentials":{"user":"a"}})",
       R"({"credentials":"REDACTED"})", "application/json"},
      {"plain json kept as sent", kBody, R"({ "name": "cam" })", R"({ "name": "cam" })",
       "application/json"},
      {"escaped slashes in a url", kBody, R"({"u":"rtsp:\/\/a:b@h"})",
       R"({"u":"rtsp://a:xxxxx@h"})", "application/json"},
      {"escaped member name", kBody, R"({"login":"a","p\u0061ssword":"pw"})",
       R"({"login":"a","password":"REDACTED"})", "application/json"},
      {"upper-case member", kBody, R"({"PASSWORD":"pw"})", R"({"PASSWORD":"REDACTED"})",
       "application/json"},
      {"what follows the document is not read", kBody, R"({"password":"pw"} password=pw)",
       R"({"password":"REDACTED"})", "application/json"},
      {"json declared a form", kBody, R"({"login":"admin","password":"pw"})",
       R"({"login":"admin","password":"REDACTED"})", "application/x-www-form-urlencoded"},
      {"json declared plain text", kBody,
       "\r\n"
       R"([{"rtsp_password":"pw"}])",
       R"([{"rtsp_password":"REDACTED"}])", "text/plain"},
      {"json without a type", kBody, R"({"password":"pw"})", R"({"password":"REDACTED"})", ""},
      {"broken json with a word", kBody, R"({"password":)", "REDACTED (12 bytes)",
       "application/json"},
      {"broken json declared a form", kBody, R"({"password":"pw")", "REDACTED (16 bytes)",
       "application/x-www-form-urlencoded"},
      {"cut json with a word", kBody, R"({"a":1,"password":"x)", "REDACTED (20 bytes)" + cut,
       "application/json", true},
      {"cut inside a url's password", kBody, R"({"u":"rtsp://admin:hunt)",
       R"({"u":"rtsp://admin:xxxxx)" + cut, "application/json", true},
      {"url password with bytes that end a url in text", kBody,
       R"({"streams":[{"url":"rtsp://admin:a^b{c}d|e`f<g>h'i\"j\\k l@h/1","role":"main"}]})",
       R"({"streams":[{"url":"rtsp://admin:xxxxx@h/1","role":"main"}]})", "application/json"},
      {"two urls in one value", kBody, R"({"note":"rtsp://a:b@h rtsp://c:d@g/x and mail@x"})",
       R"({"note":"rtsp://a:xxxxx@h rtsp://c:xxxxx@g/x and mail@x"})", "application/json"},
      {"url password that cuts the authority short", kBody,
       R"({"url":"rtsp://admin:a#b?c/d@h/1","role":"main"})",
       R"({"url":"rtsp://admin:xxxxx@h/1","role":"main"})", "application/json"},
      {"at sign in the path of a url without a port", kBody, R"({"url":"rtsp://h/p@x","a":"b@c"})",
       R"({"url":"rtsp://h/p@x","a":"b@c"})", "application/json"},
      {"digits in a url password before a path with an at sign", kBody,
       R"({"url":"rtsp://admin:2580/Kw7x@h/1"})", R"({"url":"rtsp://admin:xxxxx@h/1"})",
       "application/json"},
      {"digits in a url password before a query with an at sign", kBody,
       R"({"url":"rtsp://admin:2580?Kw7x@h/1"})", R"({"url":"rtsp://admin:xxxxx@h/1"})",
       "application/json"},
      {"digits in a url password before a hash", kBody, R"({"url":"rtsp://admin:2580#Kw7x@h/1"})",
       R"({"url":"rtsp://admin:xxxxx@h/1"})", "application/json"},
      {"url password that starts with a slash", kBody, R"({"url":"rtsp://admin:/Kw7x@h/1"})",
       R"({"url":"rtsp://admin:xxxxx@h/1"})", "application/json"},
      {"url without its at sign in a decoded value", kBody,
       R"({"url":"rtsp://admin:Kw7x","rtsp_password":"x"})",
       R"({"url":"rtsp://admin:xxxxx","rtsp_password":"REDACTED"})", "application/json"},
      // Bodies that do not decode and break off right after a URL's password:
      // no "@" ends it, so the rest of the URL is taken as the password.
      {"url password before a raw tab", kBody,
       "{\"streams\":[{\"role\":\"main\",\"url\":\"rtsp://admin:Kw7x\t\"}]}",
       "{\"streams\":[{\"role\":\"main\",\"url\":\"rtsp://admin:xxxxx\t\"}]}", "application/json"},
      {"url password at the end of the body", kBody, R"({"url":"rtsp://admin:Kw7x)",
       R"({"url":"rtsp://admin:xxxxx)", "application/json"},
      {"url password before a byte that is no UTF-8", kBody,
       "{\"url\":\"rtsp://admin:Kw7x\xff\",\"role\":\"main\"}",
       R"({"url":"rtsp://admin:xxxxx","role":"main"})", "application/json"},
      {"digits in a url password before a hash, at the end of the body", kBody,
       R"({"url":"rtsp://admin:2580#Kw7x)", R"({"url":"rtsp://admin:xxxxx)", "application/json"},
      {"password holding a slash at the end of the body", kBody, R"({"url":"rtsp://admin:Kw/7x)",
       R"({"url":"rtsp://admin:xxxxx)", "application/json"},
      {"json after a byte order mark", kBody,
       "\xEF\xBB\xBF"
       R"({"login":"admin","password":"Zq&Kw7=Vb9mX"})",
       R"({"login":"admin","password":"REDACTED"})", "application/json"},
      {"json after a byte order mark declared a form", kBody,
       "\xEF\xBB\xBF"
       R"({"password":"Zq&Kw7=Vb9mX"})",
       R"({"password":"REDACTED"})", "application/x-www-form-urlencoded"},
      {"cut json after a byte order mark", kBody,
       "\xEF\xBB\xBF"
       R"({"password":"Zq&Kw7=Vb)",
       "REDACTED (25 bytes)" + cut, "application/json", true},
      {"form", kBody, "login=a&password=b", "login=a&password=REDACTED",
       "application/x-www-form-urlencoded"},
      {"form declared plain text", kBody, "login=a&password=b", "login=a&password=REDACTED",
       "text/plain"},
      {"escaped form name", kBody, "p%61ssword=b", "password=REDACTED",
       "application/x-www-form-urlencoded"},
      {"free text as a form key", kBody, "note=x&my+password+is+pw", "REDACTED=REDACTED&note=x",
       "application/x-www-form-urlencoded"},
      {"free text as a form value", kBody, "note=the+password+is+pw", "note=REDACTED",
       "application/x-www-form-urlencoded"},
      {"a word as a value is kept", kBody, "grant_type=password", "grant_type=password",
       "application/x-www-form-urlencoded"},
      {"broken form with a word", kBody, "password=%zz", "REDACTED (12 bytes)",
       "application/x-www-form-urlencoded"},
      {"cut form inside a url", kBody, "x=1&url=rtsp%3A%2F%2Fadmin%3Ahu",
       "url=rtsp%3A%2F%2Fadmin%3Axxxxx&x=1" + cut, "application/x-www-form-urlencoded", true},
      {"text with a password is left out", kBody, "password rtsp://u:p@h:554/x",
       "REDACTED (27 bytes)", "text/plain"},
      {"text with a url password is left out", kBody, "rtsp://u:p@ss@h/x", "REDACTED (17 bytes)",
       "text/plain"},
      {"xml with a url password is left out", kBody, "<u>rtsp://u:p@h</u>", "REDACTED (19 bytes)",
       "text/xml"},
      // Credentials in a URL's query (or path), whatever the scheme.
      {"query password inside a parameter", kQuery, "url=rtsp%3A%2F%2Fcam%2Fs%3Fpassword%3DKw7",
       "url=REDACTED"},
      {"query pwd inside a parameter", kQuery, "url=rtsp%3A%2F%2Fcam%2Fs%3Fpwd%3DKw7",
       "url=rtsp%3A%2F%2Fcam%2Fs%3Fpwd%3Dxxxxx"},
      {"camera forms of parameter names", kQuery, "usr=admin&pwd=Kw7&api_key=k",
       "api_key=REDACTED&pwd=REDACTED&usr=admin"},
      {"camera create with a query password", kBody,
       R"({"name":"c","streams":[{"url":"rtsp://cam/s?user=admin&password=Kw7","role":"main"}]})",
       R"({"name":"c","streams":[{"url":"rtsp://cam/s?user=admin\u0026password=xxxxx","role":"main"}]})",
       "application/json"},
      {"test-stream with a pwd parameter", kBody, R"({"url":"rtsps://cam/s?usr=a&pwd=Kw7"})",
       R"({"url":"rtsps://cam/s?usr=a\u0026pwd=xxxxx"})", "application/json"},
      {"probe of an https device with a token", kBody,
       R"({"address":"https://cam/onvif/device_service?token=Kw7","username":"u"})",
       R"({"address":"https://cam/onvif/device_service?token=xxxxx","username":"u"})",
       "application/json"},
      {"credentials in a path", kBody, R"({"url":"rtsp://cam:554/user=admin&password=Kw7&ch=1"})",
       R"({"url":"rtsp://cam:554/user=admin\u0026password=xxxxx\u0026ch=1"})", "application/json"},
      {"http playlist with a key in a text reply", kReply,
       "open http://cam/live.m3u8?key=Kw7 failed: 403",
       "open http://cam/live.m3u8?key=xxxxx failed: 403", "text/plain"},
      {"form of a camera's names", kBody, "usr=admin&pwd=Kw7", "pwd=REDACTED&usr=admin",
       "application/x-www-form-urlencoded"},
      {"broken json with a pwd parameter is left out", kBody, "{\"url\":\"rtsp://c/s?pwd=Kw7\t\"}",
       "REDACTED (29 bytes)", "application/json"},
      // User names that end the authority before the password.
      {"user name holding a hash", kBody, R"({"url":"rtsp://us#er:Kw7@h/s"})",
       R"({"url":"rtsp://us#er:xxxxx@h/s"})", "application/json"},
      {"user name holding a question mark", kBody, R"({"url":"rtsp://us?er:Kw7@h/s"})",
       R"({"url":"rtsp://us?er:xxxxx@h/s"})", "application/json"},
      {"user name holding a slash", kBody, R"({"url":"rtsp://us/er:Kw7@h/s"})",
       R"({"url":"rtsp://us/er:xxxxx@h/s"})", "application/json"},
      {"user name holding a hash in a text reply", kReply, "dial rtsp://us#er:Kw7@h/s failed",
       "dial rtsp://us#er:xxxxx@h/s failed", "text/plain"},
      // Digits no "@" ends, in bodies that do not decode: no port.
      {"ten digits at the end of the body", kBody, R"({"url":"rtsp://admin:1234567890)",
       R"({"url":"rtsp://admin:xxxxx)", "application/json"},
      {"ten digits before a raw tab", kBody, "{\"url\":\"rtsp://admin:1234567890\t\"}",
       "{\"url\":\"rtsp://admin:xxxxx\t\"}", "application/json"},
      {"short digits at the end of the body", kBody, R"({"url":"rtsp://admin:2580)",
       R"({"url":"rtsp://admin:xxxxx)", "application/json"},
      {"a port in a body that decodes", kBody, R"({"url":"rtsp://cam:554"})",
       R"({"url":"rtsp://cam:554"})", "application/json"},
      {"harmless text kept", kBody, "hello world", "hello world", "text/plain"},
      {"cut text", kBody, "hello", "hello" + cut, "text/plain", true},
      {"empty body", kBody, "", "", "application/json"},

      {"token reply", kReply, R"({"access_token":"eyJ","expires_in":900})",
       R"({"access_token":"REDACTED","expires_in":900})", "application/json"},
      {"text reply keeps words, not passwords", kReply,
       "password rtsp://u:p@h:554/x and http://h/y ftp://u@h",
       "password rtsp://u:xxxxx@h:554/x and http://h/y ftp://u@h", "text/plain"},
      {"ports and fragments of sound urls kept", kReply,
       "dial rtsp://cam:554: timeout; rtsp://cam:554, (http://h:80) rtsp://cam:554/s#f",
       "dial rtsp://cam:554: timeout; rtsp://cam:554, (http://h:80) rtsp://cam:554/s#f",
       "text/plain"},
      {"refused url in a text reply", kReply,
       "stream url must be a valid URL: rtsp://admin:a#b?c/d@h/1 (rtsp://u:p@g)",
       "stream url must be a valid URL: rtsp://admin:xxxxx@h/1 (rtsp://u:xxxxx@g)", "text/plain"},
      {"cut json reply with a word", kReply, R"({"a":1,"token":"x)", "REDACTED" + cut,
       "application/json", true},
      {"empty reply", kReply, "", "", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.kind) {
      case kHeader: {
        size_t colon = c.input.find(": ");
        http::Headers h;
        h.Add(c.input.substr(0, colon), c.input.substr(colon + 2));
        auto masked = maskHeaders(h);
        ASSERT_EQ(masked.size(), 1u);
        EXPECT_EQ(masked.begin()->second, c.want);
        break;
      }
      case kQuery:
        EXPECT_EQ(maskQuery(c.input), c.want);
        break;
      case kBody:
        EXPECT_EQ(maskRequestBody(c.input, c.contentType, c.truncated), c.want);
        break;
      case kReply:
        EXPECT_EQ(maskResponseBody(c.input, c.contentType, c.truncated), c.want);
        break;
    }
  }
}

TEST(LogMaskingTest, RepeatedHeadersAreJoined) {
  http::Headers h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("Cookie", "x=1");
  h.Add("Cookie", "y=2");
  auto masked = maskHeaders(h);
  EXPECT_EQ(masked["Accept"], "a, b");
  EXPECT_EQ(masked["Cookie"], "REDACTED");
}

// A body that fails after `good` bytes.
class failingBody final : public http::BodyReader {
 public:
  explicit failingBody(std::string good) : good_(std::move(good)) {}
  Result<size_t> Read(std::span<std::byte> out) override {
    if (pos_ == good_.size()) return Fail("connection reset by peer");
    size_t n = std::min(out.size(), good_.size() - pos_);
    std::memcpy(out.data(), good_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string good_;
  size_t pos_ = 0;
};

TEST(BodyCaptureTest, CapturesAndGivesTheWholeBodyBack) {
  struct Case {
    const char* name;
    std::string contentType;
    size_t size;
    size_t captured;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"large json upload", "application/json; charset=utf-8", 100'000, kBodyCaptureLimit, true},
      {"exactly the limit", "text/plain", kBodyCaptureLimit, kBodyCaptureLimit, false},
      {"no content type", "", 10, 10, false},
      {"form", "Application/X-WWW-Form-Urlencoded", 10, 10, false},
      {"multipart upload", "multipart/form-data; boundary=x", 10, 0, false},
      {"csv upload", "text/csv", 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (size_t i = 0; i < c.size; ++i) body.push_back(static_cast<char>('a' + i % 26));
    http::Headers h;
    if (!c.contentType.empty()) h.Set("Content-Type", c.contentType);
    http::Request r = MakeRequest({.method = "POST", .headers = h, .body = body});
    capturedBody got = captureRequestBody(r);
    EXPECT_EQ(got.data, body.substr(0, c.captured));
    EXPECT_EQ(got.truncated, c.truncated);
    EXPECT_EQ(http::ReadAll(r.Body(), SIZE_MAX).value(), body);
  }
}

TEST(BodyCaptureTest, ReadFailureReachesTheHandlerWhereItHappened) {
  // The declared length is longer than what arrives.
  http::Request r = MakeRequest({.method = "POST", .body = std::string(40, ' ')});
  r.SetBody(std::make_shared<failingBody>("{\"partial\""));
  capturedBody got = captureRequestBody(r);
  EXPECT_EQ(got.data, "{\"partial\"");
  EXPECT_FALSE(got.truncated);
  std::string seen(64, '\0');
  Result<size_t> n = r.Body().Read(std::as_writable_bytes(std::span(seen)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(seen.substr(0, *n), "{\"partial\"");
  Result<size_t> after = r.Body().Read(std::as_writable_bytes(std::span(seen)));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "connection reset by peer");
}

TEST(StatusRecorderTest, CaptureDecisionAndStatus) {
  struct Case {
    const char* name;
    bool dump;
    std::string contentType;
    std::function<void(http::ResponseWriter&)> reply;
    int status;
    size_t captured;
    bool truncated;
  };
  const std::string big(kBodyCaptureLimit + 10, 'x');
  const std::vector<Case> cases = {
      {"json", true, "application/json", [](auto& w) { (void)w.Write(bytes("{}\n")); }, 200, 3,
       false},
      {"html", true, "text/html; charset=utf-8", [](auto& w) { (void)w.Write(bytes("<p>")); }, 200,
       3, false},
      {"video is not captured", true, "video/mp4", [](auto& w) { (void)w.Write(bytes("ftyp")); },
       200, 0, false},
      {"no content type", true, "", [](auto& w) { (void)w.Write(bytes("x")); }, 200, 0, false},
      {"no dump", false, "application/json", [](auto& w) { (void)w.Write(bytes("{}")); }, 200, 0,
       false},
      {"cut at the limit over two writes", true, "text/plain",
       [&](auto& w) {
         (void)w.Write(bytes(std::string_view(big).substr(0, 100)));
         (void)w.Write(bytes(std::string_view(big).substr(100)));
       },
       200, kBodyCaptureLimit, true},
      {"exactly the limit", true, "text/plain",
       [&](auto& w) { (void)w.Write(bytes(std::string_view(big).substr(0, kBodyCaptureLimit))); },
       200, kBodyCaptureLimit, false},
      {"first status wins", true, "text/plain",
       [](auto& w) {
         w.WriteHeader(404);
         w.WriteHeader(500);
       },
       404, 0, false},
      {"bulk copy is never captured", true, "application/json",
       [](auto& w) {
         http::StringBody b("{\"segment\":1}");
         EXPECT_TRUE(w.ReadFrom(b).has_value());
         EXPECT_TRUE(w.Wrote());
       },
       200, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder inner;
    statusRecorder rec(inner, c.dump);
    if (!c.contentType.empty()) rec.Header().Set("Content-Type", c.contentType);
    c.reply(rec);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(inner.StatusCode(), c.status);
    EXPECT_EQ(rec.body().size(), c.captured);
    EXPECT_EQ(rec.truncated(), c.truncated);
  }
}

TEST(StatusRecorderTest, KeepsWhatTheConnectionCannot) {
  http::ResponseRecorder inner;  // can neither flush nor hand over its connection
  statusRecorder rec(inner, true);
  EXPECT_FALSE(rec.CanFlush());
  EXPECT_TRUE(rec.Flush().has_value());
  EXPECT_FALSE(rec.CanHijack());
  Result<http::Hijacked> h = rec.Hijack();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "response writer does not support hijacking");
  EXPECT_FALSE(rec.Wrote());
}

struct AccessLogFixture : ::testing::Test {
  std::shared_ptr<MemoryLog> sink = std::make_shared<MemoryLog>();
  log::Logger reqLog = LoggerTo(sink).With({{"request_id", "rid-1"}});

  nlohmann::ordered_json serve(http::Request& r, const http::Handler& h) {
    http::ResponseRecorder w;
    serveWithAccessLog(reqLog, w, r, h);
    auto entries = sink->WithMsg("http");
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? nlohmann::ordered_json() : entries.back();
  }
};

TEST_F(AccessLogFixture, LoginEntry) {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("User-Agent", "curl/7.88");
  http::Request r = MakeRequest({.method = "POST",
                                 .target = "/client-api/auth/login?next=%2Fhome&token=t0",
                                 .headers = h,
                                 .body = R"({"login":"admin","password":"hunter2"})",
                                 .remoteAddr = "[::1]:40000"});
  std::string seenByHandler;
  auto entry = serve(r, [&](http::ResponseWriter& w, http::Request& in) {
    seenByHandler = http::ReadAll(in.Body(), SIZE_MAX).value();
    w.Header().Add("Set-Cookie", "nvr_refresh=r1; HttpOnly");
    json::Reply(w, json::Ordered{{"access_token", "eyJ"}, {"expires_in", 900}});
  });
  EXPECT_EQ(seenByHandler, R"({"login":"admin","password":"hunter2"})");

  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  const std::vector<std::string> want = {"time",       "level",        "msg",      "service",
                                         "request_id", "method",       "path",     "query",
                                         "status",     "duration_ms",  "ip",       "req_headers",
                                         "req_body",   "resp_headers", "resp_body"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(entry["level"], "INFO");
  EXPECT_EQ(entry["request_id"], "rid-1");
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/client-api/auth/login");
  EXPECT_EQ(entry["query"], "next=%2Fhome&token=REDACTED");
  EXPECT_EQ(entry["status"], 200);
  EXPECT_TRUE(entry["duration_ms"].is_number_integer());
  EXPECT_EQ(entry["ip"], "::1");
  EXPECT_EQ(entry["req_headers"]["User-Agent"], "curl/7.88");
  EXPECT_EQ(entry["req_body"], R"({"login":"admin","password":"REDACTED"})");
  EXPECT_EQ(entry["resp_headers"]["Set-Cookie"], "REDACTED");
  EXPECT_EQ(entry["resp_headers"]["Content-Type"], "application/json");
  EXPECT_EQ(entry["resp_body"], "{\"access_token\":\"REDACTED\",\"expires_in\":900}");
  EXPECT_EQ(sink->Records().front().dump().find("hunter2"), std::string::npos);
}

TEST_F(AccessLogFixture, EntriesByOutcome) {
  struct Case {
    const char* name;
    std::string target;
    http::Handler handler;
    int status;
    std::string level;
    std::string respBody;
    bool throws = false;
  };
  const std::vector<Case> cases = {
      {"no content", "/client-api/cameras/x", [](auto& w, auto&) { w.WriteHeader(204); }, 204,
       "INFO", ""},
      {"server error", "/client-api/cameras",
       [](auto& w, auto&) { http::WriteError(w, "internal error", 500); }, 500, "WARN",
       "internal error\n"},
      {"sync events are not captured", std::string(kSyncEventsPath) + "?after=0",
       [](auto& w, auto&) {
         json::Reply(w, json::Ordered::array({{{"payload", "cGFzcw=="}}}));
       },
       200, "INFO", ""},
      {"aborted mid-reply", "/client-api/export/stream",
       [](auto& w, auto&) {
         w.Header().Set("Content-Type", "text/plain");
         (void)w.Write(bytes("half"));
         http::Abort();
       },
       200, "INFO", "half", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<MemoryLog>();
    reqLog = LoggerTo(sink);
    http::Request r = MakeRequest({.target = c.target});
    http::ResponseRecorder w;
    bool thrown = false;
    try {
      serveWithAccessLog(reqLog, w, r, c.handler);
    } catch (const http::AbortResponse&) {
      thrown = true;
    }
    EXPECT_EQ(thrown, c.throws);
    auto entries = sink->WithMsg("http");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["status"], c.status);
    EXPECT_EQ(entries[0]["level"], c.level);
    EXPECT_EQ(entries[0]["resp_body"], c.respBody);
    EXPECT_EQ(entries[0]["req_body"], "");
  }
}

}  // namespace
}  // namespace nvr::api
