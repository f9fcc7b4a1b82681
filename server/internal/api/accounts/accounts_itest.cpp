// The account endpoints over a real SQLite store, through the server's route
// table and gates: first setup, login, refresh and logout with the refresh
// cookie, users and groups with what they push to connected clients, and
// preferences; and the audit rows and events they write.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "server/internal/api/accounts/admin_group.h"
#include "server/internal/api/accounts/client_auth_endpoints.h"
#include "server/internal/api/accounts/groups.h"
#include "server/internal/api/accounts/preferences.h"
#include "server/internal/api/accounts/users.h"
#include "server/internal/api/push/hub.h"
#include "server/internal/auth/password.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_routes_testing.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"
#include "test/support/ws_conn.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;
using testing::MakeRequest;

// storedUser hashes this password and tokenOf signs in with it, so the two helpers only work
// together while they share it.
constexpr std::string_view kPassword = "s3cret-pass";

std::string credentials(std::string_view login, std::string_view password) {
  return Json{{"login", login}, {"password", password}}.dump();
}

// The value of the refresh cookie a reply sets, or nullopt when it sets none.
std::optional<std::string> setCookieValue(const http::ResponseRecorder& rec) {
  // A reply without the header gives nullopt, while one that clears the cookie gives an empty
  // string; the table of refused requests depends on that difference. In "nvr_client_refresh=abc;
  // Path=/" the prefix is 19 characters and the semicolon is at 22, so 3 characters, "abc", are
  // returned.
  std::string header = rec.SentHeader().Get("Set-Cookie");
  std::string prefix = std::string(kRefreshCookie) + "=";
  if (!header.starts_with(prefix)) return std::nullopt;
  return header.substr(prefix.size(), header.find(';') - prefix.size());
}

// Parsing throws on a plain-text error reply, so callers generally assert the status first to get
// a readable failure.
Json body(const http::ResponseRecorder& rec) { return Json::parse(rec.BodyText()); }

