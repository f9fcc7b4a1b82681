// The viewer's routes through the whole chain (real tokens, permission gates,
// audit rows and camera events in SQLite): live sessions over a fake
// streamer, camera events, and their clean-up.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/api/cameras/cleanup.h"
#include "test/support/api_server_testing.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

// Two cameras in two camera groups; "viewer" sees only the first, "other"
// sees both.
struct LiveNode {
  // Declared before node, which is given its address: members are built in this order and
  // destroyed in reverse, so the streamer outlives the node.
  testing::FakeStreamer streamer;
  testing::TestNode node{testing::kClusterSecret, "127.0.0.1:0", &streamer};
  Context ctx;
  // camera() writes to the database through node and ctx, so both must be declared above the two
  // cameras. The same goes for node and the admin token below.
  models::Camera seen = camera("seen");
  models::Camera hidden = camera("hidden");
  std::string admin = node.setupAdmin();
  std::string viewer, other;

  LiveNode() {
    UUID a = group("a", seen);
    group("b", hidden);
    // The group list in the last argument is what limits this user to the first camera. "other" is
    // created without one and so is not restricted.
    viewer = node.userWith(admin, "viewer", {"live_view"}, {a.String()});
    other = node.userWith(admin, "other", {"live_view"});
  }
  models::Camera camera(std::string name) {
    models::Camera c{.ID = UUID::New(), .Name = std::move(name), .Enabled = true};
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(node.db->CreateCamera(ctx, c));
    return c;
  }
  UUID group(std::string name, const models::Camera& member) {
    models::CameraGroup g{.ID = UUID::New(), .Name = std::move(name)};
    EXPECT_TRUE(node.db->CreateCameraGroup(ctx, g));
    EXPECT_TRUE(node.db->SetCameraGroupMembers(ctx, g.ID, {member.ID}));
    return g.ID;
  }
  // "login action resource_type resource_id details", oldest first.
  std::vector<std::string> auditRows() {
    auto rows = node.db->ListAuditEntries(ctx, storage::AuditFilter{});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    // A failed query has been reported by the EXPECT above. The empty list then lets the test go
    // on without touching a missing value.
    for (const models::AuditEntry& e : rows.value_or(std::vector<models::AuditEntry>{})) {
      if (!e.Action.starts_with("live_view")) continue;  // setup, logins, groups
      // The store lists the newest entry first, and inserting each at the front turns that round.
      // An empty resource id leaves two spaces in a row, as the live_view_stopped row below
      // expects.
      out.insert(out.begin(), e.ActorLogin + " " + e.Action + " " + e.ResourceType + " " +
                                  e.ResourceID + " " + e.Details);
    }
    return out;
  }
};

