// The account endpoints over a real SQLite store: first setup, login, refresh
// and logout with the refresh cookie, and preferences through the server's
// route table and gates; users and groups on their handlers with fakes of the
// event bus and the client push; and the audit rows they write.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/internal/api/accounts/admin_group.h"
#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/accounts/client_auth_endpoints.h"
#include "server/internal/api/accounts/groups.h"
#include "server/internal/api/accounts/preferences.h"
#include "server/internal/api/accounts/users.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/auth/password.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_routes_testing.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;
using testing::MakeRequest;

constexpr std::string_view kPassword = "s3cret-pass";

std::string credentials(std::string_view login, std::string_view password) {
  return Json{{"login", login}, {"password", password}}.dump();
}

// The value of the refresh cookie a reply sets, or nullopt when it sets none.
std::optional<std::string> setCookieValue(const http::ResponseRecorder& rec) {
  std::string header = rec.SentHeader().Get("Set-Cookie");
  std::string prefix = std::string(kRefreshCookie) + "=";
  if (!header.starts_with(prefix)) return std::nullopt;
  return header.substr(prefix.size(), header.find(';') - prefix.size());
}

Json body(const http::ResponseRecorder& rec) { return Json::parse(rec.BodyText()); }

// Accounts stored as another node's replication would store them.
models::Group storedGroup(storage::Storage& db, std::string name,
                          std::vector<models::Permission> perms) {
  models::Group g{.ID = UUID::New(), .Name = std::move(name), .Description = "d"};
  g.Permissions = std::move(perms);
  g.CameraGroupIDs = std::vector<UUID>{};
  g.CreatedAt = g.UpdatedAt = ParseTime("2025-01-01T00:00:00Z").value();
  EXPECT_TRUE(db.CreateGroup(Context(), g));
  return g;
}
models::ClientUser storedUser(storage::Storage& db, std::string login, const UUID& groupID,
                              bool enabled = true) {
  models::ClientUser u{.ID = UUID::New(),
                       .Login = std::move(login),
                       .PasswordHash = auth::HashPassword(kPassword).value(),
                       .GroupID = groupID,
                       .Enabled = enabled,
                       .CreatedAt = ParseTime("2025-01-01T00:00:00Z").value()};
  u.UpdatedAt = u.CreatedAt;
  EXPECT_TRUE(db.CreateClientUser(Context(), u));
  return u;
}

http::Headers requestID(std::string id) {
  http::Headers h;
  h.Set("X-Request-ID", std::move(id));
  return h;
}

// Through the server's route table and gates.
class Accounts : public testing::RouteTest {
 protected:
  models::Group storedGroup(std::string name, std::vector<models::Permission> perms) {
    return api::storedGroup(*node.db, std::move(name), std::move(perms));
  }
  models::ClientUser storedUser(std::string login, const UUID& groupID, bool enabled = true) {
    return api::storedUser(*node.db, std::move(login), groupID, enabled);
  }
  // A call without an access token, as before sign-in.
  http::ResponseRecorder anonymous(std::string method, std::string target, std::string body = "",
                                   http::Headers headers = {}) {
    return serve({.method = std::move(method),
                  .target = std::move(target),
                  .body = std::move(body),
                  .token = "",
                  .headers = std::move(headers)});
  }
  // The access token of a stored account, from the token service itself (no
  // audit row, no event).
  std::string tokenOf(std::string_view login) {
    return node.tokens.Login(ctx, login, kPassword).value().Pair.AccessToken;
  }
};

// The audit log of the real store.
class auditRowWriter final : public auditInserter {
 public:
  explicit auditRowWriter(storage::Storage& s) : s_(s) {}
  // auditInserter
  Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override {
    return s_.InsertAuditEntry(ctx, e);
  }

 private:
  storage::Storage& s_;
};

