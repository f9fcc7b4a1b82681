#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "server/internal/tunnel/client.h"
#include "server/internal/tunnel/tunnel_testing.h"
#include "test/support/log_capture.h"
#include "test/support/loopback.h"

namespace nvr::tunnel {
namespace {

using testing::EchoServer;
using testing::FakeRelay;
using testing::LocalAPI;
using testing::WaitFor;
using namespace std::chrono_literals;
using namespace std::string_literals;

class TunnelTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> makeClient(ClientConfig cfg, Clock& clock = Clock::Real()) {
    return std::make_unique<Client>(rt_, std::move(cfg), Handler(api_.Chain(), log_), log_, clock);
  }
  ClientConfig config() const {
    return {.RelayURL = relay_.URL(),
            .ClusterID = "cluster-1",
            .NodeID = "3f1c2a9e-8d4b-4c7a-9e21-5b6d7f8a9c0d",
            .TunnelSecret = "s3cret",
            .LocalAddr = api_.Addr(),
            .LocalRTSPAddr = echo_.Addr()};
  }
  void startConnected() {
    client_ = makeClient(config());
    client_->Start(app_);
    ASSERT_TRUE(WaitFor([&] { return client_->Status() == "connected" && relay_.Connected(); }));
  }
  size_t logged(std::string_view msg, std::string_view level = "") const {
    auto lines = logs_->Lines();
    return std::ranges::count_if(lines, [&](const std::string& l) {
      return l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos &&
             (level.empty() ||
              l.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos);
    });
  }
  void TearDown() override {
    if (client_) client_->Stop();
  }

  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  log::Logger log_{log::JsonLines(logs_, "tunnel")};
  net::Runtime rt_{2};
  Context app_ = Context().WithCancel();
  LocalAPI api_;
  EchoServer echo_;
  FakeRelay relay_;
  FakeClock clock;  // for the tests of the waits; outlives the client
  std::unique_ptr<Client> client_;
};

TEST_F(TunnelTest, ConnectsAndServesRelayedRequests) {
  auto idle = makeClient(config());
  EXPECT_EQ(idle->Status(), "disabled");
  idle->Stop();  // never started: returns at once
  idle.reset();
  startConnected();
  client_->Start(app_);  // already running: no second connection
  auto hs = relay_.Handshake();
  EXPECT_EQ(hs.Get("X-Cluster-ID"), "cluster-1");
  EXPECT_EQ(hs.Get("X-Node-ID"), "3f1c2a9e-8d4b-4c7a-9e21-5b6d7f8a9c0d");
  EXPECT_EQ(hs.Get("Authorization"), "Bearer s3cret");

  // Frames the node cannot use never end the connection: a bad type, a
  // response frame, and a message of the largest size to an unknown stream.
  ASSERT_TRUE(relay_.SendRaw("\x09\x00\x00\x00\x01"s));
  ASSERT_TRUE(relay_.SendRaw("\x01\x00"s));
  ASSERT_TRUE(relay_.Send({FrameHTTPResponse, 1, "HTTP/1.1 200 OK\r\n\r\n"}));
  ASSERT_TRUE(relay_.Send({FrameTCPData, 4242, std::string(kMaxMessage - kFrameHeaderSize, 'x')}));

  struct Case {
    uint32_t id;
    std::string request, wantBody;
  };
  const Case cases[] = {
      {1, "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n", "\r\n\r\nok"},
      {2, "POST /client-api/echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 4\r\n\r\nbody",
       "\r\n\r\nPOST:body"},
      {3, "POST /internal/cluster/join HTTP/1.1\r\nHost: relay\r\n\r\n", "404 page not found\n"},
      {4, "GET /client-api/../internal/sync/seq HTTP/1.1\r\nHost: relay\r\n\r\n",
       "404 page not found\n"},
  };
  for (const auto& c : cases) ASSERT_TRUE(relay_.Send({FrameHTTPRequest, c.id, c.request}));
  for (const auto& c : cases) {
    auto rsp = relay_.NextOf(FrameHTTPResponse, c.id);
    ASSERT_TRUE(rsp) << c.id;
    EXPECT_TRUE(rsp->Payload.ends_with(c.wantBody)) << rsp->Payload;
  }
  EXPECT_EQ(api_.internalHits, 0);
  EXPECT_EQ(relay_.Connections(), 1);
  // The relay can send any number: the second within the window is left out.
  EXPECT_EQ(logged("tunnel: invalid frame", "WARN"), 1u);
  EXPECT_EQ(logged("tunnel: unexpected frame type", "WARN"), 1u);
  EXPECT_EQ(logged("tunnel connected to relay", "INFO"), 1u);

  client_->Stop();
  EXPECT_EQ(client_->Status(), "disabled");
  client_->Start(app_);  // startable again
  EXPECT_TRUE(WaitFor([&] { return relay_.Connections() == 2; }));
}

TEST_F(TunnelTest, WebSocketStream) {
  startConnected();
  const std::string open =
      "GET /client-api/../client-api/ws?token=a%20b&x=1 HTTP/1.1\r\nHost: relay\r\n"
      "Authorization: Bearer user\r\nCookie: s=1\r\nX-Forwarded-For: 203.0.113.7\r\n"
      "X-Other: kept-out\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  ASSERT_TRUE(relay_.Send({FrameWSOpen, 5, open}));
  auto opened = relay_.NextOf(FrameWSOpen, 5);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Payload, "");
  {
    std::lock_guard lock(api_.mu);
    EXPECT_EQ(api_.wsTarget, "/client-api/ws?token=a%20b&x=1");
    EXPECT_EQ(api_.wsHeaders.Get("Authorization"), "Bearer user");
    EXPECT_EQ(api_.wsHeaders.Get("Cookie"), "s=1");
    EXPECT_EQ(api_.wsHeaders.Get("X-Forwarded-For"), "203.0.113.7");
    EXPECT_FALSE(api_.wsHeaders.Has("X-Other"));
    EXPECT_FALSE(api_.wsHeaders.Has("X-Forwarded-Via"));
  }
  // Both message types keep their type; an empty payload is ignored, a
  // one-byte one is an empty message.
  ASSERT_TRUE(relay_.Send({FrameWSData, 5, "\x01hello"}));
  ASSERT_TRUE(relay_.Send({FrameWSData, 5, ""}));
  ASSERT_TRUE(relay_.Send({FrameWSData, 5, "\x02"}));
  ASSERT_TRUE(relay_.Send({FrameWSData, 5, "\x02\x00\xff"s}));
  for (const std::string& want : {"\x01hello"s, "\x02"s, "\x02\x00\xff"s}) {
    auto data = relay_.NextOf(FrameWSData, 5);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Payload, want);
  }

  // Opens outside the client API, or no request at all, are refused.
  ASSERT_TRUE(relay_.Send({FrameWSOpen, 6, "GET /internal/ws HTTP/1.1\r\nHost: r\r\n\r\n"}));
  ASSERT_TRUE(relay_.Send({FrameWSOpen, 7, "not a request"}));
  for (uint32_t id : {6u, 7u}) {
    auto refused = relay_.NextOf(FrameWSClose, id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Payload, "bad request");
  }

  // The relay closes: the node answers with an empty close, and ignores a
  // second close for the same id.
  ASSERT_TRUE(relay_.Send({FrameWSClose, 5, "bye"}));
  ASSERT_TRUE(relay_.Send({FrameWSClose, 5, "bye"}));
  auto closed = relay_.NextOf(FrameWSClose, 5);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Payload, "");
  // The reply can reach the relay before the line is logged.
  EXPECT_TRUE(WaitFor([&] { return logged("tunnel: WS stream closed by relay") == 1u; }));
}

