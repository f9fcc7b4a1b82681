// The vision routes through the route table over a real store and the real
// event bus: what is refused and with which text, what is stored, the events
// written for the peers, the reconcile requests, and how far a caller's camera
// groups reach.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/api/incidents/vision_endpoints.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_routes_testing.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

// Adds to the route fixture a reconcile counter, a reader for the vision events in the log and a
// way to set the analyzer's offer.
class VisionRoutes : public testing::RouteTest {
 public:
  using RouteTest::node;  // the refusal cases set the server's hooks
  // Each test gets a new fixture and so starts from 0, which lets the tests compare totals
  // directly.
  std::atomic<int> reconciles = 0;

  VisionRoutes() {
    node.srv->SetVisionReconcile([this] { ++reconciles; });
  }

  // Parsing throws on a reply that is not JSON, so an unexpected plain-text error fails the test.
  static Json body(const http::ResponseRecorder& rec) { return Json::parse(rec.BodyText()); }

  // "type" of each vision event in the local log, oldest first, with its payload.
  std::vector<std::pair<std::string, Json>> visionEvents() {
    std::vector<std::pair<std::string, Json>> out;
    for (const models::ClusterEvent& ev : events()) {
      // Other event types are left out, so the tests can check exact counts and positions.
      if (ev.EventType.starts_with("detection_scenario") || ev.EventType.starts_with("vision")) {
        out.emplace_back(ev.EventType, Json::parse(ev.Payload));
      }
    }
    return out;
  }

  void offer(std::vector<models::VisionPrimitive> list) {
    // The list is captured by value and copied at each call, so the hook stays valid after offer
    // returns.
    node.srv->SetVisionPrimitives(
        [list](const Context&) -> Result<std::vector<models::VisionPrimitive>> { return list; });
  }
};

const std::string kScenarios = "/client-api/vision/scenarios";

TEST_F(VisionRoutes, ScenariosAreStoredReplicatedAndReconciled) {
  // The id, the creation time and the unknown member are sent to show that they are ignored: the
  // reply must carry the server's own id and time.
  Json sent = {{"id", UUID::New().String()},
               {"created_at", "2001-01-01T00:00:00Z"},
               {"name", "fire in hall"},
               {"primitive_key", "fire"},
               {"severity", 8},
               {"schedule", Json::array({Json::array({true, false})})},
               {"camera_ids", Json::array({UUID::New().String()})},
               {"enabled", true},
               {"unknown", 1}};
  auto created = serve("POST", kScenarios, sent.dump());
  ASSERT_EQ(created.StatusCode(), 200) << created.BodyText();
  Json sc = body(created);
  EXPECT_NE(sc["id"], sent["id"]);
  EXPECT_NE(sc["created_at"], "2001-01-01T00:00:00Z");
  // Holds because create sets both from a single clock reading.
  EXPECT_EQ(sc["created_at"], sc["updated_at"]);
  EXPECT_EQ(sc["mode"], "present");  // the default
  EXPECT_EQ(sc["schedule"], sent["schedule"]);
  EXPECT_EQ(reconciles, 1);
  const std::string id = sc["id"];
  const std::string path = kScenarios + "/" + id;

  // The reply to the POST, the single read and the list must all show the same scenario.
  EXPECT_EQ(body(serve("GET", path)), sc);
  EXPECT_EQ(body(serve("GET", kScenarios)), Json::array({sc}));

  // The body replaces every member; the id and created_at stay.
  auto updated = serve("PUT", path, Json{{"name", "renamed"}, {"mode", "absent"}}.dump());
  ASSERT_EQ(updated.StatusCode(), 200) << updated.BodyText();
  Json up = body(updated);
  EXPECT_EQ(up["id"], id);
  EXPECT_EQ(up["created_at"], sc["created_at"]);
  EXPECT_EQ(up["mode"], "absent");
  // From here on the members the PUT left out are back at their defaults, although the POST had
  // set them.
  EXPECT_EQ(up["primitive_key"], "");
  EXPECT_EQ(up["enabled"], false);
  EXPECT_EQ(up["camera_ids"], nullptr);
  EXPECT_EQ(body(serve("GET", path)), up);

  for (int i = 0; i < 2; ++i) {  // a missing id answers and replicates the same
    auto del = serve("DELETE", path);
    ASSERT_EQ(del.StatusCode(), 200);
    EXPECT_EQ(body(del), (Json{{"status", "ok"}}));
  }
  EXPECT_EQ(serve("GET", path).StatusCode(), 404);
  EXPECT_EQ(body(serve("GET", kScenarios)), Json::array());
  // One create, one update and two deletes make 4. The reads and the 404 add nothing.
  EXPECT_EQ(reconciles, 4);

  auto evs = visionEvents();
  // The same four changes in order: index 0 is the create, 1 the update, 2 and 3 the two deletes.
  // An update carries the whole scenario, a delete only the id.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].first, "detection_scenario_updated");
  EXPECT_EQ(evs[0].second, (Json{{"scenario", sc}}));
  EXPECT_EQ(evs[1].second, (Json{{"scenario", up}}));
  EXPECT_EQ(evs[2].first, "detection_scenario_deleted");
  EXPECT_EQ(evs[3].second, (Json{{"id", id}}));
}