// The user and group handlers over a real store, with fakes of the event bus
// and the client push, mounted as the client table mounts them but without
// the token check: what each change pushes to the clients it concerns.
struct AccountHandlers : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  auth::testing::StorageUsers tokenStore{*db};
  auth::ClientService tokens{tokenStore};
  testing::FakeEventBus eb;
  testing::FakeClientPush ws;
  FakeClock limiterClock;
  UUID nodeID = UUID::New();
  auditRowWriter rowWriter{*db};
  auditWrapper auditor{log::Logger(), nodeID, rowWriter, eb};
  base b{log::Logger()};
  clientUserHandlers usersH{b, eb, *db, *db, ws};
  groupHandlers groupsH{b, eb, *db, ws};
  http::Mux mux = routes();
  Context ctx;

  http::Mux routes() {
    http::Mux m;
    auto bind = [](auto* h, auto fn) {
      return [h, fn](http::ResponseWriter& w, http::Request& r) { (h->*fn)(w, r); };
    };
    m.Handle("GET /client-api/client-users", bind(&usersH, &clientUserHandlers::listClientUsers));
    m.Handle("POST /client-api/client-users",
             audited(bind(&usersH, &clientUserHandlers::createClientUser)));
    m.Handle("GET /client-api/client-users/{id}",
             bind(&usersH, &clientUserHandlers::getClientUser));
    m.Handle("PUT /client-api/client-users/{id}",
             audited(bind(&usersH, &clientUserHandlers::updateClientUser)));
    m.Handle("DELETE /client-api/client-users/{id}",
             audited(bind(&usersH, &clientUserHandlers::deleteClientUser)));
    m.Handle("GET /client-api/groups", bind(&groupsH, &groupHandlers::listGroups));
    m.Handle("POST /client-api/groups", audited(bind(&groupsH, &groupHandlers::createGroup)));
    m.Handle("GET /client-api/groups/permissions", bind(&groupsH, &groupHandlers::listPermissions));
    m.Handle("GET /client-api/groups/{id}", bind(&groupsH, &groupHandlers::getGroup));
    m.Handle("PUT /client-api/groups/{id}", audited(bind(&groupsH, &groupHandlers::updateGroup)));
    m.Handle("DELETE /client-api/groups/{id}",
             audited(bind(&groupsH, &groupHandlers::deleteGroup)));
    return m;
  }
  http::Handler audited(http::Handler h) { return auditor.withAudit(std::move(h)); }

  struct Call {
    std::string method, target, body;
    http::Headers headers{};
    std::string asUser{};  // the caller's user id, as the token check sets it
    std::string requestID{};
  };
  http::ResponseRecorder serve(Call c) {
    http::Request r = MakeRequest({.method = c.method,
                                   .target = c.target,
                                   .headers = c.headers,
                                   .body = c.body,
                                   .remoteAddr = "127.0.0.1:40000"});
    if (!c.asUser.empty()) setClientIdentity(r, {.UserID = c.asUser, .Login = "caller"});
    if (!c.requestID.empty()) setRequestID(r, c.requestID);
    http::ResponseRecorder rec;
    mux.ServeHTTP(rec, r);
    return rec;
  }

  std::vector<models::AuditEntry> auditRows() {
    auto rows = db->ListAuditEntries(ctx, storage::AuditFilter{});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<models::AuditEntry> out = rows ? *rows : std::vector<models::AuditEntry>{};
    std::ranges::reverse(out);  // oldest first
    return out;
  }
  models::Group storedGroup(std::string name, std::vector<models::Permission> perms) {
    return api::storedGroup(*db, std::move(name), std::move(perms));
  }
  models::ClientUser storedUser(std::string login, const UUID& groupID, bool enabled = true) {
    return api::storedUser(*db, std::move(login), groupID, enabled);
  }
};

