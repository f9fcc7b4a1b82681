// The token service over the node's real SQLite store.

#include <gtest/gtest.h>

#include "server/internal/auth/client_auth.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/password.h"
#include "server/internal/auth/storage_users_test_util.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/core/ids.h"
#include "test/support/temp_dir.h"

namespace nvr::auth {
namespace {

using models::ClientUser;
using models::Group;
using models::UUID;

constexpr std::string_view kPassword = "s3cret-pass";

// Each test gets its own migrated database with one enabled user, whose group has all permissions
// and no camera groups. The members build on each other in declaration order: the pool needs the
// directory, db needs the pool and users needs db. They are destroyed in reverse, so the directory
// goes last.
struct ClientAuthStore : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  testing::StorageUsers users{*db};
  Context ctx;
  Group group;
  ClientUser user;

  void SetUp() override {
    group = Group{.ID = UUID::New(), .Name = "Administrators", .Description = "all"};
    group.Permissions = models::AllPermissions();
    group.CameraGroupIDs = std::vector<UUID>{};
    group.CreatedAt = group.UpdatedAt = ParseTime("2025-01-01T00:00:00Z").value();
    ASSERT_TRUE(db->CreateGroup(ctx, group));
    user = ClientUser{.ID = UUID::New(),
                      .Login = "admin",
                      .PasswordHash = HashPassword(kPassword).value(),
                      .GroupID = group.ID,
                      .Enabled = true,
                      .CreatedAt = group.CreatedAt,
                      .UpdatedAt = group.UpdatedAt};
    ASSERT_TRUE(db->CreateClientUser(ctx, user));
  }
};

// Takes one account through login, a restart, disabling and deletion, using the tokens of the
// first login throughout.
TEST_F(ClientAuthStore, TokensFollowTheAccountThroughItsLife) {
  auto service = NewClientService(users);
  auto issued = service->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(issued->Claims.Permissions, models::AllPermissions());
  EXPECT_TRUE(issued->Claims.CameraGroupIDs.empty());
  // The answer must be the same whether or not the database matches "Admin" to "admin": a missing
  // row and a differing login end in one error.
  EXPECT_EQ(service->Login(ctx, "Admin", kPassword).error().Message(), "invalid credentials");

  auto stored = db->GetConfig(ctx, kSecretConfigKey);
  ASSERT_TRUE(stored) << stored.error();
  // Unpadded Base64 of 32 bytes: the first 30 give 40 characters and the last 2 give 3.
  EXPECT_EQ(stored->size(), 43u);

  // Another process over the same database: the secret survives restarts.
  auto restarted = NewClientService(users);
  auto claims = restarted->ValidateToken(ctx, issued->Pair.AccessToken);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->UserID, user.ID.String());
  EXPECT_TRUE(restarted->Refresh(ctx, issued->Pair.RefreshToken));

  ClientUser disabled = user;
  disabled.Enabled = false;
  ASSERT_TRUE(db->UpdateClientUser(ctx, disabled));
  // `service` still has the secret cached, and the token still verifies; the refusal comes from
  // the user lookup that ValidateToken repeats on each access token.
  EXPECT_EQ(service->ValidateToken(ctx, issued->Pair.AccessToken).error().Message(),
            "user account is disabled");
  EXPECT_EQ(service->Refresh(ctx, issued->Pair.RefreshToken).error().Message(),
            "user account is disabled");

  ASSERT_TRUE(db->DeleteClientUser(ctx, user.ID));
  // From here the two calls differ: ValidateToken reports a missing user as disabled, Refresh as
  // not found.
  EXPECT_EQ(service->ValidateToken(ctx, issued->Pair.AccessToken).error().Message(),
            "user account is disabled");
  EXPECT_EQ(service->Refresh(ctx, issued->Pair.RefreshToken).error().Message(), "user not found");
  EXPECT_EQ(service->Login(ctx, "admin", kPassword).error().Message(), "invalid credentials");
}

TEST_F(ClientAuthStore, AStoredSecretThatDoesNotDecodeIsReplacedAndOldTokensDie) {
  auto before = NewClientService(users)->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(before) << before.error();
  // "+" and "/" belong to the standard Base64 alphabet, not to the URL-safe one, so this text does
  // not decode.
  ASSERT_TRUE(db->SetConfig(ctx, kSecretConfigKey, "not+base64/"));

  // A service that had already cached the old secret would not notice the changed setting, so a
  // new one is needed.
  auto service = NewClientService(users);
  auto after = service->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(after) << after.error();
  auto stored = db->GetConfig(ctx, kSecretConfigKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Base64URLDecode(*stored).value_or("").size(), kSecretBytes);
  // The user is still enabled; the token fails because it was signed with the replaced secret.
  EXPECT_EQ(service->ValidateToken(ctx, before->Pair.AccessToken).error().Message(),
            "invalid token");
  EXPECT_TRUE(service->ValidateToken(ctx, after->Pair.AccessToken));
}

TEST_F(ClientAuthStore, AFailingDatabaseNeverReplacesTheSecret) {
  auto issued = NewClientService(users)->Login(ctx, "admin", kPassword);
  ASSERT_TRUE(issued) << issued.error();
  const std::string secret = db->GetConfig(ctx, kSecretConfigKey).value();

  // Creating the service reads nothing, so its first ValidateToken has to fetch the secret from
  // the closed pool.
  auto restarted = NewClientService(users);
  pool->Close();
  auto got = restarted->ValidateToken(ctx, issued->Pair.AccessToken);
  ASSERT_FALSE(got);
  // A client told "invalid token" would drop a good login, so the read failure must stay distinct.
  // The prefix shows that it came from getOrCreateSecret.
  EXPECT_FALSE(Is(got.error(), ErrInvalidToken));
  EXPECT_TRUE(got.error().Message().starts_with("read client jwt secret: ")) << got.error();

  // Opens the same file through a new pool to show that the failed read wrote nothing: the secret
  // is unchanged and the earlier token still passes.
  auto reopened = storage::NewDB(dir.Path() / "nvr.db");
  ASSERT_TRUE(reopened) << reopened.error();
  auto db2 = storage::New(*reopened);
  EXPECT_EQ(db2->GetConfig(ctx, kSecretConfigKey).value(), secret);
  testing::StorageUsers users2{*db2};
  EXPECT_TRUE(NewClientService(users2)->ValidateToken(ctx, issued->Pair.AccessToken));
}

}  // namespace
}  // namespace nvr::auth
