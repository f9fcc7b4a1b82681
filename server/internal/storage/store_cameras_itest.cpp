/*
 * Drives the camera and camera group side of `store` against a real migrated database in a
 * temporary directory. Tests build values with the fixture's helpers, write them through `store`,
 * then read them back through `store` or count rows straight through the pool. Much of what is
 * checked is the difference between an absent list, an empty list and a filled one. The rest
 * covers rollback of failed writes, last-writer-wins upserts, and what a delete takes with it.
 */
#include <gtest/gtest.h>

#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/last_writer_wins.h"
#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

using namespace std::chrono_literals;
using models::Camera;
using models::CameraGroup;
using models::CameraStream;
using models::UUID;

// gtest builds a new fixture for each test, so no rows carry over. The member order matters:
// `pool` opens a file under `dir`, and `s` is built from `pool`, so each has to be declared after
// the one it reads.
struct CamerasFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Pool> pool = testing::OpenMigrated(dir.Path() / "nvr.db");
  store s{pool};
  Context ctx;

  // UpdatedAt lies half a second after CreatedAt, so the equality checks on it also prove that
  // fractions of a second survive storage. Leaving `streams` out gives an absent list, which is
  // not the same as an empty one.
  static Camera camera(std::string name, std::optional<std::vector<CameraStream>> streams = {}) {
    Camera c;
    c.ID = UUID::New();
    c.Name = std::move(name);
    c.IPAddress = "127.0.0.1";
    c.Enabled = true;
    c.CreatedAt = testing::At("2025-01-01T00:00:00Z");
    c.UpdatedAt = testing::At("2025-01-01T00:00:00.5Z");
    c.Streams = std::move(streams);
    return c;
  }
  static CameraStream stream(std::string role, std::string url) {
    CameraStream st;
    st.Role = std::move(role);
    st.URL = std::move(url);
    st.Username = "admin";
    st.Password = "p@ss";
    return st;
  }
  // Seq and LocalID are left for the append to fill in. Each call makes a new origin, so each
  // event starts a number sequence of its own.
  static models::ClusterEvent event() {
    models::ClusterEvent ev;
    ev.EventType = std::string(models::kEventCameraAdded);
    ev.Payload = "{}";
    ev.NodeOrigin = UUID::New();
    ev.CreatedAt = testing::At("2025-01-01T00:00:00Z");
    return ev;
  }
  // Starts at -1 so that a failed query cannot pass for an empty table. The table name is
  // formatted into the SQL because SQLite binds values, not identifiers; callers pass literals.
  int64_t count(std::string_view table) {
    int64_t n = -1;
    EXPECT_TRUE(
        pool->QueryRow(ctx, fmt::format("SELECT count(*) FROM {}", table), {}, [&](const Row& r) {
          n = r.Int64(0);
          return Ok();
        }));
    return n;
  }
  CameraGroup group(std::string name, std::optional<std::vector<UUID>> members) {
    CameraGroup g;
    g.ID = UUID::New();
    g.Name = std::move(name);
    g.Schedule.Mode = std::string(models::kScheduleAlways);
    g.CameraIDs = std::move(members);
    g.CreatedAt = testing::At("2025-01-01T00:00:00Z");
    g.UpdatedAt = testing::At("2025-01-01T00:00:00Z");
    return g;
  }
};