TEST_F(Accounts, SetupLoginRefreshLogout) {
  EXPECT_EQ(anonymous("GET", "/client-api/auth/status").BodyText(), "{\"setup_required\":true}\n");

  auto setup = anonymous("POST", "/client-api/auth/setup", credentials("admin", kPassword),
                         requestID("req-setup"));
  ASSERT_EQ(setup.StatusCode(), 200) << setup.BodyText();
  Json reply = body(setup);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "camera_group_ids", "expires_in",
                                            "group_id", "login", "permissions", "user_id"}));
  EXPECT_EQ(reply["camera_group_ids"], Json::array());
  EXPECT_EQ(reply["expires_in"], 900);
  EXPECT_EQ(reply["login"], "admin");
  EXPECT_EQ(reply["group_id"], adminGroupID().String());  // one id on every node
  EXPECT_EQ(reply["permissions"].size(), 14u);
  EXPECT_FALSE(reply.contains("refresh_token"));
  std::optional<std::string> refresh = setCookieValue(setup);
  ASSERT_TRUE(refresh && !refresh->empty());
  EXPECT_EQ(setup.SentHeader().Get("Set-Cookie"),
            "nvr_client_refresh=" + *refresh + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  std::string adminID = reply["user_id"];
  EXPECT_EQ(eventKinds(),
            (std::vector<std::string>{"broadcast group_updated", "broadcast client_user_updated",
                                      "append audit_log_entry"}));

  EXPECT_EQ(anonymous("GET", "/client-api/auth/status").BodyText(), "{\"setup_required\":false}\n");
  auto again = anonymous("POST", "/client-api/auth/setup", credentials("other", kPassword));
  EXPECT_EQ(again.StatusCode(), 409);
  EXPECT_EQ(again.BodyText(), "setup already completed\n");

  auto wrong = anonymous("POST", "/client-api/auth/login", credentials("admin", "not-it"),
                         requestID("req-wrong"));
  EXPECT_EQ(wrong.StatusCode(), 401);
  EXPECT_EQ(wrong.BodyText(), "invalid credentials\n");
  auto login = anonymous("POST", "/client-api/auth/login", credentials("admin", kPassword),
                         requestID("req-login"));
  ASSERT_EQ(login.StatusCode(), 200);
  std::optional<std::string> loginRefresh = setCookieValue(login);
  ASSERT_TRUE(loginRefresh);

  http::Headers withCookie = requestID("req-logout");
  withCookie.Set("Cookie", "theme=dark; nvr_client_refresh=" + *loginRefresh);
  auto refreshed = anonymous("POST", "/client-api/auth/refresh", "", withCookie);
  ASSERT_EQ(refreshed.StatusCode(), 200) << refreshed.BodyText();
  EXPECT_EQ(body(refreshed)["user_id"], adminID);
  ASSERT_TRUE(setCookieValue(refreshed));
  EXPECT_FALSE(setCookieValue(refreshed)->empty());

  auto logout = anonymous("POST", "/client-api/auth/logout", "", withCookie);
  EXPECT_EQ(logout.StatusCode(), 204);
  EXPECT_EQ(logout.BodyText(), "");
  EXPECT_EQ(logout.SentHeader().Get("Set-Cookie"),
            "nvr_client_refresh=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Anonymous, or with a token that is no refresh token: cleared cookie, no
  // row in anyone's name.
  EXPECT_EQ(anonymous("POST", "/client-api/auth/logout").StatusCode(), 204);
  http::Headers accessCookie;
  accessCookie.Set("Cookie", "nvr_client_refresh=" + reply["access_token"].get<std::string>());
  EXPECT_EQ(anonymous("POST", "/client-api/auth/logout", "", accessCookie).StatusCode(), 204);

  struct Row {
    std::string action, actorType, actorID, actorLogin, resourceType, resourceID, details,
        requestID;
  };
  std::vector<Row> rows;
  for (const auto& e : auditRows()) {
    rows.push_back({e.Action, e.ActorType, e.ActorID, e.ActorLogin, e.ResourceType, e.ResourceID,
                    e.Details, e.RequestID});
    EXPECT_EQ(e.IPAddress, "127.0.0.1");
    EXPECT_EQ(e.NodeOrigin, node.cluster.NodeID().String());
  }
  auto want = std::vector<Row>{
      {"client_setup", "client", adminID, "admin", "client_user", adminID, R"({"login":"admin"})",
       "req-setup"},
      {"client_login_failed", "client", "", "admin", "", "", "{}", "req-wrong"},
      {"client_login", "client", adminID, "admin", "", "", "{}", "req-login"},
      {"client_logout", "client", adminID, "admin", "", "", "{}", "req-logout"},
  };
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].action);
    EXPECT_EQ(rows[i].action, want[i].action);
    EXPECT_EQ(rows[i].actorType, want[i].actorType);
    EXPECT_EQ(rows[i].actorID, want[i].actorID);
    EXPECT_EQ(rows[i].actorLogin, want[i].actorLogin);
    EXPECT_EQ(rows[i].resourceType, want[i].resourceType);
    EXPECT_EQ(rows[i].resourceID, want[i].resourceID);
    EXPECT_EQ(rows[i].details, want[i].details);
    EXPECT_EQ(rows[i].requestID, want[i].requestID);
  }
}

