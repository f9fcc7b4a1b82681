/*
 * Tests the token service against an in-memory store and a clock the tests set. The fixture fills
 * the store with two groups and three users, and members of the fake let a test make a chosen
 * store call fail. The table tests run a token, at a given time after the login, through
 * ValidateToken or Refresh and compare the outcome as one line of text. The last tests follow the
 * signing secret: its creation, reuse and replacement, and what happens when the store fails or
 * several threads ask for it at once.
 */
#include "server/internal/auth/client_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "server/internal/auth/jwt.h"
#include "server/internal/auth/jwt_testing.h"
#include "server/internal/auth/password.h"
#include "server/platform/core/ids.h"

namespace nvr::auth {
namespace {

using models::ClientUser;
using models::Group;
using models::Json;
using models::UUID;
using namespace std::chrono_literals;

// Not an ErrNotFound, so the service has to pass it on and must not treat the row as missing.
const Error kBusy("database is locked");

// The token service's store in memory. Logins are looked up without regard to
// letter case, as a database collation might: the service itself must tell
// "Admin" from "admin".
class fakeStore final : public ClientUserStore {
 public:
  // ClientUserStore
  Result<ClientUser> GetClientUser(const Context&, const UUID& id) override {
    std::lock_guard lock(mu);
    // Comes before the lookup, so the failing ID needs no user behind it.
    if (id == failingUser) return Fail(kBusy);
    auto it = users.find(id);
    // Wrapped, where the other methods return ErrNotFound bare, so the service has to recognise a
    // missing user with Is().
    if (it == users.end()) return Fail(Error::Wrapping("not found", ErrNotFound));
    return it->second;
  }
  Result<ClientUser> GetClientUserByLogin(const Context&, std::string_view login) override {
    std::lock_guard lock(mu);
    if (loginFailure) return Fail(*loginFailure);
    for (const auto& [id, u] : users) {
      if (std::ranges::equal(u.Login, login, [](char a, char b) {
            // tolower is undefined for negative values other than EOF, hence the cast of a
            // possibly signed char.
            return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
          })) {
        return u;
      }
    }
    return Fail(ErrNotFound);
  }
  Result<std::string> GetConfig(const Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    if (configReadFailure) return Fail(*configReadFailure);
    auto it = config.find(std::string(key));
    if (it == config.end()) return Fail(ErrNotFound);
    return it->second;
  }
  Result<Group> GetGroup(const Context&, const UUID& id) override {
    std::lock_guard lock(mu);
    auto it = groups.find(id);
    if (it == groups.end()) return Fail(ErrNotFound);
    return it->second;
  }
  Status SetConfig(const Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu);
    // Counts attempts, so a write that fails below is included.
    ++configWrites;
    if (configWriteFailure) return Fail(*configWriteFailure);
    config[std::string(key)] = value;
    return Ok();
  }

  // Taken inside the store's methods. Tests read and change the members directly, at times when no
  // other thread is running.
  std::mutex mu;
  std::map<UUID, ClientUser> users;
  std::map<UUID, Group> groups;
  std::map<std::string, std::string> config;
  // A random ID that belongs to no user of the fixture, so ordinary lookups do not hit the
  // failure.
  UUID failingUser = UUID::New();  // GetClientUser of it fails
  std::optional<Error> loginFailure, configReadFailure, configWriteFailure;
  int configWrites = 0;
};

constexpr std::string_view kPassword = "s3cret-pass";

// Hashed once per process, because bcrypt is slow by design and each test builds three users with
// this password.
const std::string& passwordHash() {
  static const std::string hash = HashPassword(kPassword).value();
  return hash;
}

// Adds the token type on success, so a table can tell an accepted access token from an accepted
// refresh token.
std::string outcome(const Result<ClientClaims>& got) {
  return got ? "ok " + got->TokenType : got.error().Message();
}
std::string outcome(const Result<IssuedTokens>& got) { return got ? "ok" : got.error().Message(); }

// A token given to an operation `at` after the login, and the outcome text.
struct tokenCase {
  std::string name, token;
  std::chrono::seconds at;
  std::string want;
};

struct ClientAuthFixture : ::testing::Test {
  FakeClock clock;
  fakeStore store;
  std::unique_ptr<ClientService> service = NewClientService(store, clock);
  Context ctx;
  // The moment from which the `at` of a tokenCase counts; logins in the table tests happen before
  // the clock is moved.
  const Time t0 = clock.Now();

