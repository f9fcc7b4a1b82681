/*
 * Runs the event bus against a real migrated SQLite store, with fakes for gossip, client pushes,
 * camera groups, log and clock. The first two tests follow local changes into the log and out as
 * notices, including what happens when storing fails. The last feeds in peer events and compares
 * the exact lines pushed to clients.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::ClusterEvent;
using models::Json;
using models::UUID;

// The notices the bus sent, as "origin seq type".
class RecordingGossip final : public gossipSender {
 public:
  // The sequence number is kept in the text because the store assigns it: a right number shows
  // that the event was saved before it was announced.
  Status Broadcast(const ClusterEvent& ev) override {
    sent.push_back(fmt::format("{} {} {}", ev.NodeOrigin.String(), ev.Seq, ev.EventType));
    return Ok();
  }
  std::vector<std::string> sent;
};

const UUID kNode = *UUID::Parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// Serves both as the origin of the peer events and as the id of the camera in the push cases.
const UUID kPeer = *UUID::Parse("11111111-2222-4333-8444-555555555555");
const UUID kGroup = *UUID::Parse("22222222-3333-4444-8555-666666666666");
const UUID kUser = *UUID::Parse("33333333-4444-4555-8666-777777777777");

class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = storage::testing::OpenMigrated(dir_.Path() / "nvr.db");
    // Fatal, because the store and the bus below are built on this pool.
    ASSERT_TRUE(pool_);
    store_ = std::make_unique<storage::store>(pool_);
    bus_ = std::make_unique<eventBus>(kNode, *store_, gossip_, push_, groups_,
                                      testing::LoggerTo(log_), clock_);
  }

  std::vector<ClusterEvent> stored() {
    auto r = store_->ListEventsSince(Context(), 0, 100);
    EXPECT_TRUE(r) << r.error();
    // Two layers are checked: the call may have failed, and its result may hold no list. Both come
    // back as an empty vector, so the size checks in the tests fail cleanly.
    return r && *r ? **r : std::vector<ClusterEvent>{};
  }

  // The order carries the lifetimes. Members are destroyed bottom up, so the bus goes before the
  // store and fakes it refers to, and the temporary directory goes last, after the database in it.
  testsupport::TempDir dir_{"nvr-bus"};
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<storage::store> store_;
  RecordingGossip gossip_;
  testing::FakeClientPush push_;
  testing::FakeCameraGroups groups_;
  std::shared_ptr<testing::MemoryLog> log_ = std::make_shared<testing::MemoryLog>();
  FakeClock clock_;
  std::unique_ptr<eventBus> bus_;
};

TEST_F(EventBusTest, BroadcastStoresInOrderAndAnnouncesAppendOnlyStores) {
  bus_->broadcastEvent(Context(), "group_updated", Json{{"n", 1}});
  // Placed between two broadcasts so that a notice sent by mistake would show up as number 2; the
  // expected notices are 1 and 3.
  bus_->appendClusterEvent(Context(), "audit_log_entry", Json{{"n", 2}});
  bus_->broadcastEvent(Context(), "group_deleted", Json{{"n", 3}});

  std::vector<ClusterEvent> evs = stored();
  ASSERT_EQ(evs.size(), 3u);
  for (size_t i = 0; i < evs.size(); ++i) {
    // Sequence numbers start at 1 and payload n counts along with them, so index 0 must hold Seq 1
    // and {"n":1}. The fake clock is not moved during the test, which lets all three times be
    // compared with its current value.
    EXPECT_EQ(evs[i].Seq, int64_t(i + 1));
    EXPECT_EQ(evs[i].NodeOrigin, kNode);
    EXPECT_EQ(evs[i].CreatedAt, clock_.Now());
    EXPECT_EQ(Json::parse(evs[i].Payload), (Json{{"n", i + 1}}));
  }
  EXPECT_EQ(gossip_.sent, (std::vector<std::string>{kNode.String() + " 1 group_updated",
                                                    kNode.String() + " 3 group_deleted"}));
}

TEST_F(EventBusTest, FailedAppendIsLoggedAndNotAnnounced) {
  // Without its table the append fails while encoding still succeeds, so the save messages are
  // logged and not the marshal ones.
  ASSERT_TRUE(pool_->Exec(Context(), "DROP TABLE cluster_events", {}));
  bus_->broadcastEvent(Context(), "group_updated", Json::object());
  bus_->appendClusterEvent(Context(), "user_pref_updated", Json::object());
  EXPECT_TRUE(gossip_.sent.empty());
  // Fatal, since the next line indexes the first entry.
  ASSERT_EQ(log_->WithMsg("broadcast: append event").size(), 1u);
  EXPECT_EQ(log_->WithMsg("broadcast: append event")[0]["type"], "group_updated");
  EXPECT_EQ(log_->WithMsg("append event: save").size(), 1u);
}

TEST_F(EventBusTest, PeerEventsPushTheMatchingMessage) {
  struct Case {
    std::string type;
    Json payload;
    std::vector<std::string> pushed;
  };
  const std::string g = kGroup.String(), u = kUser.String();
  models::Camera cam;
  cam.ID = kPeer;
  cam.Name = "door";
  cam.CameraGroups = std::vector<models::CameraGroupRef>{{.ID = kGroup}};
  // Parsed here and dumped again below, so that key order and spacing match the bus's own output.
  // The camera has no streams set, hence has_sub_stream false, and no node, hence the all-zero id.
  Json camView = Json::parse(
      R"({"id":")" + kPeer.String() +
      R"(","name":"door","ip_address":"","assigned_node_id":"00000000-0000-0000-0000-000000000000",)"
      R"("enabled":false,"has_sub_stream":false,"camera_groups":[{"id":")" +
      g + R"(","name":"","color":""}]})");
  // Needed by the incident cases only, which look the groups up by camera id. Camera events take
  // theirs from the payload.
  groups_.Set(kPeer, {kGroup});
  models::Incident onCamera{.Title = "camera offline", .CameraID = kPeer};
  models::Incident noCamera{.Title = "manual"};
  // In the expected lines "*" stands for an absent scope, meaning every client. Order within a
  // case counts: a disabled account must see group_updated, then force_logout, then the
  // disconnect. The last three cases expect silence, two for event types without a push and one
  // for a payload of the wrong shape.
  const std::vector<Case> cases = {
      {"camera_added",
       models::CameraPayload{cam},
       {"filtered " + g + " camera_added " + camView.dump()}},
      {"camera_deleted",
       models::CameraDeletedPayload{kPeer},
       {"filtered * camera_deleted {\"camera_id\":\"" + kPeer.String() + "\"}"}},
      {"group_updated",
       models::GroupPayload{models::Group{.ID = kGroup}},
       {"group " + g + " group_updated {\"group_id\":\"" + g + "\"}"}},
      {"group_deleted",
       models::GroupDeletedPayload{kGroup},
       {"group " + g + " group_deleted {\"group_id\":\"" + g + "\"}"}},
      {"client_user_updated",
       models::ClientUserPayload{
           .User = {.ID = kUser, .Enabled = true}, .UserID = kUser, .GroupID = kGroup},
       {"user " + u + " group_updated {\"group_id\":\"" + g + "\"}"}},
      {"client_user_updated",
       models::ClientUserPayload{
           .User = {.ID = kUser, .Enabled = false}, .UserID = kUser, .GroupID = kGroup},
       {"user " + u + " group_updated {\"group_id\":\"" + g + "\"}",
        "user " + u + " force_logout {}", "disconnect " + u}},
      {"client_user_deleted",
       models::ClientUserDeletedPayload{kUser},
       {"user " + u + " force_logout {}", "disconnect " + u}},
      {"incident_opened",
       models::IncidentPayload{onCamera},
       {"filtered " + g + " incident " + Json(onCamera).dump()}},
      {"incident_updated",
       models::IncidentPayload{noCamera},
       {"filtered * incident_updated " + Json(noCamera).dump()}},
      {"camera_group_updated", models::CameraGroupPayload{}, {}},
      {"audit_log_entry", models::AuditLogPayload{}, {}},
      {"group_updated", Json{{"group", 7}}, {}},  // does not decode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    // A fresh recorder and bus for each case keep lines of earlier cases out of the comparison.
    testing::FakeClientPush push;
    eventBus bus(kNode, *store_, gossip_, push, groups_, testing::LoggerTo(log_), clock_);
    bus.onClusterEvent(
        ClusterEvent{.EventType = c.type, .Payload = c.payload.dump(), .NodeOrigin = kPeer});
    EXPECT_EQ(push.Lines(), c.pushed);
  }
  // Events from peers must not be announced again, or nodes would keep passing them around.
  EXPECT_TRUE(gossip_.sent.empty());
}

}  // namespace
}  // namespace nvr::api