TEST_F(Accounts, RefusedRequestsOfTheOpenRoutes) {
  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  models::ClientUser admin = storedUser("admin", admins.ID);
  models::ClientUser gone = storedUser("gone", admins.ID);
  models::ClientUser off = storedUser("off", admins.ID);
  auto refreshOf = [&](const models::ClientUser& u) {
    return node.tokens.Login(ctx, u.Login, kPassword).value().Pair.RefreshToken;
  };
  std::string goneRefresh = refreshOf(gone), offRefresh = refreshOf(off);
  std::string access = node.tokens.Login(ctx, "admin", kPassword).value().Pair.AccessToken;
  ASSERT_TRUE(node.db->DeleteClientUser(ctx, gone.ID));
  off.Enabled = false;
  ASSERT_TRUE(node.db->UpdateClientUser(ctx, off));

  constexpr std::string_view login = "/client-api/auth/login", refresh = "/client-api/auth/refresh";
  struct Case {
    std::string_view name, path;
    std::string body;
    std::optional<std::string> cookie;  // nullopt: no Cookie header
    int status;
    std::string_view reply;
    std::optional<std::string> setCookie;  // nullopt: the reply leaves the cookie alone
  };
  const std::string cleared = "";
  const std::string bigPassword(1000, 'x');
  for (const Case& c : {
           Case{"login without password",
                login,
                R"({"login":"admin"})",
                {},
                400,
                "login and password required",
                {}},
           Case{"login body not JSON", login, "{", {}, 400, "invalid request body", {}},
           Case{"login body over 1024 bytes",
                login,
                credentials("admin", bigPassword),
                {},
                413,
                "request body too large",
                {}},
           Case{"refresh without cookie", refresh, "", {}, 401, "no refresh token", {}},
           Case{"refresh with an empty cookie", refresh, "", "", 401, "no refresh token", {}},
           Case{"access token as refresh cookie", refresh, "", access, 401, "invalid refresh token",
                cleared},
           Case{"garbage cookie", refresh, "", "abc.def.ghi", 401, "invalid refresh token",
                cleared},
           Case{"deleted user", refresh, "", goneRefresh, 401, "user not found", {}},
           Case{"disabled user", refresh, "", offRefresh, 403, "user account is disabled", {}},
       }) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    if (c.cookie) h.Set("Cookie", "nvr_client_refresh=" + *c.cookie);
    auto rec = anonymous("POST", std::string(c.path), c.body, h);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), std::string(c.reply) + "\n");
    EXPECT_EQ(setCookieValue(rec), c.setCookie);
  }
  // None of these reached the token service: nothing is audited.
  EXPECT_TRUE(auditRows().empty());
}

// Setup reads at most 1024 bytes; a password that bcrypt would cut at a NUL
// byte is refused as input, at setup as at user creation.
TEST_F(Accounts, SetupAndNewUsersRefuseLargeBodiesAndNULBytes) {
  const std::string nul("abc\0defgh", 9);
  auto sized = [](size_t size) {  // a body of exactly `size` bytes
    return credentials("admin", std::string(size - credentials("admin", "").size(), 'x'));
  };
  ASSERT_EQ(sized(1024).size(), 1024u);
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view reply;
    int status = 400;
  };
  for (const Case& c : {
           Case{"password with a NUL byte", credentials("admin", nul),
                "password must not contain a NUL byte"},
           Case{"body of 1024 bytes", sized(1024), "password must be at most 72 characters"},
           Case{"body of 1025 bytes", sized(1025), "request body too large", 413},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = anonymous("POST", "/client-api/auth/setup", c.body);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), std::string(c.reply) + "\n");
  }
  auto groups = node.db->ListGroups(ctx);
  ASSERT_TRUE(groups);
  EXPECT_TRUE(!*groups || (*groups)->empty());

  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  storedUser("admin", admins.ID);
  auto user = serve(
      {.method = "POST",
       .target = "/client-api/client-users",
       .body = Json{{"login", "eve"}, {"password", nul}, {"group_id", admins.ID.String()}}.dump(),
       .token = tokenOf("admin")});
  EXPECT_EQ(user.StatusCode(), 400);
  EXPECT_EQ(user.BodyText(), "password must not contain a NUL byte\n");
  EXPECT_TRUE(events().empty());
}

