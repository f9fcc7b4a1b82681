/*
 * Runs the group and account methods of the store against a real migrated database in a temporary
 * directory, so that the schema's constraints and cascades are tested together with the SQL. The
 * fixture opens a fresh database for each test and builds records with new ids, which a test then
 * stores, changes and reads back. Groups have to be stored before the accounts that name them, and
 * camera groups before the links to them. The last two tests feed a series of records to one
 * stored row, so their cases depend on what the earlier ones left behind.
 */
#include <gtest/gtest.h>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/last_writer_wins.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using models::ClientUser;
using models::Group;
using models::UUID;

// For literals that are known to parse; there is no handling for a bad one.
Time at(std::string_view text) { return ParseTime(text).value(); }

// Looks for a part of the message, so a test does not depend on the context wrapped around
// SQLite's text.
bool contains(const Error& e, std::string_view text) {
  return e.Message().find(text) != std::string::npos;
}

// The member order matters. The pool needs the directory and the store needs the pool; destruction
// runs in reverse, so both let go of the database before the directory object is destroyed.
struct UsersFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Pool> pool = testing::OpenMigrated(dir.Path() / "nvr.db");
  store s{pool};
  Context ctx;

  // Inserts the row with plain SQL, to give links a target that satisfies their foreign key.
  UUID addCameraGroup(std::string_view name) {
    UUID id = UUID::New();
    EXPECT_TRUE(pool->Exec(ctx,
                           "INSERT INTO camera_groups (id, name, created_at, updated_at) "
                           "VALUES (?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                           {id.String(), name}));
    return id;
  }
  // Each call makes a new id. Two groups with the same name therefore collide on the name and not
  // on the key. Without links the list is empty, not absent.
  Group group(std::string name, std::vector<UUID> links = {},
              std::string_view updated = "2025-01-01T00:00:00Z") {
    Group g;
    g.ID = UUID::New();
    g.Name = std::move(name);
    g.Description = "d";
    g.Permissions = std::vector<models::Permission>{"live_view", "playback"};
    g.CameraGroupIDs = std::move(links);
    g.CreatedAt = at("2025-01-01T00:00:00Z");
    g.UpdatedAt = at(updated);
    return g;
  }
  // GroupName stays empty, since it is filled on reading. A test that compares whole accounts has
  // to set it first.
  ClientUser user(std::string login, const UUID& groupID, std::string hash = "hash") {
    ClientUser u;
    u.ID = UUID::New();
    u.Login = std::move(login);
    u.PasswordHash = std::move(hash);
    u.GroupID = groupID;
    u.Enabled = true;
    u.CreatedAt = at("2025-01-01T00:00:00Z");
    u.UpdatedAt = at("2025-01-01T00:00:00Z");
    return u;
  }
  // Counts the links of all groups together, so leftovers of a deleted group would show.
  int64_t linkRows() {
    int64_t n = 0;
    EXPECT_TRUE(
        pool->QueryRow(ctx, "SELECT count(*) FROM group_camera_groups", {}, [&](const Row& r) {
          n = r.Int64(0);
          return Ok();
        }));
    return n;
  }
};

TEST_F(UsersFixture, AccountsHaveUniqueExactLoginsAndRealGroups) {
  // The first * opens the Result; what is tested for false is the optional list inside it.
  EXPECT_FALSE(*s.ListClientUsers(ctx));  // absent, not empty
  Group g = group("operators");
  ASSERT_TRUE(s.CreateGroup(ctx, g));
  ClientUser bob = user("bob", g.ID);
  ClientUser admin = user("admin", g.ID);
  ASSERT_TRUE(s.CreateClientUser(ctx, bob));
  ASSERT_TRUE(s.CreateClientUser(ctx, admin));

  // The helper gives this account its own id, so the login is the one value that can collide.
  auto dup = s.CreateClientUser(ctx, user("admin", g.ID));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(contains(dup.error(), "UNIQUE constraint failed")) << dup.error();
  // The new id belongs to no stored group, which leaves the foreign key as the reason for the
  // refusal.
  auto orphan = s.CreateClientUser(ctx, user("eve", UUID::New()));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(contains(orphan.error(), "FOREIGN KEY constraint failed")) << orphan.error();

  auto found = s.GetClientUserByLogin(ctx, "admin");
  ASSERT_TRUE(found) << found.error();
  // The read joins in the group's name, so the expected account needs it before the two can be
  // equal.
  admin.GroupName = "operators";
  EXPECT_EQ(*found, admin);
  auto other = s.GetClientUserByLogin(ctx, "ADMIN");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrNotFound));
  EXPECT_TRUE(Is(s.GetClientUser(ctx, UUID::New()).error(), ErrNotFound));

  auto list = s.ListClientUsers(ctx);
  ASSERT_TRUE(list && *list);
  // bob was created first, so admin in front shows that the list is sorted by login and not by
  // insertion.
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].Login, "admin");
  EXPECT_EQ((**list)[1].Login, "bob");
  EXPECT_EQ((**list)[1].GroupName, "operators");

  bob.Login = "robert";
  bob.Enabled = false;
  bob.UpdatedAt = at("2025-02-01T00:00:00Z");
  bob.CreatedAt = at("2030-01-01T00:00:00Z");  // never written by an update
  ASSERT_TRUE(s.UpdateClientUser(ctx, bob));
  auto updated = s.GetClientUser(ctx, bob.ID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Login, "robert");
  EXPECT_FALSE(updated->Enabled);
  EXPECT_EQ(updated->CreatedAt, at("2025-01-01T00:00:00Z"));
}

