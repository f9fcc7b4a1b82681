#pragma once

// Incidents, detection scenarios and vision events and zones. A missing
// incident, scenario or zone config reads as nullopt; updating a missing
// incident is ErrNoRows. The lists are never absent.

#include <optional>
#include <string_view>
#include <vector>

#include "server/internal/storage/results.h"

namespace nvr::storage {

struct IncidentFilter {
  std::vector<models::IncidentStatus> Statuses;
  std::optional<models::UUID> CameraID;
  models::IncidentSource Source;  // empty = any
  std::optional<Time> Before;
  int Limit = 0;
  // Set: only incidents without a camera or whose camera is in one of
  // these camera groups.
  std::optional<std::vector<models::UUID>> VisibleToGroups;
};

// An incident listing ends once its rows' texts add up to this many bytes (it
// always holds one row): a listing that holds fewer incidents than its limit
// may go on before the oldest one listed.
inline constexpr size_t kIncidentListBytes = 1 << 20;

// The incidents kept: past this many, or past this many bytes of their texts,
// the oldest closed ones (resolved or false positive) go first, then the
// oldest open ones. Checked at the first incident stored after the store
// opens, then once kIncidentPruneEvery incidents or kIncidentPruneBytes of
// their texts were stored (inserted or updated) since the last check: once a
// write has returned, at most 99 incidents and less than 1 MiB of texts lie
// beyond the bound.
inline constexpr int64_t kMaxIncidents = 10000;
inline constexpr int64_t kMaxIncidentBytes = 64 << 20;
inline constexpr int kIncidentPruneEvery = 100;
inline constexpr int64_t kIncidentPruneBytes = 1 << 20;

// The newest vision events kept: every insert removes those before them.
inline constexpr int64_t kMaxVisionEvents = 100000;
// A listing ends once its rows' texts add up to this many bytes (it always
// holds one row); so a listing's memory does not follow the stored sizes.
inline constexpr size_t kVisionEventListBytes = 1 << 20;
// Texts are read back at most this many characters long; a longer verdict
// (stored before analyzer results were bounded) reads as null.
inline constexpr int kVisionEventTextChars = 64 * 1024;

struct VisionEventFilter {
  std::optional<models::UUID> AnchorCameraID;
  // Not empty: only events whose anchor camera is a member of one of these
  // camera groups (so none without an anchor).
  std::vector<models::UUID> CameraGroupIDs;
  int Limit = 0;  // 1 to 500, else 100
};

class IncidentStore {
 public:
  virtual ~IncidentStore() = default;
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
  // Sets the record's ID; keeps the newest kMaxVisionEvents.
  virtual Status InsertVisionEvent(const Context& ctx, models::VisionEvent& e) = 0;
  virtual Result<std::vector<models::DetectionScenario>> ListDetectionScenarios(
      const Context& ctx) = 0;
  // Newest first (equal times: the later stored first), at most f.Limit and
  // within kIncidentListBytes.
  virtual Result<std::vector<models::Incident>> ListIncidents(const Context& ctx,
                                                              const IncidentFilter& f) = 0;
  // Newest first, within kVisionEventListBytes and kVisionEventTextChars.
  virtual Result<std::vector<models::VisionEvent>> ListVisionEvents(const Context& ctx,
                                                                    const VisionEventFilter& f) = 0;
  virtual Result<std::vector<models::VisionZoneConfig>> ListVisionZoneConfigs(
      const Context& ctx) = 0;
  virtual Status SetDetectionScenario(const Context& ctx, const models::DetectionScenario& d) = 0;
  virtual Status SetVisionZoneConfig(const Context& ctx, const models::VisionZoneConfig& c) = 0;
  virtual Status UpdateIncident(const Context& ctx, const models::Incident& i) = 0;
  virtual Status UpsertIncident(const Context& ctx, const models::Incident& i) = 0;
};

}  // namespace nvr::storage
