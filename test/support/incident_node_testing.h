#pragma once

// For tests: an API server with the incident engine over the test node's
// real store, tokens and cluster, with an administrator and a caller limited
// to the lobby camera group.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/incident/engine.h"
#include "test/support/api_server_testing.h"

namespace nvr::incident::testing {

using api::testing::TestNode;
using models::Incident;
using models::Json;
using models::UUID;

inline Time at(std::string_view text) { return ParseTime(text).value(); }

// A second API server over the test node's store, tokens and cluster, with
// the incident engine.
struct IncidentNode {
  TestNode n;
  api::testing::LobbyCameras cams = api::testing::AddLobbyCameras(*n.db);
  std::unique_ptr<Engine> engine =
      New(*n.db, 1, api::testing::LoggerTo(n.logs), n.cluster.NodeID());
  // Each server's parts, which outlive every server.
  std::vector<std::unique_ptr<node::APIParts>> parts;
  std::unique_ptr<api::Server> srv;
  std::vector<std::unique_ptr<api::Server>> replaced;
  std::string admin;
  std::string lobbyOnly;  // may see the lobby's cameras only

  IncidentNode() {
    build(n.capture);
    admin = n.setupAdmin();
    Json g = {{"name", "lobby-guards"},
              {"permissions", {"respond_incidents", "live_view"}},
              {"camera_group_ids", {cams.lobby.String()}}};
    auto rec = n.call("POST", "/client-api/groups", admin, g.dump());
    EXPECT_EQ(rec.StatusCode(), 201) << rec.BodyText();
    Json u = {{"login", "guard"},
              {"password", api::testing::kAdminPassword},
              {"group_id", Json::parse(rec.BodyText()).value("id", "")}};
    EXPECT_EQ(n.call("POST", "/client-api/client-users", admin, u.dump()).StatusCode(), 201);
    auto l = n.call("POST", "/client-api/auth/login", "",
                    Json{{"login", "guard"}, {"password", api::testing::kAdminPassword}}.dump());
    lobbyOnly = Json::parse(l.BodyText()).value("access_token", "");
  }
  ~IncidentNode() {
    srv->Stop();
    engine->Stop();
    for (auto& old : replaced) old->Stop();
  }

  // Starts the engine and then the server, as the node does.
  Status start() {
    engine->Start(n.root);
    return srv->Start();
  }

  // A new API server that reads `capture`; the one before stays alive
  // (the cluster keeps its listener) but is no longer called.
  void useCapture(capture::Capturer& capture) {
    replaced.push_back(std::move(srv));
    build(capture);
  }
  void build(capture::Capturer& capture) {
    parts.push_back(api::testing::NodeParts(n.root, api::testing::LoggerTo(n.logs), capture, *n.db,
                                            n.cluster, nullptr, n.rt,
                                            api::testing::kClusterSecret));
    api::ServerDeps d;
    d.Capturer = &capture;
    d.Store = n.db.get();
    d.Cluster = &n.cluster;
    d.ClientAuth = &n.tokens;
    d.ListenAddr = "127.0.0.1:0";
    d.Runtime = &n.rt;
    d.Incidents = engine.get();
    d.Shared = parts.back()->Shared();
    srv = api::New(n.root, api::testing::LoggerTo(n.logs), std::move(d));
  }

  http::ResponseRecorder call(api::testing::RequestSpec s, std::string_view token) {
    s.headers.Set("Authorization", "Bearer " + std::string(token));
    if (!s.body.empty()) s.headers.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    rec.FollowClient(s.ctx);
    http::Request r = api::testing::MakeRequest(std::move(s));
    srv->Handler()(rec, r);
    return rec;
  }
  http::ResponseRecorder call(std::string method, std::string target, std::string_view token,
                              std::string body = "") {
    return call({.method = std::move(method), .target = std::move(target), .body = body}, token);
  }

  // An incident written to the store as it is.
  Incident stored(std::string_view created, std::string status, std::optional<UUID> camera,
                  std::string source = "camera") {
    Incident i;
    i.ID = UUID::New();
    i.Source = std::move(source);
    i.Type = "camera_offline";
    i.Severity = 4;
    i.Level = "warning";
    i.Title = "t";
    i.Status = std::move(status);
    i.CameraID = camera;
    if (camera) i.CameraIDs = {*camera};
    i.EventTime = i.CreatedAt = i.UpdatedAt = at(created);
    i.OriginNode = n.cluster.NodeID();
    EXPECT_TRUE(n.db->InsertIncident(Context(), i));
    return i;
  }
  // The incident events gossiped so far, "<type> <status>".
  std::vector<std::string> replicated() const {
    std::vector<std::string> out;
    for (const auto& ev : n.cluster.Broadcasts()) {
      if (!ev.EventType.starts_with("incident")) continue;
      out.push_back(ev.EventType + " " +
                    Json::parse(ev.Payload)["incident"].value("status", std::string()));
    }
    return out;
  }
};

}  // namespace nvr::incident::testing
