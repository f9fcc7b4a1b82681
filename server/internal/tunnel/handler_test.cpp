/*
 * Drives the handler with raw request bytes in a frame and checks the reply frame, with no network
 * involved. A small chain echoes what reached it and counts its calls, which separates requests
 * refused by the handler from those passed on. Another test lets a response outgrow a small cap,
 * and the last checks how listen addresses turn into the local addresses the tunnel dials.
 */
#include "server/internal/tunnel/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server/internal/tunnel/targets.h"
#include "server/platform/http/response.h"

namespace nvr::tunnel {
namespace {

// The chain's stand-in: reports what reached it.
http::Handler echoChain(std::atomic<int>& calls) {
  // Holds the counter by reference, so the counter must outlive the handler; the loop below
  // declares it first.
  return [&calls](http::ResponseWriter& w, http::Request& r) {
    ++calls;
    // A body that cannot be read is echoed as "?", which keeps it distinct from an empty one.
    auto body = http::ReadAll(r.Body(), 1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    (void)http::WriteString(
        w, std::string(r.Method()) + " " + r.Path() + " via=" + r.Header("X-Forwarded-Via") +
               " ip=" + std::string(r.RemoteAddr()) + " body=" + body.value_or("?"));
  };
}

TEST(HandlerTest, RelayedRequests) {
  struct Case {
    std::string name, request;
    std::string wantStart;  // the reply begins so
    // Every reply ends with an empty string, so the cases that leave this empty rest on wantStart,
    // which there is the complete 400 reply.
    std::string wantEnd;    // and ends so
    bool reachesChain;
  };
  const Case cases[] = {
      {"GET, the relay's marker and forwarding replaced",
       "GET /health HTTP/1.1\r\nHost: relay\r\nX-Forwarded-Via: other\r\n"
       "X-Forwarded-For: 10.0.0.1, 203.0.113.7\r\nX-Forwarded-For: 198.51.100.2\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "GET /health via=tunnel ip=198.51.100.2 body=", true},
      {"POST with a body",
       "POST /client-api/things?x=1 HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\n", "POST /client-api/things via=tunnel ip= body=hello", true},
      {"POST with a chunked body",
       "POST /client-api/things HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "POST /client-api/things via=tunnel ip= body=hello", true},
      // The parser library asserts on these in a debug build unless they are
      // refused before it sees their last chunk twice.
      {"chunked, no CRLF after the last chunk",
       "POST /client-api/things HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n",
       std::string(kBadRequestReply), "", false},
      {"chunked, half the CRLF after the last chunk",
       "POST /client-api/things HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r",
       std::string(kBadRequestReply), "", false},
      {"chunked, a chunk and no CRLF after the last one",
       "POST /client-api/things HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n",
       std::string(kBadRequestReply), "", false},
      {"node-to-node route", "POST /internal/cluster/join HTTP/1.1\r\nHost: r\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", "\r\n\r\n404 page not found\n", false},
      {"climbing out of the client API", "GET /client-api/../internal/sync/seq HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", "404 page not found\n", false},
      {"climbing out, escaped", "GET /client-api/%2e%2e/internal/sync/seq HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", "404 page not found\n", false},
      {"the client API's bare prefix", "GET /client-api HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", "404 page not found\n", false},
      {"no HTTP request", "hello relay", std::string(kBadRequestReply), "", false},
      {"empty payload", "", std::string(kBadRequestReply), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so the count at the end belongs to one request.
    std::atomic<int> calls = 0;
    Handler h(echoChain(calls), log::Logger());
    Frame rsp = h.HandleHTTPRequest(Context(), {FrameHTTPRequest, 77, c.request});
    EXPECT_EQ(rsp.Type, FrameHTTPResponse);
    // The relay matches replies to requests by this id, so it must come back on refusals too.
    EXPECT_EQ(rsp.StreamID, 77u);
    EXPECT_TRUE(rsp.Payload.starts_with(c.wantStart)) << rsp.Payload;
    EXPECT_TRUE(rsp.Payload.ends_with(c.wantEnd)) << rsp.Payload;
    EXPECT_EQ(calls, c.reachesChain ? 1 : 0);
  }
}

TEST(HandlerTest, ResponseOverTheCapIsTheFixed502AndCancelsTheHandler) {
  bool cancelledMidway = false;
  Handler h(
      [&](http::ResponseWriter& w, http::Request& r) {
        // Up to 6400 bytes against a cap of 1000: the cap is passed long before the loop would run
        // out. The write that overflows cancels the request's context, and the loop sees that on
        // its next turn.
        for (int i = 0; i < 64 && !r.Ctx().Done(); ++i)
          (void)http::WriteString(w, std::string(100, 'x'));
        // Must be read inside the handler, because HandleHTTPRequest cancels the context after
        // every handler that returns, which would make a later look true in any case.
        cancelledMidway = r.Ctx().Done();
      },
      log::Logger(), 1000);
  Frame rsp = h.HandleHTTPRequest(Context(),
                                  {FrameHTTPRequest, 1, "GET /client-api/export HTTP/1.1\r\n\r\n"});
  // What was written before the cap is dropped whole; the relay gets no truncated 200.
  EXPECT_EQ(rsp.Payload, kBadGatewayReply);
  EXPECT_TRUE(cancelledMidway);
}

TEST(TargetsTest, LocalTargets) {
  struct Case {
    std::string listen;
    std::string want;
  };
  // Wildcard hosts become loopback and keep their port, while a specific host stays as it is. An
  // address that does not split into host and valid port falls back to the default as a whole:
  // 70000 is above 65535, and fd00::5 without brackets has no clear port.
  const Case cases[] = {
      {":9000", "127.0.0.1:9000"},
      {"0.0.0.0:9000", "127.0.0.1:9000"},
      {"[::]:9000", "127.0.0.1:9000"},
      {"192.168.1.20:9000", "192.168.1.20:9000"},
      {"[fd00::5]:9000", "[fd00::5]:9000"},
      {"localhost:9000", "localhost:9000"},
      {"", "127.0.0.1:8090"},
      {"9000", "127.0.0.1:8090"},
      {"host:notaport", "127.0.0.1:8090"},
      {"host:70000", "127.0.0.1:8090"},
      {"fd00::5", "127.0.0.1:8090"},
  };
  for (const auto& c : cases) EXPECT_EQ(localWSPort(c.listen).String(), c.want) << c.listen;
  // The RTSP target has a default port of its own.
  EXPECT_EQ(localRTSPPort("").String(), "127.0.0.1:8555");
}

}  // namespace
}  // namespace nvr::tunnel