TEST_F(CamerasFixture, CreateWithEventIsOneTransaction) {
  Camera c = camera("front", std::vector{stream("main", "rtsp://127.0.0.1/main"),
                                         stream("sub", "rtsp://127.0.0.1/sub")});
  auto ev = event();
  ASSERT_TRUE(s.CreateCameraWithEvent(ctx, c, ev));
  // Nothing is numbered or logged for this new origin yet, so the append computes max(0, 0) + 1 =
  // 1.
  EXPECT_EQ(ev.Seq, 1);
  EXPECT_GT(ev.LocalID, 0);
  // Row ids and the camera id are written back into the caller's streams. The whole-list
  // comparison after the read depends on that.
  EXPECT_GT((*c.Streams)[0].ID, 0);
  EXPECT_EQ((*c.Streams)[1].CameraID, c.ID);

  auto got = s.GetCamera(ctx, c.ID);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got->Streams, *c.Streams);
  EXPECT_EQ(got->MainStream()->URL, "rtsp://127.0.0.1/main");
  EXPECT_EQ(got->SubStream()->URL, "rtsp://127.0.0.1/sub");
  // A camera read by id carries a group list that is present but empty when it belongs to no
  // group.
  EXPECT_TRUE(got->CameraGroups && got->CameraGroups->empty());
  EXPECT_TRUE(got->AssignedNodeID.IsNil());
  EXPECT_EQ(got->UpdatedAt, c.UpdatedAt);

  // A failing event append takes the camera with it.
  ASSERT_TRUE(pool->Exec(ctx,
                         "CREATE TRIGGER no_events BEFORE INSERT ON cluster_events "
                         "BEGIN SELECT RAISE(ABORT, 'event log full'); END"));
  Camera other = camera("back", std::vector{stream("main", "rtsp://127.0.0.1/b")});
  auto ev2 = event();
  auto st = s.CreateCameraWithEvent(ctx, other, ev2);
  ASSERT_FALSE(st);
  // The trigger's text has to survive the wrapping that the append adds in front of it.
  EXPECT_NE(st.error().Message().find("event log full"), std::string::npos);
  EXPECT_FALSE(s.GetCamera(ctx, other.ID));
  // One camera and two streams are the rows of "front". Had "back" stayed, the counts would be 2
  // and 3.
  EXPECT_EQ(count("cameras"), 1);
  EXPECT_EQ(count("camera_streams"), 2);

  // A duplicate id keeps the database's own message.
  Camera dup = c;
  auto d = s.CreateCamera(ctx, dup);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("UNIQUE constraint failed"), std::string::npos);
}

// A missing camera reports ErrNoRows while a missing group, tested further down, reports
// ErrNotFound. Callers that tell the two apart rely on this difference.
TEST_F(CamerasFixture, MissingCameraIsNoRowsNotNotFound) {
  auto got = s.GetCamera(ctx, UUID::New());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoRows));
  EXPECT_FALSE(Is(got.error(), ErrNotFound));
  auto list = s.ListCameras(ctx);
  ASSERT_TRUE(list);
  EXPECT_FALSE(*list);  // absent, not empty
}

// On an update, absent streams leave the rows alone, a filled list replaces them, and an empty
// list removes them all.
TEST_F(CamerasFixture, UpdateStreamsAbsentEmptyOrReplaced) {
  Camera c = camera("front", std::vector{stream("main", "rtsp://127.0.0.1/a")});
  ASSERT_TRUE(s.CreateCamera(ctx, c));
  int64_t firstID = (*c.Streams)[0].ID;

  Camera keep = c;
  keep.Name = "renamed";
  keep.Streams.reset();
  auto ev = event();
  ASSERT_TRUE(s.UpdateCameraWithEvent(ctx, keep, ev));
  auto got = s.GetCamera(ctx, c.ID);
  EXPECT_EQ(got->Name, "renamed");
  ASSERT_EQ(got->Streams->size(), 1u);
  // The same row id shows that the stream was left in place, not deleted and written again with
  // equal content.
  EXPECT_EQ((*got->Streams)[0].ID, firstID);

  Camera replaced = c;
  replaced.Streams = std::vector{stream("main", "rtsp://127.0.0.1/new")};
  ASSERT_TRUE(s.UpdateCamera(ctx, replaced));
  got = s.GetCamera(ctx, c.ID);
  ASSERT_EQ(got->Streams->size(), 1u);
  // A replaced stream gets a new row id, so the id freed by the delete must not be handed out
  // again.
  EXPECT_NE((*got->Streams)[0].ID, firstID);
  EXPECT_EQ((*got->Streams)[0].URL, "rtsp://127.0.0.1/new");

  Camera emptied = c;
  emptied.Streams = std::vector<CameraStream>{};
  ASSERT_TRUE(s.UpdateCamera(ctx, emptied));
  EXPECT_TRUE(s.GetCamera(ctx, c.ID)->Streams->empty());

  // Streams of a camera without a row fail on the reference and roll back.
  Camera ghost = camera("ghost", std::vector{stream("main", "rtsp://127.0.0.1/g")});
  auto st = s.UpdateCamera(ctx, ghost);
  ASSERT_FALSE(st);
  // `rfind(prefix, 0) == 0` tests that the message starts with the prefix. The error comes from
  // the stream insert, not from the camera update that found no row.
  EXPECT_EQ(st.error().Message().rfind("insert stream: ", 0), 0u);
}

