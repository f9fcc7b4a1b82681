// Floor plans through the route table over a real store: what each view
// shows (a restricted viewer only the placed cameras of its camera groups),
// which keys an update changes, and the refusals.

#include <gtest/gtest.h>

#include "server/internal/api/cameras/floor_plans.h"
#include "test/support/api_routes_testing.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

TEST(FilterPlacedCameras, KeepsCamerasOfTheCallersGroupsInOrder) {
  UUID lobbyGroup = UUID::New(), yardGroup = UUID::New();
  UUID inLobby = UUID::New(), inYard = UUID::New(), inBoth = UUID::New(), inNone = UUID::New();
  // inNone is known but has no groups, while the last id of `all` is missing from the map: two
  // different ways to be dropped for a restricted caller.
  cameraMembershipMap m{{inLobby, {{.ID = lobbyGroup}}},
                        {inYard, {{.ID = yardGroup}}},
                        {inBoth, {{.ID = yardGroup}, {.ID = lobbyGroup}}},
                        {inNone, {}}};
  auto placed = [](std::vector<std::string> ids) {
    std::vector<models::PlacedCamera> out;
    for (std::string& id : ids) out.push_back({.CameraID = std::move(id), .X = 1});
    return out;
  };
  const std::vector<models::PlacedCamera> all =
      placed({inBoth.String(), "not-a-uuid", inYard.String(), inLobby.String(), inNone.String(),
              UUID::New().String()});
  struct Case {
    std::vector<UUID> caller;
    std::vector<models::PlacedCamera> want;
  };
  // A caller without groups gets all six entries, the unparsable one included. With both groups
  // inBoth appears once, though both match it. A group that no camera belongs to gives an empty
  // list.
  const Case cases[] = {
      {{}, all},
      {{lobbyGroup}, placed({inBoth.String(), inLobby.String()})},
      {{yardGroup, lobbyGroup}, placed({inBoth.String(), inYard.String(), inLobby.String()})},
      {{UUID::New()}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filterPlacedCameras(all, allowedCameraGroups{c.caller}, m), c.want)
        << c.caller.size();
  }
}

class FloorPlanRoutes : public testing::RouteTest {
 protected:
  // The store starts with an example plan; these cases start from none.
  void SetUp() override { ASSERT_TRUE(node.pool->Exec(ctx, "DELETE FROM floor_plans", {})); }

  static Json body(const http::ResponseRecorder& rec) { return Json::parse(rec.BodyText()); }

  // A plan placing `cameraIDs`, with one drawn wall.
  std::string plan(std::vector<std::string> cameraIDs, std::string name = "ground floor") {
    Json cams = Json::array();
    for (const std::string& id : cameraIDs) cams.push_back({{"camera_id", id}, {"x", 0.5}});
    http::ResponseRecorder rec =
        serve("POST", "/client-api/floor-plans",
              Json{{"name", name},
                   {"cameras", cams},
                   {"elements", Json::array({{{"id", "w1"}, {"type", "wall"}, {"length", 3}}})}}
                  .dump());
    // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(rec.StatusCode(), 201) << rec.BodyText();
    return body(rec).value("id", "");
  }
  // Reads a const object, where [] on a missing key is undefined behaviour, so the reply must
  // carry `cameras`, even if empty.
  static std::vector<std::string> placedIDs(const Json& p) {
    std::vector<std::string> out;
    for (const Json& c : p["cameras"]) out.push_back(c["camera_id"]);
    return out;
  }
};

// The viewer holds the manage permission besides the view one, so the same token can read the full
// form, which is not filtered, and the plain form, which is. The filter thus follows the requested
// view and not just the user.
TEST_F(FloorPlanRoutes, ViewsOfARestrictedViewer) {
  models::Camera door = camera("door"), yard = camera("yard");
  UUID lobby = cameraGroup("lobby", {door.ID});
  cameraGroup("outside", {yard.ID});
  const std::string inLobby =
      user({models::kPermManageFloorPlans, models::kPermFloorPlanView}, {lobby});
  // "pillar-cam" is no UUID: the unfiltered replies still return it, the filtered ones drop it.
  std::string id = plan({door.ID.String(), yard.ID.String(), "pillar-cam"});
  const std::vector<std::string> all = {door.ID.String(), yard.ID.String(), "pillar-cam"};

  struct Case {
    std::string target;
    std::string token;  // the lobby viewer's or the administrator's (unrestricted)
    std::vector<std::string> cameras;
    bool elements;
  };
  // Elements come with a single plan in both views and with neither form of the list, not even
  // under detail=full.
  const Case cases[] = {
      {"/client-api/floor-plans/" + id + "?detail=full", inLobby, all, true},
      {"/client-api/floor-plans/" + id, inLobby, {door.ID.String()}, true},
      {"/client-api/floor-plans/" + id, admin(), all, true},
      {"/client-api/floor-plans", inLobby, {door.ID.String()}, false},
      {"/client-api/floor-plans", admin(), all, false},
      {"/client-api/floor-plans?detail=full", admin(), all, false},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec = serve({.target = c.target, .token = c.token});
    ASSERT_EQ(rec.StatusCode(), 200) << c.target << rec.BodyText();
    Json got = body(rec);
    // The list routes answer with an array; its single plan is unwrapped so that the same checks
    // serve both shapes.
    if (got.is_array()) {
      ASSERT_EQ(got.size(), 1u);
      got = got[0];
    }
    // The boolean in the message tells which token was used without printing it.
    EXPECT_EQ(placedIDs(got), c.cameras) << c.target << " " << (c.token == inLobby);
    EXPECT_EQ(got.contains("elements"), c.elements) << c.target;
  }
}

