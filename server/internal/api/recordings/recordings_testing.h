#pragma once

// For tests: API servers over real SQLite stores listening on loopback, each
// with segment files under its temporary directory, joined into a cluster by
// telling each the others' addresses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/storage/file_store.h"
#include "test/support/api_server_testing.h"

namespace nvr::api::testing {

using models::Json;
using models::Segment;
using models::UUID;
using std::chrono::seconds;

// Test times as seconds after kT0.
inline const Time kT0 = *ParseTime("2026-03-01T10:00:00Z");
inline Time at(int64_t sec) { return kT0 + seconds(sec); }
inline std::string ts(int64_t sec) { return FormatRFC3339(at(sec)); }

// A node of the cluster under test: the API server listening on loopback,
// its segment files under its temporary directory.
struct RecordingNode : TestNode {
  storage::LocalFileStore files{LoggerTo(logs)};
  std::filesystem::path media = dir.Path() / "media";
  std::unique_ptr<node::APIParts> fileParts;  // the second server's

  // `more` adds to the server's parts, as TestNode's does.
  explicit RecordingNode(std::string_view secret = kClusterSecret, const MoreDeps& more = {})
      : TestNode(secret) {
    files.SetPaths({media.string()});
    // The server again, now with the file store; the first never started.
    srv->Stop();
    fileParts = NodeParts(root, LoggerTo(logs), capture, *db, cluster, nullptr, rt, secret);
    ServerDeps d;
    d.Capturer = &capture;
    d.Store = db.get();
    d.FileStore = &files;
    d.Cluster = &cluster;
    d.ClientAuth = &tokens;
    d.ListenAddr = "127.0.0.1:0";
    d.Runtime = &rt;
    d.Shared = fileParts->Shared();
    if (more) more(*this, d);
    srv = New(root, LoggerTo(logs), std::move(d));
    EXPECT_TRUE(srv->Start());
  }
  ~RecordingNode() {
    srv->Stop();
    srv.reset();  // before the parts it uses
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", srv->Port().value_or(0)); }
  models::Node member() const { return {.ID = cluster.NodeID(), .APIAddress = url()}; }

  void addCamera(const UUID& id, std::optional<UUID> group = std::nullopt) {
    models::Camera c{.ID = id, .Name = id.String().substr(0, 8), .Enabled = true};
    ASSERT_TRUE(db->CreateCamera(Context(), c));
    if (group) {
      models::CameraGroup g{.ID = *group, .Name = "lobby", .CameraIDs = std::vector{id}};
      g.Schedule.Mode = std::string(models::kScheduleAlways);
      ASSERT_TRUE(db->CreateCameraGroup(Context(), g));
    }
  }
  // A segment row; with `content`, its file too.
  void addSegment(int64_t id, const UUID& camera, int64_t start, int64_t end,
                  std::string_view content = "") {
    addSegment(id, camera, at(start), at(end), content);
  }
  void addSegment(int64_t id, const UUID& camera, Time start, Time end,
                  std::string_view content = "") {
    Segment s{.ID = id,
              .CameraID = camera,
              .StartTime = start,
              .EndTime = end,
              .StorageKey = models::BuildSegmentKey(camera, start),
              .FileSize = int64_t(content.size()),
              .StoragePath = media.string()};
    if (!content.empty()) {
      std::filesystem::path p = media / s.StorageKey;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
    }
    ASSERT_TRUE(db->CreateSegment(Context(), s));
  }

  Json getJSON(const std::string& target, std::string_view token, int want = 200) {
    http::ResponseRecorder rec = call("GET", target, token);
    EXPECT_EQ(rec.StatusCode(), want) << target << ": " << rec.BodyText();
    if (rec.StatusCode() != 200) return Json();
    return Json::parse(rec.BodyText());
  }

  // A playback user limited to `cameraGroup`: its access token.
  std::string restrictedUser(std::string_view admin, const UUID& cameraGroup) {
    Json group = {{"name", "viewers"},
                  {"permissions", {"playback"}},
                  {"camera_group_ids", {cameraGroup.String()}}};
    http::ResponseRecorder g = call("POST", "/client-api/groups", admin, group.dump());
    EXPECT_EQ(g.StatusCode(), 201) << g.BodyText();
    Json user = {{"login", "viewer"},
                 {"password", kAdminPassword},
                 {"group_id", Json::parse(g.BodyText()).value("id", "")}};
    EXPECT_EQ(call("POST", "/client-api/client-users", admin, user.dump()).StatusCode(), 201);
    http::ResponseRecorder l = call("POST", "/client-api/auth/login", "",
                                    Json{{"login", "viewer"}, {"password", kAdminPassword}}.dump());
    return Json::parse(l.BodyText()).value("access_token", "");
  }
};

// Every node lists every member, itself included, plus `extra`.
inline void formCluster(const std::vector<RecordingNode*>& nodes,
                        std::vector<models::Node> extra = {}) {
  std::vector<models::Node> members;
  for (RecordingNode* n : nodes) members.push_back(n->member());
  members.insert(members.end(), extra.begin(), extra.end());
  for (RecordingNode* n : nodes) n->cluster.SetLiveNodes(members);
}

// "<node id> <id> <start offset>-<end offset>" per segment of a listing.
inline std::vector<std::string> describe(const Json& list) {
  std::vector<std::string> out;
  for (const Json& s : list) {
    out.push_back(
        fmt::format("{} {} {}-{}", s.at("node_id").get<std::string>(), s.at("id").get<int64_t>(),
                    (*ParseTime(s.at("start_time").get<std::string>()) - kT0) / seconds(1),
                    (*ParseTime(s.at("end_time").get<std::string>()) - kT0) / seconds(1)));
  }
  return out;
}

}  // namespace nvr::api::testing
