#pragma once

// The store behind Storage, and the conventions its operations share: how
// values are written to and read from SQLite, the transaction wrapper, the
// row readers and the list readers.
//
// Values:
// - UUID: 36-character lower-case text; an optional reference (the nil UUID
//   means none) is written by uuidOrNil as NULL.
// - Time: formatTime (UTC, RFC 3339, fraction trimmed, "Z"); read by parseTime,
//   which takes any RFC 3339 text. Times are compared as instants, never as
//   text (a trimmed "...:05Z" sorts after "...:05.5Z"): last-writer-wins
//   guards use "WHERE nvr_not_older(excluded.updated_at, t.updated_at)", in
//   which a stored time that does not parse is older than any that does;
//   other comparisons use nvr_ts(); a range over an indexed time column
//   compares text with bounds widened by textBoundBelow/textBoundAbove and
//   filters the rows exactly in C++.
// - Boolean: 1 or 0; any non-zero value reads as true.
// - Lists, maps and records inside a row: their JSON text.
// - Event payloads: bytes, bound as a blob.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/internal/storage/bound_check.h"
#include "server/internal/storage/db.h"
#include "server/internal/storage/storage.h"

namespace nvr::storage {

std::string formatTime(Time t);
Result<Time> parseTime(std::string_view text);
// Text bounds for a range over a stored time column: every stored text of an
// instant >= t (or < t) compares >= textBoundBelow(t) (or < textBoundAbove(t)).
std::string textBoundBelow(Time t);
std::string textBoundAbove(Time t);

Arg uuidOrNil(const models::UUID& u);
// A NULL column reads as the nil UUID.
Result<models::UUID> parseUUID(const Row& r, int col);
Result<models::UUID> scanUUID(const Row& r);

// Turns the "no rows" error of a single-row read into ErrNotFound.
Error notFound(const Error& err);

// Row readers; the columns come in the order each names.
// id, name, ip_address, onvif_address, manufacturer, model, firmware_version,
// serial_number, hardware_id, mac_address, assigned_node_id, enabled,
// created_at, updated_at, last_time_sync, time_drift_ms
Result<models::Camera> scanCamera(const Row& r);
// id, camera_id, url, role, width, height, onvif_token, username, password
Result<models::CameraStream> scanStream(const Row& r);
// id, address, name, status, last_seen
Result<models::Node> scanNode(const Row& r);
// id, camera_id, start_time, end_time, storage_key, file_size
Result<models::Segment> scanSegment(const Row& r);
// local_id, seq, event_type, payload, node_origin, created_at
Result<models::ClusterEvent> scanEvent(const Row& r);

template <class Reader>
using ReadType = typename std::invoke_result_t<Reader, const Row&>::value_type;

// The rows of the query read by `read`, in query order; absent when the query
// yields no row. The first reader error ends the list.
template <class Reader>
Result<MaybeList<ReadType<Reader>>> queryList(const Context& ctx, Querier& q, Reader&& read,
                                              std::string_view query, const Args& args = {}) {
  MaybeList<ReadType<Reader>> out;
  Status s = q.Query(ctx, query, args, [&](const Row& r) -> Status {
    auto v = read(r);
    if (!v) return Fail(v.error());
    if (!out) out.emplace();
    out->push_back(std::move(*v));
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

// The same, with an empty list in place of an absent one.
template <class Reader>
Result<std::vector<ReadType<Reader>>> queryListNonNil(const Context& ctx, Querier& q, Reader&& read,
                                                      std::string_view query,
                                                      const Args& args = {}) {
  auto list = queryList(ctx, q, std::forward<Reader>(read), query, args);
  if (!list) return Fail(list.error());
  if (!*list) return std::vector<ReadType<Reader>>{};
  return std::move(**list);
}

// What a store keeps of the event log and of the incidents, and how often it
// checks: the bounds of event_log.h and incidents.h, smaller ones in tests.
struct StoreBounds {
  int64_t logEvents = kMaxLogEvents, logBytes = kMaxLogBytes;
  int64_t logCheckEvery = kEventTrimEvery, logCheckBytes = kEventTrimBytes;
  int64_t incidents = kMaxIncidents, incidentBytes = kMaxIncidentBytes;
  int64_t incidentCheckEvery = kIncidentPruneEvery, incidentCheckBytes = kIncidentPruneBytes;
};

class store final : public Storage {
 public:
  explicit store(std::shared_ptr<Pool> pool, StoreBounds bounds = {})
      : pool_(std::move(pool)),
        bounds_(bounds),
        logCheck_(bounds.logCheckEvery, bounds.logCheckBytes),
        incidentCheck_(bounds.incidentCheckEvery, bounds.incidentCheckBytes) {}

  // store.cpp: node settings
  Result<std::string> GetConfig(const Context& ctx, std::string_view key) override;
  Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) override;
  Status SetConfigs(const Context& ctx,
                    const std::vector<std::pair<std::string, std::string>>& values) override;

  // store_users.cpp: user groups and client users
  Result<int64_t> CountUsersByGroup(const Context& ctx, const models::UUID& groupID) override;
  Status CreateClientUser(const Context& ctx, const models::ClientUser& u) override;
  Status CreateGroup(const Context& ctx, const models::Group& g) override;
  Status DeleteClientUser(const Context& ctx, const models::UUID& id) override;
  Status DeleteGroup(const Context& ctx, const models::UUID& id) override;
  Result<models::ClientUser> GetClientUser(const Context& ctx, const models::UUID& id) override;
  Result<models::ClientUser> GetClientUserByLogin(const Context& ctx,
                                                  std::string_view login) override;
  Result<models::Group> GetGroup(const Context& ctx, const models::UUID& id) override;
  Result<MaybeList<models::ClientUser>> ListClientUsers(const Context& ctx) override;
  Result<MaybeList<models::Group>> ListGroups(const Context& ctx) override;
  Status UpdateClientUser(const Context& ctx, const models::ClientUser& u) override;
  Status UpdateGroup(const Context& ctx, const models::Group& g) override;
  Status UpsertClientUser(const Context& ctx, const models::ClientUser& u) override;
  Status UpsertGroup(const Context& ctx, const models::Group& g) override;
  Result<std::vector<models::Group>> ListGroupsOnlyScopedToCameraGroup(
      const Context& ctx, const models::UUID& cameraGroupID) override;

  // store_cameras.cpp: cameras and streams
  Status CreateCamera(const Context& ctx, models::Camera& c) override;
  Status CreateCameraWithEvent(const Context& ctx, models::Camera& c,
                               models::ClusterEvent& ev) override;
  Status DeleteCamera(const Context& ctx, const models::UUID& id) override;
  Status DeleteCameraWithEvent(const Context& ctx, const models::UUID& id,
                               models::ClusterEvent& ev) override;
  Result<models::Camera> GetCamera(const Context& ctx, const models::UUID& id) override;
  Result<MaybeList<models::Camera>> ListCameras(const Context& ctx) override;
  Status UpdateCamera(const Context& ctx, models::Camera& c) override;
  Status UpdateCameraAssignment(const Context& ctx, const models::UUID& cameraID,
                                const models::UUID& nodeID, Time updatedAt) override;
  Status UpdateCameraWithEvent(const Context& ctx, models::Camera& c,
                               models::ClusterEvent& ev) override;
  Status UpdateTimeSyncStatus(const Context& ctx, const models::UUID& cameraID, Time syncedAt,
                              int64_t driftMs) override;
  Status UpsertCamera(const Context& ctx, models::Camera& c) override;

  // store_camera_groups.cpp: camera groups and schedules
  Status CreateCameraGroup(const Context& ctx, const models::CameraGroup& g) override;
  Status DeleteCameraGroup(const Context& ctx, const models::UUID& id) override;
  Result<models::CameraGroup> GetCameraGroup(const Context& ctx, const models::UUID& id) override;
  Result<std::vector<models::CameraGroupRef>> GetCameraGroupsForCamera(
      const Context& ctx, const models::UUID& cameraID) override;
  Result<MaybeList<models::Schedule>> GetSchedulesForCamera(const Context& ctx,
                                                            const models::UUID& cameraID) override;
  Result<std::map<models::UUID, std::vector<models::CameraGroupRef>>> ListAllCameraGroupMemberships(
      const Context& ctx) override;
  Result<MaybeList<models::CameraGroup>> ListCameraGroups(const Context& ctx) override;
  Result<MaybeList<models::Camera>> ListCamerasByCameraGroups(
      const Context& ctx, const std::vector<models::UUID>& cameraGroupIDs) override;
  Status SetCameraGroupMembers(const Context& ctx, const models::UUID& groupID,
                               const std::vector<models::UUID>& cameraIDs) override;
  Status UpdateCameraGroup(const Context& ctx, const models::CameraGroup& g) override;
  Status UpsertCameraGroup(const Context& ctx, const models::CameraGroup& g) override;

  // store_nodes.cpp: nodes, floor plans and preferences
  Status CreateFloorPlan(const Context& ctx, const models::FloorPlan& p) override;
  Status DeleteFloorPlan(const Context& ctx, const models::UUID& id) override;
  Status DeleteNode(const Context& ctx, const models::UUID& id) override;
  Result<models::FloorPlan> GetFloorPlan(const Context& ctx, const models::UUID& id) override;
  Result<models::Node> GetNode(const Context& ctx, const models::UUID& id) override;
  Result<std::string> GetUserPreferences(const Context& ctx, const models::UUID& userID) override;
  Result<MaybeList<models::FloorPlan>> ListFloorPlans(const Context& ctx) override;
  Result<MaybeList<models::Node>> ListNodes(const Context& ctx) override;
  Status SetUserPreferences(const Context& ctx, const models::UUID& userID, std::string_view data,
                            Time updatedAt) override;
  Status UpdateFloorPlan(const Context& ctx, const models::FloorPlan& p) override;
  Status UpsertNode(const Context& ctx, const models::Node& n) override;

  // store_events.cpp: replicated event log
  Status AppendEvent(const Context& ctx, models::ClusterEvent& ev) override;
  Result<bool> AppendRemoteEvent(const Context& ctx, const models::ClusterEvent& ev) override;
  Result<int64_t> DeleteEventsByLocalIDs(const Context& ctx,
                                         const std::vector<int64_t>& localIDs) override;
  Result<int64_t> GetPeerSyncID(const Context& ctx, const models::UUID& peerID) override;
  Result<MaybeList<models::ClusterEvent>> ListEventsBefore(const Context& ctx, int64_t before,
                                                           int limit) override;
  Result<std::vector<models::ClusterEvent>> ListSyncPage(const Context& ctx, int64_t after,
                                                         int limit, size_t maxBytes) override;
  Result<MaybeList<models::ClusterEvent>> ListEventsSince(const Context& ctx, int64_t after,
                                                          int limit) override;
  Result<std::vector<models::ClusterEvent>> ListEventsOfKeyFrom(const Context& ctx,
                                                                std::string_view key,
                                                                Time from) override;
  Result<int64_t> MaxLocalID(const Context& ctx) override;
  Status SetPeerSyncID(const Context& ctx, const models::UUID& peerID,
                       int64_t lastLocalID) override;

  // store_segments.cpp: segment index
  Status CreateSegment(const Context& ctx, const models::Segment& s) override;
  Result<MaybeList<models::Segment>> DeleteOldestSegments(const Context& ctx, int count) override;
  Result<MaybeList<models::Segment>> DeleteOldestSegmentsOnPath(const Context& ctx,
                                                                std::string_view path,
                                                                int count) override;
  Result<MaybeList<models::Segment>> DeleteOldestSegmentsCovering(const Context& ctx,
                                                                  std::string_view path, int count,
                                                                  uint64_t needBytes) override;
  DeleteCount DeleteSegmentsBefore(const Context& ctx, Time cutoff,
                                   const SegmentBatchFunc& onBatch) override;
  Result<int64_t> DeleteSegmentsByCamera(const Context& ctx, const models::UUID& cameraID) override;
  Result<models::Segment> GetSegment(const Context& ctx, int64_t id) override;
  Result<std::vector<models::Segment>> ListSegments(const Context& ctx,
                                                    const models::UUID& cameraID, Time from,
                                                    Time to, int limit) override;
  Result<std::vector<models::Segment>> ListSegmentsFrom(const Context& ctx,
                                                        const models::UUID& cameraID, Time from,
                                                        int limit) override;
  Result<int64_t> MoveSegmentsToPath(const Context& ctx, std::string_view from,
                                     std::string_view to) override;
  Result<TimeSpan> RecordingRange(const Context& ctx, const models::UUID& cameraID) override;
  Result<std::vector<std::string>> SegmentStoragePaths(const Context& ctx) override;
  Result<std::vector<std::string>> SegmentKeysStartingIn(const Context& ctx,
                                                         const models::UUID& cameraID, Time from,
                                                         Time to) override;
  Result<std::vector<std::string>> SegmentKeysAmong(const Context& ctx,
                                                    const models::UUID& cameraID,
                                                    std::span<const std::string> keys) override;
  Result<std::vector<TimeSpan>> Timeline(const Context& ctx, const models::UUID& cameraID,
                                         Time from, Time to, std::chrono::nanoseconds gap) override;

  // store_audit.cpp: audit log, camera events and metrics history
  Status CleanupMetrics(const Context& ctx, Time cutoff) override;
  Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) override;
  Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) override;
  Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override;
  Status InsertCameraEvent(const Context& ctx, models::CameraEvent& e) override;
  Result<std::optional<models::CameraEvent>> LastCameraEvent(const Context& ctx,
                                                             const models::UUID& cameraID) override;
  Result<std::vector<models::CameraEvent>> LatestCameraEvents(const Context& ctx,
                                                              int limit) override;
  Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context& ctx,
                                                           const AuditFilter& f) override;
  Result<std::vector<models::CameraEvent>> ListCameraEvents(const Context& ctx,
                                                            const models::UUID& cameraID,
                                                            int64_t beforeID,
                                                            std::string_view eventType,
                                                            int limit) override;
  Result<std::vector<MetricsRecord>> QueryMetrics(const Context& ctx, Time from, Time to) override;
  Status SaveMetrics(const Context& ctx, Time at, std::string_view data) override;