TEST_F(Accounts, TheRefreshCookieIsSecureOnlyBehindHTTPS) {
  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  storedUser("admin", admins.ID);
  for (auto [proto, secure] :
       {std::pair{"", false}, {"https", true}, {"HTTPS", false}, {"http", false}}) {
    SCOPED_TRACE(proto);
    http::Headers h;
    if (*proto) h.Set("X-Forwarded-Proto", proto);
    auto rec = anonymous("POST", "/client-api/auth/login", credentials("admin", kPassword), h);
    ASSERT_EQ(rec.StatusCode(), 200);
    std::string cookie = rec.SentHeader().Get("Set-Cookie");
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, secure) << cookie;
  }
}

TEST_F(AccountHandlers, SetupAndLoginShareOneLimiterPerClient) {
  auth::rateLimiter one{1.0 / 6, 1, limiterClock};
  clientAuthHandlers h{b, tokens, *db, *db, eb, one};
  auto call = [&](auto fn, std::string body) {
    http::Request r = MakeRequest({.method = "POST", .body = std::move(body)});
    http::ResponseRecorder rec;
    (h.*fn)(rec, r);
    return rec;
  };
  EXPECT_EQ(
      call(&clientAuthHandlers::clientAuthLogin, credentials("nobody", kPassword)).StatusCode(),
      401);
  auto limited = call(&clientAuthHandlers::clientAuthSetup, credentials("admin", kPassword));
  EXPECT_EQ(limited.StatusCode(), 429);
  EXPECT_EQ(limited.BodyText(), "too many requests\n");
}

TEST_F(Accounts, SetupReusesTheAdministratorsGroupOfDeletedAccounts) {
  models::Group left = storedGroup("Administrators", {"live_view"});
  auto rec = anonymous("POST", "/client-api/auth/setup", credentials("admin", kPassword));
  ASSERT_EQ(rec.StatusCode(), 200) << rec.BodyText();
  EXPECT_EQ(body(rec)["group_id"], left.ID.String());
  EXPECT_EQ(body(rec)["permissions"], Json(models::AllPermissions()));
  auto groups = node.db->ListGroups(ctx);
  ASSERT_TRUE(groups && *groups);
  ASSERT_EQ((*groups)->size(), 1u);
  EXPECT_EQ((*groups)->front().Permissions, models::AllPermissions());
}

TEST_F(Accounts, ConcurrentSetupsMakeOneAccount) {
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = anonymous("POST", "/client-api/auth/setup",
                              credentials("admin" + std::to_string(i), kPassword))
                        .StatusCode();
    });
  }
  for (auto& t : threads) t.join();
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ((*node.db->ListClientUsers(ctx))->size(), 1u);
  EXPECT_EQ((*node.db->ListGroups(ctx))->size(), 1u);
}