// Accounts stored as another node's replication would store them.
models::Group storedGroup(storage::Storage& db, std::string name,
                          std::vector<models::Permission> perms) {
  // Written straight to the store, past the handlers, so it leaves no audit row and no event.
  // Tests can then compare the full lists with what their own requests caused.
  models::Group g{.ID = UUID::New(), .Name = std::move(name), .Description = "d"};
  g.Permissions = std::move(perms);
  g.CameraGroupIDs = std::vector<UUID>{};
  g.CreatedAt = g.UpdatedAt = ParseTime("2025-01-01T00:00:00Z").value();
  EXPECT_TRUE(db.CreateGroup(Context(), g));
  return g;
}
models::ClientUser storedUser(storage::Storage& db, std::string login, const UUID& groupID,
                              bool enabled = true) {
  // The stored hash is a real one of kPassword, so these accounts can sign in through the token
  // service and the login route.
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

// The id sent here comes back in the RequestID of the audit row, which ties each row to the call
// that wrote it.
http::Headers requestID(std::string id) {
  http::Headers h;
  h.Set("X-Request-ID", std::move(id));
  return h;
}

// Through the server's route table and gates.
class Accounts : public testing::RouteTest {
 protected:
  models::Group storedGroup(std::string name, std::vector<models::Permission> perms) {
    // The api:: qualifier is needed: this member hides the free function of the same name, so an
    // unqualified call would find only the member and not compile.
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
    // value() throws when the login fails, so an unknown or disabled account ends the test here
    // instead of yielding an empty token.
    return node.tokens.Login(ctx, login, kPassword).value().Pair.AccessToken;
  }
  // A call with `token` and the request id `requestID`.
  http::ResponseRecorder as(const std::string& token, std::string method, std::string target,
                            std::string body = "", std::string requestID = "") {
    http::Headers h;
    // An empty id means the header is left out, not sent with an empty value.
    if (!requestID.empty()) h.Set("X-Request-ID", std::move(requestID));
    return serve({.method = std::move(method),
                  .target = std::move(target),
                  .body = std::move(body),
                  .token = token,
                  .headers = std::move(h)});
  }
  // The node's WebSocket hub, which the user and group changes push through.
  wsHub& hub() { return *node.parts->Shared().Hub; }
};

// A client of the node's WebSocket hub, connected as `scope` from
// construction: the frames the hub writes to it.
class HubClient {
 public:
  // hub.serve occupies its thread for as long as the connection lasts, so it runs in the
  // background. The constructor returns only after the hub has called the callback, so a push made
  // right after construction cannot miss this client.
  HubClient(wsHub& hub, wsScope scope) {
    served_ = std::async(std::launch::async, [this, &hub, scope = std::move(scope)] {
      hub.serve(conn_, scope, [this] {
        registered_.count_down();
        return std::vector<std::string>{};
      });
    });
    registered_.wait();
  }
  // The serving thread holds a pointer to this object, so it must stay at one address. A test that
  // needs to replace a client keeps it in a unique_ptr.
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;
  // Closing makes serve return. The future comes from std::async, so its destructor then waits for
  // the thread; being the last member it goes first, while the latch and the connection still
  // exist.
  ~HubClient() { conn_->Close(); }

  // Whether the hub closed the connection (waits a while for it).
  bool ClosedByHub() {
    // The future becomes ready only when serve has returned. After 10 s without that the answer is
    // false rather than a hang.
    return served_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  // Leaves (if still connected) and gives each frame written, in order:
  // "<type> <data>" for a message, "close" for the close frame.
  std::vector<std::string> End() {
    // Closing comes first so that serve can end, and the wait comes before the frames are read so
    // that none is still being written.
    conn_->Close();
    served_.wait();
    std::vector<std::string> out;
    for (const std::string& f : conn_->Written()) {
      if (f.starts_with("text ")) {
        // The five characters dropped are "text ". The frame text
        // {"type":"force_logout","data":{}} becomes "force_logout {}".
        Json m = Json::parse(f.substr(5));
        out.push_back(m["type"].get<std::string>() + " " + m["data"].dump());
      } else {
        // Whatever follows "close" in the frame is dropped, so tests compare only that a close was
        // written and where it stands in the order.
        out.push_back(f.starts_with("close") ? "close" : f);
      }
    }
    return out;
  }

 private:
  std::shared_ptr<testsupport::MemoryConn> conn_ = std::make_shared<testsupport::MemoryConn>();
  std::latch registered_{1};
  std::future<void> served_;
};

// The user and group handlers and the setup/login limiter on their own, with
// fakes of the event bus and the client push: what no request through the
// server can reach.
struct AccountHandlers : ::testing::Test {
  // The order of these members matters: each builds on earlier ones, and destruction runs
  // backwards, so the store and its pool go before the directory that holds the database file.
  testsupport::TempDir dir;
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  auth::testing::StorageUsers tokenStore{*db};
  auth::ClientService tokens{tokenStore};
  testing::FakeEventBus eb;
  testing::FakeClientPush ws;
  // The limiter takes its time from here, so its refill does not depend on how long a test runs.
  FakeClock limiterClock;
  base b{log::Logger()};
  Context ctx;

  models::Group storedGroup(std::string name, std::vector<models::Permission> perms) {
    return api::storedGroup(*db, std::move(name), std::move(perms));
  }
};

// Walks one account through its whole sign-in life. Each step builds on the state left by the one
// before, and the audit rows at the end are compared as one list in that order.
TEST_F(Accounts, SetupLoginRefreshLogout) {
  EXPECT_EQ(anonymous("GET", "/client-api/auth/status").BodyText(), "{\"setup_required\":true}\n");

  auto setup = anonymous("POST", "/client-api/auth/setup", credentials("admin", kPassword),
                         requestID("req-setup"));
  ASSERT_EQ(setup.StatusCode(), 200) << setup.BodyText();
  Json reply = body(setup);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The complete key list is compared, so a field added to the reply by mistake fails the test
  // too.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "camera_group_ids", "expires_in",
                                            "group_id", "login", "permissions", "user_id"}));
  EXPECT_EQ(reply["camera_group_ids"], Json::array());
  EXPECT_EQ(reply["expires_in"], 900);
  EXPECT_EQ(reply["login"], "admin");
  EXPECT_EQ(reply["group_id"], adminGroupID().String());  // one id on every node
  EXPECT_EQ(reply["permissions"].size(), 14u);
  // The refresh token travels only in the cookie, whose HttpOnly flag hides it from scripts in the
  // page; the body must not give it away.
  EXPECT_FALSE(reply.contains("refresh_token"));
  std::optional<std::string> refresh = setCookieValue(setup);
  ASSERT_TRUE(refresh && !refresh->empty());
  // Max-Age counts seconds: 604800 is 7 days.
  EXPECT_EQ(setup.SentHeader().Get("Set-Cookie"),
            "nvr_client_refresh=" + *refresh + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  std::string adminID = reply["user_id"];
  // The group is broadcast before the user that refers to it, and the audit entry comes last.
  EXPECT_EQ(eventKinds(),
            (std::vector<std::string>{"broadcast group_updated", "broadcast client_user_updated",
                                      "append audit_log_entry"}));

  EXPECT_EQ(anonymous("GET", "/client-api/auth/status").BodyText(), "{\"setup_required\":false}\n");
  auto again = anonymous("POST", "/client-api/auth/setup", credentials("other", kPassword));
  EXPECT_EQ(again.StatusCode(), 409);
  EXPECT_EQ(again.BodyText(), "setup already completed\n");

  // The failed attempt is audited under the login that was tried, but with an empty actor id, even
  // though that login exists.
  auto wrong = anonymous("POST", "/client-api/auth/login", credentials("admin", "not-it"),
                         requestID("req-wrong"));
  EXPECT_EQ(wrong.StatusCode(), 401);
  EXPECT_EQ(wrong.BodyText(), "invalid credentials\n");
  auto login = anonymous("POST", "/client-api/auth/login", credentials("admin", kPassword),
                         requestID("req-login"));
  ASSERT_EQ(login.StatusCode(), 200);
  std::optional<std::string> loginRefresh = setCookieValue(login);
  ASSERT_TRUE(loginRefresh);

  // The extra cookie in front makes the handler find its own by name. Refresh and logout share
  // this request id, and the expected rows hold it once, for the logout, which shows that a
  // refresh is not audited.
  http::Headers withCookie = requestID("req-logout");
  withCookie.Set("Cookie", "theme=dark; nvr_client_refresh=" + *loginRefresh);
  auto refreshed = anonymous("POST", "/client-api/auth/refresh", "", withCookie);
  ASSERT_EQ(refreshed.StatusCode(), 200) << refreshed.BodyText();
  EXPECT_EQ(body(refreshed)["user_id"], adminID);
  ASSERT_TRUE(setCookieValue(refreshed));
  EXPECT_FALSE(setCookieValue(refreshed)->empty());

  // This still presents the cookie from the login although the refresh has issued a newer one; the
  // logout must nevertheless be recorded in the name of admin.
  auto logout = anonymous("POST", "/client-api/auth/logout", "", withCookie);
  EXPECT_EQ(logout.StatusCode(), 204);
  EXPECT_EQ(logout.BodyText(), "");
  // An empty value with Max-Age=0 makes the browser drop the cookie at once. Path matches the one
  // it was set with, without which a browser would treat it as a different cookie.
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
  // Four rows for the whole sequence: the second setup, the refresh and the two logouts that name
  // nobody add none.
  auto want = std::vector<Row>{
      {"client_setup", "client", adminID, "admin", "client_user", adminID, R"({"login":"admin"})",
       "req-setup"},
      {"client_login_failed", "client", "", "admin", "", "", "{}", "req-wrong"},
      {"client_login", "client", adminID, "admin", "", "", "{}", "req-login"},
      {"client_logout", "client", adminID, "admin", "", "", "{}", "req-logout"},
  };
  // Fatal, because the loop indexes both lists by the same position.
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
  // The tokens are taken while both accounts are still valid; the deletion and the disabling
  // follow. The refresh requests then carry genuine tokens and are refused only for the state of
  // the account.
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
  // An empty string means that the reply clears the cookie. That is expected for a value that is
  // no refresh token at all, but not when the token is genuine and its user is deleted or
  // disabled.
  const std::string cleared = "";
  // The JSON around the password takes 31 bytes with this login, so the body is 1031 bytes, just
  // over the limit.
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
    // Comparing optionals keeps "no cookie in the reply" apart from "cookie set to empty".
    EXPECT_EQ(setCookieValue(rec), c.setCookie);
  }
  // None of these reached the token service: nothing is audited.
  EXPECT_TRUE(auditRows().empty());
}

