#pragma once

// The store of the node database: the Storage interface of every store
// operation, the narrower interfaces held by single users, and the records
// that belong to the store.
//
// Every operation takes a cancellation context first. Lists that "may be
// absent" are MaybeList: nullopt when nothing matched (written as null in
// JSON), as opposed to an empty list.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/storage/db.h"
#include "server/pkg/models/models.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/time.h"

namespace nvr::storage {

// "not found": compared by identity. Only the operations that say so return
// it; the others return ErrNoRows (the database's own "no rows" error).
extern const Error ErrNotFound;

template <class T>
using MaybeList = std::optional<std::vector<T>>;

// One continuous stretch of recording.
struct TimeSpan {
  Time Start = kZeroTime;
  Time End = kZeroTime;
  bool operator==(const TimeSpan&) const = default;
};
void to_json(models::Json& j, const TimeSpan& v);
void from_json(const models::Json& j, TimeSpan& v);

// A zero value (0, empty text, zero time) means no condition.
struct AuditFilter {
  int64_t BeforeID = 0;
  int Limit = 0;
  std::string Action;
  std::string ActorType;
  std::string ActorLogin;
  std::string ResourceType;
  std::string ResourceID;
  Time From = kZeroTime;
  Time To = kZeroTime;
  std::string Search;
};

struct MetricsRecord {
  Time Timestamp = kZeroTime;
  models::RawJSON Data;
  bool operator==(const MetricsRecord&) const = default;
};
void to_json(models::Json& j, const MetricsRecord& v);
void from_json(const models::Json& j, MetricsRecord& v);

struct IncidentFilter {
  std::vector<models::IncidentStatus> Statuses;
  std::optional<models::UUID> CameraID;
  models::IncidentSource Source;  // empty = any
  std::optional<Time> Before;
  int Limit = 0;
};

// The outcome of a batched delete: the rows deleted so far, and the error
// that ended it early, if any.
struct DeleteCount {
  int64_t Count = 0;
  std::optional<Error> Err;
};

// Receives the segments of each deleted batch, after its transaction committed.
using SegmentBatchFunc = std::function<Status(const std::vector<models::Segment>&)>;

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // A key never written gives the empty text and ErrNoRows.
  virtual Result<std::string> GetConfig(const Context& ctx, std::string_view key) = 0;
  virtual Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) = 0;
};