TEST_F(AccountHandlers, ReconcileRestoresTheAdministratorsGroupOnce) {
  models::Group admins = storedGroup("Administrators", {"live_view", "playback"});
  storedGroup("administrators", {"live_view"});  // not the name: left alone
  reconcileAdminPermissions(ctx, *db, eb, log::Logger());
  EXPECT_EQ(db->GetGroup(ctx, admins.ID)->Permissions, models::AllPermissions());
  EXPECT_EQ(eb.Kinds(), std::vector<std::string>{"broadcast group_updated"});
  reconcileAdminPermissions(ctx, *db, eb, log::Logger());  // in order now: nothing to do
  EXPECT_EQ(eb.Events().size(), 1u);
  EXPECT_TRUE(permsEqual({"view_vision", "live_view", "playback", "floor_plan_view", "manage_users",
                          "manage_cameras", "view_audit", "view_cluster", "manage_floor_plans",
                          "manage_storage", "manage_remote_access", "manage_cluster",
                          "manage_vision", "respond_incidents"}));
  std::vector<models::Permission> short13 = models::AllPermissions();
  short13.pop_back();
  std::vector<models::Permission> doubled = short13;
  doubled.push_back("live_view");
  EXPECT_FALSE(permsEqual(short13));
  EXPECT_FALSE(permsEqual(doubled));  // 14 entries, one missing
}

TEST_F(AccountHandlers, RefusedAccountAndGroupChanges) {
  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  models::Group viewers = storedGroup("viewers", {"live_view"});
  models::ClientUser admin = storedUser("admin", admins.ID);
  storedUser("bob", viewers.ID);
  std::string missing = UUID::New().String();
  std::string users = "/client-api/client-users", groups = "/client-api/groups";
  auto userBody = [&](std::string_view login, std::string groupID) {
    return Json{{"login", login}, {"password", kPassword}, {"group_id", groupID}}.dump();
  };

  struct Case {
    std::string_view name;
    std::string method, target, body;
    int status;
    std::string reply;
  };
  for (const Case& c : {
           Case{"user body not JSON", "POST", users, "{\"login\":", 400, "invalid request body"},
           Case{"user body of the wrong type", "POST", users, R"({"login":5})", 400,
                "invalid request body"},
           Case{"user body over 4 KiB", "POST", users,
                userBody(std::string(5000, 'a'), admins.ID.String()), 413,
                "request body too large"},
           Case{"user without group", "POST", users, R"({"login":"eve","password":"123456"})", 400,
                "group_id is required"},
           Case{"user of a missing group", "POST", users, userBody("eve", missing), 400,
                "group not found"},
           Case{"duplicate login", "POST", users, userBody("bob", admins.ID.String()), 409,
                "login already exists"},
           Case{"rename to a taken login", "PUT", users + "/" + admin.ID.String(),
                R"({"login":"bob"})", 409, "login already exists"},
           Case{"move to the nil group", "PUT", users + "/" + admin.ID.String(),
                R"({"group_id":"00000000-0000-0000-0000-000000000000"})", 400,
                "group_id cannot be empty"},
           Case{"update with an empty body", "PUT", users + "/" + admin.ID.String(), "", 400,
                "invalid request body"},
           Case{"bad user id", "GET", users + "/not-a-uuid", "", 400, "invalid id"},
           Case{"user not found", "GET", users + "/" + missing, "", 404, "user not found"},
           Case{"update a missing user", "PUT", users + "/" + missing, "{}", 404, "user not found"},
           Case{"delete a missing user", "DELETE", users + "/" + missing, "", 404,
                "user not found"},
           Case{"group without name", "POST", groups, R"({"description":"x"})", 400,
                "name is required"},
           Case{"unknown permission", "POST", groups,
                R"({"name":"ops","permissions":["live_view","Live_View"]})", 400,
                "unknown permission: Live_View"},
           Case{"bad camera group id", "POST", groups,
                R"({"name":"ops","camera_group_ids":["abc"]})", 400,
                "invalid UUID \"abc\": invalid UUID length: 3"},
           Case{"duplicate group name", "POST", groups, R"({"name":"viewers"})", 409,
                "group name already exists"},
           Case{"emptied group name", "PUT", groups + "/" + viewers.ID.String(), R"({"name":""})",
                400, "name cannot be empty"},
           Case{"group not found", "GET", groups + "/" + missing, "", 404, "group not found"},
           Case{"group in use", "DELETE", groups + "/" + viewers.ID.String(), "", 409,
                "cannot delete group with 1 user(s)"},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = serve({c.method, c.target, c.body});
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.reply + "\n");
  }
  // A failed change names no action, so it leaves no row and no event.
  EXPECT_TRUE(auditRows().empty());
  EXPECT_TRUE(eb.Events().empty());
  EXPECT_TRUE(ws.Lines().empty());
}

