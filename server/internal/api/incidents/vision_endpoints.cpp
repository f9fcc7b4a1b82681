/*
 * Turns HTTP requests on detection scenarios, vision zones, analyzer primitives and vision events
 * into store calls and JSON replies. A change runs in a fixed order: path id, any lookup of what
 * must exist, body, store write, event for the peers, reconcile, reply. The store write comes
 * before the event and the reconcile, so neither can announce a change that was not kept. A helper
 * that fails has already written the reply, so its caller just returns. Scenario and zone reads
 * come from the store, while primitives are asked of the analyzer hook at each request.
 */
#include "server/internal/api/incidents/vision_endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/core/time.h"

namespace nvr::api {

namespace {

using models::DetectionScenario;
using models::Json;
using models::VisionZoneConfig;

// A scenario stored through these routes holds one of these two values, since readScenario
// replaces an empty mode with the first.
constexpr std::string_view kModePresent = "present";
constexpr std::string_view kModeAbsent = "absent";

// What a client may set of a scenario: the id and the times are the
// server's.
struct scenarioBody {
  // A member missing from the body keeps its default here. An update that sends only a name and a
  // mode therefore clears the primitive key and switches the scenario off.
  std::string Name, PrimitiveKey, Mode;
  int Severity = 0;
  // Optional, so that a list left out stays apart from an empty one; left out, it comes back as
  // null.
  std::optional<std::vector<std::vector<bool>>> Schedule;
  std::optional<std::vector<models::UUID>> CameraIDs;
  bool Enabled = false;
};
// The quoted names are the client's JSON keys. Keys not listed, such as id or created_at, are
// ignored rather than refused.
void from_json(const Json& j, scenarioBody& v) {
  models::detail::Reader{j}("name", v.Name)("primitive_key", v.PrimitiveKey)("mode", v.Mode)(
      "severity", v.Severity)("schedule", v.Schedule)("camera_ids", v.CameraIDs)("enabled",
                                                                                 v.Enabled);
}

// Has no group id: setVisionZoneConfig takes it from the path, so a group_id in the body has no
// effect.
struct zoneBody {
  bool Enabled = false;
  std::string Instruction;
  int FPS = 0, Frames = 0, MaxEdge = 0, IntervalSec = 0, SeverityThreshold = 0;
};
void from_json(const Json& j, zoneBody& v) {
  models::detail::Reader{j}("enabled", v.Enabled)("instruction", v.Instruction)("fps", v.FPS)(
      "frames", v.Frames)("max_edge", v.MaxEdge)("interval_sec", v.IntervalSec)(
      "severity_threshold", v.SeverityThreshold);
}

// The match is exact, so "Absent" is refused. Empty passes because readScenario fills it in
// afterwards.
bool validScenarioMode(std::string_view mode) {
  return mode.empty() || mode == kModePresent || mode == kModeAbsent;
}

// Anything unreadable counts as 0, which the store turns into its default.
int queryInt(std::string_view text) {
  // The whole text must be a number in int range: "12" gives 12, while "12x", "+5", an empty text
  // and an overflow give 0. A negative number such as "-3" is passed on as it is.
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

// Apart from the base, everything is held by reference and must outlive the handlers.
visionHandlers::visionHandlers(base b, EventBus& eb, storage::IncidentStore& store,
                               storage::CameraGroupStore& groups, const handlers& access,
                               Clock& clock)
    : base(std::move(b)), eb_(eb), store_(store), groups_(groups), access_(access), clock_(clock) {}

// The bus returns no result, so the client's reply depends on the store write alone.
void visionHandlers::replicate(std::string_view type, const Json& payload) const {
  eb_.broadcastEvent(access_.appCtx, type, payload);
}

void visionHandlers::reconcile() const {
  // With the hook empty the change is still stored and replicated; only the local pass is skipped.
  if (access_.visionReconcile) access_.visionReconcile();
}

void visionHandlers::listPrimitives(http::ResponseWriter& w, http::Request& r) {
  // No analyzer is an empty list, not an error; an analyzer that fails to answer is a 500 below.
  if (!access_.visionPrimitives) return json(w, Json::array());
  auto list = access_.visionPrimitives(r.Ctx());
  if (!list) return internalError(w, "list primitives", list.error());
  json(w, Json(*list));
}

// ---- detection scenarios

void visionHandlers::listDetectionScenarios(http::ResponseWriter& w, http::Request& r) {
  auto list = store_.ListDetectionScenarios(r.Ctx());
  if (!list) return internalError(w, "list detection scenarios", list.error());
  json(w, Json(*list));
}

std::optional<DetectionScenario> visionHandlers::loadScenario(http::ResponseWriter& w,
                                                              http::Request& r,
                                                              const models::UUID& id) {
  // Two levels: the outer result fails when the store does, and the inner optional is empty when
  // no such scenario exists.
  auto sc = store_.GetDetectionScenario(r.Ctx(), id);
  if (!sc) {
    internalError(w, "get detection scenario", sc.error());
    return std::nullopt;
  }
  // Falls through on purpose: the empty optional returned next tells the caller that the 404 is
  // already written.
  if (!*sc) error(w, "not found", 404);
  return std::move(*sc);
}

void visionHandlers::getDetectionScenario(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  std::optional<DetectionScenario> sc = loadScenario(w, r, *id);
  if (!sc) return;
  json(w, Json(*sc));
}

bool visionHandlers::validatePrimitive(http::ResponseWriter& w, http::Request& r,
                                       const DetectionScenario& sc) {
  // Unchecked while the analyzer is off, unreachable or offers nothing.
  if (!access_.visionPrimitives) return true;
  // Asked anew at each create and update, under the request's context. A failed call lets the
  // scenario through, whereas listPrimitives reports it.
  auto list = access_.visionPrimitives(r.Ctx());
  if (!list || list->empty()) return true;
  auto p = std::find_if(list->begin(), list->end(),
                        [&](const models::VisionPrimitive& v) { return v.Key == sc.PrimitiveKey; });
  if (p == list->end()) {
    error(w, fmt::format("unknown primitive_key {}", Quote(sc.PrimitiveKey)), 400);
    return false;
  }
  // The mode is already filled in here, as readScenario sets it before calling. A presence
  // scenario passes whatever the primitive supports.
  if (sc.Mode == kModeAbsent && !p->SupportsAbsence) {
    error(w, fmt::format("primitive {} does not support absence mode", Quote(sc.PrimitiveKey)),
          400);
    return false;
  }
  return true;
}

// Overwrites every member a client may set and leaves the id and the times to the caller. After a
// false return `sc` may be partly filled and must not be stored.
bool visionHandlers::readScenario(http::ResponseWriter& w, http::Request& r,
                                  DetectionScenario& sc) {
  scenarioBody body;
  if (!decodeJSON(w, r, body)) return false;
  if (!validScenarioMode(body.Mode)) {
    error(w, fmt::format("invalid mode {}", Quote(body.Mode)), 400);
    return false;
  }
  sc.Name = std::move(body.Name);
  sc.PrimitiveKey = std::move(body.PrimitiveKey);
  // Only a non-empty mode is moved from the body; the stored mode is never empty.
  sc.Mode = body.Mode.empty() ? std::string(kModePresent) : std::move(body.Mode);
  sc.Severity = body.Severity;
  sc.Schedule = std::move(body.Schedule);
  sc.CameraIDs = std::move(body.CameraIDs);
  sc.Enabled = body.Enabled;
  // Has to come last, since the check reads the key and mode just copied into `sc`.
  return validatePrimitive(w, r, sc);
}

void visionHandlers::createDetectionScenario(http::ResponseWriter& w, http::Request& r) {
  DetectionScenario sc;
  if (!readScenario(w, r, sc)) return;
  sc.ID = models::UUID::New();
  // One clock reading for both, so a new scenario has equal times.
  sc.CreatedAt = sc.UpdatedAt = clock_.Now();
  if (Status s = store_.SetDetectionScenario(r.Ctx(), sc); !s) {
    return internalError(w, "create detection scenario", s.error());
  }
  replicate(models::kEventDetectionScenarioUpdated, Json(models::DetectionScenarioPayload{sc}));
  reconcile();
  json(w, Json(sc));
}

void visionHandlers::updateDetectionScenario(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Read before the body: an unknown scenario answers 404 whatever was sent.
  std::optional<DetectionScenario> stored = loadScenario(w, r, *id);
  if (!stored) return;
  // Starts from a blank scenario instead of the stored one, so members the body omits are reset.
  // Only the id and the creation time carry over.
  DetectionScenario sc{.ID = *id, .CreatedAt = stored->CreatedAt};
  if (!readScenario(w, r, sc)) return;
  sc.UpdatedAt = clock_.Now();
  if (Status s = store_.SetDetectionScenario(r.Ctx(), sc); !s) {
    return internalError(w, "update detection scenario", s.error());
  }
  replicate(models::kEventDetectionScenarioUpdated, Json(models::DetectionScenarioPayload{sc}));
  reconcile();
  json(w, Json(sc));
}

void visionHandlers::deleteDetectionScenario(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  if (Status s = store_.DeleteDetectionScenario(r.Ctx(), *id); !s) {
    return internalError(w, "delete detection scenario", s.error());
  }
  // A missing id is replicated all the same: a peer may still hold it.
  replicate(models::kEventDetectionScenarioDeleted,
            Json(models::DetectionScenarioDeletedPayload{*id}));
  reconcile();
  json(w, nvr::json::Ordered{{"status", "ok"}});
}

// ---- vision zones

void visionHandlers::listVisionZoneConfigs(http::ResponseWriter& w, http::Request& r) {
  auto list = store_.ListVisionZoneConfigs(r.Ctx());
  if (!list) return internalError(w, "list vision zone configs", list.error());
  json(w, Json(*list));
}

void visionHandlers::getVisionZoneConfig(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  auto cfg = store_.GetVisionZoneConfig(r.Ctx(), *id);
  if (!cfg) return internalError(w, "get vision zone config", cfg.error());
  // A group without a configuration answers 404 as well, even when the group itself exists.
  if (!*cfg) return error(w, "not found", 404);
  json(w, Json(**cfg));
}

void visionHandlers::setVisionZoneConfig(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Checked before the body is decoded, so that no configuration is stored for an unknown group.
  if (auto g = groups_.GetCameraGroup(r.Ctx(), *id); !g) {
    return storeError(w, g.error(), 404, "not found", "get camera group");
  }
  zoneBody body;
  if (!decodeJSON(w, r, body)) return;
  // Stored as sent: the job service applies its defaults to values below 1.
  VisionZoneConfig cfg{.GroupID = *id,
                       .Enabled = body.Enabled,
                       .Instruction = std::move(body.Instruction),
                       .FPS = body.FPS,
                       .Frames = body.Frames,
                       .MaxEdge = body.MaxEdge,
                       .IntervalSec = body.IntervalSec,
                       .SeverityThreshold = body.SeverityThreshold,
                       .UpdatedAt = clock_.Now()};
  if (Status s = store_.SetVisionZoneConfig(r.Ctx(), cfg); !s) {
    return internalError(w, "set vision zone config", s.error());
  }
  replicate(models::kEventVisionZoneConfigUpdated, Json(models::VisionZoneConfigPayload{cfg}));
  reconcile();
  json(w, Json(cfg));
}

void visionHandlers::deleteVisionZoneConfig(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // The group is not looked up here, unlike in the PUT route, so the delete goes ahead even for a
  // group that no longer exists.
  if (Status s = store_.DeleteVisionZoneConfig(r.Ctx(), *id); !s) {
    return internalError(w, "delete vision zone config", s.error());
  }
  replicate(models::kEventVisionZoneConfigDeleted,
            Json(models::VisionZoneConfigDeletedPayload{*id}));
  reconcile();
  json(w, nvr::json::Ordered{{"status", "ok"}});
}

// ---- vision events

void visionHandlers::listVisionEvents(http::ResponseWriter& w, http::Request& r) {
  storage::VisionEventFilter f;
  // An empty camera value means no filter. A malformed one is refused, because the empty id it
  // parses to would otherwise list the events of other cameras too.
  if (std::string cam = r.Query("camera"); !cam.empty()) {
    f.AnchorCameraID = models::UUID::Parse(cam);
    if (!f.AnchorCameraID) return error(w, "invalid camera id", 400);
  }
  f.Limit = queryInt(r.Query("limit"));
  // As incidents are: by the anchor camera's groups.
  f.CameraGroupIDs = callerCameraGroups(r).ids;
  // Both filters apply together: a camera outside the caller's groups gives an empty list, not an
  // error.
  auto list = store_.ListVisionEvents(r.Ctx(), f);
  if (!list) return internalError(w, "list vision events", list.error());
  json(w, Json(*list));
}

}  // namespace nvr::api