// The rows run in order against one streamer and build on each other: "started" creates session-1,
// which the DELETE rows then try as another user, as its owner, and once more after it is gone.
// Moving a row changes what the later ones see.
TEST(LiveRoutes, StartStopAndWhatEachLeavesInTheAuditLog) {
  LiveNode n;
  // Both cameras are capturing, so the 404 for the hidden one comes from the access check and not
  // from the streamer.
  n.streamer.capturing = {n.seen.ID, n.hidden.ID};
  const std::string seen = n.seen.ID.String(), hidden = n.hidden.ID.String();
  // In a raw string \r\n stays as written, so these are JSON escapes that become line ends only
  // when the server parses the body. The m= line is what tells this offer from the one refused for
  // having no media.
  const std::string offer =
      R"({"sdp":"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n","stream_role":"sub"})";
  auto stream = [](const std::string& id) { return "/client-api/cameras/" + id + "/stream"; };
  struct Case {
    std::string name, method, target, token, body;
    int status;
    std::string reply;
    std::vector<std::string> audit;  // rows the call adds
    // Does nothing by default, so the loop can call it for each row without a check.
    std::function<void()> before = [] {};
  };
  // The oversized body is 65,536 characters of sdp plus 10 of JSON around them, 65,546 bytes in
  // all and so 10 over the limit.
  std::vector<Case> cases = {
      {"bad id", "POST", stream("nope"), n.viewer, offer, 400, "invalid id\n"},
      {"hidden camera", "POST", stream(hidden), n.viewer, offer, 404, "camera not found\n"},
      {"body over 64 KiB", "POST", stream(seen), n.viewer,
       R"({"sdp":")" + std::string(65'536, 'x') + R"("})", 413, "request body too large\n"},
      {"not JSON", "POST", stream(seen), n.viewer, "v=0", 400, "invalid request body\n"},
      {"empty sdp", "POST", stream(seen), n.viewer, R"({"sdp":""})", 400, "missing sdp in offer\n"},
      {"offer without media", "POST", stream(seen), n.viewer, R"({"sdp":"v=0\r\ns=-\r\n"})", 400,
       "offer has no media\n"},
      {"not capturing",
       "POST",
       stream(seen),
       n.viewer,
       offer,
       404,
       "camera is not capturing: " + seen + "\n",
       {},
       [&] { n.streamer.capturing.clear(); }},
      {"other failure",
       "POST",
       stream(seen),
       n.viewer,
       offer,
       500,
       "internal error\n",
       {},
       [&] {
         // The row before emptied the capturing list. It has to be filled again, or this request
         // would end in the 404 once more and not reach the failure set on the next line. The
         // failure's own text must not show in the reply.
         n.streamer.capturing = {n.seen.ID};
         n.streamer.startFailure = Error("too many active sessions (500)");
       }},
      {"started",
       "POST",
       stream(seen),
       n.viewer,
       offer,
       200,
       R"({"type":"answer","sdp":"v=0 answer","session_id":"session-1"})"
       "\n",
       {"viewer live_view_started camera " + seen + " {}"},
       [&] { n.streamer.startFailure.reset(); }},
      {"unknown session", "DELETE", "/client-api/stream/nope", n.viewer, "", 404,
       "session not found: nope\n"},
      {"another user's session", "DELETE", "/client-api/stream/session-1", n.other, "", 404,
       "session not found: session-1\n"},
      {"own session",
       "DELETE",
       "/client-api/stream/session-1",
       n.viewer,
       "",
       204,
       "",
       {R"(viewer live_view_stopped camera  {"session_id":"session-1"})"}},
      {"stopped already", "DELETE", "/client-api/stream/session-1", n.viewer, "", 404,
       "session not found: session-1\n"},
      {"mse: bad id", "GET", "/client-api/cameras/nope/mse", n.viewer, "", 400, "invalid id\n"},
      {"mse: hidden camera", "GET", "/client-api/cameras/" + hidden + "/mse", n.viewer, "", 404,
       "camera not found\n"},
  };
  for (const Case& c : cases) {
    c.before();
    size_t rowsBefore = n.auditRows().size();
    http::ResponseRecorder rec = n.node.call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
    EXPECT_EQ(rec.BodyText(), c.reply) << c.name;
    std::vector<std::string> rows = n.auditRows();
    // Rows come oldest first, so cutting off as many as there were before the call leaves just
    // those it added.
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rowsBefore));
    EXPECT_EQ(rows, c.audit) << c.name;
  }
  // Refused requests never reached the streamer; the role went through as given.
  std::vector<std::string> starts;
  for (const std::string& call : n.streamer.Calls()) {
    // The last word of a start call is the client's address. Cutting at the last space leaves
    // "start <id> sub", which is the same for each of these calls.
    if (call.starts_with("start")) starts.push_back(call.substr(0, call.rfind(' ')));
  }
  // The three are "not capturing", "other failure" and "started". The rows refused for id, access,
  // size or content add none.
  EXPECT_EQ(starts, std::vector<std::string>(3, "start " + seen + " sub"));
  EXPECT_TRUE(n.streamer.Sessions().empty());

  // The address an offer came from goes with it: one holding no long-lived
  // place may take those kept for newcomers.
  testing::RequestSpec fromAfar{
      .method = "POST", .target = stream(seen), .body = offer, .remoteAddr = "127.0.0.7:40000"};
  fromAfar.headers.Set("Authorization", "Bearer " + n.viewer);
  fromAfar.headers.Set("Content-Type", "application/json");
  EXPECT_EQ(n.node.call(std::move(fromAfar)).StatusCode(), 200);
  // The request came from port 40000, and the streamer is given the address without it.
  EXPECT_TRUE(n.streamer.Calls().back().ends_with("@127.0.0.7")) << n.streamer.Calls().back();
}

TEST(LiveRoutes, ICEServers) {
  LiveNode n;
  http::ResponseRecorder none = n.node.call("GET", "/client-api/ice-servers", n.viewer);
  EXPECT_EQ(none.StatusCode(), 200);
  EXPECT_EQ(none.BodyText(), "[]\n");
  // The first server has no user name or credential, and its object must leave both keys out, not
  // send them empty. Comparing the whole text also fixes the order of the keys.
  n.streamer.iceServers = {{.URLs = {"stun:127.0.0.1:3478"}},
                           {.URLs = {"turn:127.0.0.1:3478?transport=udp"},
                            .Username = "1700000000:abcdefgh",
                            .Credential = "c2VjcmV0"}};
  EXPECT_EQ(n.node.call("GET", "/client-api/ice-servers", n.viewer).BodyText(),
            R"([{"urls":["stun:127.0.0.1:3478"]},)"
            R"({"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"1700000000:abcdefgh",)"
            R"("credential":"c2VjcmV0"}])"
            "\n");
}