TEST_F(AccountHandlers, AccountLifeIsRecordedPushedAndAudited) {
  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  std::string adminID = storedUser("admin", admins.ID).ID.String();

  auto created = serve(
      {"POST",
       "/client-api/groups",
       R"({"name":"ops","description":"<night>","permissions":["playback","live_view","playback"]})",
       {},
       adminID,
       "req-group"});
  ASSERT_EQ(created.StatusCode(), 201) << created.BodyText();
  EXPECT_NE(created.BodyText().find(R"("description":"\u003cnight\u003e")"), std::string::npos);
  Json group = body(created);
  std::string groupID = group["id"];
  EXPECT_EQ(group["permissions"], Json({"playback", "live_view"}));
  EXPECT_EQ(group["camera_group_ids"], Json::array());

  auto user =
      serve({"POST",
             "/client-api/client-users",
             Json{{"login", "carol"}, {"password", kPassword}, {"group_id", groupID}}.dump(),
             {},
             adminID,
             "req-user"});
  ASSERT_EQ(user.StatusCode(), 201) << user.BodyText();
  std::string carolID = body(user)["id"];
  EXPECT_EQ(body(user)["group_name"], "ops");
  EXPECT_EQ(body(user)["enabled"], true);  // absent means enabled
  EXPECT_FALSE(body(user).contains("password_hash"));
  EXPECT_FALSE(body(user).contains("PasswordHash"));

  auto updatedGroup = serve({"PUT",
                             "/client-api/groups/" + groupID,
                             R"({"name":"operators","permissions":[]})",
                             {},
                             adminID,
                             "req-g2"});
  ASSERT_EQ(updatedGroup.StatusCode(), 200);
  EXPECT_EQ(body(updatedGroup)["permissions"], Json::array());
  EXPECT_EQ(body(updatedGroup)["description"], "<night>");

  auto touched = serve({"PUT", "/client-api/client-users/" + carolID, "{}", {}, adminID, "req-u2"});
  ASSERT_EQ(touched.StatusCode(), 200);
  auto disabled = serve({"PUT",
                         "/client-api/client-users/" + carolID,
                         R"({"enabled":false})",
                         {},
                         adminID,
                         "req-u3"});
  ASSERT_EQ(disabled.StatusCode(), 200);
  EXPECT_EQ(body(disabled)["enabled"], false);
  EXPECT_EQ(serve({"DELETE", "/client-api/client-users/" + carolID, "", {}, adminID, "req-u4"})
                .StatusCode(),
            204);
  EXPECT_EQ(
      serve({"DELETE", "/client-api/groups/" + groupID, "", {}, adminID, "req-g3"}).StatusCode(),
      204);
  EXPECT_EQ(serve({"GET", "/client-api/client-users"}).BodyText().find("carol"), std::string::npos);

  std::vector<std::string> changes;
  for (const std::string& kind : eb.Kinds()) {
    if (kind != "append audit_log_entry") changes.push_back(kind);
  }
  EXPECT_EQ(changes,
            (std::vector<std::string>{"broadcast group_updated", "broadcast client_user_updated",
                                      "broadcast group_updated", "broadcast client_user_updated",
                                      "broadcast client_user_updated",
                                      "broadcast client_user_deleted", "broadcast group_deleted"}));
  Json userEvent = eb.Events()[2].payload;
  EXPECT_EQ(userEvent["user_id"], carolID);
  EXPECT_EQ(userEvent["group_id"], groupID);
  EXPECT_FALSE(userEvent["user"].contains("password_hash"));
  std::string g = R"({"group_id":")" + groupID + R"("})";
  EXPECT_EQ(ws.Lines(), (std::vector<std::string>{
                            "group " + groupID + " group_updated " + g,
                            "user " + carolID + " group_updated " + g,
                            "user " + carolID + " group_updated " + g,
                            "user " + carolID + " force_logout {}",
                            "disconnect " + carolID,
                            "user " + carolID + " force_logout {}",
                            "disconnect " + carolID,
                            "group " + groupID + " group_deleted " + g,
                        }));

  std::vector<std::string> rows;
  for (const auto& e : auditRows()) {
    EXPECT_EQ(e.ActorType, "client");
    EXPECT_EQ(e.ActorID, adminID);
    EXPECT_EQ(e.ActorLogin, "caller");
    rows.push_back(fmt::format("{} {} {} {} {}", e.Action, e.ResourceType,
                               e.ResourceID == groupID   ? "G"
                               : e.ResourceID == carolID ? "U"
                                                         : e.ResourceID,
                               e.Details, e.RequestID));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"(group_created group G {"name":"ops"} req-group)",
                      R"(client_user_created client_user U {"login":"carol"} req-user)",
                      R"(group_updated group G {"name":"operators"} req-g2)",
                      "client_user_updated client_user U {} req-u2",
                      "client_user_updated client_user U {} req-u3",
                      "client_user_deleted client_user U {} req-u4",
                      "group_deleted group G {} req-g3",
                  }));
}

