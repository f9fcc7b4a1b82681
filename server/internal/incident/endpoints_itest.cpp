// The incident routes over a real store and the real engine, through the API
// server's whole chain: filters, errors, the camera-group scope and what a
// change stores and replicates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/incident_node_testing.h"

namespace nvr::incident {
namespace {

using models::Incident;
using models::Json;
using models::UUID;
using testing::at;
using testing::IncidentNode;

// Keeps the order of the reply, so comparing with a vector checks the sorting as well as the
// selection.
std::vector<std::string> ids(std::string_view body) {
  std::vector<std::string> out;
  for (const Json& i : Json::parse(body)) out.push_back(i.value("id", ""));
  return out;
}

// Runs one table of queries against four stored incidents that differ in time, status, camera and
// source, so each filter has something to keep and something to drop. The data isn't changed
// between the cases.
TEST(IncidentRoutes, ListFiltersAndScope) {
  IncidentNode f;
  // door is in the lobby, yard in no group.
  Incident door = f.stored("2024-12-01T00:00:00Z", "open", f.cams.door);
  Incident yard = f.stored("2024-12-02T00:00:00Z", "acked", f.cams.yard);
  // No camera at all: such an incident is visible to the restricted caller too.
  Incident mass = f.stored("2025-02-01T00:00:00Z", "resolved", std::nullopt);
  // The newest of the four and the only one whose source is "manual"; it shares its camera with
  // the first, so the camera filter must return both.
  Incident manual = f.stored("2025-03-01T00:00:00Z", "open", f.cams.door, "manual");
  const std::string d = door.ID.String(), y = yard.ID.String(), m = mass.ID.String(),
                    hand = manual.ID.String();

  struct Case {
    std::string query;
    bool restricted;
    int status;
    std::vector<std::string> want;  // ids, newest first; or the error body
  };
  // The status list decodes to " open ,acked,, ": names are trimmed and blank parts ignored, which
  // leaves out only the resolved incident. The before bound is exclusive: one nanosecond past the
  // manual incident's time includes it, while exactly that time leaves it out. An unreadable limit
  // is ignored, whereas an unreadable camera or cursor is a 400.
  std::vector<Case> cases = {
      {"", false, 200, {hand, m, y, d}},
      {"?status=%20open%20,acked,,%20", false, 200, {hand, y, d}},
      {"?status=closed", false, 200, {}},
      {"?camera=" + f.cams.door.String(), false, 200, {hand, d}},
      {"?camera=door", false, 400, {"invalid camera id\n"}},
      {"?source=manual", false, 200, {hand}},
      {"?before=2025-01-01T00:00:00Z", false, 200, {y, d}},
      {"?before=2025-03-01T00:00:00.000000001Z", false, 200, {hand, m, y, d}},
      {"?before=yesterday", false, 400, {"invalid before cursor\n"}},
      {"?limit=abc", false, 200, {hand, m, y, d}},
      {"?limit=2", false, 200, {hand, m}},
      // The restricted caller sees the lobby's camera and what has no camera;
      // the limit counts what it may see.
      {"", true, 200, {hand, m, d}},
      {"?limit=2&before=2025-03-01T00:00:00Z", true, 200, {m, d}},
      {"?camera=" + f.cams.yard.String(), true, 200, {}},
  };
  for (const Case& c : cases) {
    // Names the query in each failure message, as the cases share the same assertions.
    SCOPED_TRACE(c.query + (c.restricted ? " (lobby only)" : ""));
    auto rec =
        f.call("GET", "/client-api/incidents" + c.query, c.restricted ? f.lobbyOnly : f.admin);
    // ASSERT rather than EXPECT: with the wrong status the body may not be JSON, and parsing it in
    // ids would throw.
    ASSERT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    if (c.status == 200) {
      EXPECT_EQ(ids(rec.BodyText()), c.want);
    } else {
      // For an error case, want holds a single entry, the exact body including its newline.
      EXPECT_EQ(rec.BodyText(), c.want.front());
    }
  }
}

// Checks which error wins for bad ids, missing incidents, closed ones and ones out of scope, then
// that none of the refused requests left a trace.
TEST(IncidentRoutes, ErrorsAndScope) {
  IncidentNode f;
  // Open and outside the lobby, so a restricted ack or resolve that slipped through would show in
  // its status at the end.
  Incident yard = f.stored("2024-12-02T00:00:00Z", "open", f.cams.yard);
  Incident mass = f.stored("2025-02-01T00:00:00Z", "open", std::nullopt);
  // false_positive is a terminal status, so both ack and resolve must answer 409. The camera is in
  // the lobby, which lets the restricted caller read it.
  Incident closed = f.stored("2025-02-02T00:00:00Z", "false_positive", f.cams.door);
  // A well-formed id that matches no stored row, which separates "not found" from "invalid id".
  const std::string unknown = UUID::New().String();

  struct Case {
    std::string method, path, body;
    bool restricted;
    int status;
    std::string reply;  // the error body; empty: not compared
  };
  // Resolving the closed incident with the body "[1" gives 400, not 409, so the body is checked
  // before the incident's state. For the restricted caller, a camera outside its group and one
  // that doesn't exist give the same reply, so the answer doesn't reveal which ids are in use.
  std::vector<Case> cases = {
      {"GET", "/client-api/incidents/" + unknown, "", false, 404, "incident not found\n"},
      {"GET", "/client-api/incidents/nope", "", false, 400, "invalid id\n"},
      {"POST", "/client-api/incidents/nope/ack", "", false, 400, "invalid id\n"},
      {"POST", "/client-api/incidents/" + unknown + "/ack", "", false, 404, "incident not found\n"},
      {"POST", "/client-api/incidents/" + unknown + "/resolve", "", false, 404,
       "incident not found\n"},
      {"POST", "/client-api/incidents/" + closed.ID.String() + "/resolve", "", false, 409,
       "incident already closed\n"},
      {"POST", "/client-api/incidents/" + closed.ID.String() + "/ack", "", false, 409,
       "incident already closed\n"},
      {"POST", "/client-api/incidents/" + closed.ID.String() + "/resolve", "[1", false, 400,
       "invalid request body\n"},
      {"POST", "/client-api/incidents", R"({"description":"x"})", false, 400, "title required\n"},
      {"POST", "/client-api/incidents", R"({"title":"x","camera_id":"door"})", false, 400,
       "invalid camera id\n"},
      {"POST", "/client-api/incidents", "not json", false, 400, "invalid request body\n"},
      // Out of the caller's scope is as absent; what has no camera is seen.
      {"GET", "/client-api/incidents/" + yard.ID.String(), "", true, 404, "incident not found\n"},
      {"POST", "/client-api/incidents/" + yard.ID.String() + "/ack", "", true, 404,
       "incident not found\n"},
      {"POST", "/client-api/incidents/" + yard.ID.String() + "/resolve", "", true, 404,
       "incident not found\n"},
      {"POST", "/client-api/incidents",
       R"({"title":"x","camera_id":")" + f.cams.yard.String() + "\"}", true, 404,
       "camera not found\n"},
      {"POST", "/client-api/incidents", R"({"title":"x","camera_id":")" + unknown + "\"}", true,
       404, "camera not found\n"},
      {"GET", "/client-api/incidents/" + mass.ID.String(), "", true, 200, ""},
      {"GET", "/client-api/incidents/" + closed.ID.String(), "", true, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto rec = f.call(c.method, c.path, c.restricted ? f.lobbyOnly : f.admin, c.body);
    // EXPECT keeps the loop going, so one run reports each wrong case.
    EXPECT_EQ(rec.StatusCode(), c.status) << rec.BodyText();
    if (!c.reply.empty()) {
      EXPECT_EQ(rec.BodyText(), c.reply);
    }
  }
  // Nothing above changed an incident.
  EXPECT_TRUE(f.replicated().empty());
  auto stillOpen = f.n.db->GetIncident(Context(), yard.ID);
  // The outer test is whether the query worked, the inner one whether the row exists; both must
  // hold before the double dereference.
  ASSERT_TRUE(stillOpen && *stillOpen);
  EXPECT_EQ((*stillOpen)->Status, "open");
}

// Follows one incident from creation through ack to resolution, and a second one straight to false
// positive. The steps depend on each other: the list of replicated changes at the end covers all
// of them in order.
TEST(IncidentRoutes, CreateAckAndResolve) {
  IncidentNode f;
  auto created = f.call("POST", "/client-api/incidents", f.admin,
                        R"({"title":"Дым","severity":15,"camera_id":"","zone":"hall"})");
  ASSERT_EQ(created.StatusCode(), 200) << created.BodyText();
  EXPECT_EQ(created.Header().Get("Content-Type"), "application/json");
  Json inc = Json::parse(created.BodyText());
  // The requested 15 is clamped to the top of the range, 10.
  EXPECT_EQ(inc.value("severity", 0), 10);
  EXPECT_EQ(inc.value("source", ""), "manual");
  // A manual incident has no dedup key, and the field is left out of the JSON instead of being
  // sent empty.
  EXPECT_FALSE(inc.contains("dedup_key"));
  // The empty camera_id in the request means no camera; both null and an absent field are accepted
  // here.
  EXPECT_TRUE(inc.value("camera_id", Json()).is_null() || !inc.contains("camera_id"));
  const std::string id = inc.value("id", "");

  auto first = f.call("POST", "/client-api/incidents/" + id + "/ack", f.admin);
  ASSERT_EQ(first.StatusCode(), 200) << first.BodyText();
  EXPECT_EQ(Json::parse(first.BodyText()).value("status", ""), "acked");
  auto second = f.call("POST", "/client-api/incidents/" + id + "/ack", f.admin);
  ASSERT_EQ(second.StatusCode(), 200) << second.BodyText();
  // Acking again is answered with the stored incident. Equal bodies also prove that its timestamps
  // didn't move.
  EXPECT_EQ(second.BodyText(), first.BodyText());

  // A body sent without a declared length is not read.
  http::RequestInit chunked;
  // Built by hand rather than through f.call, to control how the body is attached.
  chunked.method = "POST";
  chunked.target = "/client-api/incidents/" + id + "/resolve";
  chunked.headers.Set("Authorization", "Bearer " + f.admin);
  chunked.body =
      std::make_shared<http::StringBody>(R"({"resolution":"drill","false_positive":true})");
  http::Request r = *http::Request::Make(std::move(chunked));
  http::ResponseRecorder resolved;
  f.srv->Handler()(resolved, r);
  ASSERT_EQ(resolved.StatusCode(), 200) << resolved.BodyText();
  Json res = Json::parse(resolved.BodyText());
  // The unread body asked for false_positive, so "resolved" shows that it had no effect.
  EXPECT_EQ(res.value("status", ""), "resolved");
  EXPECT_EQ(res.value("resolution", ""), "");  // an empty resolution is left out
  // Resolving keeps the record of who acknowledged the incident.
  EXPECT_FALSE(res.value("acked_by", Json()).is_null());

  // This incident goes from open to closed without an ack; its resolve body is read, in contrast
  // to the one above.
  auto other = f.call("POST", "/client-api/incidents", f.admin,
                      Json{{"title", "t"}, {"camera_id", f.cams.door.String()}}.dump());
  const std::string otherID = Json::parse(other.BodyText()).value("id", "");
  auto fp = f.call("POST", "/client-api/incidents/" + otherID + "/resolve", f.admin,
                   R"({"false_positive":true})");
  ASSERT_EQ(fp.StatusCode(), 200) << fp.BodyText();
  EXPECT_EQ(Json::parse(fp.BodyText()).value("status", ""), "false_positive");

  // The second ack stored and replicated nothing.
  EXPECT_EQ(f.replicated(),
            (std::vector<std::string>{"incident_opened open", "incident_updated acked",
                                      "incident_updated resolved", "incident_opened open",
                                      "incident_updated false_positive"}));
}

}  // namespace
}  // namespace nvr::incident