TEST_F(CamerasFixture, UpsertIsLastWriterWinsOnInstants) {
  Camera stored = camera("stored", std::vector{stream("main", "rtsp://127.0.0.1/s")});
  stored.UpdatedAt = testing::At(testsupport::kLastWriterStored);
  ASSERT_TRUE(s.CreateCamera(ctx, stored));
  // The cases share one row that is not reset between them. A case that applies leaves its name
  // and time behind, and the next one is judged against that, so the order of the list matters.
  for (const testsupport::LastWriterCase& c : testsupport::LastWriterCases()) {
    SCOPED_TRACE(c.name);
    Camera in = stored;
    in.Name = std::string(c.name);
    in.UpdatedAt = testing::At(c.updatedAt);
    // Differs from the stored creation time on purpose: an upsert that copied it over would show
    // up in the last check of the loop.
    in.CreatedAt = testing::At("2024-06-01T00:00:00Z");
    in.Streams = std::vector{stream("main", fmt::format("rtsp://127.0.0.1/{}", c.name))};
    ASSERT_TRUE(s.UpsertCamera(ctx, in));
    auto got = s.GetCamera(ctx, stored.ID);
    EXPECT_EQ(got->Name == c.name, c.applies);
    // The streams must follow the same verdict as the name. A refused camera may not replace them
    // either.
    EXPECT_EQ((*got->Streams)[0].URL == in.MainStreamURL(), c.applies);
    EXPECT_EQ(got->CreatedAt, stored.CreatedAt);  // never changes
  }
  // With no row to compare against, the upsert inserts and takes the creation time it was given.
  // Absent streams then read back as an empty list.
  Camera fresh = camera("fresh");
  ASSERT_TRUE(s.UpsertCamera(ctx, fresh));
  auto got = s.GetCamera(ctx, fresh.ID);
  EXPECT_EQ(got->CreatedAt, fresh.CreatedAt);
  EXPECT_TRUE(got->Streams->empty());
}

TEST_F(CamerasFixture, ClockCheckAndAssignmentLeaveUpdatedAtAlone) {
  Camera c = camera("front");
  ASSERT_TRUE(s.CreateCamera(ctx, c));
  UUID node = UUID::New();  // a node this node has never seen
  // The 2030 instant is far past the camera's own updated_at. If it were stored there, the peer
  // edit further down, stamped 2025, would lose.
  ASSERT_TRUE(s.UpdateCameraAssignment(ctx, c.ID, node, testing::At("2030-01-01T00:00:00Z")));
  ASSERT_TRUE(s.UpdateTimeSyncStatus(ctx, c.ID, testing::At("2025-02-01T00:00:00Z"), -250));
  auto got = s.GetCamera(ctx, c.ID);
  EXPECT_EQ(got->AssignedNodeID, node);
  EXPECT_EQ(got->UpdatedAt, c.UpdatedAt);
  EXPECT_EQ(got->LastTimeSync, testing::At("2025-02-01T00:00:00Z"));
  EXPECT_EQ(got->TimeDriftMs, -250);
  // A peer's edit stamped with the camera's own updated_at still applies.
  Camera peer = c;
  peer.Name = "peer edit";
  ASSERT_TRUE(s.UpsertCamera(ctx, peer));
  EXPECT_EQ(s.GetCamera(ctx, c.ID)->Name, "peer edit");
  // The nil id takes the assignment away again.
  ASSERT_TRUE(s.UpdateCameraAssignment(ctx, c.ID, UUID(), Time()));
  EXPECT_TRUE(s.GetCamera(ctx, c.ID)->AssignedNodeID.IsNil());
}

