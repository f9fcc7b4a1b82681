/*
 * Exercises the store's node, floor plan and user preference methods against a migrated SQLite
 * database in a temporary directory. Each test gets a new fixture and so its own database, writes
 * through the store, reads the rows back and compares them. Raw SQL through the shared pool sets
 * up what the store calls need first, such as an empty table, a damaged row or an existing user.
 */
#include <gtest/gtest.h>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/last_writer_wins.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using models::FloorPlan;
using models::UUID;

// Declaration order matters: pool opens a file under dir and s is built on pool, so members are
// built in that order and destroyed in reverse.
struct NodesFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Pool> pool = testing::OpenMigrated(dir.Path() / "nvr.db");
  store s{pool};
  Context ctx;
};

TEST_F(NodesFixture, UpsertNodeReplacesTheRow) {
  models::Node n{
      UUID::New(), "10.0.0.1:7946", "first", "alive", testing::At("2025-01-01T00:00:00Z"), ""};
  ASSERT_TRUE(s.UpsertNode(ctx, n));
  n.Address = "10.0.0.2:7946";
  n.Name = "second";
  n.LastSeen = testing::At("2025-01-01T00:00:01.5Z");
  n.APIAddress = "never stored";
  ASSERT_TRUE(s.UpsertNode(ctx, n));
  auto list = s.ListNodes(ctx);
  // The Result tells whether the query worked; the list inside it is itself absent when there are
  // no rows, as the end of this test checks.
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 1u);
  // APIAddress does not come back from the database, so it is emptied before whole structs are
  // compared.
  n.APIAddress.clear();
  EXPECT_EQ((**list)[0], n);
  EXPECT_EQ(*s.GetNode(ctx, n.ID), n);

  // Unlike a floor plan, an unknown node reads as plain ErrNoRows, and deleting one succeeds.
  auto missing = s.GetNode(ctx, UUID::New());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNoRows));
  EXPECT_FALSE(Is(missing.error(), ErrNotFound));
  EXPECT_TRUE(s.DeleteNode(ctx, UUID::New()));
  ASSERT_TRUE(s.DeleteNode(ctx, n.ID));
  EXPECT_FALSE(*s.ListNodes(ctx));
}

TEST_F(NodesFixture, FloorPlansListWithoutDrawings) {
  // The migrations seed one plan; start from none.
  ASSERT_TRUE(pool->Exec(ctx, "DELETE FROM floor_plans"));
  EXPECT_FALSE(*s.ListFloorPlans(ctx));

  FloorPlan p;
  p.ID = UUID::New();
  p.Name = "ground floor";
  p.Cameras = std::vector<models::PlacedCamera>{{"cam-1", 10, 20, 90, 60}};
  models::DrawnElement wall;
  wall.ID = "w1";
  wall.Type = "wall";
  wall.Length = 0;  // present with 0: kept
  wall.Stroke = "#000";
  p.Elements = {wall};
  p.CreatedAt = testing::At("2025-01-01T00:00:00Z");
  p.UpdatedAt = testing::At("2025-01-01T00:00:00Z");
  ASSERT_TRUE(s.CreateFloorPlan(ctx, p));

  auto got = s.GetFloorPlan(ctx, p.ID);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, p);
  auto list = s.ListFloorPlans(ctx);
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].Cameras, p.Cameras);
  // Elements are left out of the list, though GetFloorPlan returned them above.
  EXPECT_TRUE((**list)[0].Elements.empty());

  FloorPlan bare = p;
  bare.Name = "bare";
  bare.Cameras.reset();
  bare.Elements.clear();
  bare.UpdatedAt = testing::At("2025-02-01T00:00:00Z");
  ASSERT_TRUE(s.UpdateFloorPlan(ctx, bare));
  auto updated = s.GetFloorPlan(ctx, p.ID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Name, "bare");
  EXPECT_EQ(updated->Cameras, std::vector<models::PlacedCamera>{});  // empty, never absent
  EXPECT_EQ(updated->CreatedAt, p.CreatedAt);
  EXPECT_EQ(updated->UpdatedAt, bare.UpdatedAt);

  FloorPlan ghost = p;
  ghost.ID = UUID::New();
  EXPECT_TRUE(Is(s.UpdateFloorPlan(ctx, ghost).error(), ErrNotFound));
  EXPECT_TRUE(Is(s.DeleteFloorPlan(ctx, ghost.ID).error(), ErrNotFound));
  EXPECT_TRUE(Is(s.GetFloorPlan(ctx, ghost.ID).error(), ErrNotFound));
  ASSERT_TRUE(s.DeleteFloorPlan(ctx, p.ID));
  EXPECT_TRUE(Is(s.GetFloorPlan(ctx, p.ID).error(), ErrNotFound));
}

TEST_F(NodesFixture, DamagedFloorPlanJSONFailsTheRead) {
  // '[{' is cut-off JSON while elements is valid, so the cameras column is what fails; one bad row
  // fails the whole list instead of being skipped.
  ASSERT_TRUE(pool->Exec(ctx,
                         "INSERT INTO floor_plans (id, name, cameras, elements, created_at, "
                         "updated_at) VALUES (?, 'x', '[{', '[]', '2025-01-01T00:00:00Z', "
                         "'2025-01-01T00:00:00Z')",
                         {UUID::New().String()}));
  auto list = s.ListFloorPlans(ctx);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("parse cameras: ")) << list.error();
}

TEST_F(NodesFixture, PreferencesAreLastWriterWins) {
  // The user row carries the group's id, so the group goes in first; preferences for a user that
  // does not exist are refused, as the end of this test checks.
  UUID group = UUID::New(), user = UUID::New();
  ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO groups (id, name) VALUES (?, 'g')", {group.String()}));
  ASSERT_TRUE(pool->Exec(ctx,
                         "INSERT INTO client_users (id, login, password_hash, group_id) "
                         "VALUES (?, 'u', 'h', ?)",
                         {user.String(), group.String()}));
  EXPECT_EQ(*s.GetUserPreferences(ctx, user), "{}");

  const std::string doc = R"({ "theme":"dark",  "grid": [2,2] })";  // kept byte for byte
  ASSERT_TRUE(s.SetUserPreferences(ctx, user, doc, testing::At(testsupport::kLastWriterStored)));
  EXPECT_EQ(*s.GetUserPreferences(ctx, user), doc);

  // The cases share one row and run in order, so before is read anew each time. A write that loses
  // still returns success and leaves the earlier document; the case name serves as the document,
  // which shows whose write won.
  for (const testsupport::LastWriterCase& c : testsupport::LastWriterCases()) {
    SCOPED_TRACE(c.name);
    std::string before = *s.GetUserPreferences(ctx, user);
    ASSERT_TRUE(s.SetUserPreferences(ctx, user, std::string(c.name), testing::At(c.updatedAt)));
    EXPECT_EQ(*s.GetUserPreferences(ctx, user), c.applies ? std::string(c.name) : before);
  }

  auto orphan = s.SetUserPreferences(ctx, UUID::New(), "{}", testing::At("2025-01-01T00:00:00Z"));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().Message().find("FOREIGN KEY constraint failed"), std::string::npos);
}

}  // namespace
}  // namespace nvr::storage