// A relay sending frames the node cannot use, as fast as it can, writes each
// kind of warning at most once per window; the connection serves on.
TEST_F(TunnelTest, AFloodOfBadFramesWritesABoundedLog) {
  startConnected();
  const auto started = std::chrono::steady_clock::now();
  constexpr int kEach = 200;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(relay_.SendRaw("\x01\x00"s));              // too short
    ASSERT_TRUE(relay_.SendRaw("\x09\x00\x00\x00\x01"s));  // unknown type
    ASSERT_TRUE(relay_.Send({FrameHTTPResponse, 1, "HTTP/1.1 200 OK\r\n\r\n"}));
  }
  // Frames are taken in order: the answer to this one comes after the rest.
  ASSERT_TRUE(relay_.Send({FrameHTTPRequest, 3, "GET /health HTTP/1.1\r\n\r\n"}));
  auto rsp = relay_.NextOf(FrameHTTPResponse, 3);
  ASSERT_TRUE(rsp);
  EXPECT_TRUE(rsp->Payload.ends_with("\r\n\r\nok"));
  // Requests that do not parse, each answered before the next is sent.
  for (int i = 0; i < kEach / 4; ++i) {
    ASSERT_TRUE(relay_.Send({FrameHTTPRequest, 2, "not a request"}));
    ASSERT_TRUE(relay_.NextOf(FrameHTTPResponse, 2));
  }

  const auto windows = 1 + (std::chrono::steady_clock::now() - started) / log::Throttle::kWindow;
  for (std::string_view msg :
       {"tunnel: invalid frame", "tunnel: unexpected frame type", "tunnel: parse HTTP request"}) {
    SCOPED_TRACE(msg);
    EXPECT_GE(logged(msg, "WARN"), 1u);
    EXPECT_LE(int64_t(logged(msg)), windows);
  }
  EXPECT_EQ(relay_.Connections(), 1);
}

