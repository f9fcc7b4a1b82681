/*
 * Tests dialing, upgrading, concurrent traffic, deadlines and closing over real loopback
 * connections. Two tests talk to the echo loop in wsHandler; the other two bring handlers that
 * report through promises, so the test thread can follow what the server side has reached.
 * Expected failures are checked by their payload, error identity or text, and not just by the call
 * failing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server/platform/http/testing.h"
#include "server/platform/http/ws.h"

namespace nvr::ws {
namespace {

using http::testing::TestServer;
using namespace std::chrono_literals;

// /echo echoes every message until the client leaves; /refuse answers 403.
void wsHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.Path() == "/refuse") return http::WriteError(w, "forbidden", 403);
  auto c = Upgrade(w, r);
  if (!c) return;
  for (;;) {
    auto m = (*c)->Read();
    if (!m) break;
    // Lets a client ask the server to begin the closing handshake, so a test can check the code
    // and reason it receives.
    if (m->data == "close-please") {
      (void)(*c)->WriteClose(1000, "stream ended", {});
      break;
    }
    // Echoes the type along with the data, which the load test compares for every message.
    if (!(*c)->Write(m->type, std::as_bytes(std::span(m->data)))) break;
  }
  (*c)->Close();
}

std::string wsURL(const TestServer& s, std::string_view path) {
  return "ws://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

TEST(WebSocketTest, ReaderAndWriterOnTwoThreadsUnderLoad) {
  TestServer srv(wsHandler);
  auto c = Dial(srv.Rt(), Context(), wsURL(srv, "/echo"), {});
  ASSERT_TRUE(c) << c.error();
  Conn& conn = **c;
  // Atomic because the handler runs on a runtime thread, not on the one that checks the count.
  std::atomic<int> pongs{0};
  conn.SetPongHandler([&](std::string_view) { ++pongs; });
  constexpr int kMessages = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      // The number identifies the message and the padding varies its size from 0 to 960 bytes: i =
      // 100 gives "100" and 30 times 'p', as 100 % 97 is 3.
      std::string payload = std::to_string(i) + std::string(i % 97 * 10, 'p');
      ASSERT_TRUE(conn.Write(i % 2 ? MessageType::Binary : MessageType::Text,
                             std::as_bytes(std::span(payload))));
      // Mixes 20 pings, at i = 0, 100 and so on up to 1900, into the data written by the same
      // thread.
      if (i % 100 == 0) {
        ASSERT_TRUE(conn.WritePing("p", std::chrono::steady_clock::now() + 5s));
      }
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    auto m = conn.Read();
    ASSERT_TRUE(m) << m.error();
    // Echoes must come back in the order sent, so the i-th read has to begin with i.
    ASSERT_TRUE(m->data.starts_with(std::to_string(i))) << i;
    EXPECT_EQ(m->type, i % 2 ? MessageType::Binary : MessageType::Text);
  }
  writer.join();
  // Asks for one pong, not 20: a WebSocket peer may answer only the latest of several pings.
  EXPECT_GT(pongs.load(), 0) << "pongs seen by the reader";

  ASSERT_TRUE(conn.WriteText("close-please"));
  // The server's close frame ends this Read as an error whose payload carries the code and reason.
  auto end = conn.Read();
  ASSERT_FALSE(end);
  const CloseError* ce = end.error().Payload<CloseError>();
  ASSERT_NE(ce, nullptr) << end.error();
  EXPECT_EQ(ce->code, 1000);
  EXPECT_EQ(ce->reason, "stream ended");
  conn.Close();
}

// A peer that reads what came before the close frame only after the 1 s
// WriteClose waits for an answer still reads all of it and the close frame:
// its late answer must not meet a closed socket, whose reset would throw away
// what it had not read.
TEST(WebSocketTest, APeerLateToReadGetsEverythingAndTheCloseFrame) {
  constexpr int kMessages = 8;
  const std::string payload(64 << 10, 'm');  // all of it fits the socket buffers
  // closing fires just before WriteClose starts, and closed carries its result to the test thread.
  std::promise<void> closing;
  std::promise<Status> closed;
  TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    auto c = Upgrade(w, r);
    if (!c) return;
    for (int i = 0; i < kMessages; ++i) (void)(*c)->WriteText(payload);
    closing.set_value();
    // The 20 s deadline leaves the socket open long after the half-close at 1 s, so the client's
    // answer at about 1.5 s still finds it.
    closed.set_value((*c)->WriteClose(1000, "done", std::chrono::steady_clock::now() + 20s));
    (*c)->Close();
  });
  auto c = Dial(srv.Rt(), Context(), wsURL(srv, "/"), {});
  ASSERT_TRUE(c) << c.error();
  // Makes the sleep count from the start of the close, not from the dial.
  closing.get_future().wait();
  std::this_thread::sleep_for(1500ms);  // past the 1 s answer wait

  for (int i = 0; i < kMessages; ++i) {
    auto m = (*c)->Read();
    ASSERT_TRUE(m) << "message " << i << ": " << m.error();
    EXPECT_EQ(m->data.size(), payload.size());
  }
  // Reading the close frame also makes Beast answer it, which lets the server's WriteClose finish.
  auto end = (*c)->Read();
  ASSERT_FALSE(end);
  const CloseError* ce = end.error().Payload<CloseError>();
  ASSERT_NE(ce, nullptr) << end.error();
  EXPECT_EQ(ce->code, 1000);
  // The late answer must still count as success, even though the end of the stream had already
  // been sent.
  Status st = closed.get_future().get();
  EXPECT_TRUE(st) << st.error();
  (*c)->Close();
}

// Each case dials anew, since a timeout or an exceeded limit leaves its connection unusable.
TEST(WebSocketTest, DeadlinesLimitsAndRefusals) {
  TestServer srv(wsHandler);
  {
    SCOPED_TRACE("read deadline");
    auto c = Dial(srv.Rt(), Context(), wsURL(srv, "/echo"), {});
    ASSERT_TRUE(c);
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    // The server only echoes, so with nothing sent the deadline is what ends this read.
    auto m = (*c)->Read();
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), http::ErrTimeout)) << m.error();
    // A read deadline closes the whole socket, so writing fails as well.
    EXPECT_FALSE((*c)->WriteText("dead")) << "the connection is dead after a timeout";
    (*c)->Close();
  }
  {
    SCOPED_TRACE("read limit");
    auto c = Dial(srv.Rt(), Context(), wsURL(srv, "/echo"), {});
    ASSERT_TRUE(c);
    (*c)->SetReadLimit(512);
    // 600 bytes exceed the client's limit of 512 but not the server's default of 1 MiB, so the
    // echo is what breaks the limit.
    std::string big(600, 'b');
    ASSERT_TRUE((*c)->WriteText(big));
    auto m = (*c)->Read();
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Message().find("read limit"), std::string::npos) << m.error();
    (*c)->Close();
  }
  {
    SCOPED_TRACE("refused upgrade");
    auto c = Dial(srv.Rt(), Context(), wsURL(srv, "/refuse"), {});
    ASSERT_FALSE(c);
    const HandshakeError* he = c.error().Payload<HandshakeError>();
    ASSERT_NE(he, nullptr) << c.error();
    EXPECT_EQ(he->status, 403);
  }
  {
    SCOPED_TRACE("not an upgrade request");
    http::testing::RawConn raw(srv.Port());
    // Sent by hand because Dial always asks for an upgrade; this request has no Upgrade header.
    ASSERT_TRUE(raw.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(raw.ReadUntil("Bad Request\n").find("400 Bad Request"), std::string::npos);
  }
  {
    SCOPED_TRACE("close from another thread ends a blocked read");
    auto c = Dial(srv.Rt(), Context(), wsURL(srv, "/echo"), {});
    ASSERT_TRUE(c);
    auto reader = std::async(std::launch::async, [&] { return (*c)->Read(); });
    // Time for the read to block: a Close before it would fail the read at
    // once, which passes without the case under test.
    std::this_thread::sleep_for(50ms);
    (*c)->Close();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
  }
}

TEST(WebSocketTest, RuntimeStopEndsConnectionsNobodyWaitsFor) {
  auto rt = std::make_unique<net::Runtime>(2);
  std::promise<Status> readEnded;
  std::promise<void> upgraded;
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [&](http::ResponseWriter& w, http::Request& r) {
    auto c = Upgrade(w, r);
    ASSERT_TRUE(c) << c.error();
    upgraded.set_value();
    auto m = (*c)->Read();
    // Passes on how the server's Read ended: a message would give an OK status, which the test
    // rejects below.
    readEnded.set_value(m ? Status() : Status(Fail(m.error())));
  };
  http::Server srv(*rt, o);
  std::thread serve([&] { (void)srv.ListenAndServe(); });
  auto port = srv.WaitBound(5s);
  ASSERT_TRUE(port);
  auto c = Dial(*rt, Context(), "ws://127.0.0.1:" + std::to_string(*port) + "/", {});
  ASSERT_TRUE(c);
  // The client may see the 101 before the handler's accept has returned; a
  // runtime stopped in between fails that accept, which is not this case.
  upgraded.get_future().wait();
  // Succeeds while the handler is still blocked in Read, so it is the later Stop that has to end
  // that read.
  ASSERT_TRUE(srv.Shutdown(std::chrono::steady_clock::now() + 2s))
      << "upgraded conns not waited for";
  serve.join();
  rt->Stop();
  auto f = readEnded.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  // The client's connection was registered by Dial, so Stop must have closed it too.
  EXPECT_TRUE(Is((*c)->WriteText("x").error(), net::ErrClosed));
}

}  // namespace
}  // namespace nvr::ws
