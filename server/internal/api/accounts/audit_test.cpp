/*
 * Checks the audit wrapper and the list endpoint against in-memory fakes. The fixture runs a
 * handler through the wrapper, after which the tests read the rows and events that the fakes kept.
 * Separate tests cover a route without the wrapper, a request canceled by its client and a failing
 * insert. The last two tests need no wrapper: one parses query strings into a filter, the other
 * checks the list replies.
 */
#include "server/internal/api/accounts/audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/accounts/audit_endpoint.h"
#include "server/internal/api/http/request_context.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using testing::LoggerTo;
using testing::MakeRequest;
using testing::MemoryLog;

const models::UUID kNode = *models::UUID::Parse("11111111-2222-4333-8444-555555555555");

// Keeps inserted rows in memory and notes the context and filter it was given. While an error is
// set, both calls fail with it.
class fakeAuditLog final : public auditInserter, public auditStore {
 public:
  std::vector<models::AuditEntry> rows;
  std::optional<Error> fail;
  bool insertCtxDone = false;
  std::optional<Context::SteadyTime> insertDeadline;
  storage::AuditFilter lastFilter;

  Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override {
    // The context is examined during the call, because the wrapper's context is gone once the test
    // gets to look. This happens before the failure check, so failed inserts are noted as well.
    insertCtxDone = ctx.Done();
    insertDeadline = ctx.Deadline();
    if (fail) return Fail(*fail);
    // Ids start at 41, since 0 could not be told from an id that was never set: the first row gets
    // 0 + 41.
    e.ID = static_cast<int64_t>(rows.size()) + 41;
    rows.push_back(e);
    return Ok();
  }
  Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context&,
                                                           const storage::AuditFilter& f) override {
    lastFilter = f;
    if (fail) return Fail(*fail);
    // The filter is recorded but not applied; the rows come back in insertion order.
    return rows;
  }
};

class fakeEvents final : public clusterEventAppender {
 public:
  struct appended {
    std::string type;
    models::Json payload;
  };
  std::vector<appended> events;
  void appendClusterEvent(const Context&, std::string_view type,
                          const models::Json& payload) override {
    events.push_back({std::string(type), payload});
  }
};

// The wrapper holds references to the store, the events and the clock, so it is declared after
// them: members are built in this order and destroyed in reverse.
struct AuditFixture : ::testing::Test {
  std::shared_ptr<MemoryLog> sink = std::make_shared<MemoryLog>();
  fakeAuditLog store;
  fakeEvents events;
  FakeClock clock;
  auditWrapper wrapper{LoggerTo(sink), kNode, store, events, clock};

  // The request carries no identity and no request id; a test that needs them sets them itself.
  http::Request request() {
    http::Headers h;
    h.Set("User-Agent", "curl/7.88");
    return MakeRequest({.method = "POST",
                        .target = "/client-api/cameras",
                        .headers = h,
                        .remoteAddr = "192.0.2.10:5123"});
  }
  // Runs one handler under a new wrapping, with the reply going to a recorder that is dropped
  // unless the caller asks for the status.
  void serve(http::Request& r, http::Handler h, int* status = nullptr) {
    http::ResponseRecorder w;
    wrapper.withAudit(std::move(h))(w, r);
    if (status != nullptr) *status = w.StatusCode();
  }
};