TEST_F(VisionRoutes, RefusedScenarios) {
  // Accepted without any offer, as no analyzer hook is set yet. The update case with a bad mode
  // needs a stored scenario, or it would stop at the 404.
  std::string existing =
      body(serve("POST", kScenarios, Json{{"primitive_key", "fire"}}.dump()))["id"];
  // A null `setup` leaves the analyzer off. `reply` is compared only when the status is not 200.
  struct Case {
    std::string name, method, target, body;
    std::function<void(VisionRoutes&)> setup;
    int status;
    std::string reply;
  };
  // Two primitives that differ in absence support, so the same mode can be refused for one and
  // accepted for the other.
  auto offerFireAndGuard = [](VisionRoutes& t) {
    t.offer({{.Key = "fire", .SupportsAbsence = false}, {.Key = "guard", .SupportsAbsence = true}});
  };
  // An empty mode is sent as an empty string, which the handler turns into "present".
  auto scenario = [](std::string key, std::string mode) {
    return Json{{"primitive_key", key}, {"mode", mode}}.dump();
  };
  const std::vector<Case> cases = {
      {"mode is case-sensitive", "POST", kScenarios, scenario("fire", "Absent"), nullptr, 400,
       "invalid mode \"Absent\""},
      {"mode quoted with escapes, Cyrillic kept", "POST", kScenarios, scenario("fire", "нет\"\n"),
       nullptr, 400, "invalid mode \"нет\\\"\\n\""},
      {"unknown primitive", "POST", kScenarios, scenario("smoke", ""), offerFireAndGuard, 400,
       "unknown primitive_key \"smoke\""},
      {"absence not supported", "POST", kScenarios, scenario("fire", "absent"), offerFireAndGuard,
       400, "primitive \"fire\" does not support absence mode"},
      {"absence supported", "POST", kScenarios, scenario("guard", "absent"), offerFireAndGuard, 200,
       ""},
      {"presence of a primitive without absence", "POST", kScenarios, scenario("fire", "present"),
       offerFireAndGuard, 200, ""},
      {"analytics off: any key", "POST", kScenarios, scenario("anything", ""), nullptr, 200, ""},
      {"analyzer offers nothing: any key", "POST", kScenarios, scenario("anything", ""),
       [](VisionRoutes& t) { t.offer({}); }, 200, ""},
      {"analyzer unreachable: any key", "POST", kScenarios, scenario("anything", ""),
       [](VisionRoutes& t) {
         // The hook is set but its call fails, which must let the key through just as an absent
         // hook does.
         t.node.srv->SetVisionPrimitives(
             [](const Context&) -> Result<std::vector<models::VisionPrimitive>> {
               return Fail("connection refused");
             });
       },
       200, ""},
      {"unreadable body", "POST", kScenarios, "{", nullptr, 400, "invalid request body"},
      {"malformed id", "GET", kScenarios + "/nope", "", nullptr, 400, "invalid id"},
      {"unknown id", "GET", kScenarios + "/" + UUID::New().String(), "", nullptr, 404, "not found"},
      {"update of an unknown id: 404 before the body", "PUT",
       kScenarios + "/" + UUID::New().String(), "{", nullptr, 404, "not found"},
      {"update with a bad mode", "PUT", kScenarios + "/" + existing, scenario("fire", "x"), nullptr,
       400, "invalid mode \"x\""},
      {"delete of a malformed id", "DELETE", kScenarios + "/nope", "", nullptr, 400, "invalid id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node is shared by all cases, so the offer of the previous one is cleared before this
    // one's setup runs.
    node.srv->SetVisionPrimitives(nullptr);
    if (c.setup) c.setup(*this);
    // Accepted cases raise the counter too, so a refusal is measured against the count just before
    // it, not against 0.
    int before = reconciles;
    auto rec = serve(c.method, c.target, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status);
    if (c.status != 200) {
      // Error replies are plain text ending in a newline, which the table leaves out.
      EXPECT_EQ(rec.BodyText(), c.reply + "\n");
      EXPECT_EQ(reconciles, before);
    }
  }
}

// Keeps the type and the context of every event it is given.
class ContextBus final : public EventBus {
 public:
  // Keeps a copy of the context. Copies share their cancellation with the original, which the test
  // below relies on when it cancels afterwards.
  void broadcastEvent(const Context& ctx, std::string_view type, const Json&) override {
    calls.emplace_back(std::string(type), ctx);
  }
  // Recorded in the same list, so an event sent this way would also show up in the count and the
  // context check.
  void appendClusterEvent(const Context& ctx, std::string_view type, const Json&) override {
    calls.emplace_back(std::string(type), ctx);
  }
  std::vector<std::pair<std::string, Context>> calls;
};

// A change is stored before its event is written: the event must not end
// with a client that leaves in between. The handlers alone, on a bus that
// keeps the contexts it is given.
TEST_F(VisionRoutes, ChangesAreRecordedUnderTheNodesContext) {
  // The bus and `access` are declared before the handlers, which keep references to both.
  ContextBus bus;
  handlers access;
  // A context of its own, so that cancelling it later touches nothing else in the node.
  access.appCtx = Context();
  visionHandlers onBus{base{testing::LoggerTo(node.logs)}, bus, *node.db, *node.db, access};
  using H = visionHandlers;
  // The PUT requires an existing group, and the first DELETE then removes the configuration that
  // PUT stored.
  const std::string zone = cameraGroup("hall").String();
  for (auto [method, handler, id, sent] :
       {std::tuple{"PUT", &H::setVisionZoneConfig, zone, R"({"enabled":true})"},
        {"DELETE", &H::deleteVisionZoneConfig, zone, ""},
        {"DELETE", &H::deleteDetectionScenario, UUID::New().String(), ""}}) {
    http::Request r = testing::MakeRequest({.method = method, .target = "/", .body = sent});
    // No route table runs here to fill in the path value, so it is set by hand; without it the
    // handlers would find no id.
    r.SetPathValue("id", id);
    http::ResponseRecorder rec;
    (onBus.*handler)(rec, r);
    EXPECT_EQ(rec.StatusCode(), 200) << method << " " << id << ": " << rec.BodyText();
  }
  // The requests' own contexts are not cancelled. If a handler had passed one of those to the bus,
  // its Err() would stay empty and the check below would fail.
  access.appCtx.Cancel();
  ASSERT_EQ(bus.calls.size(), 3u);
  for (const auto& [type, ctx] : bus.calls) EXPECT_TRUE(ctx.Err()) << type;
}

TEST_F(VisionRoutes, ZoneConfigsBelongToExistingCameraGroups) {
  UUID g = cameraGroup("hall");
  const std::string path = "/client-api/vision/zones/" + g.String();
  // The group id in the body is a different one on purpose: the path's must win. The fps of 0 and
  // frames of -3 must be accepted unchanged.
  Json sent = {{"group_id", UUID::New().String()},
               {"enabled", true},
               {"instruction", "дым?"},
               {"fps", 0},
               {"frames", -3},
               {"max_edge", 640},
               {"interval_sec", 30},
               {"severity_threshold", 6}};

  // The group exists at this point but has no configuration yet.
  EXPECT_EQ(serve("GET", path).StatusCode(), 404);
  // The body is valid, so the 404 can only come from the missing group.
  auto unknown = serve("PUT", "/client-api/vision/zones/" + UUID::New().String(), sent.dump());
  EXPECT_EQ(unknown.StatusCode(), 404);
  EXPECT_EQ(unknown.BodyText(), "not found\n");
  EXPECT_EQ(serve("PUT", "/client-api/vision/zones/x", sent.dump()).BodyText(), "invalid id\n");
  EXPECT_EQ(serve("PUT", path, "[").BodyText(), "invalid request body\n");
  // None of the refused PUTs above may have asked for a pass.
  EXPECT_EQ(reconciles, 0);

  auto set = serve("PUT", path, sent.dump());
  ASSERT_EQ(set.StatusCode(), 200) << set.BodyText();
  Json cfg = body(set);
  EXPECT_EQ(cfg["group_id"], g.String());  // from the path
  EXPECT_EQ(cfg["frames"], -3);            // as sent: the job service applies defaults
  EXPECT_EQ(cfg["instruction"], "дым?");
  EXPECT_EQ(body(serve("GET", path)), cfg);
  EXPECT_EQ(body(serve("GET", "/client-api/vision/zones")), Json::array({cfg}));

  // The second round finds nothing to delete and must answer the same.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(body(serve("DELETE", path)), (Json{{"status", "ok"}}));
  EXPECT_EQ(body(serve("GET", "/client-api/vision/zones")), Json::array());
  // One PUT and two DELETEs; the event log below holds the same three, so index 2 is the repeated
  // delete.
  EXPECT_EQ(reconciles, 3);
  auto evs = visionEvents();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].first, "vision_zone_config_updated");
  EXPECT_EQ(evs[0].second, (Json{{"config", cfg}}));
  EXPECT_EQ(evs[2].first, "vision_zone_config_deleted");
  EXPECT_EQ(evs[2].second, (Json{{"group_id", g.String()}}));
}

