// The client against GStreamer's RTSP server (the fake camera).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/platform/rtsp/client.h"
#include "test/peers/fake_camera.h"

namespace nvr::rtsp {
namespace {

using namespace std::chrono_literals;

struct Playing {
  std::unique_ptr<Client> client;
  std::atomic<int> packets{0};
};

// DESCRIBE, SETUP of every media, PLAY; counts RTP packets.
Result<std::unique_ptr<Playing>> play(const std::string& url) {
  auto p = std::make_unique<Playing>();
  p->client = std::make_unique<Client>(ClientOptions{});
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  if (auto st = p->client->SetTarget(u->scheme, u->HostPort()); !st) return Fail(st.error());
  auto desc = p->client->Describe(*u);
  if (!desc) return Fail(Wrap("describe", desc.error()));
  static thread_local sdp::Session session;  // outlives the callbacks of this test's client
  session = desc->session;
  for (const sdp::Media& m : session.medias) {
    if (auto st = p->client->Setup(desc->base, m); !st) return Fail(Wrap("setup", st.error()));
    for (const sdp::Format& f : m.formats) {
      p->client->OnPacketRTP(m, f,
                             [raw = p.get()](const codec::RtpPacket&, int64_t) { ++raw->packets; });
    }
  }
  if (auto st = p->client->Play(); !st) return Fail(Wrap("play", st.error()));
  return p;
}

bool waitPackets(const Playing& p, int n) {
  for (int i = 0; i < 1000 && p.packets.load() < n; ++i) std::this_thread::sleep_for(10ms);
  return p.packets.load() >= n;
}

TEST(ClientPeerTest, Authentication) {
  struct Case {
    std::string_view name, auth;
  };
  for (const Case& c : {Case{"none", "none"}, Case{"basic", "basic"}, Case{"digest", "digest"}}) {
    SCOPED_TRACE(c.name);
    testpeers::FakeCamera cam(
        {.mounts = {{"/cam", "h264+aac"}}, .auth = std::string(c.auth), .password = "s3:cr@t"});
    ASSERT_TRUE(cam.Start());
    // The password's ':' and '@' stay unencoded, as camera URLs often have them.
    auto p = play("rtsp://admin:s3:cr@t@127.0.0.1:" + std::to_string(cam.Port()) + "/cam");
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(waitPackets(**p, 50));
    (*p)->client->Close();
    EXPECT_EQ((*p)->client->Wait().Message(), "context canceled");

    if (c.auth == "none") continue;
    auto wrong = play("rtsp://admin:nope@127.0.0.1:" + std::to_string(cam.Port()) + "/cam");
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(wrong.error().Payload<StatusError>()) << wrong.error();
    EXPECT_EQ(wrong.error().Payload<StatusError>()->code, 401);
    auto anonymous = play(cam.URL("/cam"));
    ASSERT_FALSE(anonymous);
    ASSERT_TRUE(anonymous.error().Payload<StatusError>());
    EXPECT_EQ(anonymous.error().Payload<StatusError>()->code, 401);
  }
}

TEST(ClientPeerTest, UnknownPathIsNotFound) {
  testpeers::FakeCamera cam({.mounts = {{"/cam", "h264"}}});
  ASSERT_TRUE(cam.Start());
  auto p = play(cam.URL("/nothing"));
  ASSERT_FALSE(p);
  ASSERT_TRUE(p.error().Payload<StatusError>());
  EXPECT_EQ(p.error().Payload<StatusError>()->code, 404);
  EXPECT_EQ(p.error().Message(), "describe: bad status code: 404 (Not Found)");
}

// A session held over several server-side session timeouts stays up: the
// keepalives (every timeout/2) and receiver reports keep it alive.
TEST(ClientPeerTest, KeepalivesHoldTheSession) {
  testpeers::FakeCamera cam({.mounts = {{"/cam", "h264"}}, .session_timeout_s = 2});
  ASSERT_TRUE(cam.Start());
  auto p = play(cam.URL("/cam"));
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(waitPackets(**p, 10));
  std::this_thread::sleep_for(8s);
  int before = (*p)->packets.load();
  EXPECT_TRUE(waitPackets(**p, before + 25)) << "the stream stopped";
  (*p)->client->Close();
  EXPECT_EQ((*p)->client->Wait().Message(), "context canceled");
}

// A camera that dies mid-stream ends the client with a transport error.
TEST(ClientPeerTest, ServerGoneEndsTheClient) {
  testpeers::FakeCamera cam({.mounts = {{"/cam", "h264"}}});
  ASSERT_TRUE(cam.Start());
  auto p = play(cam.URL("/cam"));
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(waitPackets(**p, 10));
  cam.Stop();
  Error err = (*p)->client->Wait();
  EXPECT_TRUE(err.Message() == "EOF" || err.Message() == "read: connection reset by peer") << err;
}

}  // namespace
}  // namespace nvr::rtsp
