// The access log in front of a real server on loopback: the client address,
// a large upload streamed past the capture, and a writer that keeps the
// connection's abilities.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server/internal/api/access_log.h"
#include "server/internal/api/api_testing.h"
#include "server/internal/api/body_capture.h"
#include "server/internal/api/log_masking.h"
#include "server/platform/http/json.h"
#include "server/platform/http/testing.h"

namespace nvr::api {
namespace {

// Sends an upload larger than the capture limit through serveWithAccessLog: the handler must get
// all of it while the log keeps only a prefix, and the wrapped writer must still offer flush and
// hijack.
TEST(AccessLogServerTest, LargeUploadFromLoopback) {
  auto sink = std::make_shared<testing::MemoryLog>();
  log::Logger reqLog = testing::LoggerTo(sink);
  // Atomic because the handler can run on a server thread while the test thread reads the results.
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

  // The text around the letters is 9 + 2 = 11 bytes, so the body is exactly the 100000 announced
  // in Content-Length.
  const std::string body = "{\"data\":\"" + std::string(100'000 - 11, 'a') + "\"}";
  ASSERT_EQ(body.size(), 100'000u);
  http::testing::RawConn c(srv.Port());
  ASSERT_TRUE(c.Connected());
  // "Connection: close" makes the server end the connection after its reply; ReadToEOF below
  // depends on that.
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
  // The logged request body is the captured prefix plus the marker, while the short reply is
  // logged whole, its newline included.
  EXPECT_EQ(entries[0]["req_body"],
            body.substr(0, kBodyCaptureLimit) + std::string(kTruncatedMarker));
  EXPECT_EQ(entries[0]["resp_body"], "{\"read\":100000}\n");
}

}  // namespace
}  // namespace nvr::api
