#pragma once

// For the API's route tests: each request goes through a real API server's
// route tables and gates (token check, permission and detail gates, audit),
// carrying the access token a real client would send.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/http/recorder.h"
#include "test/support/api_server_testing.h"

namespace nvr::api::testing {

class RouteTest : public ::testing::Test {
 protected:
  RouteTest() = default;
  // Over a server with `more` among its parts.
  explicit RouteTest(const MoreDeps& more) : node(more) {}

  struct Call {
    std::string method = "GET";
    std::string target;
    std::string body{};
    // Whose access token goes along: unset, the first administrator's
    // (set up on first use); empty, none.
    std::optional<std::string> token{};
    http::Headers headers{};
  };

  http::ResponseRecorder serve(Call c) {
    std::string token = c.token ? *c.token : admin();
    if (!token.empty()) c.headers.Set("Authorization", "Bearer " + token);
    if (!c.body.empty() && !c.headers.Has("Content-Type")) {
      c.headers.Set("Content-Type", "application/json");
    }
    return node.call({.method = std::move(c.method),
                      .target = std::move(c.target),
                      .headers = std::move(c.headers),
                      .body = std::move(c.body),
                      .remoteAddr = "127.0.0.1:40000"});
  }
  http::ResponseRecorder serve(std::string method, std::string target, std::string body = "") {
    return serve(
        {.method = std::move(method), .target = std::move(target), .body = std::move(body)});
  }

  // The first administrator's access token.
  const std::string& admin() {
    if (adminToken_.empty()) adminToken_ = node.setupAdmin();
    return adminToken_;
  }
  // The access token of a new account holding exactly `perms`, seeing only
  // the cameras of `cameraGroups` when there are any.
  std::string user(const std::vector<std::string_view>& perms,
                   const std::vector<models::UUID>& cameraGroups = {}) {
    std::vector<std::string> ps(perms.begin(), perms.end());
    std::vector<std::string> groups;
    for (const models::UUID& g : cameraGroups) groups.push_back(g.String());
    return node.userWith(admin(), "user-" + std::to_string(++users_), ps, groups);
  }

  // A camera made as an administrator makes it (stored, announced, audited):
  // enabled, with the main stream rtsp://10.0.0.5/main.
  models::Camera camera(std::string name) {
    models::Json in{{"name", std::move(name)},
                    {"enabled", true},
                    {"streams", {{{"url", "rtsp://10.0.0.5/main"}, {"role", "main"}}}}};
    http::ResponseRecorder rec = serve("POST", "/client-api/cameras", in.dump());
    EXPECT_EQ(rec.StatusCode(), 201) << rec.BodyText();
    return rec.StatusCode() == 201 ? models::Json::parse(rec.BodyText()).get<models::Camera>()
                                   : models::Camera{};
  }
  // A camera group of `members`, made as an administrator makes it.
  models::UUID cameraGroup(std::string name, const std::vector<models::UUID>& members = {}) {
    models::Json ids = models::Json::array();
    for (const models::UUID& m : members) ids.push_back(m.String());
    http::ResponseRecorder rec =
        serve("POST", "/client-api/camera-groups",
              models::Json{{"name", std::move(name)}, {"camera_ids", ids}}.dump());
    EXPECT_EQ(rec.StatusCode(), 201) << rec.BodyText();
    auto id = models::UUID::Parse(models::Json::parse(rec.BodyText()).value("id", ""));
    return id ? *id : models::UUID{};
  }

  // The audit rows, oldest first.
  std::vector<models::AuditEntry> auditRows() {
    auto rows = node.db->ListAuditEntries(ctx, storage::AuditFilter{});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<models::AuditEntry> out = rows.value_or(std::vector<models::AuditEntry>{});
    std::ranges::reverse(out);
    return out;
  }

  // The local event log, oldest first.
  std::vector<models::ClusterEvent> events() {
    auto evs = node.db->ListEventsSince(ctx, 0, 1000);
    EXPECT_TRUE(evs) << evs.error();
    return evs && *evs ? **evs : std::vector<models::ClusterEvent>{};
  }

  // "broadcast <type>" (stored and sent to the peers) or "append <type>"
  // (stored only) of each event of the local log, oldest first.
  std::vector<std::string> eventKinds() {
    const std::vector<models::ClusterEvent> sent = node.cluster.Broadcasts();
    std::vector<std::string> out;
    for (const models::ClusterEvent& ev : events()) {
      bool gossiped =
          std::ranges::any_of(sent, [&](const auto& s) { return s.LocalID == ev.LocalID; });
      out.push_back((gossiped ? "broadcast " : "append ") + ev.EventType);
    }
    return out;
  }

  TestNode node;
  Context ctx;

 private:
  std::string adminToken_;
  int users_ = 0;
};

}  // namespace nvr::api::testing