// Camera events of the "seen" camera, oldest first: online, offline, online...
struct EventsNode : LiveNode {
  std::vector<models::CameraEvent> events;
  explicit EventsNode(int n) {
    // Even positions are online and odd ones offline. With 510 events the last is number 509,
    // hence offline, and the one before it online.
    for (int i = 0; i < n; ++i) events.push_back(add(seen, i % 2 == 0 ? "online" : "offline"));
  }
  models::CameraEvent add(const models::Camera& cam, std::string type, std::string message = "",
                          Time at = std::chrono::system_clock::now()) {
    // The time is cut to whole seconds, so events added in one go may share it. That is why the
    // list tests tell them apart by id.
    models::CameraEvent e{.CameraID = cam.ID,
                          .EventType = std::move(type),
                          .Message = std::move(message),
                          .NodeID = node.srv->shared().nodeID,
                          .CreatedAt = std::chrono::floor<std::chrono::seconds>(at)};
    // The insert fills in the id, so the event is returned only after it. The tests work out their
    // expected ids from that value.
    EXPECT_TRUE(node.db->InsertCameraEvent(ctx, e));
    return e;
  }
  Json get(const std::string& target, const std::string& token) {
    http::ResponseRecorder rec = node.call("GET", target, token);
    EXPECT_EQ(rec.StatusCode(), 200) << target << ": " << rec.BodyText();
    // The text of a refusal is not JSON and parsing it would throw. A null value lets the test
    // fail on its comparison instead.
    return rec.StatusCode() == 200 ? Json::parse(rec.BodyText()) : Json();
  }
};

// "<count> <first id> <types seen>" of a list, newest first.
std::string summary(const Json& list) {
  // The set drops repeats and sorts, so a mixed list reads "offline online" whichever type comes
  // first.
  std::set<std::string> types;
  for (const Json& e : list) types.insert(e.at("event_type").get<std::string>());
  std::string out = std::to_string(list.size()) + " " +
                    (list.empty() ? "-" : std::to_string(list[0].at("id").get<int64_t>()));
  for (const std::string& t : types) out += " " + t;
  return out;
}

TEST(CameraEventRoutes, FiltersAndLimits) {
  // 510 is more than the largest limit accepted, so a list of 500 or of 100 is cut by the limit
  // and not by a lack of events.
  EventsNode n(510);
  const int64_t last = n.events.back().ID;  // an offline event
  const std::string base = "/client-api/cameras/" + n.seen.ID.String() + "/events";
  auto newest = [&](int count, int64_t first, std::string types) {
    return std::to_string(count) + " " + std::to_string(first) + " " + types;
  };
  struct Case {
    std::string query, want;
  };
  // A limit outside 1 to 500, or one that is no number, falls back to 100 and is not moved to the
  // nearest bound: 501 gives 100, not 500. before_id leaves out the id it names, so last - 4
  // starts the list at last - 5. Each type has 255 events, enough to fill 100 after filtering.
  for (const Case& c : {
           Case{"", newest(100, last, "offline online")},
           Case{"?limit=7", newest(7, last, "offline online")},
           Case{"?limit=500", newest(500, last, "offline online")},
           Case{"?limit=501", newest(100, last, "offline online")},
           Case{"?limit=0", newest(100, last, "offline online")},
           Case{"?limit=-5", newest(100, last, "offline online")},
           Case{"?limit=abc", newest(100, last, "offline online")},
           Case{"?type=offline", newest(100, last, "offline")},
           Case{"?type=online&limit=3", newest(3, last - 1, "online")},
           Case{"?type=", newest(100, last, "offline online")},
           Case{"?type=offline&type=bogus", newest(100, last, "offline")},
           Case{"?before_id=" + std::to_string(last - 4) + "&limit=2",
                newest(2, last - 5, "offline online")},
           Case{"?before_id=abc", newest(100, last, "offline online")},
       }) {
    EXPECT_EQ(summary(n.get(base + c.query, n.viewer)), c.want) << c.query;
  }

  struct Refused {
    std::string target, token;
    int status;
    std::string reply;
  };
  // The type is matched with its case, and only the first of several is looked at: "bogus" is
  // refused in front of "offline" here but passes behind it in the table above.
  for (const Refused& c : {
           Refused{base + "?type=OFFLINE", n.viewer, 400, "invalid event type\n"},
           Refused{base + "?type=bogus&type=offline", n.viewer, 400, "invalid event type\n"},
           Refused{"/client-api/cameras/nope/events", n.viewer, 400, "invalid id\n"},
           Refused{"/client-api/cameras/" + n.hidden.ID.String() + "/events", n.viewer, 404,
                   "camera not found\n"},
       }) {
    http::ResponseRecorder rec = n.node.call("GET", c.target, c.token);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.target;
    EXPECT_EQ(rec.BodyText(), c.reply) << c.target;
  }
  // An unrestricted caller is not looked up: a camera nobody has is just empty.
  EXPECT_EQ(n.node.call("GET", "/client-api/cameras/" + UUID::New().String() + "/events", n.other)
                .BodyText(),
            "[]\n");
}

