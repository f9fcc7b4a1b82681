// Live sessions through the API's chain and the node's wiring, over the real
// streamer, with a small descriptor budget and small bounds of live
// sessions: a WebRTC session holds the places of its descriptors while it
// lives; offers and WebSocket sessions past a bound are refused before
// anything is built or upgraded, with the reason.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/cmd/node/wiring.h"
#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/http/ws.h"
#include "server/platform/webrtc/criticals_testing.h"
#include "server/platform/webrtc/testing.h"
#include "test/support/api_server_testing.h"

namespace nvr::node {
namespace {

using namespace std::chrono_literals;
using models::Json;

class LiveSessionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(streamer_->Start());
    ASSERT_TRUE(node_.srv->Start());
    admin_ = node_.setupAdmin();
    cap_.Add(camera_);
    models::Camera c{.ID = camera_, .Name = "door", .Enabled = true};
    ASSERT_TRUE(node_.db->CreateCamera(Context(), c));
  }
  void TearDown() override {
    node_.srv->Stop();
    streamer_->Close();
  }

  http::ResponseRecorder offer(const std::string& token) {
    return node_.call("POST", fmt::format("/client-api/cameras/{}/stream", camera_.String()), token,
                      Json{{"sdp", offer_}}.dump());
  }
  Result<std::shared_ptr<ws::Conn>> events(const std::string& token) {
    return ws::Dial(node_.rt, Context(),
                    fmt::format("ws://127.0.0.1:{}/client-api/ws?token={}",
                                node_.srv->Port().value_or(0), token),
                    {});
  }

  const size_t places_ = webrtc::DescriptorsPerPeer({.local_addresses = {"127.0.0.1"}});
  // One WebRTC session a user, one and a half node-wide.
  std::shared_ptr<sessions::LiveSessions> live_ =
      sessions::LiveSessions::Make({.total = places_ * 3 / 2, .per_user = places_ + 1});
  std::shared_ptr<net::DescriptorBudget> budget_ =
      net::DescriptorBudget::Make({.total = 64, .unproven = 16, .unproven_per_client = 8});
  streaming::testing::fakeSubscriber cap_;
  Context app_ = Context().WithCancel();
  std::unique_ptr<streaming::Streamer> streamer_ =
      streaming::New(app_, cap_, log::Logger(), {},
                     NodeStreamerOptions(budget_, live_, {.local_addresses = {"127.0.0.1"}}));
  StreamerForAPI routed_{*streamer_};
  api::testing::TestNode node_{api::testing::kClusterSecret, "127.0.0.1:0", &routed_, nullptr,
                               [this](api::testing::TestNode&, api::ServerDeps& d) {
                                 d.Budget = budget_;
                                 d.LiveSessions = live_;
                               }};
  models::UUID camera_ = models::UUID::New();
  std::string offer_ = webrtc::testing::Receiver().Offer();  // never connects
  std::string admin_;
};

TEST_F(LiveSessionRoutes, AWebRTCSessionHoldsItsPlacesUntilItEnds) {
  const std::string viewer = node_.userWith(admin_, "viewer", {"live_view"});
  const size_t idle = budget_->Snapshot().held;
  http::ResponseRecorder started = offer(viewer);
  ASSERT_EQ(started.StatusCode(), 200) << started.BodyText();
  const std::string id = Json::parse(started.BodyText()).value("session_id", "");
  EXPECT_EQ(budget_->Snapshot().held, idle + places_);

  http::ResponseRecorder stopped = node_.call("DELETE", "/client-api/stream/" + id, viewer);
  EXPECT_EQ(stopped.StatusCode(), 204) << stopped.BodyText();
  EXPECT_EQ(budget_->Snapshot().held, idle);
  EXPECT_EQ(live_->Held(), 0u);
}