class GroupStore {
 public:
  virtual ~GroupStore() = default;
  virtual Result<int64_t> CountUsersByGroup(const Context& ctx, const models::UUID& groupID) = 0;
  virtual Status CreateGroup(const Context& ctx, const models::Group& g) = 0;
  virtual Status DeleteGroup(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::Group> GetGroup(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<MaybeList<models::Group>> ListGroups(const Context& ctx) = 0;
  virtual Status UpdateGroup(const Context& ctx, const models::Group& g) = 0;
  virtual Status UpsertGroup(const Context& ctx, const models::Group& g) = 0;
};

// Writes that store streams give each stream its camera id and new row id in
// the caller's record.
class CameraStore {
 public:
  virtual ~CameraStore() = default;
  virtual Status CreateCamera(const Context& ctx, models::Camera& c) = 0;
  virtual Status CreateCameraWithEvent(const Context& ctx, models::Camera& c,
                                       models::ClusterEvent& ev) = 0;
  virtual Status DeleteCamera(const Context& ctx, const models::UUID& id) = 0;
  virtual Status DeleteCameraWithEvent(const Context& ctx, const models::UUID& id,
                                       models::ClusterEvent& ev) = 0;
  // An id without a row gives ErrNoRows.
  virtual Result<models::Camera> GetCamera(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<MaybeList<models::Camera>> ListCameras(const Context& ctx) = 0;
  virtual Status UpdateCamera(const Context& ctx, models::Camera& c) = 0;
  virtual Status UpdateCameraAssignment(const Context& ctx, const models::UUID& cameraID,
                                        const models::UUID& nodeID, Time updatedAt) = 0;
  virtual Status UpdateCameraWithEvent(const Context& ctx, models::Camera& c,
                                       models::ClusterEvent& ev) = 0;
  virtual Status UpdateTimeSyncStatus(const Context& ctx, const models::UUID& cameraID,
                                      Time syncedAt, int64_t driftMs) = 0;
  virtual Status UpsertCamera(const Context& ctx, models::Camera& c) = 0;
};

class SegmentStore {
 public:
  virtual ~SegmentStore() = default;
  virtual Status CreateSegment(const Context& ctx, const models::Segment& s) = 0;
  virtual Result<MaybeList<models::Segment>> DeleteOldestSegments(const Context& ctx,
                                                                  int count) = 0;
  // Also deletes rows that carry no path: they count as lying on every path.
  virtual Result<MaybeList<models::Segment>> DeleteOldestSegmentsOnPath(const Context& ctx,
                                                                        std::string_view path,
                                                                        int count) = 0;
  // onBatch may be empty.
  virtual DeleteCount DeleteSegmentsBefore(const Context& ctx, Time cutoff,
                                           const SegmentBatchFunc& onBatch) = 0;
  virtual Result<int64_t> DeleteSegmentsByCamera(const Context& ctx,
                                                 const models::UUID& cameraID) = 0;
  // No row gives ErrNotFound.
  virtual Result<models::Segment> GetSegment(const Context& ctx, int64_t id) = 0;
  virtual Result<std::vector<models::Segment>> ListSegments(const Context& ctx,
                                                            const models::UUID& cameraID, Time from,
                                                            Time to, int limit) = 0;
  virtual Result<std::vector<models::Segment>> ListSegmentsFrom(const Context& ctx,
                                                                const models::UUID& cameraID,
                                                                Time from, int limit) = 0;
  // Earliest start and latest end; two zero times for a camera without rows.
  virtual Result<TimeSpan> RecordingRange(const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<std::vector<TimeSpan>> Timeline(const Context& ctx, const models::UUID& cameraID,
                                                 Time from, Time to,
                                                 std::chrono::nanoseconds gap) = 0;
};

// The segment index as retention uses it: two operations of SegmentStore, with the same
// signatures, so that the store implements both interfaces with one set of methods.
class RetentionIndex {
 public:
  virtual ~RetentionIndex() = default;
  // Deletes and returns up to `count` of the oldest rows stored on `storagePath`, rows without
  // a storage path included.
  virtual Result<MaybeList<models::Segment>> DeleteOldestSegmentsOnPath(const Context& ctx,
                                                                        std::string_view path,
                                                                        int count) = 0;
  // Deletes every row that ended before `cutoff`, in batches, handing each batch to `fn` (which
  // may be empty).
  virtual DeleteCount DeleteSegmentsBefore(const Context& ctx, Time cutoff,
                                           const SegmentBatchFunc& onBatch) = 0;
};

class MetricsStore {
 public:
  virtual ~MetricsStore() = default;
  virtual Status CleanupMetrics(const Context& ctx, Time cutoff) = 0;
  virtual Result<std::vector<MetricsRecord>> QueryMetrics(const Context& ctx, Time from,
                                                          Time to) = 0;
  virtual Status SaveMetrics(const Context& ctx, Time at, std::string_view data) = 0;
};

// All operations of the store.
class Storage : public ConfigStore,
                public GroupStore,
                public CameraStore,
                public SegmentStore,
                public RetentionIndex,
                public MetricsStore {
 public:
  // One method serves both interfaces; name it through SegmentStore.
  using SegmentStore::DeleteOldestSegmentsOnPath;
  using SegmentStore::DeleteSegmentsBefore;

  // Client users.
  virtual Status CreateClientUser(const Context& ctx, const models::ClientUser& u) = 0;
  virtual Status DeleteClientUser(const Context& ctx, const models::UUID& id) = 0;
  // No row gives ErrNotFound.
  virtual Result<models::ClientUser> GetClientUser(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::ClientUser> GetClientUserByLogin(const Context& ctx,
                                                          std::string_view login) = 0;
  virtual Result<MaybeList<models::ClientUser>> ListClientUsers(const Context& ctx) = 0;
  virtual Status UpdateClientUser(const Context& ctx, const models::ClientUser& u) = 0;
  virtual Status UpsertClientUser(const Context& ctx, const models::ClientUser& u) = 0;

  // User groups whose only camera group is the given one: deleting that camera
  // group would leave them with no link, which means every camera.
  virtual Result<std::vector<models::Group>> ListGroupsOnlyScopedToCameraGroup(
      const Context& ctx, const models::UUID& cameraGroupID) = 0;

  // Camera groups.
  virtual Status CreateCameraGroup(const Context& ctx, const models::CameraGroup& g) = 0;
  virtual Status DeleteCameraGroup(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::CameraGroup> GetCameraGroup(const Context& ctx,
                                                     const models::UUID& id) = 0;
  virtual Result<std::vector<models::CameraGroupRef>> GetCameraGroupsForCamera(
      const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<MaybeList<models::Schedule>> GetSchedulesForCamera(
      const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<std::map<models::UUID, std::vector<models::CameraGroupRef>>>
  ListAllCameraGroupMemberships(const Context& ctx) = 0;
  virtual Result<MaybeList<models::CameraGroup>> ListCameraGroups(const Context& ctx) = 0;
  // An empty list of group ids gives every camera.
  virtual Result<MaybeList<models::Camera>> ListCamerasByCameraGroups(
      const Context& ctx, const std::vector<models::UUID>& cameraGroupIDs) = 0;
  virtual Status SetCameraGroupMembers(const Context& ctx, const models::UUID& groupID,
                                       const std::vector<models::UUID>& cameraIDs) = 0;
  virtual Status UpdateCameraGroup(const Context& ctx, const models::CameraGroup& g) = 0;
  virtual Status UpsertCameraGroup(const Context& ctx, const models::CameraGroup& g) = 0;

  // Nodes, floor plans and preferences.
  virtual Status CreateFloorPlan(const Context& ctx, const models::FloorPlan& p) = 0;
  virtual Status DeleteFloorPlan(const Context& ctx, const models::UUID& id) = 0;
  virtual Status DeleteNode(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::FloorPlan> GetFloorPlan(const Context& ctx, const models::UUID& id) = 0;
  // An id without a row gives ErrNoRows.
  virtual Result<models::Node> GetNode(const Context& ctx, const models::UUID& id) = 0;
  // "{}" for an account without preferences.
  virtual Result<std::string> GetUserPreferences(const Context& ctx,
                                                 const models::UUID& userID) = 0;
  virtual Result<MaybeList<models::FloorPlan>> ListFloorPlans(const Context& ctx) = 0;
  virtual Result<MaybeList<models::Node>> ListNodes(const Context& ctx) = 0;
  virtual Status SetUserPreferences(const Context& ctx, const models::UUID& userID,
                                    std::string_view data, Time updatedAt) = 0;
  virtual Status UpdateFloorPlan(const Context& ctx, const models::FloorPlan& p) = 0;
  virtual Status UpsertNode(const Context& ctx, const models::Node& n) = 0;

  // Replicated event log.
  // Gives the event the next sequence number of its origin; sets Seq and LocalID.
  virtual Status AppendEvent(const Context& ctx, models::ClusterEvent& ev) = 0;
  // True when the event was new; an event already held changes nothing.
  virtual Result<bool> AppendRemoteEvent(const Context& ctx, const models::ClusterEvent& ev) = 0;
  virtual Result<int64_t> DeleteEventsByLocalIDs(const Context& ctx,
                                                 const std::vector<int64_t>& localIDs) = 0;
  // 0 for a peer never pulled.
  virtual Result<int64_t> GetPeerSyncID(const Context& ctx, const models::UUID& peerID) = 0;
  virtual Result<MaybeList<models::ClusterEvent>> ListEventsBefore(const Context& ctx,
                                                                   int64_t before, int limit) = 0;
  virtual Result<MaybeList<models::ClusterEvent>> ListEventsSince(const Context& ctx, int64_t after,
                                                                  int limit) = 0;
  virtual Result<int64_t> MaxLocalID(const Context& ctx) = 0;
  virtual Status SetPeerSyncID(const Context& ctx, const models::UUID& peerID,
                               int64_t lastLocalID) = 0;

  // Audit log and camera events.
  virtual Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) = 0;
  virtual Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) = 0;
  // Sets the record's ID.
  virtual Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) = 0;
  virtual Status InsertCameraEvent(const Context& ctx, models::CameraEvent& e) = 0;
  virtual Result<std::optional<models::CameraEvent>> LastCameraEvent(
      const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<std::vector<models::CameraEvent>> LatestCameraEvents(const Context& ctx,
                                                                      int limit) = 0;
  virtual Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context& ctx,
                                                                   const AuditFilter& f) = 0;
  virtual Result<std::vector<models::CameraEvent>> ListCameraEvents(const Context& ctx,
                                                                    const models::UUID& cameraID,
                                                                    int64_t beforeID,
                                                                    std::string_view eventType,
                                                                    int limit) = 0;

  // Incidents, detection scenarios and vision.
  virtual Status DeleteDetectionScenario(const Context& ctx, const models::UUID& id) = 0;
  virtual Status DeleteVisionZoneConfig(const Context& ctx, const models::UUID& groupID) = 0;
  virtual Result<std::optional<models::Incident>> FindOpenIncidentByDedup(
      const Context& ctx, std::string_view dedupKey) = 0;
  virtual Result<std::optional<models::DetectionScenario>> GetDetectionScenario(
      const Context& ctx, const models::UUID& id) = 0;
  virtual Result<std::optional<models::Incident>> GetIncident(const Context& ctx,
                                                              const models::UUID& id) = 0;
  virtual Result<std::optional<models::VisionZoneConfig>> GetVisionZoneConfig(
      const Context& ctx, const models::UUID& groupID) = 0;
  virtual Status InsertIncident(const Context& ctx, const models::Incident& i) = 0;
  // Sets the record's ID.
  virtual Status InsertVisionEvent(const Context& ctx, models::VisionEvent& e) = 0;
  virtual Result<std::vector<models::DetectionScenario>> ListDetectionScenarios(
      const Context& ctx) = 0;
  virtual Result<std::vector<models::Incident>> ListIncidents(const Context& ctx,
                                                              const IncidentFilter& f) = 0;
  virtual Result<std::vector<models::VisionEvent>> ListVisionEvents(
      const Context& ctx, const std::optional<models::UUID>& anchorCameraID, int limit) = 0;
  virtual Result<std::vector<models::VisionZoneConfig>> ListVisionZoneConfigs(
      const Context& ctx) = 0;
  virtual Status SetDetectionScenario(const Context& ctx, const models::DetectionScenario& d) = 0;
  virtual Status SetVisionZoneConfig(const Context& ctx, const models::VisionZoneConfig& c) = 0;
  virtual Status UpdateIncident(const Context& ctx, const models::Incident& i) = 0;
  virtual Status UpsertIncident(const Context& ctx, const models::Incident& i) = 0;
};

// Wraps the pool as the store. The store keeps no cache and no lock of its
// own; every call takes a connection from the pool.
std::unique_ptr<Storage> New(std::shared_ptr<Pool> pool);

}  // namespace nvr::storage