  // store_incidents.cpp: incidents, detection scenarios and vision
  Status DeleteDetectionScenario(const Context& ctx, const models::UUID& id) override;
  Status DeleteVisionZoneConfig(const Context& ctx, const models::UUID& groupID) override;
  Result<std::optional<models::Incident>> FindOpenIncidentByDedup(
      const Context& ctx, std::string_view dedupKey) override;
  Result<std::optional<models::DetectionScenario>> GetDetectionScenario(
      const Context& ctx, const models::UUID& id) override;
  Result<std::optional<models::Incident>> GetIncident(const Context& ctx,
                                                      const models::UUID& id) override;
  Result<std::optional<models::VisionZoneConfig>> GetVisionZoneConfig(
      const Context& ctx, const models::UUID& groupID) override;
  Status InsertIncident(const Context& ctx, const models::Incident& i) override;
  Status InsertVisionEvent(const Context& ctx, models::VisionEvent& e) override;
  Result<std::vector<models::DetectionScenario>> ListDetectionScenarios(
      const Context& ctx) override;
  Result<std::vector<models::Incident>> ListIncidents(const Context& ctx,
                                                      const IncidentFilter& f) override;
  Result<std::vector<models::VisionEvent>> ListVisionEvents(const Context& ctx,
                                                            const VisionEventFilter& f) override;
  Result<std::vector<models::VisionZoneConfig>> ListVisionZoneConfigs(const Context& ctx) override;
  Status SetDetectionScenario(const Context& ctx, const models::DetectionScenario& d) override;
  Status SetVisionZoneConfig(const Context& ctx, const models::VisionZoneConfig& c) override;
  Status UpdateIncident(const Context& ctx, const models::Incident& i) override;
  Status UpsertIncident(const Context& ctx, const models::Incident& i) override;
  // Deletes the oldest events past maxCount or maxBytes (kMaxLogEvents'
  // rule); the number deleted.
  Result<int64_t> TrimEvents(const Context& ctx, int64_t maxCount, int64_t maxBytes);
  // Deletes the incidents past maxCount or maxBytes of texts (kMaxIncidents'
  // order); the number deleted.
  Result<int64_t> PruneIncidents(const Context& ctx, int64_t maxCount, int64_t maxBytes);

  // Runs fn in one immediate transaction (see WithTx).
  Status withTx(const Context& ctx, const std::function<Status(Tx&)>& fn);
  // withTx for a write whose fn appends `ev` (appendEventTx) among its
  // changes; the log's bound is checked once it has committed.
  Status withEventTx(const Context& ctx, const models::ClusterEvent& ev,
                     const std::function<Status(Tx&)>& fn);
  // Gives ev the next sequence number of its origin and inserts it inside tx;
  // sets Seq and LocalID.
  Status appendEventTx(const Context& ctx, Tx& tx, models::ClusterEvent& ev);

 private:
  // After an incident stored: the bound applied when its check is due.
  void incidentStored(const Context& ctx, const models::Incident& i);
  // After an event appended: the log's bound applied when its check is due.
  void eventAppended(const Context& ctx, const models::ClusterEvent& ev);

  std::shared_ptr<Pool> pool_;
  const StoreBounds bounds_;
  boundCheck logCheck_;
  boundCheck incidentCheck_;
};

}  // namespace nvr::storage