TEST_F(TunnelTest, TCPStreamIsByteExact) {
  startConnected();
  ASSERT_TRUE(relay_.Send({FrameTCPOpen, 9, "ignored"}));
  ASSERT_TRUE(relay_.NextOf(FrameTCPOpen, 9));
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    std::string chunk(5000, '\0');
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * 7 + j) % 251);
    sent += chunk;
    ASSERT_TRUE(relay_.Send({FrameTCPData, 9, chunk}));
  }
  std::string got;
  while (got.size() < sent.size()) {
    auto data = relay_.NextOf(FrameTCPData, 9);
    ASSERT_TRUE(data) << got.size();
    EXPECT_LE(data->Payload.size(), 32768u);
    got += data->Payload;
  }
  EXPECT_EQ(got, sent);
  ASSERT_TRUE(relay_.Send({FrameTCPClose, 9, ""}));
  auto closed = relay_.NextOf(FrameTCPClose, 9);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Payload, "");
  EXPECT_TRUE(WaitFor([&] { return echo_.open == 0; }));
}

TEST_F(TunnelTest, TCPOpenWithoutALocalRelay) {
  testsupport::LoopbackListener closedPort;
  const std::string nothingListening = "127.0.0.1:" + std::to_string(closedPort.Port());
  closedPort.Close();
  struct Case {
    std::string rtspAddr, wantReason;
  };
  const Case cases[] = {
      {"", "rtsp relay not configured"},
      {nothingListening, "dial tcp " + nothingListening + ": connection refused"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.LocalRTSPAddr = c.rtspAddr;
    client_ = makeClient(cfg);
    client_->Start(app_);
    ASSERT_TRUE(WaitFor([&] { return client_->Status() == "connected" && relay_.Connected(); }));
    ASSERT_TRUE(relay_.Send({FrameTCPOpen, 1, ""}));
    auto closed = relay_.NextOf(FrameTCPClose, 1);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Payload, c.wantReason);
    client_->Stop();
  }
}

TEST_F(TunnelTest, ReconnectsAfterTheConnectionEnds) {
  startConnected();
  ASSERT_TRUE(relay_.Send({FrameTCPOpen, 1, ""}));
  ASSERT_TRUE(relay_.NextOf(FrameTCPOpen, 1));
  ASSERT_TRUE(WaitFor([&] { return echo_.open == 1; }));

  // A message over the limit ends the connection and every stream.
  ASSERT_TRUE(relay_.Send({FrameTCPData, 1, std::string(kMaxMessage - kFrameHeaderSize + 1, 'x')}));
  EXPECT_TRUE(WaitFor([&] { return echo_.open == 0; }));
  ASSERT_TRUE(WaitFor([&] { return relay_.Connections() == 2 && relay_.Connected(); }));
  EXPECT_EQ(logged("tunnel disconnected, will reconnect", "WARN"), 1u);

  // The relay goes away; the node comes back and serves again.
  relay_.Drop();
  ASSERT_TRUE(WaitFor([&] { return relay_.Connections() == 3 && relay_.Connected(); }));
  EXPECT_TRUE(WaitFor([&] { return client_->Status() == "connected"; }));
  ASSERT_TRUE(relay_.Send({FrameHTTPRequest, 8, "GET /health HTTP/1.1\r\n\r\n"}));
  auto rsp = relay_.NextOf(FrameHTTPResponse, 8);
  ASSERT_TRUE(rsp);
  EXPECT_TRUE(rsp->Payload.ends_with("\r\n\r\nok"));
}