TEST(CameraEventRoutes, TheLatestListIsFilteredAfterItsLimit) {
  EventsNode n(3);
  models::CameraEvent withText = n.add(n.seen, "rtsp_error", "connection refused");
  // These 100 fill the default limit exactly and push the four events of the seen camera out of
  // it. The newest id is therefore withText.ID + 100.
  for (int i = 0; i < 100; ++i) n.add(n.hidden, "offline");
  const std::string latest = "/client-api/camera-events/latest";

  EXPECT_EQ(summary(n.get(latest, n.other)),
            "100 " + std::to_string(withText.ID + 100) + " offline");
  // The newest 100 are all of the hidden camera: nothing is left, although
  // older events of the seen one exist.
  EXPECT_EQ(n.get(latest, n.viewer), Json::array());
  // 3 + 1 + 100 events make 104, so this limit reaches the oldest one. Taking out the 100 of the
  // hidden camera leaves the four the viewer may see.
  Json mine = n.get(latest + "?limit=104", n.viewer);
  // Fatal, because the lines below index up to mine[3].
  ASSERT_EQ(summary(mine), "4 " + std::to_string(withText.ID) + " offline online rtsp_error");
  std::vector<std::string> keys;
  for (const auto& [k, v] : mine[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "camera_id", "event_type", "message", "node_id",
                                            "created_at"}));
  EXPECT_EQ(mine[0]["message"], "connection refused");
  // The second newest was added without a message, and the key is then left out of the object.
  EXPECT_FALSE(mine[1].contains("message"));
  EXPECT_EQ(mine[3]["id"], n.events[0].ID);  // newest first to the end
}

TEST(CameraEventRoutes, TheCleanUpRemovesWhatIsPastItsCutoff) {
  EventsNode n(0);
  Time now = ParseTime("2026-03-31T12:00:00Z").value();
  using std::chrono::seconds;
  // 30 days before now is 2026-03-01T12:00:00Z. This event is one second older and the next one a
  // second younger, so only this one may go.
  n.add(n.seen, "online", "30 days and 1 s", now - std::chrono::days(30) - seconds(1));
  n.add(n.seen, "online", "30 days less 1 s", now - std::chrono::days(30) + seconds(1));
  n.add(n.seen, "online", "29 days", now - std::chrono::days(29));
  // The two audit entries lie one second either side of exactly three years before now; the
  // negative age moves "kept" later. The span holds 29 February 2024 and is 1,096 days long, so a
  // cutoff of 3 times 365 days would wrongly remove "kept" too.
  for (auto [age, action] : {std::pair{seconds(1), "old_entry"}, std::pair{-seconds(1), "kept"}}) {
    models::AuditEntry e{.Timestamp = ParseTime("2023-03-31T12:00:00Z").value() - age,
                         .ActorType = "client",
                         .Action = action};
    ASSERT_TRUE(n.node.db->InsertAuditEntry(n.ctx, e));
  }
  // The clock stands at the fixed time used for the rows, so the cutoffs do not depend on the day
  // the test runs.
  FakeClock clock(now);
  storeCleanup store(*n.node.db);
  auto logs = std::make_shared<testing::MemoryLog>();
  // One pass is run directly, with no schedule to wait for. The checks below rely on it being
  // finished when the call returns.
  cleanupWorker{testing::LoggerTo(logs), &store, &clock}.runCleanup();

  std::vector<std::string> left;
  for (const Json& e : n.get("/client-api/cameras/" + n.seen.ID.String() + "/events", n.other)) {
    left.push_back(e.at("message"));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"29 days", "30 days less 1 s"}));
  // Creating the users and groups leaves audit entries as well, so the two added here are looked
  // up by their action.
  auto audit = n.node.db->ListAuditEntries(n.ctx, {.Action = "old_entry"});
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->empty());
  auto kept = n.node.db->ListAuditEntries(n.ctx, {.Action = "kept"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  ASSERT_EQ(logs->WithMsg("cleaned up old camera events").size(), 1u);
  // The count is of camera events alone: the audit entry removed in the same pass is not part of
  // it.
  EXPECT_EQ(logs->WithMsg("cleaned up old camera events")[0]["deleted"], 1);
}

}  // namespace
}  // namespace nvr::api
