// Live MSE sessions over a real WebSocket on loopback: the message sequence,
// keepalive and the ways a session ends, as a client sees them.

#include <gtest/gtest.h>

#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/core/channel.h"
#include "server/platform/http/testing.h"
#include "test/support/ws_conn.h"

namespace nvr::streaming {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Copies the text into a shared immutable buffer, the form in which the fake hub takes init
// segments and fragments.
std::shared_ptr<const media::Bytes> bytes(std::string_view s) {
  return std::make_shared<const media::Bytes>(s.begin(), s.end());
}

// Runs a real streamer behind a loopback server, with a fake capture source in place of cameras.
// Members are destroyed in reverse order, so the server goes before the streamer and the fake that
// its handler uses.
class MSESessionTest : public ::testing::Test {
 protected:
  void SetUp() override { camera_ = &cap_.Add(cam_); }
  void TearDown() override { streamer_->Close(); }

  // What the MSE endpoint does with an upgraded connection.
  void serve(http::ResponseWriter& w, http::Request& r) {
    auto c = ws::Upgrade(w, r);
    if (!c) return;
    Status st = streamer_->StartMSESession(r.Ctx(), cam_, **c, "alice");
    // This refusal comes before the session writes anything, so the close frame is left to the
    // endpoint. A session that ran to a normal end has already sent its own.
    if (!st && Is(st.error(), ErrNotCapturing)) {
      (void)(*c)->WriteClose(1000, "camera not capturing", {});
    }
    (*c)->Close();
  }

  // A client reading all the time (which answers pings), each message as
  // "text ..." / "binary ...", the end as "close <code> <reason>".
  struct client {
    std::shared_ptr<ws::Conn> conn;
    Channel<std::string> messages{256};
    std::thread reader;

    ~client() {
      // Closing first makes the reader's blocked Read fail, so the join can finish. A thread still
      // joinable at destruction would terminate the process.
      if (conn) conn->Close();
      if (reader.joinable()) reader.join();
    }
    std::string Next() {
      // The ten-second limit turns a missing message into a failed comparison with "nothing"
      // instead of a hang.
      auto m = messages.RecvFor(Context(), 10s);
      return m ? *m : "nothing";
    }
  };

  std::unique_ptr<client> dial() {
    auto c = std::make_unique<client>();
    auto conn = ws::Dial(srv_.Rt(), Context(),
                         "ws://127.0.0.1:" + std::to_string(srv_.Port()) + "/mse", {});
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return nullptr;
    c->conn = *conn;
    // The raw pointer stays valid because the client lives on the heap and its destructor joins
    // this thread before the members go.
    c->reader = std::thread([c = c.get()] {
      for (;;) {
        auto m = c->conn->Read();
        if (!m) {
          // Only an end that carries a close frame has this payload; another read failure is
          // reported as "error ...".
          const ws::CloseError* ce = m.error().Payload<ws::CloseError>();
          (void)c->messages.TrySend(ce ? "close " + std::to_string(ce->code) + " " + ce->reason
                                       : "error " + m.error().Message());
          return;
        }
        (void)c->messages.TrySend((m->type == ws::MessageType::Text ? "text " : "binary ") +
                                  m->data);
      }
    });
    return c;
  }

  models::UUID cam_ = models::UUID::New();
  testing::fakeSubscriber cap_;
  testing::fakeSubscriber::Camera* camera_ = nullptr;
  std::unique_ptr<Streamer> streamer_ =
      New(Context(), cap_, log::Logger(), {}, {.ping_interval = 200ms, .read_timeout = 1s});
  http::testing::TestServer srv_{
      [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }};
};

TEST_F(MSESessionTest, CodecsThenInitThenFragmentsUntilTheStreamEnds) {
  camera_->mse.SetInit(bytes("init-1"), "avc1.42E01E,mp4a.40.2");
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Next(), R"(text {"codecs":"avc1.42E01E,mp4a.40.2"})");
  EXPECT_EQ(c->Next(), "binary init-1");
  ASSERT_TRUE(WaitFor([&] { return camera_->mse.subscriberCount() == 1; }));
  camera_->mse.Send(bytes("frag-1"));
  // A new init segment takes its place in the queue between fragments. The changed codecs bring no
  // second text message, as the session sends that once, before its loop.
  camera_->mse.SetInit(bytes("init-2"), "avc1.640028");
  camera_->mse.Send(bytes("frag-2"));
  EXPECT_EQ(c->Next(), "binary frag-1");
  EXPECT_EQ(c->Next(), "binary init-2");
  EXPECT_EQ(c->Next(), "binary frag-2");
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);

  // Reading answers the pings, which keeps a quiet client's session past
  // the read timeout.
  std::this_thread::sleep_for(1500ms);
  // The 1.5 s pause exceeds the 1 s read timeout, so the session survives only if pongs to the 200
  // ms pings keep moving the deadline.
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);

  cap_.Stop(cam_);
  EXPECT_EQ(c->Next(), "close 1000 stream ended");
  // Polled because the close frame is written before the session leaves the table. Unsubscribing
  // comes before that removal, so the call is on record once the count is 0.
  EXPECT_TRUE(WaitFor([&] { return streamer_->Metrics().ActiveSessions == 0; }));
  EXPECT_EQ(cap_.Calls().back(), "UnsubscribeMSE " + cap_.LastSubscriber());
}

TEST_F(MSESessionTest, AStreamStillConnectingSendsNoCodecsAndTheInitFirst) {
  auto c = dial();
  ASSERT_TRUE(c);
  // The session found no codecs yet (it asks after subscribing).
  ASSERT_TRUE(WaitFor([&] { return cap_.CodecsAsked() == 1; }));
  camera_->mse.SetInit(bytes("init"), "avc1.42E01E");
  camera_->mse.Send(bytes("frag"));
  EXPECT_EQ(c->Next(), "binary init");
  EXPECT_EQ(c->Next(), "binary frag");
}

TEST_F(MSESessionTest, StopSessionEndsItLikeADepartingClient) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return camera_->mse.subscriberCount() == 1; }));
  std::string id = cap_.LastSubscriber();
  // A session can be stopped only under the user ID it was started with.
  EXPECT_FALSE(streamer_->StopSession(id, "bob"));
  ASSERT_TRUE(streamer_->StopSession(id, "alice"));
  // Stopping cancels the session's context, which ends the loop with an empty reason, hence the
  // trailing space.
  EXPECT_EQ(c->Next(), "close 1000 ");
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
}

TEST_F(MSESessionTest, AClientThatAnswersNothingIsDropped) {
  // MemoryConn never answers a ping and never sends anything.
  testsupport::MemoryConn silent;
  // Runs on the test's own thread and returns once the read deadline has passed. With no codecs
  // set, the first thing written is a ping.
  ASSERT_TRUE(streamer_->StartMSESession(Context(), cam_, silent, "alice"));
  auto written = silent.Written();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front(), "ping");
  EXPECT_EQ(written.back(), "close 1000 ");
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
}

TEST_F(MSESessionTest, ACameraNotCapturingGetsOnlyTheEndpointsClose) {
  cap_.Stop(cam_);
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Next(), "close 1000 camera not capturing");
  // Capturing is checked before subscribing, so the refusal leaves no subscription to undo.
  EXPECT_TRUE(cap_.Calls().empty());
}

}  // namespace
}  // namespace nvr::streaming
