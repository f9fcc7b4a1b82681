// The audit wrapper and the list endpoint over a real database file.

#include <gtest/gtest.h>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/accounts/audit_endpoint.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

// What the node's wiring does: the store as the audit log, and a local
// append of the event as the event bus does it.
class storeAdapter final : public auditInserter, public auditStore, public clusterEventAppender {
 public:
  storeAdapter(storage::Storage& s, models::UUID node) : s_(s), node_(node) {}
  // The entry goes through by reference, so the id set by the store reaches the wrapper and then
  // the event.
  Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override {
    return s_.InsertAuditEntry(ctx, e);
  }
  Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context& ctx,
                                                           const storage::AuditFilter& f) override {
    return s_.ListAuditEntries(ctx, f);
  }
  void appendClusterEvent(const Context& ctx, std::string_view type,
                          const models::Json& payload) override {
    models::ClusterEvent ev;
    ev.EventType = std::string(type);
    ev.Payload = payload.dump();
    ev.NodeOrigin = node_;
    ev.CreatedAt = std::chrono::system_clock::now();
    // The interface returns nothing, so a failed append can show up only as a test failure here.
    EXPECT_TRUE(s_.AppendEvent(ctx, ev));
  }

 private:
  storage::Storage& s_;
  models::UUID node_;
};

// Sends audited requests through the wrapper into a migrated database, reads the rows back through
// the list handler page by page, and then compares them with the events in the same database.
TEST(AuditStoreTest, RowsReplicateAndPageBack) {
  testsupport::TempDir dir;
  std::unique_ptr<storage::Storage> db =
      storage::New(storage::testing::OpenMigrated(dir.Path() / "nvr.db"));
  const models::UUID node = models::UUID::New();
  storeAdapter adapter(*db, node);
  auto sink = std::make_shared<testing::MemoryLog>();
  // One adapter serves as both audit log and event sink, so rows and events land in the same file
  // and can be compared.
  auditWrapper wrapper(testing::LoggerTo(sink), node, adapter, adapter);

  // Three audited creates by one client, one request that names nothing.
  http::Handler create = wrapper.withAudit([](http::ResponseWriter& w, http::Request& r) {
    auditLog(r, "camera_created", "camera", r.Header("X-Cam"),
             nvr::json::Sorted{{"name", r.Header("X-Cam")}});
    w.WriteHeader(201);
  });
  // This handler names no action. If the wrapper wrote a row for it anyway, the event count of
  // three at the end would be four.
  http::Handler quiet = wrapper.withAudit([](http::ResponseWriter&, http::Request&) {});
  for (std::string cam : {"c1", "c2", "c3"}) {
    http::Headers h;
    h.Set("X-Cam", cam);
    http::Request r = testing::MakeRequest({.method = "POST",
                                            .target = "/client-api/cameras",
                                            .headers = h,
                                            .remoteAddr = "[::1]:6000"});
    // No middleware runs in this test, so the request id and the client's identity are set by
    // hand.
    setRequestID(r, "rid-" + cam);
    setClientIdentity(r, {.UserID = "u-7", .Login = "lena"});
    http::ResponseRecorder w;
    create(w, r);
  }
  http::Request silent = testing::MakeRequest({.method = "PUT"});
  http::ResponseRecorder ignored;
  quiet(ignored, silent);

  // Newest first, then the next page from the smallest id held.
  auditHandlers h;
  h.store = &adapter;
  // Each call builds a new request and checks for 200, so the callers below compare bodies alone.
  auto list = [&](std::string query) {
    http::Request r = testing::MakeRequest({.target = "/client-api/audit-log?" + query});
    http::ResponseRecorder w;
    h.list(w, r);
    EXPECT_EQ(w.StatusCode(), 200);
    return nlohmann::json::parse(w.BodyText());
  };
  // Three rows with a limit of 2 give c3 and c2.
  nlohmann::json page = list("limit=2");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["resource_id"], "c3");
  EXPECT_EQ(page[1]["resource_id"], "c2");
  EXPECT_EQ(page[0]["actor_type"], "client");
  EXPECT_EQ(page[0]["actor_id"], "u-7");
  EXPECT_EQ(page[0]["actor_login"], "lena");
  EXPECT_EQ(page[0]["request_id"], "rid-c3");
  // The remote address was "[::1]:6000"; the row keeps the bare address without brackets or port.
  EXPECT_EQ(page[0]["ip_address"], "::1");
  EXPECT_EQ(page[0]["node_origin"], node.String());
  EXPECT_EQ(page[0]["details"], R"({"name":"c3"})");  // a string holding the JSON text
  // The bound excludes the id it names: passing the id of c2 leaves just c1, so pages neither
  // overlap nor skip a row.
  nlohmann::json next = list("limit=2&before_id=" + std::to_string(page[1]["id"].get<int64_t>()));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["resource_id"], "c1");
  // A filter that matches nothing must give an empty array, not null.
  EXPECT_EQ(list("action=camera_deleted"), nlohmann::json::array());

  // One event per row, each carrying the row with its id.
  auto events = db->ListEventsSince(Context(), 0, 100);
  ASSERT_TRUE(events);
  // The result wraps an optional list: the call can succeed and still hold no list, so both are
  // checked before the dereference.
  ASSERT_TRUE(events->has_value());
  ASSERT_EQ((*events)->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const models::ClusterEvent& ev = (**events)[i];
    EXPECT_EQ(ev.EventType, "audit_log_entry");
    auto p = models::Json::parse(ev.Payload).get<models::AuditLogPayload>();
    EXPECT_EQ(p.Entry.ResourceID, "c" + std::to_string(i + 1));
    // Events come oldest first and the list newest first, so event i matches row 2 - i: event 0 is
    // c1, which is the last row. Equal ids show that the event was built after the insert.
    EXPECT_EQ(p.Entry.ID, list("limit=3")[2 - i]["id"].get<int64_t>());
  }
}

}  // namespace
}  // namespace nvr::api
