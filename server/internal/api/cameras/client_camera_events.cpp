/*
 * Answers the two read requests for camera events from the audit store, after narrowing them to
 * what the caller may see. The list of one camera checks access before it reads any event. The
 * newest events of all cameras are read first and then filtered by camera group, with the
 * memberships loaded once for the whole list. Both take their numbers from the query string
 * through the same lenient parser, so a malformed number never fails a request, whereas an unknown
 * event type does.
 */
#include "server/internal/api/cameras/client_camera_events.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/pkg/models/records.h"

namespace nvr::api {

namespace {

// A decimal integer with an optional sign; anything that does not parse is 0
// (no condition), and the store picks its default limit for it.
int64_t queryNumber(const http::Request& r, std::string_view name) {
  // Keeps the text alive: `v` only points into it.
  std::string s = r.Query(name);
  std::string_view v = s;
  // std::from_chars takes a minus sign but no plus, so "+5" has to lose its sign first. The check
  // below turns "++5" into 0.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.starts_with('+')) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Trailing characters and overflow both count as unparsable: "12a" stops before the end and
  // gives 0, and so does a number beyond 64 bits.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

int queryLimit(const http::Request& r) {
  // Above the store's maximum either way: it then uses its default.
  return static_cast<int>(std::clamp<int64_t>(
      queryNumber(r, "limit"), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

bool validCameraEventType(std::string_view type) {
  static constexpr std::array kTypes = {
      models::kCameraEventRTSPConnecting, models::kCameraEventRTSPConnected,
      models::kCameraEventRTSPError,      models::kCameraEventRecordingStarted,
      models::kCameraEventRecordingError, models::kCameraEventOnline,
      models::kCameraEventOffline,        models::kCameraEventError,
      models::kCameraEventONVIFProbeOK,   models::kCameraEventONVIFProbeFail,
  };
  return std::ranges::find(kTypes, type) != kTypes.end();
}

void cameraEventHandlers::clientListCameraEvents(http::ResponseWriter& w, http::Request& r) const {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id || !checkCameraAccess(*this, groups_, w, r, *id)) return;
  int64_t beforeID = queryNumber(r, "before_id");
  std::string type = r.Query("type");
  // An empty type means no filter and goes to the store as it is.
  if (!type.empty() && !validCameraEventType(type)) return error(w, "invalid event type", 400);
  auto list = events_.ListCameraEvents(r.Ctx(), *id, beforeID, type, queryLimit(r));
  if (!list) return internalError(w, "list camera events", list.error());
  json(w, models::Json(*list));
}

void cameraEventHandlers::clientLatestCameraEvents(http::ResponseWriter& w,
                                                   http::Request& r) const {
  auto list = events_.LatestCameraEvents(r.Ctx(), queryLimit(r));
  if (!list) return internalError(w, "latest camera events", list.error());
  allowedCameraGroups caller = callerCameraGroups(r);
  // A caller without group ids is not restricted here and gets the whole list, without the cost of
  // loading memberships.
  if (caller.ids.empty()) return json(w, models::Json(*list));
  auto memberships = groups_.ListAllCameraGroupMemberships(r.Ctx());
  if (!memberships) {
    return internalError(w, "load camera group memberships", memberships.error());
  }
  // After the limit: a restricted caller may get fewer than asked for.
  std::erase_if(*list, [&](const models::CameraEvent& e) {
    // A camera in no group is absent from the map. It is then judged with an empty id list, and
    // cameraAllowedByGroups decides.
    auto it = memberships->find(e.CameraID);
    cameraMemberships camera;
    if (it != memberships->end()) camera.ids = cameraGroupIDs(it->second);
    return !cameraAllowedByGroups(caller, camera);
  });
  json(w, models::Json(*list));
}

}  // namespace nvr::api