TEST_F(VisionRoutes, EventsAreNewestFirstAndNarrowedToTheCallersCameraGroups) {
  // Only the first camera is put into a group, so the second is out of reach for a viewer limited
  // to the hall.
  models::Camera inHall = camera("hall cam");
  models::Camera elsewhere = camera("yard cam");
  UUID hall = cameraGroup("hall", {inHall.ID});
  UUID nowhere = cameraGroup("nowhere");
  auto add = [&](const UUID& anchor, std::string job) {
    // Every event gets the same creation time, so the order expected below rests on insertion: the
    // one added last comes first.
    models::VisionEvent ev{.JobID = std::move(job),
                           .CameraIDs = std::vector<UUID>{anchor},
                           .AnchorCameraID = anchor,
                           .Verdict = {R"({"danger":true,"category":"огонь"})"},
                           .NodeID = node.cluster.NodeID(),
                           .CreatedAt = ParseTime("2025-01-01T00:00:00Z").value()};
    // A failed assertion leaves only this lambda, not the test.
    ASSERT_TRUE(node.db->InsertVisionEvent(ctx, ev));
  };
  // 110 is above the default limit of 100, so a default page and a full list differ in size. With
  // the two events below the total is 112.
  for (int i = 0; i < 110; ++i) add(inHall.ID, "hall-" + std::to_string(i));
  add(elsewhere.ID, "yard");
  // The zero id stands for an event without an anchor camera. Being added last, it heads each list
  // that no camera or group narrows.
  add(UUID(), "no anchor");

  // A viewer who sees only the hall, and one whose only camera group is empty.
  const std::string hallViewer = user({models::kPermViewVision}, {hall});
  const std::string nowhereViewer = user({models::kPermViewVision}, {nowhere});
  // Without a token the caller is not limited to camera groups and can reach all 112 events.
  auto jobs = [&](const std::string& query, std::optional<std::string> token = {}) {
    auto rec = serve({.target = "/client-api/vision/events" + query, .token = std::move(token)});
    EXPECT_EQ(rec.StatusCode(), 200) << rec.BodyText();
    std::vector<std::string> out;
    for (const Json& e : body(rec)) out.push_back(e["job_id"]);
    return out;
  };
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  };
  // 0, 501 and "abc" all end at the default of 100, while 500 is still honoured and returns all
  // 112. The camera filter drops the two later events, so the newest is "hall-109".
  for (const Case& c : {Case{"", 100, "no anchor"}, Case{"?limit=0", 100, "no anchor"},
                        Case{"?limit=501", 100, "no anchor"}, Case{"?limit=abc", 100, "no anchor"},
                        Case{"?limit=500", 112, "no anchor"}, Case{"?limit=2", 2, "no anchor"},
                        Case{"?camera=" + inHall.ID.String() + "&limit=3", 3, "hall-109"}}) {
    SCOPED_TRACE(c.query);
    auto got = jobs(c.query);
    EXPECT_EQ(got.size(), c.count);
    if (!got.empty()) {
      EXPECT_EQ(got[0], c.first);
    }
  }
  // A caller restricted to the hall sees neither the yard nor unanchored events.
  auto hallOnly = jobs("?limit=500", hallViewer);
  // 112 less the yard event and the unanchored one.
  EXPECT_EQ(hallOnly.size(), 110u);
  EXPECT_EQ(hallOnly[0], "hall-109");
  // Asking for a hidden camera by id gives an empty list with status 200, as the status check in
  // `jobs` confirms.
  EXPECT_TRUE(jobs("?camera=" + elsewhere.ID.String(), hallViewer).empty());
  // A group without cameras must match nothing; it must not be taken for a caller without limits.
  EXPECT_TRUE(jobs("", nowhereViewer).empty());

  auto rec = serve("GET", "/client-api/vision/events?limit=1&camera=" + inHall.ID.String());
  // The verdict was inserted as JSON text and must come out as a nested object, not as a quoted
  // string.
  EXPECT_EQ(body(rec)[0]["verdict"], Json::parse(R"({"danger":true,"category":"огонь"})"));
  EXPECT_EQ(serve("GET", "/client-api/vision/events?camera=nope").BodyText(),
            "invalid camera id\n");
}

