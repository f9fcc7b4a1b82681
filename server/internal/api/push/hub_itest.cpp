/*
 * Exercises the hub over real WebSocket connections on loopback. The server's handler turns query
 * parameters into a scope and a snapshot and stays in serve for the life of the connection, while
 * the test thread broadcasts through the same hub_ and reads on the client side. dial returns only
 * once the hub has counted the new client, so a broadcast that follows it finds that client
 * registered. Tests that compare whole message lists send a final "end" message, which spares them
 * waiting for silence.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/push/hub.h"
#include "server/platform/http/testing.h"
#include "test/support/api_testing.h"
#include "test/support/eventually.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;
using namespace std::chrono_literals;

const UUID kA = *UUID::Parse("aaaaaaaa-0000-4000-8000-000000000001");
const UUID kB = *UUID::Parse("bbbbbbbb-0000-4000-8000-000000000002");

// A hub behind a loopback server; a client's scope comes from the query
// ("cg" camera group, "group", "user") and "snap" asks for that many
// snapshot messages.
class HubTest : public ::testing::Test {
 protected:
  HubTest()
      : srv_([this](http::ResponseWriter& w, http::Request& r) {
          auto conn = ws::Upgrade(w, r, kEventsUpgrade);
          if (!conn) return;
          wsScope s{.GroupID = r.Query("group"), .UserID = r.Query("user")};
          // A missing or unreadable "cg" leaves the list empty, which makes the client
          // unrestricted.
          if (auto cg = UUID::Parse(r.Query("cg"))) s.CameraGroupIDs.push_back(*cg);
          std::vector<std::string> snap;
          int n = r.Query("snap").empty() ? 0 : std::stoi(r.Query("snap"));
          for (int i = 0; i < n; ++i)
            snap.push_back(*hub_.marshalEvent("camera_status", Json{{"i", i}}));
          hub_.serve(*conn, std::move(s), [&] { return snap; });
        }) {}
  // Handlers sit in serve until their client ends, so the hub is closed before srv_ and then hub_
  // are destroyed.
  ~HubTest() override { hub_.Close(); }

  std::shared_ptr<ws::Conn> dial(const std::string& query) {
    // The count is taken before dialing, as the server may register the client before Dial
    // returns. The check needs dials that follow one another and no client leaving meanwhile.
    size_t before = hub_.count();
    auto c = ws::Dial(srv_.Rt(), Context(),
                      "ws://127.0.0.1:" + std::to_string(srv_.Port()) + "/?" + query, {});
    EXPECT_TRUE(c) << c.error();
    // The deadline turns a message that never arrives into a failed read instead of a hanging
    // test.
    if (c) (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    EXPECT_TRUE(testsupport::Eventually([&] { return hub_.count() > before; }));
    return c ? *c : nullptr;
  }

  // The messages' types up to the marker "end".
  static std::vector<std::string> readUntilEnd(ws::Conn& c) {
    std::vector<std::string> types;
    for (;;) {
      auto m = c.Read();
      // A failed read returns what came so far, so the comparison in the test shows which messages
      // are missing.
      if (!m) return types;
      std::string t = Json::parse(m->data)["type"];
      if (t == "end") return types;
      types.push_back(t);
    }
  }

  wsHub hub_{testing::LoggerTo(std::make_shared<testing::MemoryLog>())};
  http::testing::TestServer srv_;
};

TEST_F(HubTest, DeliversByScope) {
  std::map<std::string, std::shared_ptr<ws::Conn>> c = {
      {"open", dial("group=g1&user=u1")},
      {"a", dial("cg=" + kA.String() + "&group=g1&user=u2")},
      {"b", dial("cg=" + kB.String() + "&group=g2&user=u3")},
  };
  hub_.broadcastCamera("cam_a", Json::object(), {kA});
  // An empty group list stands for a camera in no group: only "open", which has no camera
  // restriction, may receive it.
  hub_.broadcastCamera("cam_none", Json::object(), {});
  hub_.broadcastFiltered("all", Json::object(), std::nullopt);
  hub_.broadcastToGroup("group_g1", Json::object(), "g1");
  hub_.broadcastToUser("user_u3", Json::object(), "u3");
  // Each client's messages keep their order, so whatever it was due has arrived by the time it
  // reads this marker.
  hub_.broadcastFiltered("end", Json::object(), std::nullopt);

  const std::map<std::string, std::vector<std::string>> want = {
      {"open", {"cam_a", "cam_none", "all", "group_g1"}},
      {"a", {"cam_a", "all", "group_g1"}},
      {"b", {"all", "user_u3"}},
  };
  for (const auto& [name, types] : want) EXPECT_EQ(readUntilEnd(*c[name]), types) << name;
}

TEST_F(HubTest, EnvelopeEmbedsTheData) {
  auto c = dial("");
  hub_.broadcastFiltered("camera_deleted", Json{{"camera_id", "x"}}, std::nullopt);
  auto m = c->Read();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data, R"({"type":"camera_deleted","data":{"camera_id":"x"}})");
}

TEST_F(HubTest, SnapshotFillsAtLeastTheQueueInOrder) {
  // 70 messages are six more than the queue's 64, so the result depends on how fast the writer
  // drains, and the checks allow for that.
  auto c = dial("snap=70");
  // The writer drains while the snapshot is queued: at least a full queue
  // arrives in order, the rest may be dropped.
  int next = 0;
  for (;;) {
    c->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto m = c->Read();
    if (!m) break;
    // Numbers may skip where a message was dropped but must not go back or repeat: after 63 next
    // is 64, and 66 would pass while 63 would fail.
    EXPECT_GE(Json::parse(m->data)["data"]["i"].get<int>(), next);
    next = Json::parse(m->data)["data"]["i"].get<int>() + 1;
  }
  EXPECT_GE(next, int(kClientQueue));
}

TEST_F(HubTest, FullQueueDropsTheClientAfterWritingWhatIsQueued) {
  auto slow = dial("user=slow");
  auto other = dial("user=other");
  // The slow client reads nothing: large frames fill the socket buffers and
  // then its queue.
  const std::string big(256 << 10, 'x');
  int sent = 0;
  // The hub drops the slow client at the first push that finds its queue full. The cap of 1000
  // messages, about 250 MiB, ends the loop if that never happens.
  while (hub_.count() == 2 && sent < 1000) {
    hub_.broadcastToUser("n", Json{{"i", sent++}, {"pad", big}}, "slow");
    // A short pause after every 16 messages gives the writer time to move frames into the socket
    // buffers.
    if (sent % 16 == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(hub_.count(), 1u);
  hub_.broadcastToUser("end", Json::object(), "other");
  // An empty list shows that the other client got none of the messages meant for "slow" and was
  // still served after the drop.
  EXPECT_EQ(readUntilEnd(*other), std::vector<std::string>{});

  int next = 0;
  for (;;) {
    auto m = slow->Read();
    if (!m) {
      EXPECT_NE(m.error().Payload<ws::CloseError>(), nullptr) << m.error();
      break;
    }
    // Unlike the snapshot, nothing may be missing here: what was queued before the drop arrives as
    // 0, 1, 2 and so on without a gap.
    ASSERT_EQ(Json::parse(m->data)["data"]["i"], next++);
  }
  EXPECT_GE(next, int(kClientQueue));
  // The message that met the full queue was counted in sent but never queued, so fewer must arrive
  // than were sent.
  EXPECT_LT(next, sent);
}

TEST_F(HubTest, ClientMessagesOverTheLimitEndTheConnection) {
  auto c = dial("");
  // Exactly 512 bytes is still within the limit; receiving the broadcast sent next proves that the
  // connection survived it.
  ASSERT_TRUE(c->WriteText(std::string(kClientMessageLimit, 'a')));
  hub_.broadcastFiltered("still", Json::object(), std::nullopt);
  auto m = c->Read();
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(c->WriteText(std::string(600, 'a')));
  auto closed = c->Read();  // answers the server's close
  ASSERT_FALSE(closed);
  ASSERT_NE(closed.error().Payload<ws::CloseError>(), nullptr) << closed.error();
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(closed.error().Payload<ws::CloseError>()->code, 1009);
  EXPECT_TRUE(testsupport::Eventually([&] { return hub_.count() == 0; }));
}

TEST_F(HubTest, DisconnectUserAndCloseEndClients) {
  auto gone = dial("user=u1");
  auto kept = dial("user=u2");
  hub_.disconnectUser("u1");
  EXPECT_FALSE(gone->Read());
  // disconnectUser takes the client out of the set before it returns, so the count needs no
  // waiting.
  EXPECT_EQ(hub_.count(), 1u);
  // The fixture's destructor calls Close again, which then finds no clients and no running serve.
  hub_.Close();
  EXPECT_EQ(hub_.count(), 0u);
  EXPECT_FALSE(kept->Read());
}

}  // namespace
}  // namespace nvr::api