TEST_F(AccountHandlers, ListingsAnswerArrays) {
  EXPECT_EQ(serve({"GET", "/client-api/client-users"}).BodyText(), "[]\n");
  EXPECT_EQ(serve({"GET", "/client-api/groups"}).BodyText(), "[]\n");
  Json perms = body(serve({"GET", "/client-api/groups/permissions"}));
  ASSERT_EQ(perms.size(), 12u);
  EXPECT_EQ(perms[3], (Json{{"key", "manage_users"}, {"description", "Manage users & groups"}}));
  EXPECT_EQ(perms[11]["key"], "respond_incidents");
}

TEST_F(Accounts, PreferencesRoundTrip) {
  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  std::string me = storedUser("admin", admins.ID).ID.String();
  const std::string token = tokenOf("admin");
  auto get = [&] { return serve({.target = "/client-api/preferences", .token = token}); };
  auto put = [&](std::string doc) {
    return serve({.method = "PUT",
                  .target = "/client-api/preferences",
                  .body = std::move(doc),
                  .token = token});
  };

  auto first = get();
  EXPECT_EQ(first.StatusCode(), 200);
  EXPECT_EQ(first.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(first.BodyText(), "{}");

  for (std::string doc : {std::string(" {\"layout\": [1, 2]}\n"), std::string("null"),
                          std::string("42"), std::string("\"text\"")}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(put(doc).StatusCode(), 204);
    EXPECT_EQ(get().BodyText(), doc);
  }
  std::string biggest = "\"" + std::string(65534, 'x') + "\"";
  EXPECT_EQ(put(biggest).StatusCode(), 204);
  for (auto [doc, reply] : {std::pair{std::string(""), "invalid JSON"},
                            {std::string("{\"a\":"), "invalid JSON"},
                            {std::string("{} {}"), "invalid JSON"},
                            {"\"" + std::string(65535, 'x') + "\"", "request body too large"}}) {
    SCOPED_TRACE(reply);
    auto rec = put(doc);
    EXPECT_EQ(rec.StatusCode(), std::string_view(reply) == "request body too large" ? 413 : 400);
    EXPECT_EQ(rec.BodyText(), std::string(reply) + "\n");
  }
  EXPECT_EQ(get().BodyText(), biggest);

  EXPECT_EQ(eventKinds(), std::vector<std::string>(5, "append user_pref_updated"));
  Json stored = Json::parse(events().at(0).Payload);
  EXPECT_EQ(stored["user_id"], me);
  EXPECT_EQ(stored["data"], " {\"layout\": [1, 2]}\n");
  EXPECT_TRUE(auditRows().empty());

  // Preferences are always somebody's: the token check stops a caller
  // without one.
  auto nobody = anonymous("GET", "/client-api/preferences");
  EXPECT_EQ(nobody.StatusCode(), 401);
  EXPECT_EQ(nobody.BodyText(), "unauthorized\n");
}

}  // namespace
}  // namespace nvr::api