TEST_F(VisionRoutes, PrimitivesComeFromTheAnalyzerHook) {
  // No hook is set yet, so the reply is an empty array.
  EXPECT_EQ(serve("GET", "/client-api/vision/primitives").BodyText(), "[]\n");
  offer({{.Key = "fire", .Label = "Огонь", .DefaultSeverity = 8}, {.Key = "guard"}});
  Json list = body(serve("GET", "/client-api/vision/primitives"));
  ASSERT_EQ(list.size(), 2u);
  // Members the analyzer left unset still appear, as empty strings or false, so a client finds
  // each key.
  EXPECT_EQ(list[0], (Json{{"key", "fire"},
                           {"label", "Огонь"},
                           {"description", ""},
                           {"default_severity", 8},
                           {"icon", ""},
                           {"absence_hint", ""},
                           {"supports_absence", false}}));
  EXPECT_EQ(list[1]["key"], "guard");
  // Replaces the working hook by one that fails, without rebuilding the routes.
  node.srv->SetVisionPrimitives([](const Context&) -> Result<std::vector<models::VisionPrimitive>> {
    return Fail("connection refused");
  });
  auto failed = serve("GET", "/client-api/vision/primitives");
  EXPECT_EQ(failed.StatusCode(), 500);
  // The client gets only the general text; the cause goes to the log.
  EXPECT_EQ(failed.BodyText(), "internal error\n");
  auto logged = node.logs->WithMsg("api error");
  // Exactly one entry: the two successful requests before it must not have logged an error.
  ASSERT_EQ(logged.size(), 1u);
  // The handler's operation name comes first, then the error the hook returned.
  EXPECT_EQ(logged[0]["err"], "list primitives: connection refused");
}

