// The events endpoint's failure paths over a real store and loopback sockets.
// The ordinary paths are covered against python3-websockets (events_ptest).

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/internal/api/http/request_context.h"
#include "server/internal/api/push/events_endpoint.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/testing.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

// Waits until `msg` has been logged; the count of such records.
size_t logged(const testing::MemoryLog& log, std::string_view msg) {
  // The wait is bounded at 3000 sleeps of 10 ms, about 30 s; if the record never comes the result
  // is 0, so the caller's expectation fails instead of the test hanging.
  for (int i = 0; i < 3000 && log.WithMsg(msg).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log.WithMsg(msg).size();
}

// Members are built in this order because the later ones lean on those above: db_ needs pool_,
// cams_ is written through db_, and the server's handler uses cams_ and h_, which the constructor
// links to hub_.
class EventsEndpointTest : public ::testing::Test {
 protected:
  EventsEndpointTest() {
    capture_.Set({testing::OneStreamStatus(cams_.door, "recording"),
                  testing::OneStreamStatus(cams_.yard, "recording")});
    h_.hub = &hub_;
    h_.capture = &capture_;
    h_.cameraGroups = db_.get();
  }
  // Closing the hub first ends the running event connections before the server and the handlers
  // are torn down.
  ~EventsEndpointTest() override { hub_.Close(); }

  testsupport::TempDir dir_;
  std::shared_ptr<storage::Pool> pool_ = storage::testing::OpenMigrated(dir_.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db_ = storage::New(pool_);
  testing::LobbyCameras cams_ = testing::AddLobbyCameras(*db_);
  std::shared_ptr<testing::MemoryLog> log_ = std::make_shared<testing::MemoryLog>();
  wsHub hub_{testing::LoggerTo(log_)};
  testing::FakeCameraStatus capture_;
  eventsHandlers h_{base{testing::LoggerTo(log_)}};
  // Every caller is restricted to the lobby.
  http::testing::TestServer srv_{[this](http::ResponseWriter& w, http::Request& r) {
    setClientIdentity(r, {.UserID = "u1", .CameraGroupIDs = {cams_.lobby}});
    h_.wsEvents(w, r);
  }};
};

TEST_F(EventsEndpointTest, ARequestThatIsNoUpgradeIsRefusedAndLogged) {
  http::testing::RawConn c(srv_.Port());
  ASSERT_TRUE(c.Send("GET /client-api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(c.ReadUntil("\r\n").starts_with("HTTP/1.1 400")) << c.Data();
  EXPECT_EQ(logged(*log_, "ws: upgrade"), 1u);
  EXPECT_EQ(log_->WithMsg("ws: upgrade").front()["level"], "DEBUG");  // the client's error
  // A request refused before the upgrade must leave no client behind in the hub.
  EXPECT_EQ(hub_.count(), 0u);
}

TEST_F(EventsEndpointTest, WithoutTheCameraListARestrictedClientGetsNoSnapshotButItsPushes) {
  // Without this table the lookup of the caller's cameras fails, while the hub, which keeps its
  // clients in memory, can still deliver.
  ASSERT_TRUE(pool_->Exec(Context(), "DROP TABLE camera_group_members", {}));
  auto c =
      ws::Dial(srv_.Rt(), Context(), "ws://127.0.0.1:" + std::to_string(srv_.Port()) + "/", {});
  ASSERT_TRUE(c) << c.error();
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // Waiting for the record also holds the push back until the handler has got as far as its
  // snapshot; a push sent before the client is registered would be lost.
  ASSERT_EQ(logged(*log_, "ws: list cameras for snapshot"), 1u);

  hub_.broadcastToUser("group_updated", Json::object(), "u1");
  // The first message read is already the push, which shows that no snapshot message came before
  // it.
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(Json::parse(m->data)["type"], "group_updated");
}

}  // namespace
}  // namespace nvr::api