// Setup reads at most 1024 bytes; a password that bcrypt would cut at a NUL
// byte is refused as input, at setup as at user creation.
TEST_F(Accounts, SetupAndNewUsersRefuseLargeBodiesAndNULBytes) {
  // The length is given because a string built from the literal alone would end at the NUL,
  // leaving "abc".
  const std::string nul("abc\0defgh", 9);
  // The frame with an empty password is 31 bytes, so size 1024 needs 993 letters.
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
  // The two sizes pin the limit from both sides. At 1024 bytes the body is read and then fails on
  // its password of 993 characters; one byte more and it is refused for its size alone.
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
  // A refused setup must not leave a group behind. Both a missing list and an empty one count as
  // no groups.
  auto groups = node.db->ListGroups(ctx);
  ASSERT_TRUE(groups);
  EXPECT_TRUE(!*groups || (*groups)->empty());

  // The setups above all failed, so the signed-in caller that user creation needs is put into the
  // store directly.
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
  // Only the exact lower-case "https" brings the Secure attribute. The empty entry sends no header
  // at all.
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

// Calls the handlers directly so that the limiter's size can be chosen.
TEST_F(AccountHandlers, SetupAndLoginShareOneLimiterPerClient) {
  // The limiter starts with one token, and both handlers draw on it. The login spends it even
  // though it fails with 401, so the setup that follows gets 429 before it can create anything.
  auth::rateLimiter one{1.0 / 6, 1, limiterClock};
  clientAuthHandlers h{b, tokens, *db, *db, eb, one};
  // Taking the handler as a member pointer lets both calls go through the same kind of request, so
  // the limiter sees one client.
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
  // The group exists without any user, so setup is still open. It must find the group by its name,
  // raise its single permission to the full set and put the new account there, not create a second
  // group.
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

// Two first setups race for an empty store; the check for existing accounts and the creation have
// to act as one step, or both would succeed.
TEST_F(Accounts, ConcurrentSetupsMakeOneAccount) {
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes its own element and the vector is not resized, so no lock is needed.
      // The statuses are read only after both joins.
      statuses[i] = anonymous("POST", "/client-api/auth/setup",
                              credentials("admin" + std::to_string(i), kPassword))
                        .StatusCode();
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win, so the order of the two statuses says nothing.
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  // The loser must leave nothing half made, neither an account nor a second group.
  EXPECT_EQ((*node.db->ListClientUsers(ctx))->size(), 1u);
  EXPECT_EQ((*node.db->ListGroups(ctx))->size(), 1u);
}

TEST_F(AccountHandlers, ReconcileRestoresTheAdministratorsGroupOnce) {
  // Lacks most of the permissions, so the first pass has something to restore and to broadcast.
  models::Group admins = storedGroup("Administrators", {"live_view", "playback"});
  storedGroup("administrators", {"live_view"});  // not the name: left alone
  reconcileAdminPermissions(ctx, *db, eb, log::Logger());
  EXPECT_EQ(db->GetGroup(ctx, admins.ID)->Permissions, models::AllPermissions());
  EXPECT_EQ(eb.Kinds(), std::vector<std::string>{"broadcast group_updated"});
  reconcileAdminPermissions(ctx, *db, eb, log::Logger());  // in order now: nothing to do
  EXPECT_EQ(eb.Events().size(), 1u);
  // The full set in a different order still counts as equal: only membership matters.
  EXPECT_TRUE(permsEqual({"view_vision", "live_view", "playback", "floor_plan_view", "manage_users",
                          "manage_cameras", "view_audit", "view_cluster", "manage_floor_plans",
                          "manage_storage", "manage_remote_access", "manage_cluster",
                          "manage_vision", "respond_incidents"}));
  std::vector<models::Permission> short13 = models::AllPermissions();
  short13.pop_back();
  // Has the right length and only known names but repeats one, so a check of the count and of each
  // name alone would wrongly accept it.
  std::vector<models::Permission> doubled = short13;
  doubled.push_back("live_view");
  EXPECT_FALSE(permsEqual(short13));
  EXPECT_FALSE(permsEqual(doubled));  // 14 entries, one missing
}

// Runs a table of requests that must each be refused, with a client of each group connected to
// witness that nothing is pushed. No case changes the store, so none depends on the ones before
// it.
TEST_F(Accounts, RefusedAccountAndGroupChanges) {
  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  models::Group viewers = storedGroup("viewers", {"live_view"});
  models::ClientUser admin = storedUser("admin", admins.ID);
  // Several cases lean on bob: he holds the login that others try to take, and he is the one user
  // that keeps "viewers" from being deleted.
  models::ClientUser bob = storedUser("bob", viewers.ID);
  const std::string token = tokenOf("admin");
  HubClient adminClient(hub(), {.GroupID = admins.ID.String(), .UserID = admin.ID.String()});
  HubClient bobClient(hub(), {.GroupID = viewers.ID.String(), .UserID = bob.ID.String()});
  // A well-formed id with no record behind it, which leads to "not found" rather than "invalid
  // id".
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
    auto rec = as(token, c.method, c.target, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.reply + "\n");
  }
  // A failed change names no action, so it leaves no row and no event, and
  // pushes nothing: each client only sees its own leaving.
  EXPECT_TRUE(auditRows().empty());
  EXPECT_TRUE(events().empty());
  // End closes the connection itself, so a lone "close" means that the hub wrote no message during
  // the whole table.
  EXPECT_EQ(adminClient.End(), std::vector<std::string>{"close"});
  EXPECT_EQ(bobClient.End(), std::vector<std::string>{"close"});
}

// Follows a group and its user carol from creation to deletion, then checks the same history in
// three places: the frames pushed to clients, the cluster events and the audit rows.
TEST_F(Accounts, AccountLifeIsRecordedPushedAndAudited) {
  models::Group admins = storedGroup("Administrators", models::AllPermissions());
  std::string adminID = storedUser("admin", admins.ID).ID.String();
  const std::string token = tokenOf("admin");

  auto created = as(
      token, "POST", "/client-api/groups",
      R"({"name":"ops","description":"<night>","permissions":["playback","live_view","playback"]})",
      "req-group");
  ASSERT_EQ(created.StatusCode(), 201) << created.BodyText();
  EXPECT_NE(created.BodyText().find(R"("description":"\u003cnight\u003e")"), std::string::npos);
  Json group = body(created);
  std::string groupID = group["id"];
  // The repeated "playback" is stored once, at the place where it first came.
  EXPECT_EQ(group["permissions"], Json({"playback", "live_view"}));
  EXPECT_EQ(group["camera_group_ids"], Json::array());
  // Another account of the group, connected throughout.
  HubClient groupClient(hub(), {.GroupID = groupID, .UserID = UUID::New().String()});

  auto user = as(token, "POST", "/client-api/client-users",
                 Json{{"login", "carol"}, {"password", kPassword}, {"group_id", groupID}}.dump(),
                 "req-user");
  ASSERT_EQ(user.StatusCode(), 201) << user.BodyText();
  std::string carolID = body(user)["id"];
  EXPECT_EQ(body(user)["group_name"], "ops");
  EXPECT_EQ(body(user)["enabled"], true);  // absent means enabled
  // Checks both the JSON spelling and the field name, so the hash cannot slip out under either.
  EXPECT_FALSE(body(user).contains("password_hash"));
  EXPECT_FALSE(body(user).contains("PasswordHash"));
  auto carol = std::make_unique<HubClient>(hub(), wsScope{.GroupID = groupID, .UserID = carolID});

  auto updatedGroup = as(token, "PUT", "/client-api/groups/" + groupID,
                         R"({"name":"operators","permissions":[]})", "req-g2");
  ASSERT_EQ(updatedGroup.StatusCode(), 200);
  // A list sent empty clears the permissions, while the description, absent from the request,
  // keeps its value.
  EXPECT_EQ(body(updatedGroup)["permissions"], Json::array());
  EXPECT_EQ(body(updatedGroup)["description"], "<night>");

  // An empty object changes no field but still counts as an update: it is broadcast, pushed to
  // carol and audited as req-u2.
  auto touched = as(token, "PUT", "/client-api/client-users/" + carolID, "{}", "req-u2");
  ASSERT_EQ(touched.StatusCode(), 200);
  auto disabled =
      as(token, "PUT", "/client-api/client-users/" + carolID, R"({"enabled":false})", "req-u3");
  ASSERT_EQ(disabled.StatusCode(), 200);
  EXPECT_EQ(body(disabled)["enabled"], false);
  std::string g = R"({"group_id":")" + groupID + R"("})";
  // Disabling logs carol out and ends her connection.
  EXPECT_TRUE(carol->ClosedByHub());
  EXPECT_EQ(carol->End(), (std::vector<std::string>{
                              "group_updated " + g,  // to the group: renamed
                              "group_updated " + g,  // to her: account saved
                              "group_updated " + g,  // to her: disabled
                              "force_logout {}",
                              "close",
                          }));
  // A connection of hers that is still open when the account goes.
  carol = std::make_unique<HubClient>(hub(), wsScope{.GroupID = groupID, .UserID = carolID});
  // The account is already disabled here. The connection exists only because HubClient joins the
  // hub directly, without a token, and deleting the account must still end it.
  EXPECT_EQ(as(token, "DELETE", "/client-api/client-users/" + carolID, "", "req-u4").StatusCode(),
            204);
  EXPECT_TRUE(carol->ClosedByHub());
  EXPECT_EQ(carol->End(), (std::vector<std::string>{"force_logout {}", "close"}));
  // Works only after carol is gone, since a group with users answers 409.
  EXPECT_EQ(as(token, "DELETE", "/client-api/groups/" + groupID, "", "req-g3").StatusCode(), 204);
  EXPECT_EQ(as(token, "GET", "/client-api/client-users").BodyText().find("carol"),
            std::string::npos);
  // The other member sees the rename and the deletion of the group but none of the frames sent for
  // changes to carol's account, so those went to her alone.
  EXPECT_EQ(groupClient.End(),
            (std::vector<std::string>{"group_updated " + g, "group_deleted " + g, "close"}));

  std::vector<std::string> changes;
  for (const std::string& kind : eventKinds()) {
    // Audit entries are left out so that the list holds only the changes; the rows themselves are
    // compared further down.
    if (kind != "append audit_log_entry") changes.push_back(kind);
  }
  EXPECT_EQ(changes,
            (std::vector<std::string>{"broadcast group_updated", "broadcast client_user_updated",
                                      "broadcast group_updated", "broadcast client_user_updated",
                                      "broadcast client_user_updated",
                                      "broadcast client_user_deleted", "broadcast group_deleted"}));
  std::vector<models::ClusterEvent> stored = events();
  // Finds the first such event, which is carol's creation.
  auto userEvent =
      std::ranges::find(stored, "client_user_updated", &models::ClusterEvent::EventType);
  ASSERT_NE(userEvent, stored.end());
  Json payload = Json::parse(userEvent->Payload);
  EXPECT_EQ(payload["user_id"], carolID);
  EXPECT_EQ(payload["group_id"], groupID);
  // The event goes to the cluster, so the user in it must not carry the password hash.
  EXPECT_FALSE(payload["user"].contains("password_hash"));

  std::vector<std::string> rows;
  for (const auto& e : auditRows()) {
    EXPECT_EQ(e.ActorType, "client");
    EXPECT_EQ(e.ActorID, adminID);
    EXPECT_EQ(e.ActorLogin, "admin");
    // The ids are random, so the two known ones are printed as G and U to allow a comparison with
    // fixed text. Any other id would be printed as it is and fail the match.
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

// Empty lists are arrays, which no signed-in caller sees through the server.
TEST_F(AccountHandlers, ListingsAnswerArrays) {
  clientUserHandlers users{b, eb, *db, *db, ws};
  groupHandlers groups{b, eb, *db, ws};
  // Generic in both arguments, so one helper serves the user and the group handlers.
  auto call = [](auto& h, auto fn) {
    http::Request r = MakeRequest({});
    http::ResponseRecorder rec;
    (h.*fn)(rec, r);
    return rec;
  };
  EXPECT_EQ(call(users, &clientUserHandlers::listClientUsers).BodyText(), "[]\n");
  EXPECT_EQ(call(groups, &groupHandlers::listGroups).BodyText(), "[]\n");
  Json perms = body(call(groups, &groupHandlers::listPermissions));
  // Two fewer than the 14 of the full set, so this listing does not offer every permission. The
  // entries have a fixed order, which the checks by index rely on.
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
  // Before anything is saved the answer is an empty object, here without the newline that ends the
  // other JSON replies.
  EXPECT_EQ(first.BodyText(), "{}");

  // The document comes back byte for byte, with its leading space and final newline. Any JSON
  // value is accepted, not only an object.
  for (std::string doc : {std::string(" {\"layout\": [1, 2]}\n"), std::string("null"),
                          std::string("42"), std::string("\"text\"")}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(put(doc).StatusCode(), 204);
    EXPECT_EQ(get().BodyText(), doc);
  }
  // With its two quotes this is 65536 bytes, exactly 64 KiB and still accepted. The last refused
  // document below has one letter more, 65537 bytes, and gets 413.
  std::string biggest = "\"" + std::string(65534, 'x') + "\"";
  EXPECT_EQ(put(biggest).StatusCode(), 204);
  // "{} {}" starts with a valid value but has a second one after it, so the whole body must be
  // parsed, not just its beginning.
  for (auto [doc, reply] : {std::pair{std::string(""), "invalid JSON"},
                            {std::string("{\"a\":"), "invalid JSON"},
                            {std::string("{} {}"), "invalid JSON"},
                            {"\"" + std::string(65535, 'x') + "\"", "request body too large"}}) {
    SCOPED_TRACE(reply);
    auto rec = put(doc);
    EXPECT_EQ(rec.StatusCode(), std::string_view(reply) == "request body too large" ? 413 : 400);
    EXPECT_EQ(rec.BodyText(), std::string(reply) + "\n");
  }
  // The refused documents must not have replaced the last accepted one.
  EXPECT_EQ(get().BodyText(), biggest);

  // Four small documents and the biggest one were accepted, which makes five events; the refused
  // ones add none.
  EXPECT_EQ(eventKinds(), std::vector<std::string>(5, "append user_pref_updated"));
  Json stored = Json::parse(events().at(0).Payload);
  EXPECT_EQ(stored["user_id"], me);
  // The event carries the document as a string rather than as nested JSON, which keeps its spacing
  // intact.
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