// Deletion works from the account down to the group: the group is refused while an account uses
// it, and goes with its links once the account is gone.
TEST_F(UsersFixture, GroupWithAccountsCannotBeDeleted) {
  UUID cg = addCameraGroup("yard");
  Group g = group("guards", {cg});
  ASSERT_TRUE(s.CreateGroup(ctx, g));
  ClientUser u = user("guard", g.ID);
  ASSERT_TRUE(s.CreateClientUser(ctx, u));
  // Stored only to see, after the account is deleted, that the preferences went with it.
  ASSERT_TRUE(s.SetUserPreferences(ctx, u.ID, R"({"a":1})", at("2025-01-01T00:00:00Z")));
  EXPECT_EQ(*s.CountUsersByGroup(ctx, g.ID), 1);
  EXPECT_EQ(*s.CountUsersByGroup(ctx, UUID::New()), 0);

  auto refused = s.DeleteGroup(ctx, g.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.error(), "FOREIGN KEY constraint failed")) << refused.error();
  auto kept = s.GetGroup(ctx, g.ID);
  ASSERT_TRUE(kept) << kept.error();
  // The refused delete must not have taken the links along.
  EXPECT_EQ(kept->CameraGroupIDs, std::vector<UUID>{cg});

  ASSERT_TRUE(s.DeleteClientUser(ctx, u.ID));
  EXPECT_EQ(*s.GetUserPreferences(ctx, u.ID), "{}");  // deleted with the account
  ASSERT_TRUE(s.DeleteGroup(ctx, g.ID));
  EXPECT_TRUE(Is(s.GetGroup(ctx, g.ID).error(), ErrNotFound));
  EXPECT_EQ(linkRows(), 0);
  EXPECT_TRUE(s.DeleteGroup(ctx, g.ID));  // no row is no error
}

