// The live routes through the whole chain (real tokens, permission gates and
// audit rows in SQLite) over a fake streamer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/server_testing.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

// Two cameras in two camera groups; "viewer" sees only the first, "other"
// sees both.
struct LiveNode {
  // Members are built top down, so the order here matters: streamer must exist before node takes
  // its address, and node and ctx before the initialisers below that call camera() and
  // setupAdmin(). Destruction runs the other way, so node goes while its streamer is still alive.
  testing::FakeStreamer streamer;
  testing::TestNode node{testing::kClusterSecret, "127.0.0.1:0", &streamer};
  Context ctx;
  models::Camera seen = camera("seen");
  models::Camera hidden = camera("hidden");
  std::string admin = node.setupAdmin();
  std::string viewer, other;

  LiveNode() {
    // Each camera sits alone in its own group. Group b's id is never passed on; it exists so that
    // hidden belongs to a group that viewer was not given.
    UUID a = group("a", seen), b = group("b", hidden);
    (void)b;
    // The list holding only a is what hides the second camera from viewer. The next call passes no
    // list, which leaves other unrestricted.
    viewer = node.userWith(admin, "viewer", {"live_view"}, {a.String()});
    other = node.userWith(admin, "other", {"live_view"});
  }
  models::Camera camera(std::string name) {
    models::Camera c{.ID = UUID::New(), .Name = std::move(name), .Enabled = true};
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
    // cannot be used in a function that returns one.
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
    // Inserting at the front reverses the order of the listing, so the newest-first listing comes
    // out oldest first. If listing fails, value_or yields no rows, and the test fails on the
    // expectation instead of reading a missing value.
    auto rows = node.db->ListAuditEntries(ctx, storage::AuditFilter{});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    for (const models::AuditEntry& e : rows.value_or(std::vector<models::AuditEntry>{})) {
      if (!e.Action.starts_with("live_view")) continue;  // setup, logins, groups
      out.insert(out.begin(), e.ActorLogin + " " + e.Action + " " + e.ResourceType + " " +
                                  e.ResourceID + " " + e.Details);
    }
    return out;
  }
};

TEST(LiveRoutes, StartStopAndWhatEachLeavesInTheAuditLog) {
  LiveNode n;
  // Both cameras count as capturing, so the 404 for the hidden one can come only from the
  // permission check, not from the streamer.
  n.streamer.capturing = {n.seen.ID, n.hidden.ID};
  const std::string seen = n.seen.ID.String(), hidden = n.hidden.ID.String();
  const std::string offer = R"({"sdp":"v=0 offer","stream_role":"sub"})";
  auto stream = [](const std::string& id) { return "/client-api/cameras/" + id + "/stream"; };
  struct Case {
    std::string name, method, target, token, body;
    int status;
    std::string reply;
    std::vector<std::string> audit;  // rows the call adds
    // The last two fields may be left out of a case: an empty audit list then demands that the
    // call adds no row, and the default before changes nothing.
    std::function<void()> before = [] {};
  };
  // The cases share one node and depend on their order: capturing is cleared, then restored with a
  // start failure, then the failure is lifted so that session-1 starts, and the DELETE cases work
  // on that session. The oversized body is 65,536 filler characters plus 10 of JSON around them,
  // 65,546 bytes in all, so it passes the limit while still being valid JSON.
  std::vector<Case> cases = {
      {"bad id", "POST", stream("nope"), n.viewer, offer, 400, "invalid id\n"},
      {"hidden camera", "POST", stream(hidden), n.viewer, offer, 404, "camera not found\n"},
      {"body over 64 KiB", "POST", stream(seen), n.viewer,
       R"({"sdp":")" + std::string(65'536, 'x') + R"("})", 400, "invalid request body\n"},
      {"not JSON", "POST", stream(seen), n.viewer, "v=0", 400, "invalid request body\n"},
      {"empty sdp", "POST", stream(seen), n.viewer, R"({"sdp":""})", 400, "missing sdp in offer\n"},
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
         // Capturing has to be restored first, or the previous case's 404 would come back before
         // the failure is reached. The failure's own text must not show up in the reply.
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
    // Counted after before() and ahead of the call, so the difference is the call's own doing. For
    // "own session" one row exists already and two afterwards; dropping the first leaves just the
    // stop row.
    size_t rowsBefore = n.auditRows().size();
    http::ResponseRecorder rec = n.node.call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
    EXPECT_EQ(rec.BodyText(), c.reply) << c.name;
    std::vector<std::string> rows = n.auditRows();
    // Cutting off the front works only because auditRows returns the oldest rows first.
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rowsBefore));
    EXPECT_EQ(rows, c.audit) << c.name;
  }
  // Refused requests never reached the streamer; the role went through as given.
  std::vector<std::string> starts;
  for (const std::string& call : n.streamer.Calls()) {
    // Cutting at the last space drops the call's final word, leaving "start", the camera and the
    // role to compare.
    if (call.starts_with("start")) starts.push_back(call.substr(0, call.rfind(' ')));
  }
  // Three starts are expected: "not capturing", "other failure" and "started". The five POST cases
  // ahead of them are refused before the streamer is asked.
  EXPECT_EQ(starts, std::vector<std::string>(3, "start " + seen + " sub"));
  EXPECT_TRUE(n.streamer.Sessions().empty());
}

TEST(LiveRoutes, ICEServers) {
  LiveNode n;
  // With no servers set, the reply must be an empty JSON array, not null.
  http::ResponseRecorder none = n.node.call("GET", "/client-api/ice-servers", n.viewer);
  EXPECT_EQ(none.StatusCode(), 200);
  EXPECT_EQ(none.BodyText(), "[]\n");
  // The first server has neither user name nor credential, and the expected reply leaves both keys
  // out instead of sending empty strings.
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

}  // namespace
}  // namespace nvr::api
