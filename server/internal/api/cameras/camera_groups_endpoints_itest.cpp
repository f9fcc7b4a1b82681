// The camera-group routes through the route table over a real store and the
// real event bus: what is refused, what is stored, the event written for each
// change (members included), the audit rows, and what a peer rebuilds from the
// events.

#include <gtest/gtest.h>

#include <algorithm>

#include "test/support/api_routes_testing.h"

namespace nvr::api {
namespace {

using models::CameraGroup;
using models::Json;
using models::UUID;

// Sends requests through the routes and then reads the store, the event log and the audit log
// directly, so a test can tell a correct reply from a correct effect.
class CameraGroupRoutes : public testing::RouteTest {
 protected:
  http::ResponseRecorder create(Json body) {
    return serve("POST", "/client-api/camera-groups", body.dump());
  }
  std::string path(const std::string& id, std::string_view rest = "") {
    return "/client-api/camera-groups/" + id + std::string(rest);
  }

  static Json body(const http::ResponseRecorder& rec) { return Json::parse(rec.BodyText()); }

  // "type payload" of each camera-group event in the local log, oldest first.
  std::vector<std::pair<std::string, Json>> groupEvents() {
    std::vector<std::pair<std::string, Json>> out;
    // The log also holds other events, such as "camera_added" from the cameras a test makes; the
    // prefix leaves those out.
    for (const models::ClusterEvent& ev : events()) {
      if (ev.EventType.starts_with("camera_group")) {
        out.emplace_back(ev.EventType, Json::parse(ev.Payload));
      }
    }
    return out;
  }
  // "action details" of each camera-group audit row, oldest first.
  std::vector<std::string> auditActions() {
    std::vector<std::string> out;
    for (const models::AuditEntry& e : auditRows()) {
      if (e.Action.starts_with("camera_group")) out.push_back(e.Action + " " + e.Details);
    }
    return out;
  }
  // Asks the store and not the API. Either value() throws when the group or its member list is
  // absent, which fails the test.
  std::vector<UUID> members(const std::string& id) {
    return node.db->GetCameraGroup(ctx, *UUID::Parse(id)).value().CameraIDs.value();
  }
  static std::string id(const models::Camera& c) { return c.ID.String(); }
  // Takes a copy to sort, for comparing members where their order does not matter.
  static std::vector<UUID> sorted(std::vector<UUID> ids) {
    std::ranges::sort(ids);
    return ids;
  }
};

TEST_F(CameraGroupRoutes, CreateRefusesAndStoresNothing) {
  EXPECT_EQ(serve("GET", "/client-api/camera-groups").BodyText(), "[]\n");
  // This group gives the "name taken" case its conflict, and is the one group, event and audit row
  // counted at the end.
  ASSERT_EQ(create({{"name", "Yard"}}).StatusCode(), 201);
  // The description alone is 70000 bytes, above the 65536 allowed, so reading stops with 413
  // before the otherwise valid fields are considered.
  std::string tooLong = Json{{"name", "Big"}, {"description", std::string(70000, 'x')}}.dump();
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string_view reply;
  };
  // The cases fail at different stages: reading the body, checking its fields, and finally the
  // store. The last two pass the handler's own checks, and there an unknown camera gives 500 while
  // a taken name gives 409.
  for (const Case& c : {
           Case{"not JSON", "{", 400, "invalid request body\n"},
           Case{"over the body limit", tooLong, 413, "request body too large\n"},
           Case{"no name", R"({"description":"d"})", 400, "name is required\n"},
           Case{"bad schedule", R"({"name":"x","schedule":{"mode":"custom","days":{"monday":[]}}})",
                400, "invalid day key: monday\n"},
           Case{"bad camera id", R"({"name":"x","camera_ids":["nope"]})", 400,
                "invalid UUID \"nope\": invalid UUID length: 4\n"},
           Case{"member that names no camera",
                Json{{"name", "x"}, {"camera_ids", {UUID::New().String()}}}.dump(), 500,
                "internal error\n"},
           Case{"name taken", R"({"name":"Yard"})", 409, "camera group name already exists\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = serve("POST", "/client-api/camera-groups", c.body);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.reply);
  }
  // Still just Yard: the refused requests added no group, event or audit row.
  EXPECT_EQ(node.db->ListCameraGroups(ctx).value()->size(), 1u);
  EXPECT_EQ(groupEvents().size(), 1u);
  EXPECT_EQ(auditActions(), std::vector<std::string>{"camera_group_created {\"name\":\"Yard\"}"});
}

TEST_F(CameraGroupRoutes, CreateStoresMembersAndAnnouncesThem) {
  models::Camera a = camera("a"), b = camera("b");
  // "monday" is no valid day key and "x" is no hour, but under "always" the days are not checked
  // and are stored as sent.
  Json schedule{{"mode", "always"}, {"days", {{"monday", Json::array({{{"from", "x"}}})}}}};
  // The name is a single space, which is accepted because names are refused for being empty, not
  // blank.
  auto rec = create(
      {{"name", " "}, {"color", "#f00"}, {"schedule", schedule}, {"camera_ids", {id(a), id(b)}}});
  ASSERT_EQ(rec.StatusCode(), 201) << rec.BodyText();
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
  Json g = body(rec);
  EXPECT_EQ(g.at("name"), " ");
  EXPECT_EQ(g.at("camera_ids"), Json({id(a), id(b)}));
  // The range was sent without "to" and comes back with an empty one.
  EXPECT_EQ(g.at("schedule"),
            Json::parse(R"({"mode":"always","days":{"monday":[{"from":"x","to":""}]}})"));
  EXPECT_EQ(sorted(members(g.at("id"))), sorted({a.ID, b.ID}));
  // The store gives members in id order.
  auto idOrder = [](Json group) {
    Json& ids = group.at("camera_ids");
    std::sort(ids.begin(), ids.end());
    return group;
  };
  // Apart from the member order, reading the group back gives what the create answered, timestamps
  // included.
  EXPECT_EQ(body(serve("GET", path(g.at("id")))), idOrder(g));

  auto evs = groupEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].first, "camera_group_updated");
  // The payload wraps the same group that the client received, members in the order sent.
  EXPECT_EQ(evs[0].second, (Json{{"camera_group", g}}));
  // The event is handed to the cluster as well as written to the local log.
  EXPECT_EQ(node.cluster.Broadcasts().back().EventType, "camera_group_updated");
  EXPECT_EQ(auditActions(), std::vector<std::string>{"camera_group_created {\"name\":\" \"}"});
}

TEST_F(CameraGroupRoutes, UpdateChangesWhatIsSent) {
  models::Camera a = camera("a"), b = camera("b");
  std::string yard = body(create({{"name", "Yard"}, {"camera_ids", {id(a), id(b)}}})).at("id");
  // Exists so that renaming Yard to "Gate" meets a taken name.
  create({{"name", "Gate"}});
  const std::string missing = UUID::New().String();
  struct Case {
    std::string_view name;
    std::string target, body;
    int status;
    std::string_view reply;
  };
  // These run in turn against the same Yard, so a change that slipped through one of them could
  // show in the checks that follow.
  for (const Case& c : {
           Case{"bad id", path("nope"), "{}", 400, "invalid id\n"},
           Case{"missing group, looked up before the body", path(missing), "nope", 404,
                "camera group not found\n"},
           Case{"bad body", path(yard), "nope", 400, "invalid request body\n"},
           Case{"empty name", path(yard), R"({"name":""})", 400, "name cannot be empty\n"},
           Case{"bad schedule", path(yard), R"({"schedule":{"mode":"weekly"}})", 400,
                "invalid schedule mode: weekly\n"},
           Case{"bad camera id", path(yard), R"({"camera_ids":["x"]})", 400,
                "invalid UUID \"x\": invalid UUID length: 1\n"},
           Case{"name taken", path(yard), R"({"name":"Gate"})", 409,
                "camera group name already exists\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = serve("PUT", c.target, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.reply);
  }

  // Without camera_ids the members stay, and the event still names them.
  auto renamed = serve("PUT", path(yard), R"({"name":"Yard 2","color":"","camera_ids":null})");
  ASSERT_EQ(renamed.StatusCode(), 200) << renamed.BodyText();
  EXPECT_EQ(body(renamed).at("name"), "Yard 2");
  EXPECT_EQ(sorted(members(yard)), sorted({a.ID, b.ID}));
  // The store was given no member list for this change; the two ids in the event come from the
  // group loaded at the start of the request.
  EXPECT_EQ(groupEvents().back().second.at("camera_group").at("camera_ids").size(), 2u);

  // Unlike null above, an empty list takes both members out.
  auto emptied = serve("PUT", path(yard), R"({"camera_ids":[]})");
  ASSERT_EQ(emptied.StatusCode(), 200);
  EXPECT_TRUE(members(yard).empty());
  EXPECT_EQ(groupEvents().back().second.at("camera_group").at("camera_ids"), Json::array());
  // The name was not in this request, so the earlier rename has to survive it.
  EXPECT_EQ(body(emptied).at("name"), "Yard 2");
  EXPECT_EQ(auditActions().back(), "camera_group_updated {\"name\":\"Yard 2\"}");
}

TEST_F(CameraGroupRoutes, SetMembers) {
  models::Camera a = camera("a"), b = camera("b");
  std::string yard = body(create({{"name", "Yard"}, {"camera_ids", {id(a)}}})).at("id");

  // b is sent twice. The store ends with two members, while the event repeats the three ids as
  // they were sent.
  auto set =
      serve("PUT", path(yard, "/cameras"), Json{{"camera_ids", {id(b), id(a), id(b)}}}.dump());
  ASSERT_EQ(set.StatusCode(), 200) << set.BodyText();
  EXPECT_EQ(sorted(members(yard)), sorted({a.ID, b.ID}));
  EXPECT_EQ(groupEvents().back().second.at("camera_group").at("camera_ids"),
            Json({id(b), id(a), id(b)}));

  // A camera that does not exist fails the whole change.
  auto bad =
      serve("PUT", path(yard, "/cameras"), Json{{"camera_ids", {UUID::New().String()}}}.dump());
  EXPECT_EQ(bad.StatusCode(), 500);
  // The members from before the failed request are still there, so the old set was not cleared on
  // the way to the error.
  EXPECT_EQ(sorted(members(yard)), sorted({a.ID, b.ID}));

  // A body without camera_ids clears the members on this route, whereas the plain update would
  // keep them.
  auto cleared = serve("PUT", path(yard, "/cameras"), "{}");
  ASSERT_EQ(cleared.StatusCode(), 200);
  EXPECT_TRUE(members(yard).empty());
  EXPECT_EQ(body(cleared).at("camera_ids"), Json::array());

  EXPECT_EQ(serve("PUT", path(UUID::New().String(), "/cameras"), "{}").StatusCode(), 404);
  std::vector<std::string> actions = auditActions();
  // One row for the create and two for the successful assignments. The 500 and the 404 left none.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[1], "camera_group_cameras_assigned {\"count\":3}");
  EXPECT_EQ(actions[2], "camera_group_cameras_assigned {\"count\":0}");
}

// Two user groups show both outcomes: guards is scoped to Yard alone, both to Yard and Gate. So
// Yard cannot be deleted, but Gate can.
TEST_F(CameraGroupRoutes, Delete) {
  std::string yard = body(create({{"name", "Yard"}})).at("id");
  std::string gate = body(create({{"name", "Gate"}})).at("id");
  models::Group guards{.ID = UUID::New(), .Name = "guards"};
  guards.CameraGroupIDs = std::vector<UUID>{*UUID::Parse(yard)};
  models::Group both{.ID = UUID::New(), .Name = "both"};
  both.CameraGroupIDs = std::vector<UUID>{*UUID::Parse(yard), *UUID::Parse(gate)};
  for (models::Group* g : {&guards, &both}) {
    g->CreatedAt = g->UpdatedAt = ParseTime("2025-01-01T00:00:00Z").value();
    ASSERT_TRUE(node.db->CreateGroup(ctx, *g));
  }

  // Yard is all that the guards may see: without it they would see everything.
  auto refused = serve("DELETE", path(yard));
  EXPECT_EQ(refused.StatusCode(), 409);
  EXPECT_EQ(refused.BodyText(), "camera group is the last camera group of a user group\n");
  // The refusal comes before the store is asked to delete, so Yard is still there.
  EXPECT_TRUE(node.db->GetCameraGroup(ctx, *UUID::Parse(yard)));

  // Allowed because the second user group keeps Yard as its restriction.
  auto deleted = serve("DELETE", path(gate));
  EXPECT_EQ(deleted.StatusCode(), 204);
  EXPECT_EQ(deleted.BodyText(), "");
  // Deleting twice is not silently accepted: the lookup before the deletion finds nothing and
  // answers 404.
  auto again = serve("DELETE", path(gate));
  EXPECT_EQ(again.StatusCode(), 404);
  EXPECT_EQ(again.BodyText(), "camera group not found\n");
  EXPECT_EQ(serve("GET", path(gate)).StatusCode(), 404);
  // Deleting Gate also took it out of the user group's scope, leaving Yard.
  EXPECT_EQ(node.db->GetGroup(ctx, both.ID)->CameraGroupIDs, std::vector<UUID>{*UUID::Parse(yard)});

  auto evs = groupEvents();
  EXPECT_EQ(evs.back().first, "camera_group_deleted");
  // A deletion sends the id alone, as a peer needs no more to remove the group.
  EXPECT_EQ(evs.back().second, (Json{{"camera_group_id", gate}}));
  // This audit entry is written without details, which are stored as an empty object.
  EXPECT_EQ(auditActions().back(), "camera_group_deleted {}");
}

// The events alone give a peer the same groups and members, applied as the
// cluster does: cameras and groups upserted, deletions by id.
TEST_F(CameraGroupRoutes, EventsRebuildTheGroupsOnAPeer) {
  // Declared before the peer's store, so the directory is removed after the store using it is
  // destroyed.
  testsupport::TempDir peerDir;
  std::unique_ptr<storage::Storage> peer =
      storage::New(storage::testing::OpenMigrated(peerDir.Path() / "peer.db"));
  models::Camera a = camera("a"), b = camera("b");
  std::string yard = body(create({{"name", "Yard"}, {"camera_ids", {id(a)}}})).at("id");
  std::string gate = body(create({{"name", "Gate"}})).at("id");
  // Adds b after the create, so the peer has to take the member change from a later event.
  ASSERT_EQ(serve("PUT", path(yard, "/cameras"), Json{{"camera_ids", {id(a), id(b)}}}.dump())
                .StatusCode(),
            200);
  // Sends no camera_ids. The event must still name both members, or the peer's upsert would not
  // have the full group to work from.
  ASSERT_EQ(serve("PUT", path(yard), R"({"schedule":{"mode":"never"}})").StatusCode(), 200);
  ASSERT_EQ(serve("DELETE", path(gate)).StatusCode(), 204);

  // Replayed in log order, so the cameras reach the peer before the groups that name them, and
  // Gate is upserted before it is deleted.
  for (const models::ClusterEvent& ev : events()) {
    Json p = Json::parse(ev.Payload);
    if (ev.EventType == "camera_added") {
      models::Camera c = p.at("camera").get<models::Camera>();
      ASSERT_TRUE(peer->UpsertCamera(ctx, c));
    } else if (ev.EventType == "camera_group_updated") {
      ASSERT_TRUE(peer->UpsertCameraGroup(ctx, p.at("camera_group").get<CameraGroup>()));
    } else if (ev.EventType == "camera_group_deleted") {
      ASSERT_TRUE(peer->DeleteCameraGroup(ctx, p.at("camera_group_id").get<UUID>()));
    }
  }
  auto here = node.db->ListCameraGroups(ctx).value().value();
  auto there = peer->ListCameraGroups(ctx).value().value();
  // Gate was deleted, so Yard is the one group left to compare.
  ASSERT_EQ(here.size(), 1u);
  // Both member lists are sorted, so the comparison below does not depend on their order.
  for (auto* list : {&here, &there}) std::ranges::sort(*(*list)[0].CameraIDs);
  EXPECT_EQ(there, here);
  // The schedule was set by an update after the create, so this shows that the later event was
  // applied too.
  EXPECT_EQ(there[0].Schedule.Mode, "never");
}

}  // namespace
}  // namespace nvr::api