// Each case checks which row, if any, results from the identity on the request and the calls its
// handler makes.
TEST_F(AuditFixture, RowsByWhatTheHandlerNamed) {
  struct Case {
    const char* name;
    std::function<void(http::Request&)> prepare;  // what the chain set before
    std::function<void(http::ResponseWriter&, http::Request&)> handler;
    // When false, the fields after it are left empty and not compared.
    bool row;
    auditActor actor;
    std::string action, resourceType, resourceID, details;
  };
  auto withClient = [](http::Request& r) {
    setClientIdentity(r, {.UserID = "u-1", .Login = "lena"});
  };
  auto nothing = [](http::Request&) {};
  const std::vector<Case> cases = {
      {"client creates a camera",
       withClient,
       [](auto& w, auto& r) {
         auditLog(r, "camera_created", "camera", "cam-9", nvr::json::Sorted{{"name", "<Gate>"}});
         w.WriteHeader(201);
       },
       true,
       {"client", "u-1", "lena"},
       "camera_created",
       "camera",
       "cam-9",
       R"({"name":"\u003cGate\u003e"})"},
      {"fails before naming an action", withClient,
       [](auto& w, auto&) { http::WriteError(w, "invalid request body", 400); }, false},
      {"refused login names its actor",
       nothing,
       [](auto& w, auto& r) {
         // The request has no token, so without this call the row would fall back to the admin
         // actor.
         auditSetActor(r, "client", "", "mallory");
         auditLog(r, "client_login_failed", "", "");
         http::WriteError(w, "invalid credentials", 401);
       },
       true,
       {"client", "", "mallory"},
       "client_login_failed",
       "",
       "",
       "{}"},
      {"no identity at all",
       nothing,
       [](auto&, auto& r) { auditLog(r, "client_logout", "", ""); },
       true,
       {"admin", "", "admin"},
       "client_logout",
       "",
       "",
       "{}"},
      {"last call wins, details sorted",
       withClient,
       [](auto&, auto& r) {
         auditLog(r, "group_created", "group", "g-1");
         auditLog(r, "group_updated", "group", "g-2", nvr::json::Sorted{{"z", 1}, {"a", "x&y"}});
       },
       true,
       {"client", "u-1", "lena"},
       "group_updated",
       "group",
       "g-2",
       R"({"a":"x\u0026y","z":1})"},
      {"explicit actor beats the token",
       withClient,
       [](auto&, auto& r) {
         // The request already carries u-1, which must not show up in the row.
         auditSetActor(r, "client", "u-new", "first");
         auditLog(r, "client_setup", "client_user", "u-new", nvr::json::Sorted{{"login", "first"}});
       },
       true,
       {"client", "u-new", "first"},
       "client_setup",
       "client_user",
       "u-new",
       R"({"login":"first"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the rows also restarts the fake's ids, which is why each case can expect id 41.
    store.rows.clear();
    events.events.clear();
    http::Request r = request();
    setRequestID(r, "req-abc");
    c.prepare(r);
    serve(r, c.handler);
    if (!c.row) {
      EXPECT_TRUE(store.rows.empty());
      EXPECT_TRUE(events.events.empty());
      continue;
    }
    ASSERT_EQ(store.rows.size(), 1u);
    const models::AuditEntry& e = store.rows[0];
    EXPECT_EQ((auditActor{e.ActorType, e.ActorID, e.ActorLogin}), c.actor);
    EXPECT_EQ(e.Action, c.action);
    EXPECT_EQ(e.ResourceType, c.resourceType);
    EXPECT_EQ(e.ResourceID, c.resourceID);
    EXPECT_EQ(e.Details, c.details);
    // The wrapper reads the fixture's clock, which nothing moves here, so exact equality holds.
    EXPECT_EQ(e.Timestamp, clock.Now());
    EXPECT_EQ(e.IPAddress, "192.0.2.10");
    EXPECT_EQ(e.UserAgent, "curl/7.88");
    EXPECT_EQ(e.NodeOrigin, kNode.String());
    EXPECT_EQ(e.RequestID, "req-abc");

    // The replicated event carries the entry with the id this node gave it.
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].type, "audit_log_entry");
    models::AuditLogPayload p = events.events[0].payload.get<models::AuditLogPayload>();
    // The whole entry is compared, id included, so an event built before the insert would fail
    // here.
    EXPECT_EQ(p.Entry, e);
    EXPECT_EQ(p.Entry.ID, 41);
  }
}

// No record was placed on this request, so both calls must return without touching anything.
TEST_F(AuditFixture, OutsideTheWrapperNothingHappens) {
  http::Request r = request();
  auditLog(r, "camera_deleted", "camera", "x");
  auditSetActor(r, "client", "a", "b");
  EXPECT_TRUE(store.rows.empty());
}

// The handler cancels its own request's context, as happens when a client disconnects, and the row
// must still be stored.
TEST_F(AuditFixture, WrittenAfterTheClientLeftUnderItsOwnDeadline) {
  http::Request r = request();
  Context reqCtx = r.Ctx().WithCancel();
  http::Request gone = r.WithCtx(reqCtx);
  serve(gone, [&](auto&, auto& in) {
    auditLog(in, "camera_deleted", "camera", "cam-1");
    // Canceling inside the handler puts the cancellation before the write, which starts when the
    // handler returns.
    reqCtx.Cancel();
  });
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_FALSE(store.insertCtxDone);
  ASSERT_TRUE(store.insertDeadline.has_value());
  // The deadline was set a little earlier than this line runs, so it can be at most the write
  // timeout from now; an exact comparison would depend on timing.
  EXPECT_LE(*store.insertDeadline, std::chrono::steady_clock::now() + auditWrapper::kWriteTimeout);
}