TEST_F(LiveSessionRoutes, OffersAndSocketsPastABoundAreRefusedWithTheReason) {
  const std::string viewer = node_.userWith(admin_, "viewer", {"live_view"});
  const std::string other = node_.userWith(admin_, "other", {"live_view"});
  ASSERT_EQ(offer(viewer).StatusCode(), 200);
  const size_t held = budget_->Snapshot().held;

  // The user's part: 429; the node's bound: 503 with Retry-After. Neither
  // takes a place or subscribes.
  const size_t calls = cap_.Calls().size();
  http::ResponseRecorder overUser = offer(viewer);
  EXPECT_EQ(overUser.StatusCode(), 429);
  EXPECT_EQ(overUser.BodyText(),
            fmt::format("too many live sessions of this user ({} places)\n", places_ + 1));
  http::ResponseRecorder overNode = offer(other);
  EXPECT_EQ(overNode.StatusCode(), 503);
  EXPECT_EQ(overNode.BodyText(),
            fmt::format("too many live sessions ({} places)\n", places_ * 3 / 2));
  EXPECT_EQ(overNode.Header().Get("Retry-After"), "5");
  EXPECT_EQ(cap_.Calls().size(), calls);
  EXPECT_EQ(budget_->Snapshot().held, held);

  // A WebSocket session of the other user fits the node's bound, until it is
  // full: then 503 before the upgrade.
  std::vector<std::shared_ptr<ws::Conn>> sockets;
  while (live_->Held() < live_->Limits().total) {
    auto c = events(other);
    ASSERT_TRUE(c) << c.error();
    sockets.push_back(*c);
  }
  auto refused = events(other);
  ASSERT_FALSE(refused);
  const ws::HandshakeError* e = refused.error().Payload<ws::HandshakeError>();
  ASSERT_NE(e, nullptr) << refused.error();
  EXPECT_EQ(e->status, 503);
  EXPECT_TRUE(std::ranges::any_of(node_.logs->Lines(), [](const std::string& l) {
    return l.find("\"msg\":\"live session refused\"") != std::string::npos;
  }));
  for (auto& c : sockets) c->Close();
}

// Another user's event sockets and the files served to other clients fill
// the clients' budget: an offer within the live sessions' bounds finds no
// room there for its descriptors and is refused with the reason before
// anything is built; once they are gone, it fits.
TEST_F(LiveSessionRoutes, AnOfferFindsNoRoomInABudgetOtherClientsFill) {
  const std::string viewer = node_.userWith(admin_, "viewer", {"live_view"});
  const std::string other = node_.userWith(admin_, "other", {"live_view"});
  std::vector<std::shared_ptr<ws::Conn>> sockets;
  for (int i = 0; i < 4; ++i) {
    auto c = events(other);
    ASSERT_TRUE(c) << c.error();
    sockets.push_back(*c);
  }
  const size_t provenRoom = budget_->Bounds().total - budget_->Bounds().reserve;
  std::vector<net::BudgetLease> files;
  while (budget_->Snapshot().held + places_ <= provenRoom) {
    files.push_back(budget_->TakeExtra());
    ASSERT_TRUE(files.back());
  }
  ASSERT_LE(live_->Held() + places_, live_->Limits().total) << "the live sessions' bound refuses";

  const size_t calls = cap_.Calls().size(), live = live_->Held();
  http::ResponseRecorder refused = offer(viewer);
  EXPECT_EQ(refused.StatusCode(), 503) << refused.BodyText();
  EXPECT_EQ(refused.BodyText(),
            fmt::format("too many live sessions: no room for the {} descriptors of a webrtc "
                        "session in the clients' budget\n",
                        places_));
  EXPECT_EQ(refused.Header().Get("Retry-After"), "5");
  EXPECT_EQ(cap_.Calls().size(), calls);
  EXPECT_EQ(live_->Held(), live);

  files.clear();
  EXPECT_EQ(offer(viewer).StatusCode(), 200);
  for (auto& c : sockets) c->Close();
}

// The streamer's own table of live streams found full once the socket is
// upgraded: the client is told why and to come back later.
TEST(LiveSessionRoutesOverAFullTable, AnMSESocketIsClosedWith1013AndTheReason) {
  api::testing::FakeStreamer streamer;
  api::testing::TestNode node{api::testing::kClusterSecret, "127.0.0.1:0", &streamer};
  ASSERT_TRUE(node.srv->Start());
  const std::string admin = node.setupAdmin();
  models::Camera c{.ID = models::UUID::New(), .Name = "door", .Enabled = true};
  ASSERT_TRUE(node.db->CreateCamera(Context(), c));
  streamer.capturing.insert(c.ID);
  streamer.mseFailure = Error::Wrapping("too many active sessions (500)", sessions::ErrNodeFull);
  auto conn = ws::Dial(node.rt, Context(),
                       fmt::format("ws://127.0.0.1:{}/client-api/cameras/{}/mse?token={}",
                                   node.srv->Port().value_or(0), c.ID.String(), admin),
                       {});
  ASSERT_TRUE(conn) << conn.error();
  auto read = (*conn)->Read();
  ASSERT_FALSE(read);
  const ws::CloseError* closed = read.error().Payload<ws::CloseError>();
  ASSERT_NE(closed, nullptr) << read.error();
  EXPECT_EQ(closed->code, 1013);
  EXPECT_EQ(closed->reason, "too many active sessions (500)");
  EXPECT_TRUE(std::ranges::any_of(node.logs->Lines(), [](const std::string& l) {
    return l.find("\"msg\":\"live session refused\"") != std::string::npos;
  }));
  (*conn)->Close();
}

}  // namespace
}  // namespace nvr::node