// The routes are the server's: the hooks it is given reach them.
TEST(VisionServerRoutes, HooksSetOnTheServerReachTheHandlers) {
  // Uses a whole node and a signed-in admin instead of the fixture.
  testing::TestNode node;
  std::string admin = node.setupAdmin();
  // A request is answered before any hook is set. The later ones must see the hooks, which shows
  // that the handlers read them at request time and keep no early copy.
  EXPECT_EQ(node.call("GET", "/client-api/vision/primitives", admin).BodyText(), "[]\n");
  int reconciles = 0;
  node.srv->SetVisionReconcile([&] { ++reconciles; });
  node.srv->SetVisionPrimitives([](const Context&) -> Result<std::vector<models::VisionPrimitive>> {
    return std::vector<models::VisionPrimitive>{{.Key = "fire"}};
  });
  EXPECT_EQ(models::Json::parse(node.call("GET", "/client-api/vision/primitives", admin).BodyText())
                .at(0)
                .at("key"),
            "fire");
  // The key is one the hook offers, so the scenario passes the primitive check.
  auto created = node.call("POST", "/client-api/vision/scenarios", admin,
                           Json{{"primitive_key", "fire"}}.dump());
  EXPECT_EQ(created.StatusCode(), 200) << created.BodyText();
  // Only the POST counts; the two primitive lists ask for no pass.
  EXPECT_EQ(reconciles, 1);
}

}  // namespace
}  // namespace nvr::api