// The failure happens after the handler has replied, so the client still gets its 201 and the
// error goes to the log.
TEST_F(AuditFixture, FailedInsertIsLoggedAndAppendsNothing) {
  store.fail = Error("database is locked");
  http::Request r = request();
  int status = 0;
  serve(
      r,
      [](auto& w, auto& r2) {
        auditLog(r2, "camera_created", "camera", "c");
        w.WriteHeader(201);
      },
      &status);
  EXPECT_EQ(status, 201);
  EXPECT_TRUE(events.events.empty());
  auto logged = sink->WithMsg("audit: insert");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_EQ(logged[0]["err"], "database is locked");
}

TEST(AuditFilterTest, QueryParameters) {
  struct Case {
    std::string query;
    std::function<void(const storage::AuditFilter&)> check;
  };
  // The half second checks that fractions of a second survive parsing.
  const Time from = ParseTime("2026-03-01T10:00:00.5Z").value();
  const std::vector<Case> cases = {
      {"",
       [](auto& f) {
         EXPECT_EQ(f.BeforeID, 0);
         EXPECT_EQ(f.Limit, 0);
         EXPECT_TRUE(IsZero(f.From));
         EXPECT_TRUE(IsZero(f.To));
       }},
      {"before_id=120&limit=20",
       [](auto& f) {
         EXPECT_EQ(f.BeforeID, 120);
         EXPECT_EQ(f.Limit, 20);
       }},
      {"limit=abc&before_id=12x",
       [](auto& f) {
         // A partly numeric value counts as malformed as a whole: "12x" gives 0, not 12.
         EXPECT_EQ(f.Limit, 0);
         EXPECT_EQ(f.BeforeID, 0);
       }},
      {"before_id=99999999999999999999&limit=%2B7",
       [](auto& f) {
         // Twenty nines do not fit in 64 bits and give 0, while %2B7 decodes to "+7" and gives 7.
         EXPECT_EQ(f.BeforeID, 0);
         EXPECT_EQ(f.Limit, 7);
       }},
      {"from=2026-03-01T10:00:00.5Z&to=yesterday",
       [&](auto& f) {
         // Each bound is parsed on its own, so the malformed "to" does not discard the valid
         // "from".
         EXPECT_EQ(f.From, from);
         EXPECT_TRUE(IsZero(f.To));
       }},
      {"from=03/01/2026", [](auto& f) { EXPECT_TRUE(IsZero(f.From)); }},
      {"action=camera_created&actor_type=client&actor_login=le&resource_type=camera"
       "&resource_id=c1&search=gate&action=ignored",
       [](auto& f) {
         // The query names the action twice, and the first value is the one taken.
         EXPECT_EQ(f.Action, "camera_created");
         EXPECT_EQ(f.ActorType, "client");
         EXPECT_EQ(f.ActorLogin, "le");
         EXPECT_EQ(f.ResourceType, "camera");
         EXPECT_EQ(f.ResourceID, "c1");
         EXPECT_EQ(f.Search, "gate");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r = MakeRequest({.target = "/client-api/audit-log?" + c.query});
    c.check(parseAuditFilter(r));
  }
}

TEST(AuditListTest, RepliesAndStoreFailure) {
  auto sink = std::make_shared<MemoryLog>();
  fakeAuditLog store;
  auditHandlers h;
  h.log = LoggerTo(sink);
  h.store = &store;

  http::Request r = MakeRequest({.target = "/client-api/audit-log?limit=5"});
  http::ResponseRecorder empty;
  h.list(empty, r);
  EXPECT_EQ(empty.StatusCode(), 200);
  // No rows must encode as an empty array, so that a client can always iterate over the reply.
  EXPECT_EQ(empty.BodyText(), "[]\n");
  EXPECT_EQ(store.lastFilter.Limit, 5);

  store.fail = Error("disk I/O error");
  http::ResponseRecorder failed;
  h.list(failed, r);
  EXPECT_EQ(failed.StatusCode(), 500);
  // The client gets a fixed text, while the cause appears in the log alone, prefixed with the
  // operation.
  EXPECT_EQ(failed.BodyText(), "internal error\n");
  auto logged = sink->WithMsg("api error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["err"], "list audit log: disk I/O error");
}

}  // namespace
}  // namespace nvr::api