TEST_F(UsersFixture, CameraGroupLinksAreOrderedRewrittenAndCascade) {
  UUID a = addCameraGroup("a"), b = addCameraGroup("b");
  // The order of two new ids is not known beforehand, so the expected list is sorted here. The
  // group below gets the ids in reverse, which shows that the read does the sorting.
  std::vector<UUID> sorted = {std::min(a, b), std::max(a, b)};
  Group linked = group("linked", {sorted[1], sorted[0], sorted[1]});  // a repeat is ignored
  Group plain = group("plain");
  // An absent list is written here to check further down that it is read back as an empty one.
  plain.CameraGroupIDs.reset();
  ASSERT_TRUE(s.CreateGroup(ctx, linked));
  ASSERT_TRUE(s.CreateGroup(ctx, plain));

  auto got = s.GetGroup(ctx, linked.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CameraGroupIDs, sorted);
  EXPECT_EQ(got->Permissions, linked.Permissions);
  auto list = s.ListGroups(ctx);
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 2u);
  // Groups are listed by name, so "linked" is at 0 and "plain" at 1.
  EXPECT_EQ((**list)[0].CameraGroupIDs, sorted);
  EXPECT_EQ((**list)[1].CameraGroupIDs, std::vector<UUID>{});  // empty, not absent

  // A link to a camera group that does not exist fails the whole update.
  Group bad = *got;
  // When the insert of the bad link fails, the rename and the removal of the old links have
  // already run in the transaction. The old name and the two links prove that both were rolled
  // back.
  bad.Name = "renamed";
  bad.CameraGroupIDs = std::vector<UUID>{UUID::New()};
  ASSERT_FALSE(s.UpdateGroup(ctx, bad));
  EXPECT_EQ(s.GetGroup(ctx, linked.ID)->Name, "linked");
  EXPECT_EQ(linkRows(), 2);

  // Deleting a camera group removes its links.
  ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM camera_groups WHERE id = ?", {sorted[0].String()}));
  EXPECT_EQ(s.GetGroup(ctx, linked.ID)->CameraGroupIDs, std::vector<UUID>{sorted[1]});

  // An empty list removes every link: the members see every camera.
  linked.CameraGroupIDs = std::vector<UUID>{};
  ASSERT_TRUE(s.UpdateGroup(ctx, linked));
  EXPECT_EQ(s.GetGroup(ctx, linked.ID)->CameraGroupIDs, std::vector<UUID>{});

  // The new group has an id of its own, so the clash comes from the name.
  auto clash = s.CreateGroup(ctx, group("plain"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(contains(clash.error(), "UNIQUE constraint failed"));
}

// The four groups cover the cases of the query: the wanted link alone, the wanted link beside
// another, a different link alone, and no link. Just the first may be returned.
TEST_F(UsersFixture, GroupsOnlyScopedToCameraGroup) {
  UUID yard = addCameraGroup("yard"), gate = addCameraGroup("gate");
  Group only = group("only yard", {yard});
  ASSERT_TRUE(s.CreateGroup(ctx, only));
  ASSERT_TRUE(s.CreateGroup(ctx, group("both", {yard, gate})));
  ASSERT_TRUE(s.CreateGroup(ctx, group("only gate", {gate})));
  ASSERT_TRUE(s.CreateGroup(ctx, group("everything")));

  auto scoped = s.ListGroupsOnlyScopedToCameraGroup(ctx, yard);
  ASSERT_TRUE(scoped) << scoped.error();
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ((*scoped)[0].ID, only.ID);
  EXPECT_EQ((*scoped)[0].CameraGroupIDs, std::vector<UUID>{yard});
  // An unknown camera group gives an empty list and not an error.
  EXPECT_TRUE(s.ListGroupsOnlyScopedToCameraGroup(ctx, UUID::New())->empty());
}

// The cases run in order against one row. An accepted record moves the stored updated_at, and the
// next case is judged against that new time.
TEST_F(UsersFixture, UpsertGroupIsLastWriterWinsOnInstants) {
  UUID a = addCameraGroup("a"), b = addCameraGroup("b");
  Group stored = group("g", {a}, testsupport::kLastWriterStored);
  ASSERT_TRUE(s.UpsertGroup(ctx, stored));  // no row yet: inserted
  ASSERT_TRUE(s.GetGroup(ctx, stored.ID));

  for (const testsupport::LastWriterCase& c : testsupport::LastWriterCases()) {
    SCOPED_TRACE(c.name);
    Group incoming = stored;
    incoming.Name = std::string(c.name);
    // The row's links point to a before each case and the record brings b, so the links tell
    // whether they were rewritten.
    incoming.CameraGroupIDs = std::vector<UUID>{b};
    incoming.CreatedAt = at("2030-01-01T00:00:00Z");
    incoming.UpdatedAt = at(c.updatedAt);
    // Kept for the refused cases, where the whole group has to be unchanged, links included.
    auto before = s.GetGroup(ctx, stored.ID);
    ASSERT_TRUE(s.UpsertGroup(ctx, incoming));
    auto after = s.GetGroup(ctx, stored.ID);
    ASSERT_TRUE(after);
    if (c.applies) {
      EXPECT_EQ(after->Name, c.name);
      EXPECT_EQ(after->CameraGroupIDs, std::vector<UUID>{b});
      EXPECT_EQ(after->UpdatedAt, at(c.updatedAt));
      // The record claimed 2030, but the creation time of the first insert has to stay.
      EXPECT_EQ(after->CreatedAt, stored.CreatedAt);
    } else {
      EXPECT_EQ(*after, *before);
    }
    // Reset the links so that the next case shows whether it rewrote them.
    ASSERT_TRUE(
        pool->Exec(ctx, "UPDATE group_camera_groups SET camera_group_id = ?", {a.String()}));
  }
}

// Checks two rules together: an empty hash does not erase the stored one, and an older record
// changes nothing at all.
TEST_F(UsersFixture, UpsertClientUserKeepsTheStoredHashAndIsLastWriterWins) {
  Group g = group("g"), other = group("other");
  ASSERT_TRUE(s.CreateGroup(ctx, g));
  ASSERT_TRUE(s.CreateGroup(ctx, other));
  ClientUser u = user("ann", g.ID, "secret-hash");
  // Differs from the helper's default, so the check below shows that the insert stores the time it
  // was given.
  u.CreatedAt = at("2024-06-01T00:00:00Z");
  ASSERT_TRUE(s.UpsertClientUser(ctx, u));  // no row yet: inserted as given
  auto inserted = s.GetClientUser(ctx, u.ID);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->CreatedAt, u.CreatedAt);
  EXPECT_EQ(inserted->PasswordHash, "secret-hash");

  struct Case {
    const char* name;
    const char* updated;
    std::string hash;
    bool applies;
    std::string wantHash;
  };
  for (const Case& c : {
           // The stored time goes to January 2 and then to January 3. The third record, noon on
           // January 2, is older and is refused, so its hash must not appear. The fourth has the
           // same time as the stored row, which counts as not older: it is applied, and its empty
           // hash leaves "new-hash" in place.
           Case{"peer record without hash", "2025-01-02T00:00:00Z", "", true, "secret-hash"},
           Case{"record with a new hash", "2025-01-03T00:00:00Z", "new-hash", true, "new-hash"},
           Case{"older record", "2025-01-02T12:00:00Z", "old-hash", false, "new-hash"},
           Case{"equal time", "2025-01-03T00:00:00Z", "", true, "new-hash"},
       }) {
    SCOPED_TRACE(c.name);
    ClientUser incoming = u;
    // The case name doubles as the login, so the row shows which record was applied last.
    incoming.Login = c.name;
    incoming.PasswordHash = c.hash;
    incoming.GroupID = other.ID;
    incoming.CreatedAt = at("2030-01-01T00:00:00Z");
    incoming.UpdatedAt = at(c.updated);
    auto before = s.GetClientUser(ctx, u.ID);
    ASSERT_TRUE(s.UpsertClientUser(ctx, incoming));
    auto after = s.GetClientUser(ctx, u.ID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->PasswordHash, c.wantHash);
    EXPECT_EQ(after->CreatedAt, u.CreatedAt);
    if (c.applies) {
      EXPECT_EQ(after->Login, c.name);
      EXPECT_EQ(after->GroupName, "other");
    } else {
      EXPECT_EQ(*after, *before);
    }
  }
}

}  // namespace
}  // namespace nvr::storage