  // These initialisers run in declaration order and write to `store`, so it has to stand above
  // them. A user takes its group's ID, so the groups come before the users.
  Group admins = addGroup("Administrators", {"live_view", "playback"}, {});
  Group lobby = addGroup("Lobby", {"live_view"}, {UUID::New(), UUID::New()});
  ClientUser admin = addUser("admin", admins, true);
  ClientUser guard = addUser("guard", lobby, true);
  // Has the same password as the others, so a refused login with it can be due to Enabled alone.
  ClientUser off = addUser("off", admins, false);

  Group addGroup(std::string name, std::vector<models::Permission> perms,
                 std::vector<UUID> cameraGroups) {
    Group g{.ID = UUID::New(), .Name = std::move(name)};
    g.Permissions = std::move(perms);
    g.CameraGroupIDs = std::move(cameraGroups);
    store.groups[g.ID] = g;
    return g;
  }
  ClientUser addUser(std::string login, const Group& g, bool enabled) {
    ClientUser u{.ID = UUID::New(),
                 .Login = std::move(login),
                 .PasswordHash = passwordHash(),
                 .GroupID = g.ID,
                 .GroupName = g.Name,
                 .Enabled = enabled};
    store.users[u.ID] = u;
    return u;
  }
  // at() throws while no secret is stored, so a test must first make a service call that creates
  // one. The same holds for mint, which signs with it.
  std::string secret() {
    return Base64URLDecode(store.config.at(std::string(kSecretConfigKey))).value();
  }
  // A token signed with this node's secret, as our signer would write it.
  std::string mint(std::string sub, std::string_view type, Json extra = Json::object()) {
    // The times are those of a login at t0 with the access lifetime. A refresh type gets the same
    // exp, 900 seconds on, so the tables use minted tokens at 0s.
    Json payload = {{"login", "x"},
                    {"group_id", admins.ID.String()},
                    {"permissions", Json::array()},
                    {"type", type},
                    {"sub", std::move(sub)},
                    {"exp", int64_t(1'700'000'000 + 900)},
                    {"iat", int64_t(1'700'000'000)}};
    // Replaces a default of the same name: {"permissions", "all"} puts a string where the list
    // was.
    for (const auto& [k, v] : extra.items()) payload[k] = v;
    return SignJWT(payload, secret()).value();
  }
  template <class Op>
  void check(std::span<const tokenCase> cases, Op op) {
    for (const tokenCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Counted from t0 and not from the case before, so the cases can stand in any order, even
      // after one that is a week ahead.
      clock.Set(t0 + c.at);
      EXPECT_EQ(outcome(op(c.token)), c.want);
    }
  }
};

TEST_F(ClientAuthFixture, LoginIssuesAPairWithTheGroupsClaims) {
  auto got = service->Login(ctx, "guard", kPassword);
  ASSERT_TRUE(got) << got.error();
  // TokenType and both times stay unset, as they do in the claims a login returns; they are filled
  // in below for the claims decoded from a token.
  const ClientClaims want{.UserID = guard.ID.String(),
                          .Login = "guard",
                          .GroupID = lobby.ID.String(),
                          .Permissions = {"live_view"},
                          .CameraGroupIDs = *lobby.CameraGroupIDs};
  EXPECT_EQ(got->Claims, want);
  EXPECT_EQ(got->Pair.ExpiresIn, 900);

  const int64_t now = 1'700'000'000;
  for (auto [token, type, lifetime] :
       {std::tuple{got->Pair.AccessToken, "client_access", 900},
        std::tuple{got->Pair.RefreshToken, "client_refresh", 604'800}}) {
    SCOPED_TRACE(type);
    // Cuts the middle part out of header.payload.signature.
    std::string payload = token.substr(token.find('.') + 1);
    payload = Base64URLDecode(payload.substr(0, payload.find('.'))).value();
    Json ids = Json::array();
    for (const UUID& id : *lobby.CameraGroupIDs) ids.push_back(id.String());
    Json expected = {{"login", "guard"},
                     {"group_id", lobby.ID.String()},
                     {"permissions", {"live_view"}},
                     {"camera_group_ids", ids},
                     {"type", type},
                     {"sub", guard.ID.String()},
                     {"exp", now + lifetime},
                     {"iat", now}};
    // Compares the text and not parsed objects, so an extra member or a number written as a string
    // would fail.
    EXPECT_EQ(payload, expected.dump());

    auto claims = service->ValidateToken(ctx, token);
    ASSERT_TRUE(claims) << claims.error();
    ClientClaims full = want;
    full.TokenType = type;
    full.IssuedAt = now;
    full.ExpiresAt = now + lifetime;
    EXPECT_EQ(*claims, full);
  }
}

TEST_F(ClientAuthFixture, TokenOfAGroupWithoutCameraGroupsLeavesTheListOut) {
  auto got = service->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(got) << got.error();
  std::string token = got->Pair.AccessToken;
  std::string payload = token.substr(token.find('.') + 1);
  payload = Base64URLDecode(payload.substr(0, payload.find('.'))).value();
  // Looks at the encoded text, since decoded claims cannot tell a missing list from an empty one.
  EXPECT_EQ(payload.find("camera_group_ids"), std::string::npos) << payload;
  EXPECT_TRUE(got->Claims.CameraGroupIDs.empty());
}

TEST_F(ClientAuthFixture, LoginFailuresTellNothing) {
  struct Case {
    std::string name, login, password;
    std::function<void(fakeStore&)> setup;
    std::string want;
  };
  const std::string refused = "invalid credentials";
  // The refused cases share one text whatever the reason, while failures of the store keep their
  // own. For "Admin" the fake does find the user, so that refusal has to come from the service's
  // own comparison of the login.
  for (const Case& c : {
           Case{"right", "admin", std::string(kPassword), nullptr, "ok"},
           Case{"wrong password", "admin", "s3cret-pasS", nullptr, refused},
           Case{"unknown login", "nobody", std::string(kPassword), nullptr, refused},
           Case{"disabled user", "off", std::string(kPassword), nullptr, refused},
           Case{"other letter case", "Admin", std::string(kPassword), nullptr, refused},
           Case{"store failure", "admin", std::string(kPassword),
                [](fakeStore& s) { s.loginFailure = kBusy; }, "get user: database is locked"},
           Case{"group gone", "admin", std::string(kPassword),
                [&](fakeStore& s) { s.groups.erase(admins.ID); }, "get group: not found"},
       }) {
    SCOPED_TRACE(c.name);
    // The mutex keeps a fakeStore from being copied whole, so the two maps a setup might change
    // are saved and put back. Without that, the erased group would be missing for any case added
    // after it.
    fakeStore saved;
    saved.users = store.users;
    saved.groups = store.groups;
    if (c.setup) c.setup(store);
    auto got = service->Login(ctx, c.login, c.password);
    EXPECT_EQ(outcome(got), c.want);
    if (c.want == refused) {
      // The same text could come from another error; callers compare with Is(), so the identity is
      // checked too.
      EXPECT_TRUE(Is(got.error(), ErrInvalidCredentials));
    }
    store.loginFailure.reset();
    store.users = saved.users;
    store.groups = saved.groups;
  }
}

TEST_F(ClientAuthFixture, TokenMatrix) {
  auto issued = service->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(issued) << issued.error();
  const std::string access = issued->Pair.AccessToken;
  const std::string refresh = issued->Pair.RefreshToken;
  // Readable at this point because the login above has created the secret.
  const std::string key = secret();
  // Has no login, group or permissions: decodeClaims takes missing members as empty, so the HS384
  // and HS512 tokens below pass with these three.
  Json claims = {{"type", "client_access"}, {"sub", admin.ID.String()}, {"exp", 1'700'000'900}};

  fakeStore otherStore;
  ClientService otherNode(otherStore, clock);
  // An empty token is enough, because ValidateToken fetches the secret before it looks at the
  // token.
  auto foreign = otherNode.ValidateToken(ctx, "");  // creates the other node's secret
  ASSERT_FALSE(foreign);
  const std::string otherKey =
      Base64URLDecode(otherStore.config.at(std::string(kSecretConfigKey))).value();

  const std::string invalid = "invalid token", expired = "token expired",
                    disabled = "user account is disabled";
  // An access token passes at 899 seconds and is expired at 900, so the second named by exp is
  // already too late. The token of the other node has the same claims as the accepted HS384 one
  // but another key. Minted tokens carry a good signature, so their refusals come from decoding or
  // from the user lookup. Deleted and disabled users give one text here.
  const tokenCase cases[] = {
      {"valid access", access, 0s, "ok client_access"},
      {"access in its last second", access, 899s, "ok client_access"},
      {"access at its expiry", access, 900s, expired},
      {"refresh token: the caller sees its type", refresh, 0s, "ok client_refresh"},
      {"refresh at its expiry", refresh, 604'800s, expired},
      {"signed by another node", testing::forge(testing::header("HS256"), claims, otherKey), 0s,
       invalid},
      {"HS384 with our secret", testing::forge(testing::header("HS384"), claims, key), 0s,
       "ok client_access"},
      {"HS512 with our secret", testing::forge(testing::header("HS512"), claims, key), 0s,
       "ok client_access"},
      {"alg none", testing::forge(testing::header("none"), claims, key), 0s, invalid},
      {"alg RS256", testing::forge(testing::header("RS256"), claims, key), 0s, invalid},
      {"disabled user", mint(off.ID.String(), kTokenTypeAccess), 0s, disabled},
      {"deleted user", mint(UUID::New().String(), kTokenTypeAccess), 0s, disabled},
      {"store failure is no logout", mint(store.failingUser.String(), kTokenTypeAccess), 0s,
       "get user: database is locked"},
      {"sub not a UUID", mint("admin", kTokenTypeAccess), 0s, invalid},
      {"permissions not a list",
       mint(admin.ID.String(), kTokenTypeAccess, {{"permissions", "all"}}), 0s, invalid},
      {"camera group not a UUID",
       mint(admin.ID.String(), kTokenTypeAccess, {{"camera_group_ids", {"cg"}}}), 0s, invalid},
      {"iat not a number", mint(admin.ID.String(), kTokenTypeAccess, {{"iat", "now"}}), 0s,
       invalid},
      {"signature cut", access.substr(0, access.size() - 1), 0s, invalid},
      {"payload swapped",
       access.substr(0, access.find('.') + 1) +
           Base64URLEncode(R"({"type":"client_access","exp":1800000000})") +
           access.substr(access.rfind('.')),
       0s, invalid},
      {"two parts", access.substr(0, access.rfind('.')), 0s, invalid},
      {"empty", "", 0s, invalid},
      {"not a token", "Bearer abc", 0s, invalid},
  };
  check(cases, [&](const std::string& token) { return service->ValidateToken(ctx, token); });
}

TEST_F(ClientAuthFixture, RefreshMatrix) {
  auto issued = service->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(issued) << issued.error();
  // The access token verifies and its user is enabled, so its type is what gets it refused. The
  // untyped token also passes ValidateToken and fails on the type check in Refresh. Unlike in
  // TokenMatrix, a deleted user and a disabled one give different texts.
  const tokenCase cases[] = {
      {"refresh token", issued->Pair.RefreshToken, 0s, "ok"},
      {"refresh token in its last second", issued->Pair.RefreshToken, 604'799s, "ok"},
      {"expired refresh token", issued->Pair.RefreshToken, 604'800s, "token expired"},
      {"access token", issued->Pair.AccessToken, 0s, "invalid token"},
      {"deleted user", mint(UUID::New().String(), kTokenTypeRefresh), 0s, "user not found"},
      {"disabled user", mint(off.ID.String(), kTokenTypeRefresh), 0s, "user account is disabled"},
      {"store failure is no logout", mint(store.failingUser.String(), kTokenTypeRefresh), 0s,
       "get user: database is locked"},
      {"sub not a UUID", mint("admin", kTokenTypeRefresh), 0s, "invalid token"},
      {"untyped", mint(admin.ID.String(), ""), 0s, "invalid token"},
  };
  check(cases, [&](const std::string& token) { return service->Refresh(ctx, token); });
}

TEST_F(ClientAuthFixture, RefreshCarriesTheCurrentGroup) {
  auto issued = service->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(issued) << issued.error();
  const UUID cameraGroup = UUID::New();
  // Lobby gets new rights and admin then moves into it, both after the login. Claims copied from
  // the old refresh token would therefore fail each of the three comparisons below.
  store.groups[lobby.ID].Permissions = std::vector<models::Permission>{"playback"};
  store.groups[lobby.ID].CameraGroupIDs = std::vector<UUID>{cameraGroup};
  store.users[admin.ID].GroupID = lobby.ID;
  // Makes the new token's iat, 1700000060, differ from the old one's.
  clock.Advance(60s);

  auto refreshed = service->Refresh(ctx, issued->Pair.RefreshToken);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->Claims.GroupID, lobby.ID.String());
  EXPECT_EQ(refreshed->Claims.Permissions, std::vector<models::Permission>{"playback"});
  EXPECT_EQ(refreshed->Claims.CameraGroupIDs, std::vector<UUID>{cameraGroup});
  auto access = service->ValidateToken(ctx, refreshed->Pair.AccessToken);
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(access->IssuedAt, 1'700'000'060);
  EXPECT_EQ(access->Permissions, std::vector<models::Permission>{"playback"});

  auto old = service->ValidateToken(ctx, issued->Pair.AccessToken);
  ASSERT_TRUE(old) << "the old token keeps what it was issued with";
  // ValidateToken rereads the user but takes the permissions from the token, so a change of group
  // reaches a client with its next pair. Until then, at most 900 seconds for an access token, the
  // old rights hold.
  EXPECT_EQ(old->Permissions, (std::vector<models::Permission>{"live_view", "playback"}));
  EXPECT_TRUE(service->Refresh(ctx, issued->Pair.RefreshToken)) << "and stays valid";
}

TEST_F(ClientAuthFixture, SecretIsCreatedOnceAndKeptInNodeSettings) {
  auto issued = service->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(issued) << issued.error();
  const std::string stored = store.config.at(std::string(kSecretConfigKey));
  EXPECT_EQ(stored.size(), 43u);
  EXPECT_EQ(Base64URLDecode(stored)->size(), 32u);
  // One login signs two tokens and so asks for the secret twice; the second time it comes from
  // memory.
  EXPECT_EQ(store.configWrites, 1);

  // Starts with an empty cache, so it has to take the secret from the store. A second write would
  // mean that it had made its own.
  ClientService restarted(store, clock);
  EXPECT_TRUE(restarted.ValidateToken(ctx, issued->Pair.AccessToken));
  EXPECT_EQ(store.configWrites, 1);
}

TEST_F(ClientAuthFixture, StoredSecretThatDoesNotDecodeIsReplaced) {
  struct Case {
    std::string name, stored;
    bool replaced;
  };
  // The padded text would decode without its "=", but the stored form has no padding, so it is
  // replaced. "short" decodes to five bytes and is kept, since any non-empty secret is used.
  for (const Case& c : {Case{"padded", Base64URLEncode(std::string(32, 'k')) + "=", true},
                        Case{"not Base64url", "not+base64/", true}, Case{"empty", "", true},
                        Case{"any length is taken", Base64URLEncode("short"), false}}) {
    SCOPED_TRACE(c.name);
    fakeStore s;
    s.config[std::string(kSecretConfigKey)] = c.stored;
    ClientService svc(s, clock);
    // This token is not valid under any secret; the call is there to make the service load or
    // replace the setting.
    EXPECT_EQ(outcome(svc.ValidateToken(ctx, "x.y.z")), "invalid token");
    EXPECT_EQ(s.configWrites, c.replaced ? 1 : 0);
    EXPECT_EQ(s.config[std::string(kSecretConfigKey)] != c.stored, c.replaced);
  }
}

TEST_F(ClientAuthFixture, SecretReadFailureFailsTheOperationAndKeepsTheSecret) {
  ClientService first(store, clock);
  ASSERT_EQ(outcome(first.ValidateToken(ctx, "")), "invalid token");  // makes the secret
  // Signed with the secret that `first` has just stored, so it is a good token once the store can
  // be read again.
  const std::string token = mint(admin.ID.String(), kTokenTypeAccess);
  const std::string stored = store.config.at(std::string(kSecretConfigKey));

  // `first` has the secret in memory and would not meet the read failure; a service with an empty
  // cache does.
  ClientService restarted(store, clock);
  store.configReadFailure = kBusy;
  EXPECT_EQ(outcome(restarted.ValidateToken(ctx, token)),
            "read client jwt secret: database is locked");
  // User and password are accepted here; the failure comes later, when issue signs the first
  // token.
  EXPECT_EQ(outcome(restarted.Login(ctx, "admin", kPassword)),
            "read client jwt secret: database is locked");
  // The single write is the one by `first`: a failed read must not lead to a new secret.
  EXPECT_EQ(store.configWrites, 1);
  EXPECT_EQ(store.config.at(std::string(kSecretConfigKey)), stored);

  store.configReadFailure.reset();
  // The same service recovers without a restart, because a failed read leaves its cache empty.
  EXPECT_EQ(outcome(restarted.ValidateToken(ctx, token)), "ok client_access");
}

TEST_F(ClientAuthFixture, SecretWriteFailureCachesNothing) {
  store.configWriteFailure = kBusy;
  // A write error is passed on without a prefix, unlike a read error, which gets "read client jwt
  // secret: ".
  EXPECT_EQ(outcome(service->ValidateToken(ctx, "")), "database is locked");
  EXPECT_TRUE(store.config.empty());
  store.configWriteFailure.reset();
  EXPECT_EQ(outcome(service->ValidateToken(ctx, "")), "invalid token");
  // One attempt that failed and one that succeeded. Had the failed one left its secret in memory,
  // the second call would not have written at all.
  EXPECT_EQ(store.configWrites, 2);
  EXPECT_EQ(store.config.size(), 1u);
}

TEST_F(ClientAuthFixture, ConcurrentFirstRequestsMakeOneSecret) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // A malformed token lets each thread reach the secret and stop there, with no user lookup to
    // follow.
    threads.emplace_back([&] { (void)service->ValidateToken(ctx, "a.b.c"); });
  }
  for (auto& t : threads) t.join();
  // If secretMu_ were not held from the read to the write, several threads could find the setting
  // missing and each store a secret, ending tokens signed with the one before.
  EXPECT_EQ(store.configWrites, 1);
}

}  // namespace
}  // namespace nvr::auth
