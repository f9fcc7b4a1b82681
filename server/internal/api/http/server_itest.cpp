// The API server over a real store: the two route tables as they are
// registered, and the chain in front of them (secret check, token check,
// permission gates, audit wrapper) with real tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "server/internal/api/accounts/client_auth_endpoints.h"
#include "server/internal/api/http/middleware.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/ws_sessions.h"
#include "server/platform/http/testing.h"
#include "server/platform/http/ws.h"
#include "test/support/api_server_testing.h"

namespace nvr::api {
namespace {

using testing::TestNode;

// Every route: method, path, gate, audit wrapper.
const std::vector<routeInfo> kInternalRoutes = {
    {"POST", "/internal/cluster/join", "open", false},
    {"POST", "/internal/cluster/leave", "secret", false},
    {"GET", "/internal/sync/seq", "secret", false},
    {"GET", "/internal/sync/events", "secret", false},
    {"GET", "/internal/metrics/system", "secret", false},
    {"GET", "/internal/metrics/history", "secret", false},
    {"GET", "/internal/storage/disks", "secret", false},
    {"GET", "/internal/storage/paths", "secret", false},
    {"POST", "/internal/storage/paths", "secret", false},
    {"DELETE", "/internal/storage/paths", "secret", false},
    {"GET", "/internal/storage/retention", "secret", false},
    {"PUT", "/internal/storage/retention", "secret", false},
    {"GET", "/internal/rtsp-advertise", "secret", false},
    {"PUT", "/internal/rtsp-advertise", "secret", false},
    {"GET", "/internal/segments", "secret", false},
    {"GET", "/internal/segments/{segmentId}/file", "secret", false},
    {"GET", "/internal/timeline", "secret", false},
    {"GET", "/internal/recording-range", "secret", false},
    {"GET", "/health", "open", false},
};

// Rows are compared in this order, so a route added in the middle of a table belongs at the same
// place here. A gate written as "a / b" names two permissions, of which the handler's case picks
// one. The audit flag mostly follows the method but not strictly: the GET on export/stream is
// audited, while the POSTs to auth/refresh, discovery/probe, discovery/test-stream and
// playback/batch-timeline and the PUT on preferences are not.
const std::vector<routeInfo> kClientRoutes = {
    {"GET", "/client-api/auth/status", "public", false},
    {"POST", "/client-api/auth/setup", "public", true},
    {"POST", "/client-api/auth/login", "public", true},
    {"POST", "/client-api/auth/refresh", "public", false},
    {"POST", "/client-api/auth/logout", "public", true},
    {"GET", "/client-api/cameras/status", "live_view", false},
    {"GET", "/client-api/cameras", "manage_cameras / live_view", false},
    {"GET", "/client-api/cameras/{id}/status", "live_view", false},
    {"GET", "/client-api/cameras/{id}", "manage_cameras / live_view", false},
    {"GET", "/client-api/cameras/{id}/stream-url", "live_view", false},
    {"POST", "/client-api/cameras", "manage_cameras", true},
    {"PUT", "/client-api/cameras/{id}", "manage_cameras", true},
    {"DELETE", "/client-api/cameras/{id}", "manage_cameras", true},
    {"POST", "/client-api/cameras/{id}/onvif-refresh", "manage_cameras", true},
    {"POST", "/client-api/cameras/{id}/sync-time", "manage_cameras", true},
    {"GET", "/client-api/camera-groups", "manage_cameras", false},
    {"POST", "/client-api/camera-groups", "manage_cameras", true},
    {"GET", "/client-api/camera-groups/{id}", "manage_cameras", false},
    {"PUT", "/client-api/camera-groups/{id}", "manage_cameras", true},
    {"DELETE", "/client-api/camera-groups/{id}", "manage_cameras", true},
    {"PUT", "/client-api/camera-groups/{id}/cameras", "manage_cameras", true},
    {"POST", "/client-api/discovery/scan", "manage_cameras", true},
    {"POST", "/client-api/discovery/probe", "manage_cameras", false},
    {"POST", "/client-api/discovery/test-stream", "manage_cameras", false},
    {"POST", "/client-api/discovery/add", "manage_cameras", true},
    {"POST", "/client-api/discovery/subnet-scan", "manage_cameras", true},
    {"POST", "/client-api/discovery/import", "manage_cameras", true},
    {"GET", "/client-api/audit-log", "view_audit", false},
    {"GET", "/client-api/nodes", "view_cluster", false},
    {"GET", "/client-api/cluster", "view_cluster", false},
    {"POST", "/client-api/cluster/add-node", "manage_cluster", true},
    {"POST", "/client-api/cluster/remove-node", "manage_cluster", true},
    {"POST", "/client-api/cluster/join-token", "manage_cluster", true},
    {"GET", "/client-api/metrics/node/{nodeId}/system", "view_cluster", false},
    {"GET", "/client-api/metrics/node/{nodeId}/history", "view_cluster", false},
    {"GET", "/client-api/remote-access", "view_cluster", false},
    {"POST", "/client-api/remote-access", "manage_remote_access", true},
    {"GET", "/client-api/storage/node/{nodeId}/paths", "view_cluster", false},
    {"GET", "/client-api/storage/node/{nodeId}/retention", "view_cluster", false},
    {"GET", "/client-api/storage/node/{nodeId}/disks", "manage_storage", false},
    {"POST", "/client-api/storage/node/{nodeId}/paths", "manage_storage", true},
    {"DELETE", "/client-api/storage/node/{nodeId}/paths", "manage_storage", true},
    {"PUT", "/client-api/storage/node/{nodeId}/retention", "manage_storage", true},
    {"GET", "/client-api/storage/node/{nodeId}/rtsp-advertise", "manage_storage", false},
    {"PUT", "/client-api/storage/node/{nodeId}/rtsp-advertise", "manage_storage", true},
    {"GET", "/client-api/floor-plans", "manage_floor_plans / floor_plan_view", false},
    {"GET", "/client-api/floor-plans/{id}", "manage_floor_plans / floor_plan_view", false},
    {"POST", "/client-api/floor-plans", "manage_floor_plans", true},
    {"PUT", "/client-api/floor-plans/{id}", "manage_floor_plans", true},
    {"DELETE", "/client-api/floor-plans/{id}", "manage_floor_plans", true},
    {"GET", "/client-api/cameras/{id}/segments", "playback", false},
    {"GET", "/client-api/cameras/{id}/recording-range", "playback", false},
    {"GET", "/client-api/cameras/{id}/timeline", "playback", false},
    {"POST", "/client-api/playback/batch-timeline", "playback", false},
    {"GET", "/client-api/segments/{segmentId}/file", "playback", false},
    {"GET", "/client-api/cameras/{id}/playback-mse", "playback", false},
    {"GET", "/client-api/export/stream", "playback", true},
    {"POST", "/client-api/cameras/{id}/stream", "live_view", true},
    {"DELETE", "/client-api/stream/{sessionId}", "live_view", true},
    {"GET", "/client-api/cameras/{id}/mse", "live_view", false},
    {"GET", "/client-api/ice-servers", "live_view", false},
    {"GET", "/client-api/preferences", "live_view", false},
    {"PUT", "/client-api/preferences", "live_view", false},
    {"GET", "/client-api/cameras/{id}/events", "live_view", false},
    {"GET", "/client-api/camera-events/latest", "live_view", false},
    {"GET", "/client-api/ws", "live_view", false},
    {"GET", "/client-api/vision/zones", "manage_vision", false},
    {"GET", "/client-api/vision/zones/{id}", "manage_vision", false},
    {"PUT", "/client-api/vision/zones/{id}", "manage_vision", true},
    {"DELETE", "/client-api/vision/zones/{id}", "manage_vision", true},
    {"GET", "/client-api/vision/primitives", "manage_vision", false},
    {"GET", "/client-api/vision/scenarios", "manage_vision", false},
    {"GET", "/client-api/vision/scenarios/{id}", "manage_vision", false},
    {"POST", "/client-api/vision/scenarios", "manage_vision", true},
    {"PUT", "/client-api/vision/scenarios/{id}", "manage_vision", true},
    {"DELETE", "/client-api/vision/scenarios/{id}", "manage_vision", true},
    {"GET", "/client-api/vision/events", "view_vision", false},
    {"GET", "/client-api/incidents", "respond_incidents", false},
    {"POST", "/client-api/incidents", "respond_incidents", true},
    {"GET", "/client-api/incidents/{id}", "respond_incidents", false},
    {"POST", "/client-api/incidents/{id}/ack", "respond_incidents", true},
    {"POST", "/client-api/incidents/{id}/resolve", "respond_incidents", true},
    {"GET", "/client-api/client-users", "manage_users", false},
    {"POST", "/client-api/client-users", "manage_users", true},
    {"GET", "/client-api/client-users/{id}", "manage_users", false},
    {"PUT", "/client-api/client-users/{id}", "manage_users", true},
    {"DELETE", "/client-api/client-users/{id}", "manage_users", true},
    {"GET", "/client-api/groups", "manage_users", false},
    {"POST", "/client-api/groups", "manage_users", true},
    {"GET", "/client-api/groups/permissions", "manage_users", false},
    {"GET", "/client-api/groups/{id}", "manage_users", false},
    {"PUT", "/client-api/groups/{id}", "manage_users", true},
    {"DELETE", "/client-api/groups/{id}", "manage_users", true},
};

// Joins method and path with one space, such as "GET /health", which is the form
// routeTable::patterns() returns, and keeps the order of the list.
std::vector<std::string> patternsOf(const std::vector<routeInfo>& routes) {
  std::vector<std::string> out;
  for (const routeInfo& r : routes) out.push_back(r.method + " " + r.path);
  return out;
}

// Building the node is enough here: the constructor of Server fills both tables, so nothing has to
// be started or listening.
TEST(RouteTables, HoldExactlyTheListedRoutes) {
  TestNode node;
  const routeTable& internal = node.srv->internalRoutes();
  const routeTable& client = node.srv->clientRoutes();
  // Whole rows are compared, so a changed gate or audit flag fails here even when method and path
  // stay the same.
  EXPECT_EQ(internal.routes(), kInternalRoutes);
  EXPECT_EQ(client.routes(), kClientRoutes);
  // What the routers hold is what the lists say.
  EXPECT_EQ(internal.patterns(), patternsOf(kInternalRoutes));
  EXPECT_EQ(client.patterns(), patternsOf(kClientRoutes));

  // Counts in the client list alone; the internal table has no audited route and no permission
  // gates.
  auto count = [](auto pred) { return std::ranges::count_if(kClientRoutes, pred); };
  // These numbers are checked against the lists above, not against the server. Adding or removing
  // a route therefore takes two edits, the row and the count, which makes a row lost by accident
  // show up.
  EXPECT_EQ(kInternalRoutes.size(), 19u);
  EXPECT_EQ(kClientRoutes.size(), 93u);
  EXPECT_EQ(count([](const routeInfo& r) { return r.gate == "public"; }), 5);
  EXPECT_EQ(count([](const routeInfo& r) { return r.gate.find(" / ") != std::string::npos; }), 4);
  // Changing a route's audit flag moves this number as well as its row.
  EXPECT_EQ(count([](const routeInfo& r) { return r.audit; }), 44);

  // The checks in front of the tables let exactly these paths through, and
  // every other gate names a real permission.
  EXPECT_EQ(internal.openPaths(), (pathSet{"/health", "/internal/cluster/join"}));
  // The five paths are the rows whose gate is "public". They are exact strings: the same path with
  // a trailing slash is not in the set and needs a token, as the "public path is exact" case below
  // shows.
  EXPECT_EQ(client.openPaths(), (pathSet{"/client-api/auth/login", "/client-api/auth/logout",
                                         "/client-api/auth/refresh", "/client-api/auth/setup",
                                         "/client-api/auth/status"}));
  // Splits a double gate at " / " and checks both halves. For "manage_cameras / live_view" the
  // separator is found at 14, so the halves are substr(0, 14) and substr(17). For a single
  // permission find gives npos, and substr(0, npos) is the whole string. A misspelt permission
  // would otherwise sit in both the table and this list and still compare equal.
  for (const routeInfo& r : kClientRoutes) {
    if (r.gate == "public") continue;
    size_t slash = r.gate.find(" / ");
    EXPECT_TRUE(models::ValidPermission(r.gate.substr(0, slash))) << r.gate;
    if (slash != std::string::npos) {
      EXPECT_TRUE(models::ValidPermission(r.gate.substr(slash + 3))) << r.gate;
    }
  }
}

// Reads the log with an empty filter, so entries of all actions come back. The gate test compares
// the size of this list before and after its refused requests.
std::vector<std::string> auditActions(storage::Storage& db) {
  auto rows = db.ListAuditEntries(Context(), storage::AuditFilter{});
  EXPECT_TRUE(rows) << rows.error();
  std::vector<std::string> out;
  for (const models::AuditEntry& e : *rows) out.push_back(e.Action);
  return out;
}

// Sends each request through the handler chain directly, without a socket, and checks two things
// at once: the answer, and whether the chain asked for a proven place for the connection. That
// question may come only after a credential was accepted, so a caller without one cannot take such
// a place.
TEST(ApiChain, AreasSecretAndTokenChecks) {
  TestNode node;
  std::string admin = node.setupAdmin();
  const std::string secret(testing::kClusterSecret);
  // An empty body means the reply's text is not compared; the status still is.
  struct Case {
    std::string_view name;
    testing::RequestSpec req;
    int status;
    std::string_view body;
    bool proved = false;  // its connection is asked for a proven place
  };
  // Builds a request that carries a single header. Cases without one write their RequestSpec in
  // place.
  auto withHeader = [](std::string method, std::string target, std::string_view name,
                       std::string value) {
    testing::RequestSpec s{.method = std::move(method), .target = std::move(target)};
    s.headers.Set(name, std::move(value));
    return s;
  };
  // The order of the checks shows in the pairs. "/internal/health" gives 403 without the secret
  // and 404 with it, so the secret is checked before the route is looked up and a caller without
  // it cannot learn which routes exist. The query's token counts when there is no Authorization
  // header; once the header is there, even as an empty "Bearer ", the query is not consulted.
  // "bearer" in lower case is not accepted as the scheme.
  const Case cases[] = {
      {"health is open", {.target = "/health"}, 200, ""},
      {"outside the areas", {.target = "/metrics"}, 404, "404 page not found\n"},
      {"internal without slash", {.target = "/internal"}, 404, "404 page not found\n"},
      {"client without slash", {.target = "/client-api"}, 404, "404 page not found\n"},
      {"join is open",
       {.method = "POST", .target = "/internal/cluster/join"},
       400,
       "invalid request\n"},
      {"leave needs the secret",
       {.method = "POST", .target = "/internal/cluster/leave"},
       403,
       "forbidden\n"},
      {"wrong secret", withHeader("GET", "/internal/sync/seq", "X-Cluster-Secret", "nope"), 403,
       "forbidden\n"},
      {"secret passes", withHeader("GET", "/internal/sync/seq", "X-Cluster-Secret", secret), 200,
       "", true},
      {"a secret on an open route proves nothing",
       withHeader("GET", "/health", "X-Cluster-Secret", "nope"), 200, ""},
      {"internal health needs the secret", {.target = "/internal/health"}, 403, "forbidden\n"},
      {"internal health is no route",
       withHeader("GET", "/internal/health", "X-Cluster-Secret", secret), 404,
       "404 page not found\n", true},
      {"POST to health", {.method = "POST", .target = "/health"}, 405, ""},
      {"no token", {.target = "/client-api/groups"}, 401, "unauthorized\n"},
      {"lower-case bearer",
       withHeader("GET", "/client-api/groups", "Authorization", "bearer " + admin), 401,
       "unauthorized\n"},
      {"token in the query",
       {.target = "/client-api/groups/permissions?token=" + admin},
       200,
       "",
       true},
      {"a token on a public route proves nothing",
       withHeader("GET", "/client-api/auth/status", "Authorization", "Bearer x.y.z"), 200, ""},
      {"empty bearer beats the query",
       withHeader("GET", "/client-api/groups?token=" + admin, "Authorization", "Bearer "), 401,
       "unauthorized\n"},
      {"status is public", {.target = "/client-api/auth/status"}, 200, ""},
      {"public path is exact", {.target = "/client-api/auth/status/"}, 401, "unauthorized\n"},
      {"garbage token", withHeader("GET", "/client-api/groups", "Authorization", "Bearer x.y.z"),
       401, "unauthorized\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs send the same request. For a case that proves nothing the answer must be the same
    // in both, since a full house of proven connections is no reason to refuse an open route or to
    // change a 401 or 403.
    for (bool room : {true, false}) {
      SCOPED_TRACE(room ? "room for a proven connection" : "no room for a proven connection");
      int proofs = 0;
      // The case is const and is used for both runs, so the request is copied before it is moved
      // into MakeRequest.
      testing::RequestSpec req = c.req;
      // Called by the chain when it wants the connection to count as proven. It captures proofs
      // and room by reference, which holds because the handler is called and returns within this
      // pass of the loop.
      req.prove = [&] {
        ++proofs;
        return room;
      };
      http::Request r = testing::MakeRequest(std::move(req));
      http::ResponseRecorder rec;
      node.srv->Handler()(rec, r);
      // Exactly one call for an accepted credential: a second would ask for another place for the
      // same request. "internal health is no route" also expects one, since the secret is accepted
      // before the 404 is found.
      EXPECT_EQ(proofs, c.proved ? 1 : 0);
      // A good credential without a free place is turned away before its route runs, hence 503
      // with a Retry-After of one second even where the route itself would give 404. The case's
      // own status and body do not apply to this run.
      if (c.proved && !room) {
        EXPECT_EQ(rec.StatusCode(), 503);
        EXPECT_EQ(rec.BodyText(), "too many connections\n");
        EXPECT_EQ(rec.SentHeader().Get("Retry-After"), "1");
        continue;
      }
      EXPECT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
      if (!c.body.empty()) {
        EXPECT_EQ(rec.BodyText(), c.body);
      }
    }
  }
}

// The request sends an empty secret to a node whose secret is empty. A plain comparison would find
// the two equal and let it in, so the missing configuration has to be refused first, with a text
// of its own that tells it from a wrong secret.
TEST(ApiChain, NoSecretConfiguredRefusesEveryProtectedInternalRoute) {
  TestNode node("");
  testing::RequestSpec s{.target = "/internal/sync/seq"};
  s.headers.Set("X-Cluster-Secret", "");
  http::ResponseRecorder rec = node.call(s);
  EXPECT_EQ(rec.StatusCode(), 403);
  EXPECT_EQ(rec.BodyText(), "forbidden: cluster secret not configured\n");
  // An open route does not depend on the secret, so the node still answers its health check.
  EXPECT_EQ(node.call({.target = "/health"}).StatusCode(), 200);
}

// Follows the audited routes from the outside in: a request the permission gate refuses leaves no
// trace in the log, and one that passes leaves an entry with the action its handler named.
TEST(ApiChain, GatesRunBeforeTheAuditWrapper) {
  TestNode node;
  std::string admin = node.setupAdmin();
  std::string viewer = node.userWith(admin, "viewer", {"live_view"});
  // Taken after the two accounts exist, so that entries their creation may write are not counted
  // against the requests below.
  size_t auditBefore = auditActions(*node.db).size();

  // detail=full asks for manage_cameras, which the viewer lacks; any other
  // value is the basic view, which it may see.
  EXPECT_EQ(node.call("GET", "/client-api/cameras?detail=full", viewer).StatusCode(), 403);
  // The value is compared with its case: "FULL" is not "full", so this is the basic view and
  // live_view is enough.
  EXPECT_EQ(node.call("GET", "/client-api/cameras?detail=FULL", viewer).StatusCode(), 200);
  EXPECT_EQ(node.call("GET", "/client-api/cameras", viewer).StatusCode(), 200);
  EXPECT_EQ(node.call("GET", "/client-api/cameras?detail=full", admin).StatusCode(), 200);

  // Refused by the gate: no audit entry.
  http::ResponseRecorder refused =
      node.call("POST", "/client-api/groups", viewer, models::Json{{"name", "x"}}.dump());
  EXPECT_EQ(refused.StatusCode(), 403);
  EXPECT_EQ(refused.BodyText(), "forbidden\n");
  // The one GET route with an audit wrapper. The viewer has no playback permission, so the gate
  // must stop it before the wrapper as it does for the POST above.
  EXPECT_EQ(node.call("GET", "/client-api/export/stream", viewer).StatusCode(), 403);
  EXPECT_EQ(auditActions(*node.db).size(), auditBefore);

  // A literal segment beats the wildcard.
  http::ResponseRecorder perms = node.call("GET", "/client-api/groups/permissions", admin);
  EXPECT_EQ(perms.StatusCode(), 200);
  // "/client-api/groups/permissions" also fits "/client-api/groups/{id}". The array tells that the
  // list of permissions answered, not the route for one group.
  EXPECT_TRUE(models::Json::parse(perms.BodyText()).is_array());

  // Passed by the gate and named by the handler: one entry, with the request id.
  testing::RequestSpec s{.method = "POST",
                         .target = "/client-api/groups",
                         .body = models::Json{{"name", "audited"}}.dump()};
  // The headers are set by hand because the request needs an id of its own, which the short form
  // of call has no argument for.
  s.headers.Set("Authorization", "Bearer " + admin);
  s.headers.Set("Content-Type", "application/json");
  s.headers.Set("X-Request-ID", "abc");
  http::ResponseRecorder created = node.call(s);
  EXPECT_EQ(created.StatusCode(), 201) << created.BodyText();
  // The caller's request id is taken over, not replaced: it comes back in the reply and is stored
  // in the audit row, so the two can be matched later.
  EXPECT_EQ(created.SentHeader().Get("X-Request-ID"), "abc");
  auto rows = node.db->ListAuditEntries(Context(), storage::AuditFilter{});
  ASSERT_TRUE(rows && !rows->empty());
  // The row read is the first one, so this counts on ListAuditEntries giving the newest entry
  // first when the set-up has left older ones.
  EXPECT_EQ(rows->front().Action, "group_created");
  EXPECT_EQ(rows->front().RequestID, "abc");
}

// The path exists in the table for GET, PUT and DELETE but not for PATCH. Without a token the
// answer is 401, so an unknown caller cannot find out which methods a path takes.
TEST(ApiChain, WrongMethodOnAKnownPathAnswers405AfterTheTokenCheck) {
  TestNode node;
  std::string admin = node.setupAdmin();
  // No camera has this id. The 405 comes from the router, before a handler could look the camera
  // up and answer 404.
  std::string target = "/client-api/cameras/" + models::UUID::New().String();
  EXPECT_EQ(node.call("PATCH", target).StatusCode(), 401);
  http::ResponseRecorder rec = node.call("PATCH", target, admin);
  EXPECT_EQ(rec.StatusCode(), 405);
  // HEAD is not in the route list; it comes with the GET route. The methods are in alphabetical
  // order, so the text can be compared whole.
  EXPECT_EQ(rec.SentHeader().Get("Allow"), "DELETE, GET, HEAD, PUT");
}

// Both tokens come from one login, so user, signature and age are the same and the kind of token
// alone decides between 401 and 200.
TEST(ApiChain, RefreshTokenIsNoAccessToken) {
  TestNode node;
  node.setupAdmin();
  auto issued = node.tokens.Login(Context(), "admin", testing::kAdminPassword);
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(node.call("GET", "/client-api/groups", issued->Pair.RefreshToken).StatusCode(), 401);
  EXPECT_EQ(node.call("GET", "/client-api/groups", issued->Pair.AccessToken).StatusCode(), 200);
}

// A node whose token store can fail its user lookup or lose the client while
// it answers; it has a live streamer, so that every WebSocket route reaches
// its upgrade.
struct FlakyNode {
  // The order of these members matters. They are initialised from top to bottom, and the callback
  // given to node assigns users and tokens, so both must already be constructed by then.
  // Destruction runs the other way: node goes first, and its server is gone before the
  // ClientService and the streamer it points to.
  std::unique_ptr<testing::FlakyUsers> users;
  std::unique_ptr<auth::ClientService> tokens;
  testing::FakeStreamer streamer;
  // The callback edits the ServerDeps before the server is built from them, which is how the
  // server comes to check tokens through the failing store. It keeps raw pointers to members of
  // this struct, so a FlakyNode must stay where it was made.
  TestNode node{testing::kClusterSecret, "127.0.0.1:0", &streamer, nullptr,
                [this](TestNode& n, ServerDeps& d) {
                  users = std::make_unique<testing::FlakyUsers>(n.tokenStore);
                  tokens = std::make_unique<auth::ClientService>(*users);
                  d.ClientAuth = tokens.get();
                }};
  // Comes after node, whose server it calls.
  std::string admin = node.setupAdmin();

  // The records logged since the first `mark`, those of level `level` only
  // when it is given.
  std::vector<nlohmann::ordered_json> recordsSince(size_t mark, std::string_view level = "") const {
    // Copies the log as it is now. `mark` is the number of records at an earlier moment and so the
    // index of the first later one: with a mark of 4 and 7 records in the log, those at 4, 5 and 6
    // are looked at. A mark at the end gives an empty result.
    std::vector<nlohmann::ordered_json> all = node.logs->Records(), out;
    for (size_t i = mark; i < all.size(); ++i) {
      // A record without a level reads as "" and so matches no level asked for; it is returned
      // only when no level is given.
      if (level.empty() || all[i].value("level", "") == level) out.push_back(all[i]);
    }
    return out;
  }
};

// A 401 tells a client to drop its token and log in again. When the user lookup fails the token
// has not been found bad, so the answer must be a 503, after which the same token can be tried
// again.
TEST(ApiChain, AStoreFailureInTheTokenCheckKeepsTheTokenGood) {
  FlakyNode n;
  n.users->SetFailure(Error("database is locked"));
  http::ResponseRecorder down = n.node.call("GET", "/client-api/groups", n.admin);
  EXPECT_EQ(down.StatusCode(), 503);
  // The client gets a fixed text; the cause goes to the log alone.
  EXPECT_EQ(down.BodyText(), "internal error\n");
  auto logged = n.node.logs->WithMsg("api error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  // Each layer puts its name in front of the cause, so the record tells at which step of the token
  // check the store failed.
  EXPECT_EQ(logged[0]["err"], "validate token: get user: database is locked");
  EXPECT_EQ(logged[0]["code"], 503);
  // A token that is no good is refused without the store.
  EXPECT_EQ(n.node.call("GET", "/client-api/groups", "x.y.z").StatusCode(), 401);

  // With the store back the very same token passes: the failure did not revoke it.
  n.users->SetFailure(std::nullopt);
  EXPECT_EQ(n.node.call("GET", "/client-api/groups", n.admin).StatusCode(), 200);
}

// When the client goes away its request's context is cancelled, and the calls under it fail with
// an error that looks like any other store or peer failure. The chain has to tell the two apart:
// such a request gets the status kClientClosedRequest and an ordinary access record, with nothing
// at ERROR level.
TEST(ApiChain, ARequestWhoseClientHasGoneIsNoError) {
  FlakyNode n;
  const std::string camera = models::UUID::New().String();
  // Logs in straight through the token service, since the refresh case needs a refresh token to
  // put into its cookie.
  auto issued = n.tokens->Login(Context(), "admin", testing::kAdminPassword);
  ASSERT_TRUE(issued) << issued.error();
  const std::string refreshCookie = std::string(kRefreshCookie) + "=" + issued->Pair.RefreshToken;
  // `before` cancels the context ahead of the call, so the first step that looks at it fails.
  // `duringTheTokenCheck` lets the user lookup succeed and loses the client after it, so the
  // request passes the check and the failure arises in the route behind it.
  enum class Leaves { before, duringTheTokenCheck };
  struct Case {
    std::string_view name;
    std::string method, target;
    Leaves leaves;
    std::string header, value;  // "Authorization: Bearer <admin>" when empty
    std::string body;
  };
  const std::string window = "?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z";
  const std::string secret(testing::kClusterSecret);
  // Login, refresh and the peers' calls do not go through the access-token check, so they can only
  // lose their client before the call. The first case does go through it and is cancelled before,
  // which puts the failure in the check itself.
  const Case cases[] = {
      {"the token check", "GET", "/client-api/groups", Leaves::before},
      {"list cameras", "GET", "/client-api/cameras", Leaves::duringTheTokenCheck},
      {"timeline", "GET", "/client-api/cameras/" + camera + "/timeline" + window,
       Leaves::duringTheTokenCheck},
      {"recording range", "GET", "/client-api/cameras/" + camera + "/recording-range",
       Leaves::duringTheTokenCheck},
      {"segment file", "GET", "/client-api/segments/7/file", Leaves::duringTheTokenCheck},
      {"login", "POST", "/client-api/auth/login", Leaves::before, "Content-Type",
       "application/json",
       models::Json{{"login", "admin"}, {"password", testing::kAdminPassword}}.dump()},
      {"refresh", "POST", "/client-api/auth/refresh", Leaves::before, "Cookie", refreshCookie},
      {"a peer's sync call", "GET", "/internal/sync/seq", Leaves::before, "X-Cluster-Secret",
       secret},
      {"a peer's event page", "GET", "/internal/sync/events", Leaves::before, "X-Cluster-Secret",
       secret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that records of the set-up and of earlier cases are not
    // counted.
    const size_t mark = n.node.logs->Records().size();
    testing::RequestSpec s{.method = c.method, .target = c.target, .body = c.body};
    if (c.header.empty()) {
      s.headers.Set("Authorization", "Bearer " + n.admin);
    } else {
      s.headers.Set(c.header, c.value);
    }
    // A context of its own for each case; a cancelled one cannot be used again.
    s.ctx = Context().WithCancel();
    if (c.leaves == Leaves::before) s.ctx.Cancel();
    // Set for the one call below and taken back right after it, so the lookup behaves normally
    // outside the request under test.
    n.users->SetLeaveAfterLookup(c.leaves == Leaves::duringTheTokenCheck);
    http::ResponseRecorder rec = n.node.call(s);
    n.users->SetLeaveAfterLookup(false);

    EXPECT_EQ(rec.StatusCode(), kClientClosedRequest) << rec.BodyText();
    EXPECT_EQ(n.recordsSince(mark, "ERROR"), std::vector<nlohmann::ordered_json>{});
    std::vector<nlohmann::ordered_json> access;
    // Other records may be logged at lower levels on the way; the access record is picked out by
    // its message "http".
    for (auto& record : n.recordsSince(mark)) {
      if (record["msg"] == "http") access.push_back(record);
    }
    // Even an abandoned request is logged once, no more and no less.
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0]["status"], kClientClosedRequest);
    EXPECT_EQ(access[0]["level"], "INFO");
  }
}

// The request lacks the upgrade headers, so the handshake fails through the client's doing: the
// answer is 400 and nothing is logged as an error.
TEST(ApiChain, APlainGetOnAWebSocketRouteIsTheClientsError) {
  FlakyNode n;
  models::Camera cam{.ID = models::UUID::New(), .Name = "door", .Enabled = true};
  // The camera has to exist and, in the next line, be capturing, so that the two routes under its
  // id get as far as the upgrade instead of refusing for a reason of their own.
  ASSERT_TRUE(n.node.db->CreateCamera(Context(), cam));
  n.streamer.capturing = {cam.ID};
  const std::string id = cam.ID.String();
  // The first element is spelled as std::string because the braced list takes its type from its
  // elements, and a bare literal beside two strings would not compile.
  for (const std::string& target :
       {std::string("/client-api/ws"), "/client-api/cameras/" + id + "/mse",
        "/client-api/cameras/" + id + "/playback-mse"}) {
    SCOPED_TRACE(target);
    const size_t mark = n.node.logs->Records().size();
    http::ResponseRecorder rec = n.node.call("GET", target, n.admin);
    EXPECT_EQ(rec.StatusCode(), 400);
    EXPECT_EQ(rec.BodyText(), "Bad Request\n");
    EXPECT_EQ(n.recordsSince(mark, "ERROR"), std::vector<nlohmann::ordered_json>{});
  }
}

// A peer that tells what reached it.
http::Handler echoPeer() {
  // Answers with a JSON object of what it received. The body is read up to 1 MiB, and a failed
  // read shows as an empty body.
  return [](http::ResponseWriter& w, http::Request& r) {
    Result<std::string> body = http::ReadAll(r.Body(), 1 << 20);
    models::Json seen = {{"method", r.Method()},
                         {"target", r.Target()},
                         {"secret", r.Header("X-Cluster-Secret")},
                         {"content_type", r.Header("Content-Type")},
                         {"body", body.value_or("")}};
    // Both the type and the status are unusual on purpose: 207 shows that the proxy passes the
    // peer's status on, and "text/plain" over a JSON text shows that it sets the content type
    // itself.
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(207);
    (void)http::WriteString(w, seen.dump());
  };
}

// Covers the ways a node id in the path can be resolved: this node, a live peer, a node without an
// address, an unknown node and a text that is no id.
TEST(NodeProxy, StorageRoutesOfAnotherNodeReachItsOwnRoute) {
  TestNode node;
  std::string admin = node.setupAdmin();
  http::testing::TestServer peer(echoPeer());
  models::UUID peerID = models::UUID::New(), silentID = models::UUID::New();
  // The peer's address ends in a slash, which must not double the one that starts the path: the
  // target seen below is "/internal/storage/retention". This node has no address at all, so its
  // own requests can only be answered locally.
  node.cluster.SetLiveNodes({{.ID = node.cluster.NodeID(), .APIAddress = ""},
                             {.ID = peerID, .APIAddress = peer.URL() + "/"},
                             {.ID = silentID, .APIAddress = ""}});
  // The name does not get in the way of storage::AuditFilter further down: a lookup in front of
  // "::" skips variables.
  auto storage = [](const models::UUID& id, std::string_view rest) {
    return "/client-api/storage/node/" + id.String() + std::string(rest);
  };

  // This node: the local handler.
  EXPECT_EQ(node.call("GET", storage(node.cluster.NodeID(), "/rtsp-advertise"), admin).StatusCode(),
            200);

  // The path is rewritten and the query kept: "/client-api/storage/node/{id}/retention?x=1&y=2"
  // reaches the peer as "/internal/storage/retention?x=1&y=2".
  http::ResponseRecorder fwd =
      node.call("PUT", storage(peerID, "/retention?x=1&y=2"), admin, R"({"retention_days":7})");
  ASSERT_EQ(fwd.StatusCode(), 207) << fwd.BodyText();
  EXPECT_EQ(fwd.SentHeader().Get("Content-Type"), "application/json");
  // The secret is this node's own, added on the way: the admin sent a token, and the peer's
  // internal routes ask for the secret instead.
  EXPECT_EQ(models::Json::parse(fwd.BodyText()),
            (models::Json{{"method", "PUT"},
                          {"target", "/internal/storage/retention?x=1&y=2"},
                          {"secret", testing::kClusterSecret},
                          {"content_type", "application/json"},
                          {"body", R"({"retention_days":7})"}}));
  // Accepted by the peer (207): audited here, with only the node's id, since
  // the reply holds no retention keys.
  auto rows =
      node.db->ListAuditEntries(Context(), storage::AuditFilter{.Action = "retention_updated"});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(models::Json::parse(rows->front().Details),
            (models::Json{{"node_id", peerID.String()}}));

  // A listed node without an address and a node that is not listed get the same answer, since
  // neither can be reached.
  for (const models::UUID& id : {silentID, models::UUID::New()}) {
    http::ResponseRecorder gone = node.call("GET", storage(id, "/disks"), admin);
    EXPECT_EQ(gone.StatusCode(), 404);
    EXPECT_EQ(gone.BodyText(), fmt::format("node {} not found or not alive\n", id.String()));
  }
  // A malformed id is the caller's mistake and gives 400, not the 404 of a well-formed id that no
  // live node has.
  http::ResponseRecorder bad = node.call("GET", "/client-api/storage/node/xyz/paths", admin);
  EXPECT_EQ(bad.StatusCode(), 400);
  EXPECT_EQ(bad.BodyText(), "invalid nodeId\n");
}

// A peer that answers each request with the reply set last.
class cannedReplyPeer {
 public:
  // The test sets the reply between requests while the handler runs on the test server's side,
  // hence the lock around both fields; status and body change together.
  void set(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The handler keeps `this`, so the object must outlive the server that uses it. The test
  // declares it before the TestServer, which is therefore destroyed first.
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(mu_);
      w.WriteHeader(status_);
      // Nothing is written for an empty body, as a 204 reply must not have one.
      if (!body_.empty()) (void)http::WriteString(w, body_);
    };
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// A change the other node accepts is audited on the node that forwarded it,
// under the action the other node would have named: the details its reply
// holds (for a removal, the path sent) and "node_id". Refusals are not.
TEST(NodeProxy, ForwardedChangesTheOtherNodeAcceptsAreAuditedHere) {
  TestNode node;
  std::string admin = node.setupAdmin();
  cannedReplyPeer canned;
  http::testing::TestServer peer(canned.handler());
  models::UUID peerID = models::UUID::New();
  node.cluster.SetLiveNodes(
      {{.ID = node.cluster.NodeID()}, {.ID = peerID, .APIAddress = peer.URL()}});
  const std::string base = "/client-api/storage/node/" + peerID.String();
  // Valid JSON with an "addr", but over 100,000 bytes long. Its row is expected to hold no "addr":
  // the proxy reads just the start of a reply for the audit, and a text cut short cannot be
  // parsed.
  const std::string big =
      models::Json{{"addr", "b:8555"}, {"pad", std::string(100'000, 'x')}}.dump();

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string reply;
    std::string action;  // empty: no audit row
    std::string resourceType;
    nvr::json::Sorted details;  // without "node_id"
  };
  // An audited case needs both a changing method and a success status; its details are picked from
  // the reply by key. The address case shows it: the client sent " b:8555 " with spaces, the reply
  // says "b:8555", and that is recorded, while "env_override" and "effective" are left out. The
  // removal has an empty 204 reply, so its path comes from the query, with %2F and %20 decoded and
  // the last slash kept. A reply that gives no details still leaves a row, because the change was
  // made.
  const Case cases[] = {
      {"path added",
       "POST",
       base + "/paths",
       R"({"mount_point":"/mnt/b"})",
       201,
       R"({"path":"/mnt/b/QVL-ARCHIVE"})",
       "storage_path_added",
       "storage",
       {{"path", "/mnt/b/QVL-ARCHIVE"}}},
      {"path removed: the path sent",
       "DELETE",
       base + "/paths?path=%2Fmnt%2Fb%20x%2FQVL-ARCHIVE%2F",
       "",
       204,
       "",
       "storage_path_removed",
       "storage",
       {{"path", "/mnt/b x/QVL-ARCHIVE/"}}},
      {"retention",
       "PUT",
       base + "/retention",
       R"({"retention_days":14})",
       200,
       R"({"min_free_percent":7.5,"retention_days":14})",
       "retention_updated",
       "storage",
       {{"min_free_percent", 7.5}, {"retention_days", 14}}},
      {"rtsp address",
       "PUT",
       base + "/rtsp-advertise",
       R"({"addr":" b:8555 "})",
       200,
       R"({"addr":"b:8555","env_override":true,"effective":"env:8555"})",
       "rtsp_advertise_updated",
       "node",
       {{"addr", "b:8555"}}},
      {"a reply that is no JSON", "PUT", base + "/rtsp-advertise", R"({"addr":"b:8555"})", 200,
       "fine", "rtsp_advertise_updated", "node", nvr::json::Sorted::object()},
      {"a reply past the read-ahead streams on whole", "PUT", base + "/rtsp-advertise",
       R"({"addr":"b:8555"})", 200, big, "rtsp_advertise_updated", "node",
       nvr::json::Sorted::object()},
      // Copied into the details and dumped, it would overflow the handler's stack.
      {"a reply nested thirty thousand levels", "PUT", base + "/rtsp-advertise",
       R"({"addr":"b:8555"})", 200,
       R"({"addr":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}",
       "rtsp_advertise_updated", "node", nvr::json::Sorted::object()},
      {"refused: already added",
       "POST",
       base + "/paths",
       R"({"mount_point":"/mnt/b"})",
       409,
       "disk already added\n",
       "",
       "",
       {}},
      {"refused: bad retention",
       "PUT",
       base + "/retention",
       R"({"min_free_percent":101})",
       400,
       "min_free_percent must be between 0 and 100\n",
       "",
       "",
       {}},
      {"failed on the peer",
       "PUT",
       base + "/rtsp-advertise",
       R"({"addr":"b:8555"})",
       500,
       "internal error\n",
       "",
       "",
       {}},
      {"a read is no change",
       "GET",
       base + "/retention",
       "",
       200,
       R"({"min_free_percent":5,"retention_days":0})",
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are counted for each case because the log grows from one case to the next.
    auto before = node.db->ListAuditEntries(Context(), storage::AuditFilter{});
    ASSERT_TRUE(before) << before.error();
    canned.set(c.status, c.reply);
    http::ResponseRecorder rec = node.call(c.method, c.target, admin, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status);
    // Looking into the reply for the audit must not change what the client gets: refusals, the
    // text that is no JSON and the long reply all arrive byte for byte.
    EXPECT_EQ(rec.BodyText(), c.reply);
    auto after = node.db->ListAuditEntries(Context(), storage::AuditFilter{});
    ASSERT_TRUE(after) << after.error();
    if (c.action.empty()) {
      EXPECT_EQ(after->size(), before->size());
      continue;
    }
    // One row exactly; the size also makes the element taken below exist.
    ASSERT_EQ(after->size(), before->size() + 1);
    // The highest ID is the row written last, whatever order the list comes in.
    const models::AuditEntry& row =
        *std::ranges::max_element(*after, {}, [](const models::AuditEntry& e) { return e.ID; });
    EXPECT_EQ(row.Action, c.action);
    EXPECT_EQ(row.ResourceType, c.resourceType);
    EXPECT_EQ(row.ActorLogin, "admin");
    // The node's id is common to all audited cases, so it is added here and left out of the table.
    // Both sides are compared as JSON values, so spacing in the stored text does not matter.
    nvr::json::Sorted details = c.details;
    details["node_id"] = peerID.String();
    EXPECT_EQ(nvr::json::Sorted::parse(row.Details), details);
  }
}

// Two ways a forward can fail on this side. With a secret the peer is dialled and cannot be
// reached, which is a 502; without one the proxy has nothing to identify itself with and gives
// 503.
TEST(NodeProxy, UnreachablePeerOrNoSecret) {
  // A server is started and destroyed in the inner block just to get a port on which nothing
  // listens any more.
  uint16_t closedPort = 0;
  {
    http::testing::TestServer gone(echoPeer());
    closedPort = gone.Port();
  }
  for (std::string_view secret : {testing::kClusterSecret, std::string_view()}) {
    SCOPED_TRACE(secret);
    // The secret is fixed when the node is built, so each pass makes its own node, which also
    // starts with an empty log.
    TestNode node(secret);
    std::string admin = node.setupAdmin();
    models::UUID peerID = models::UUID::New();
    node.cluster.SetLiveNodes(
        {{.ID = peerID, .APIAddress = fmt::format("http://127.0.0.1:{}", closedPort)}});
    http::ResponseRecorder rec =
        node.call("GET", "/client-api/metrics/node/" + peerID.String() + "/system", admin);
    EXPECT_EQ(rec.StatusCode(), secret.empty() ? 503 : 502);
    // The client sees the same text in both cases; the log tells them apart.
    EXPECT_EQ(rec.BodyText(), "internal error\n");
    auto logged = node.logs->WithMsg("api error");
    ASSERT_FALSE(logged.empty());
    // Just the start is compared after "proxy to", since the rest is the network's own error text.
    EXPECT_TRUE(std::string(logged.back()["err"])
                    .starts_with(secret.empty() ? "cluster secret not configured"
                                                : "proxy to " + peerID.String() + ": "))
        << logged.back()["err"];
  }
}

// The two routes draw on one bucket, so someone trying passwords gains nothing by switching
// between them.
TEST(ApiChain, SetupAndLoginShareTheServersLimiter) {
  TestNode node;
  // Malformed bodies are refused right after the limiter, so these ten take
  // the whole burst long before a token comes back (one every 6 s).
  for (int i = 0; i < 10; ++i) {
    // 400 and not 429: the limiter still had a token for this request. A full bucket holds ten, so
    // the last pass, i = 9, takes the last one.
    EXPECT_EQ(node.call("POST", "/client-api/auth/setup", "", "x").StatusCode(), 400) << i;
  }
  // The eleventh request goes to the other route and finds the bucket emptied by setup. Its body
  // is just as malformed, so a 429 in place of a 400 shows that the limiter comes before the body
  // is read.
  http::ResponseRecorder refused = node.call("POST", "/client-api/auth/login", "", "x");
  EXPECT_EQ(refused.StatusCode(), 429);
  EXPECT_EQ(refused.BodyText(), "too many requests\n");
}

// A peer asks for the newest sequence number and then reads the events after the last one it has,
// page by page.
TEST(SyncRoutes, PeersPullTheLogInPages) {
  TestNode node;
  // The fresh log numbers the events 1, 2 and 3, and the pages below are checked by these ids.
  for (int i = 0; i < 3; ++i) {
    models::ClusterEvent ev{.EventType = "preferences_updated",
                            .Payload = "{}",
                            .NodeOrigin = node.cluster.NodeID(),
                            .CreatedAt = std::chrono::system_clock::now()};
    ASSERT_TRUE(node.db->AppendEvent(Context(), ev));
  }
  // Sends the request as a peer would, with the secret, and expects a 200 even for malformed
  // parameters.
  auto get = [&](std::string target) {
    testing::RequestSpec s{.target = std::move(target)};
    s.headers.Set("X-Cluster-Secret", std::string(testing::kClusterSecret));
    http::ResponseRecorder rec = node.call(s);
    EXPECT_EQ(rec.StatusCode(), 200) << rec.BodyText();
    return models::Json::parse(rec.BodyText());
  };
  EXPECT_EQ(get("/internal/sync/seq"), (models::Json{{"max_local_id", 3}}));

  struct Case {
    std::string_view query;
    std::vector<int64_t> localIDs;
  };
  // `after` is exclusive: with after=1 the page starts at 2, and with after=3 it is empty. The
  // number of twenty nines is beyond the largest 64-bit value, about 9.2e18, and is taken as that
  // value, after which there are no events. Its negative counterpart becomes the smallest value,
  // so all three come back.
  const Case cases[] = {
      {"", {1, 2, 3}},
      {"?after=1", {2, 3}},
      {"?after=1&limit=1", {2}},
      {"?after=x&limit=0", {1, 2, 3}},  // malformed after is 0, limit 0 is the cap
      {"?after=3", {}},
      // Beyond the 64-bit range: the nearest end of it.
      {"?after=99999999999999999999", {}},
      {"?after=-99999999999999999999&limit=1001", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    models::Json page = get("/internal/sync/events" + std::string(c.query));
    // An empty page is still an array, not null, so a peer can loop over it without a special
    // case.
    ASSERT_TRUE(page.is_array());
    std::vector<int64_t> ids;
    for (const models::Json& ev : page) ids.push_back(ev.at("local_id").get<int64_t>());
    EXPECT_EQ(ids, c.localIDs);
  }
}

// The address asks for port 0, so the system picks a free one; Port() tells which once Start has
// returned.
TEST(ApiServer, StartsOnceAndReportsAListenerFailure) {
  TestNode node;
  ASSERT_TRUE(node.srv->Start());
  uint16_t port = node.srv->Port().value_or(0);
  ASSERT_NE(port, 0);
  // The second Start is refused and leaves the running listener alone, which the single "api
  // listening" record below confirms.
  EXPECT_FALSE(node.srv->Start());
  auto listening = node.logs->WithMsg("api listening");
  ASSERT_EQ(listening.size(), 1u);
  // The record holds the configured address, still with port 0, and not the port that was bound.
  EXPECT_EQ(listening[0]["addr"], "127.0.0.1:0");

  // The first node still listens on this port, so the second cannot bind it and Start returns the
  // failure. That is why the first is shut down only at the end.
  TestNode taken(testing::kClusterSecret, fmt::format("127.0.0.1:{}", port));
  EXPECT_FALSE(taken.srv->Start());

  // With no request in flight the shutdown finishes well before its deadline and reports success.
  EXPECT_TRUE(node.srv->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5))));
}

// One user holds at most its share of WebSocket sessions: one more is refused
// with 429 and its connection closed, another user still gets in, and a
// session that ends gives its place back.
TEST(ApiServer, OneUserHoldsAtMostItsShareOfWebSocketSessions) {
  TestNode node;
  ASSERT_TRUE(node.srv->Start());
  const std::string admin = node.setupAdmin();
  const std::string other = node.userWith(admin, "other", {"live_view"});
  const std::string events =
      fmt::format("ws://127.0.0.1:{}/client-api/ws?token=", node.srv->Port().value_or(0));
  // The token goes in the query, the other place besides the Authorization header where the token
  // check looks.
  auto dial = [&](const std::string& token) {
    return ws::Dial(node.rt, Context(), events + token, {});
  };
  // Holds the connections open; one dropped here could end its session and free a place before the
  // limit is reached.
  std::vector<std::shared_ptr<ws::Conn>> held;
  // Without a budget of its own, the server's bound is that of a node at
  // 1,024 open files: a quarter of the clients' 512 places.
  ASSERT_EQ(node.srv->LiveSessionBounds().per_user, 128u);
  // Fills the user's share exactly: all 128 must be accepted, which shows that the limit does not
  // come one too early.
  for (size_t i = 0; i < node.srv->LiveSessionBounds().per_user; ++i) {
    auto c = dial(admin);
    ASSERT_TRUE(c) << i << ": " << c.error();
    held.push_back(*c);
  }
  // The 129th session of the same user.
  auto over = dial(admin);
  ASSERT_FALSE(over);
  // The dial error carries the HTTP reply of the failed handshake. Without it the test could not
  // tell a refusal by the server from a connection that broke.
  const ws::HandshakeError* refused = over.error().Payload<ws::HandshakeError>();
  ASSERT_NE(refused, nullptr) << over.error();
  EXPECT_EQ(refused->status, 429);
  EXPECT_TRUE(dial(other)) << "another user's sessions are counted apart";

  held.front()->Close();
  bool again = false;
  // The server notices the closed socket some time after Close returns, so the dial is repeated
  // for up to 500 times 20 ms, ten seconds in all. Until the place is free each attempt is refused
  // and takes none.
  for (int i = 0; i < 500 && !again; ++i) {
    again = dial(admin).has_value();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again) << "the closed session's place is free once the server saw it end";
  for (auto& c : held) c->Close();
}

// An incident the engine delivers has to end up in two places besides the clients: as a broadcast
// to the cluster and as an event in the store, from which peers that missed the broadcast can read
// it.
TEST(ApiServer, IncidentChangesArePushedAndReplicated) {
  TestNode node;
  // True before Start, because the constructor of Server sets the delivery.
  ASSERT_TRUE(node.incidents.HasDeliverFunc());
  ASSERT_TRUE(node.srv->Start());
  // The node starts and stops the engine; the server only delivers for it.
  EXPECT_FALSE(node.incidents.Started());

  models::Incident inc;
  inc.ID = models::UUID::New();
  inc.Title = "camera offline";
  // The second argument says whether the incident is new, and it decides between the event types
  // "incident_opened" and "incident_updated".
  node.incidents.Deliver(inc, true);
  inc.Title = "camera offline again";
  node.incidents.Deliver(inc, false);

  std::vector<std::string> gossiped;
  for (const models::ClusterEvent& ev : node.cluster.Broadcasts()) gossiped.push_back(ev.EventType);
  // The order matters: a peer has to learn of the opening before the update.
  EXPECT_EQ(gossiped, (std::vector<std::string>{"incident_opened", "incident_updated"}));
  auto stored = node.db->ListEventsSince(Context(), 0, 10);
  // Two layers to check: the call may fail, and its result may hold no list. The dereferences
  // below rely on both.
  ASSERT_TRUE(stored && stored->has_value());
  ASSERT_EQ((*stored)->size(), 2u);
  // The second stored event belongs to the second delivery, so its payload must have the changed
  // title.
  auto payload = models::Json::parse((**stored)[1].Payload);
  EXPECT_EQ(payload["incident"]["title"], "camera offline again");
}

TEST(ApiServer, VisionResultsGoToTheEngineAndItsFailureIsLogged) {
  TestNode node;
  models::VisionEvent ev;
  ev.JobID = "job-1";
  // The engine is told to fail before the event is given to it.
  node.incidents.visionResult = Fail("no anchor camera");
  // IngestVision returns nothing, so the log is where its caller's failure can be seen. The server
  // has not been started: handing the event to the engine needs no listener.
  node.srv->IngestVision(Context(), ev);
  ASSERT_EQ(node.incidents.Vision().size(), 1u);
  EXPECT_EQ(node.incidents.Vision()[0].JobID, "job-1");
  // A warning and not an error, and one record for one event.
  auto warned = node.logs->WithMsg("incident: handle vision");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["err"], "no anchor camera");
}

// A body past the route's limit is answered 413 at once, and the reply reaches
// a client that is still sending: the rest is read and dropped, not reset.
TEST(ApiServerTest, ABodyOverTheRouteLimitIsRefusedWhileItIsSent) {
  // Uses a raw connection because the test has to go on sending after the server has answered, and
  // must see a reset if one comes.
  TestNode node;
  ASSERT_TRUE(node.srv->Start());
  http::testing::RawConn conn(node.srv->Port().value_or(0));
  ASSERT_TRUE(conn.Connected());
  // 10 MiB, announced in Content-Length and then really sent.
  const size_t size = 10 << 20;
  // The body has exactly the announced length: `{"login":"` takes 10 bytes and the closing `"}`
  // takes 2, which leaves size - 12 for the filling. A shorter body would leave the server waiting
  // for the rest.
  bool sent = conn.Send(fmt::format("POST /client-api/auth/login HTTP/1.1\r\nHost: node\r\n"
                                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                    size)) &&
              conn.Send(R"({"login":")" + std::string(size - 12, 'x') + R"("})");
  EXPECT_TRUE(sent) << "the connection was reset while the body was sent";
  // The server closes the connection after the refusal, so reading to the end terminates and
  // Data() holds the complete reply.
  EXPECT_TRUE(conn.ReadToEOF());
  EXPECT_TRUE(conn.Data().starts_with("HTTP/1.1 413 ")) << conn.Data().substr(0, 200);
  // The blank line in front ends the headers, so this checks that the body is this one line with
  // nothing before or after it.
  EXPECT_TRUE(conn.Data().ends_with("\r\n\r\nrequest body too large\n")) << conn.Data();
}

}  // namespace
}  // namespace nvr::api