TEST_F(TunnelTest, SixtyFourRequestsAndStreamsAtOnce) {
  startConnected();
  for (uint32_t id = 1; id <= kMaxConcurrent; ++id) {
    ASSERT_TRUE(relay_.Send({FrameHTTPRequest, id, "GET /client-api/block HTTP/1.1\r\n\r\n"}));
  }
  ASSERT_TRUE(WaitFor([&] { return api_.blocked == kMaxConcurrent; }));
  ASSERT_TRUE(relay_.Send({FrameHTTPRequest, 100, "GET /health HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(relay_.Send({FrameWSOpen, 101, "GET /client-api/ws HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(relay_.Send({FrameTCPOpen, 102, ""}));
  for (auto [type, id] : {std::pair{FrameWSClose, 101u}, std::pair{FrameTCPClose, 102u}}) {
    auto refused = relay_.NextOf(type, id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Payload, "overloaded");
  }
  EXPECT_EQ(logged("tunnel: request concurrency limit reached, dropping frame", "WARN"), 1u);

  api_.Release();
  for (uint32_t id = 1; id <= kMaxConcurrent; ++id)
    ASSERT_TRUE(relay_.NextOf(FrameHTTPResponse, id));
  // Slots are back: the next request is served, the dropped one never is.
  ASSERT_TRUE(relay_.Send({FrameHTTPRequest, 200, "GET /health HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(relay_.NextOf(FrameHTTPResponse, 200));
  auto held = relay_.Held();
  EXPECT_TRUE(std::ranges::none_of(held, [](const Frame& f) { return f.StreamID == 100; }));
}

// Lets each of the client's first `n` waits pass as soon as it starts: the
// durations it asked for.
std::vector<std::chrono::nanoseconds> sleepThrough(FakeClock& clock, size_t n) {
  for (size_t i = 1; i <= n; ++i) {
    if (!WaitFor([&] { return clock.Sleeps().size() >= i; })) break;
    clock.Advance(clock.Sleeps()[i - 1]);
  }
  // The client may already be in its next wait.
  std::vector<std::chrono::nanoseconds> sleeps = clock.Sleeps();
  if (sleeps.size() > n) sleeps.resize(n);
  return sleeps;
}

TEST_F(TunnelTest, RefusedSecretBacksOffOnTheSimulatedClock) {
  relay_.Refuse(403);
  client_ = makeClient(config(), clock);
  client_->Start(app_);
  auto sleeps = sleepThrough(clock, 8);
  using S = std::chrono::seconds;
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{S(1), S(2), S(4), S(8), S(16), S(30),
                                                           S(30), S(30)}));
  EXPECT_EQ(client_->Status(), "connecting");
  // Only the first failure of a run warns.
  auto lines = logs_->Lines();
  auto warns = std::ranges::count_if(lines, [](const std::string& l) {
    return l.find("\"msg\":\"tunnel disconnected, will reconnect\"") != std::string::npos;
  });
  EXPECT_EQ(warns, 1);
  EXPECT_GE(logged("tunnel reconnect failed, retrying", "DEBUG"), 6u);
  auto first = std::ranges::find_if(lines, [](const std::string& l) {
    return l.find("tunnel disconnected") != std::string::npos;
  });
  ASSERT_NE(first, lines.end());
  EXPECT_NE(first->find("relay rejected auth (status 403), check NVR_TUNNEL_SECRET: "),
            std::string::npos)
      << *first;
  client_->Stop();
  EXPECT_EQ(client_->Status(), "disabled");
}

TEST_F(TunnelTest, LongConnectionStartsTheWaitsAgain) {
  relay_.Refuse(403);
  client_ = makeClient(config(), clock);
  client_->Start(app_);
  // Refused: wait 1 s. Then a connection of 4 s: the doubling goes on (2 s);
  // then one of 6 s: back to 1 s.
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  relay_.Refuse(0);
  for (auto lasted : {4s, 6s}) {
    int before = relay_.Connections();
    clock.Advance(clock.Sleeps().back());
    ASSERT_TRUE(WaitFor([&] { return relay_.Connections() == before + 1 && relay_.Connected(); }));
    clock.Advance(lasted);
    relay_.Drop();
    ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == (lasted == 4s ? 2u : 3u); }));
  }
  using S = std::chrono::seconds;
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{S(1), S(2), S(1)}));
  EXPECT_EQ(logged("tunnel disconnected, will reconnect", "WARN"), 2u);
}

}  // namespace
}  // namespace nvr::tunnel