TEST_F(CamerasFixture, DeleteCascadesToStreamsSegmentsAndMemberships) {
  Camera c = camera("front", std::vector{stream("main", "rtsp://127.0.0.1/a")});
  ASSERT_TRUE(s.CreateCamera(ctx, c));
  // Together with the stream above and the segment below, this puts a row into each table that the
  // loop later expects to be empty.
  ASSERT_TRUE(s.CreateCameraGroup(ctx, group("g", std::vector{c.ID})));
  models::Segment seg;
  seg.CameraID = c.ID;
  seg.StartTime = testing::At("2025-01-01T00:00:00Z");
  seg.EndTime = testing::At("2025-01-01T00:00:10Z");
  seg.StorageKey = "k.mp4";
  ASSERT_TRUE(s.CreateSegment(ctx, seg));
  auto ev = event();
  ASSERT_TRUE(s.DeleteCameraWithEvent(ctx, c.ID, ev));
  for (std::string_view t : {"cameras", "camera_streams", "segments", "camera_group_members"})
    EXPECT_EQ(count(t), 0) << t;
  // Only the membership goes with the camera; the group itself stays.
  EXPECT_EQ(count("camera_groups"), 1);
  auto again = event();
  EXPECT_TRUE(s.DeleteCameraWithEvent(ctx, c.ID, again));  // no row: the event is still kept
  EXPECT_EQ(count("cluster_events"), 2);
}

TEST_F(CamerasFixture, GroupMembershipAndVisibility) {
  Camera a = camera("a", std::vector{stream("main", "rtsp://127.0.0.1/a")});
  Camera b = camera("b");
  Camera c = camera("c");
  for (Camera* cam : {&a, &b, &c}) ASSERT_TRUE(s.CreateCamera(ctx, *cam));
  CameraGroup lobby = group("lobby", std::vector{a.ID, b.ID});
  CameraGroup yard = group("yard", std::vector{a.ID});
  CameraGroup attic = group("attic", std::vector<UUID>{});
  CameraGroup empty = group("empty", std::nullopt);
  for (CameraGroup* g : {&lobby, &yard, &attic, &empty}) ASSERT_TRUE(s.CreateCameraGroup(ctx, *g));

  // `yard` is asked for twice and camera a is in both groups, yet a must come back once. With b
  // from `lobby` that makes two cameras.
  auto seen = s.ListCamerasByCameraGroups(ctx, {yard.ID, lobby.ID, yard.ID});
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_EQ((*seen)->size(), 2u);
  const Camera& first = (**seen)[0];
  EXPECT_EQ(first.ID, a.ID);
  ASSERT_EQ(first.CameraGroups->size(), 2u);
  // `lobby` comes first although the query names `yard` first, so the argument order does not
  // decide the order of groups.
  EXPECT_EQ((*first.CameraGroups)[0].Name, "lobby");
  EXPECT_EQ(first.Streams->size(), 1u);
  EXPECT_TRUE((**seen)[1].Streams->empty());

  auto none = s.ListCamerasByCameraGroups(ctx, {attic.ID});
  // Groups without cameras give a list that is present and empty, whereas ListCameras on an empty
  // table gives an absent one.
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
  // No group ids means no restriction, so all three cameras come back, including c, which is in no
  // group.
  EXPECT_EQ((*s.ListCamerasByCameraGroups(ctx, {}))->size(), 3u);

  auto all = s.ListAllCameraGroupMemberships(ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[a.ID][1].Name, "yard");
  // Looked up with `count`, because `operator[]` would add the key it is asked about.
  EXPECT_EQ(all->count(c.ID), 0u);

  auto list = s.ListCameras(ctx);
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((**list)[0].CameraGroups->size(), 2u);
  EXPECT_TRUE((**list)[2].CameraGroups->empty());

  auto g = s.GetCameraGroup(ctx, lobby.ID);
  ASSERT_TRUE(g);
  // Ids are random, so creation order says nothing about them. Members are expected in the order
  // of the ids' text form.
  std::vector<UUID> want{a.ID, b.ID};
  std::sort(want.begin(), want.end(),
            [](const UUID& x, const UUID& y) { return x.String() < y.String(); });
  EXPECT_EQ(*g->CameraIDs, want);
  EXPECT_TRUE(s.GetCameraGroup(ctx, empty.ID)->CameraIDs->empty());
  auto missing = s.GetCameraGroup(ctx, UUID::New());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  // Deleting a group that does not exist succeeds, although reading one fails.
  EXPECT_TRUE(s.DeleteCameraGroup(ctx, UUID::New()));
}