TEST_F(FloorPlanRoutes, CreateWithOnlyAName) {
  http::ResponseRecorder empty = serve("GET", "/client-api/floor-plans");
  EXPECT_EQ(empty.BodyText(), "[]\n");

  // Two spaces are not empty, so the name is accepted and stored untrimmed, as the read below
  // confirms.
  http::ResponseRecorder rec = serve("POST", "/client-api/floor-plans", R"({"name":"  "})");
  ASSERT_EQ(rec.StatusCode(), 201) << rec.BodyText();
  Json got = body(rec);
  EXPECT_EQ(got["cameras"], Json::array());
  // An empty element list is left out of the reply, whereas an empty camera list is sent as [].
  EXPECT_FALSE(got.contains("elements"));
  EXPECT_EQ(got["created_at"], got["updated_at"]);
  Json read = body(serve("GET", "/client-api/floor-plans/" + got["id"].get<std::string>()));
  EXPECT_EQ(read["cameras"], Json::array());
  EXPECT_EQ(read["name"], "  ");

  for (std::string bad : {R"({})", R"({"name":""})", R"({"name":null})"}) {
    http::ResponseRecorder r = serve("POST", "/client-api/floor-plans", bad);
    EXPECT_EQ(r.StatusCode(), 400) << bad;
    EXPECT_EQ(r.BodyText(), "name is required\n") << bad;
  }
  // A number cannot be read as a string, so decoding fails before the name check and the message
  // differs.
  http::ResponseRecorder wrongType = serve("POST", "/client-api/floor-plans", R"({"name":7})");
  EXPECT_EQ(wrongType.BodyText(), "invalid request body\n");

  std::vector<models::AuditEntry> rows = auditRows();
  // Rows of other actions are dropped first. One row remains from five create requests, because
  // the four refused ones return before the audit call.
  std::erase_if(rows, [](const auto& e) { return !e.Action.starts_with("floor_plan"); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "floor_plan_created");
  EXPECT_EQ(Json::parse(rows[0].Details), (Json{{"name", "  "}}));
}

TEST_F(FloorPlanRoutes, UpdateChangesOnlyPresentKeys) {
  struct Case {
    std::string body;
    int status;
    std::string name;
    size_t cameras;
    bool elements;
  };
  // The plans start as "ground floor" with one camera and one wall, so 1 and true mean unchanged.
  // In the fifth case the empty name refuses the whole update: the valid empty camera list is not
  // stored either.
  const Case cases[] = {
      {R"({"cameras":[]})", 200, "ground floor", 0, true},
      {R"({"elements":[]})", 200, "ground floor", 1, false},
      {R"({"name":null,"cameras":null,"elements":null})", 200, "ground floor", 1, true},
      {R"({"name":"roof"})", 200, "roof", 1, true},
      {R"({"name":"","cameras":[]})", 400, "ground floor", 1, true},
      {R"({"cameras":"all"})", 400, "ground floor", 1, true},
  };
  for (const Case& c : cases) {
    // A fresh plan for each case keeps an earlier update from showing up; plans may share a name.
    std::string id = plan({"cam-1"});
    http::ResponseRecorder rec = serve("PUT", "/client-api/floor-plans/" + id, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.body << rec.BodyText();
    // Read back with a new request, since the reply to a refused update says nothing about what is
    // stored.
    Json got = body(serve("GET", "/client-api/floor-plans/" + id + "?detail=full"));
    EXPECT_EQ(got["name"], c.name) << c.body;
    EXPECT_EQ(got["cameras"].size(), c.cameras) << c.body;
    EXPECT_EQ(got.contains("elements"), c.elements) << c.body;
  }
  EXPECT_EQ(serve("PUT", "/client-api/floor-plans/" + plan({}), R"({"name":""})").BodyText(),
            "name cannot be empty\n");
}

TEST_F(FloorPlanRoutes, UnknownAndMalformedIDs) {
  const std::string unknown = "/client-api/floor-plans/" + UUID::New().String();
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // The id is parsed before the store is asked, so "x1" gets 400 and a well-formed unknown id 404.
  const Case cases[] = {
      {"GET", unknown, "", 404, "floor plan not found\n"},
      {"GET", unknown + "?detail=full", "", 404, "floor plan not found\n"},
      // The plan is looked up before the body is read.
      {"PUT", unknown, "{not json", 404, "floor plan not found\n"},
      {"DELETE", unknown, "", 404, "floor plan not found\n"},
      {"GET", "/client-api/floor-plans/x1", "", 400, "invalid id\n"},
      {"PUT", "/client-api/floor-plans/x1", "{}", 400, "invalid id\n"},
      {"DELETE", "/client-api/floor-plans/x1", "", 400, "invalid id\n"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec = serve(c.method, c.target, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(rec.BodyText(), c.text) << c.method << " " << c.target;
  }

  // Once deleted, an id is answered like one that never existed.
  std::string id = plan({});
  EXPECT_EQ(serve("DELETE", "/client-api/floor-plans/" + id).StatusCode(), 204);
  EXPECT_EQ(serve("GET", "/client-api/floor-plans/" + id).StatusCode(), 404);
}

}  // namespace
}  // namespace nvr::api