TEST_F(CamerasFixture, MembersAbsentEmptyDuplicateAndMissing) {
  Camera a = camera("a");
  ASSERT_TRUE(s.CreateCamera(ctx, a));
  // The same camera twice in the list is accepted and stored as one membership.
  CameraGroup g = group("g", std::vector{a.ID, a.ID});
  ASSERT_TRUE(s.CreateCameraGroup(ctx, g));
  EXPECT_EQ(count("camera_group_members"), 1);

  CameraGroup keep = g;
  keep.Name = "renamed";
  keep.CameraIDs.reset();
  ASSERT_TRUE(s.UpdateCameraGroup(ctx, keep));
  EXPECT_EQ(count("camera_group_members"), 1);

  // The unknown camera makes the call fail, and the old member must still be there afterwards, so
  // clearing and refilling the list have to share one transaction.
  auto bad = s.SetCameraGroupMembers(ctx, g.ID, {UUID::New()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(s.GetCameraGroup(ctx, g.ID)->CameraIDs->size(), 1u);  // rolled back

  CameraGroup emptied = g;
  emptied.CameraIDs = std::vector<UUID>{};
  ASSERT_TRUE(s.UpdateCameraGroup(ctx, emptied));
  EXPECT_EQ(count("camera_group_members"), 0);

  // A new id with a name already in use: group names are unique as well as ids.
  CameraGroup clash = group(g.Name, std::nullopt);
  auto dup = s.CreateCameraGroup(ctx, clash);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(CamerasFixture, UpsertGroupLastWriterWinsAndKeepsMembers) {
  Camera a = camera("a");
  ASSERT_TRUE(s.CreateCamera(ctx, a));
  CameraGroup g = group("g", std::vector{a.ID});
  g.UpdatedAt = testing::At(testsupport::kLastWriterStored);
  ASSERT_TRUE(s.CreateCameraGroup(ctx, g));
  for (const testsupport::LastWriterCase& c : testsupport::LastWriterCases()) {
    SCOPED_TRACE(c.name);
    CameraGroup in = g;
    in.Description = std::string(c.name);
    in.UpdatedAt = testing::At(c.updatedAt);
    // An absent member list must leave the memberships alone whether the case applies or is
    // refused.
    in.CameraIDs.reset();
    ASSERT_TRUE(s.UpsertCameraGroup(ctx, in));
    auto got = s.GetCameraGroup(ctx, g.ID);
    EXPECT_EQ(got->Description == c.name, c.applies);
    EXPECT_EQ(got->CameraIDs->size(), 1u);
  }
  CameraGroup arrived = group("arrived", std::nullopt);
  ASSERT_TRUE(s.UpsertCameraGroup(ctx, arrived));
  EXPECT_TRUE(s.GetCameraGroup(ctx, arrived.ID)->CameraIDs->empty());
}

TEST_F(CamerasFixture, SchedulesOfACamera) {
  Camera a = camera("a");
  Camera lonely = camera("lonely");
  ASSERT_TRUE(s.CreateCamera(ctx, a));
  ASSERT_TRUE(s.CreateCamera(ctx, lonely));
  CameraGroup night = group("night", std::vector{a.ID});
  night.Schedule.Mode = std::string(models::kScheduleCustom);
  night.Schedule.Days["mon"] = {{"00:00", "07:00"}, {"20:00", "24:00"}};
  CameraGroup never = group("never", std::vector{a.ID});
  never.Schedule.Mode = std::string(models::kScheduleNever);
  ASSERT_TRUE(s.CreateCameraGroup(ctx, night));
  ASSERT_TRUE(s.CreateCameraGroup(ctx, never));
  auto scheds = s.GetSchedulesForCamera(ctx, a.ID);
  ASSERT_TRUE(scheds && *scheds);
  ASSERT_EQ((*scheds)->size(), 2u);
  // Without this flag the loop would pass even if no custom schedule came back. The order of the
  // two schedules is not relied on.
  bool sawCustom = false;
  for (const models::Schedule& sc : **scheds) {
    if (sc.Mode == models::kScheduleCustom) {
      sawCustom = true;
      EXPECT_EQ(sc, night.Schedule);
    }
  }
  EXPECT_TRUE(sawCustom);
  // A camera in no group has an absent list of schedules, not an empty one.
  auto none = s.GetSchedulesForCamera(ctx, lonely.ID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Written past the store, which stores schedules as JSON itself. A schedule that does not parse
  // fails the whole read instead of being skipped.
  ASSERT_TRUE(pool->Exec(ctx, "UPDATE camera_groups SET schedule = 'not json'"));
  auto broken = s.GetSchedulesForCamera(ctx, a.ID);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("parse schedule: ", 0), 0u);
}

}  // namespace
}  // namespace nvr::storage
