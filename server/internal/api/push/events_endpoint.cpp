/*
 * Serves the client event socket: upgrades the request, takes the caller's scope from its token,
 * and hands the connection to the hub together with a function that builds the opening camera
 * statuses. The same scope limits both that snapshot and the later pushes.
 */
#include "server/internal/api/push/events_endpoint.h"

#include <optional>
#include <set>

#include "server/internal/api/http/request_context.h"

namespace nvr::api {

void eventsHandlers::wsEvents(http::ResponseWriter& w, http::Request& r) const {
  auto conn = ws::Upgrade(w, r, kEventsUpgrade);
  if (!conn) return upgradeFailed(w, "ws: upgrade", conn.error());
  wsScope scope{.CameraGroupIDs = clientCameraGroupIDs(r),
                .GroupID = clientGroupID(r),
                .UserID = clientUserID(r)};
  const Context ctx = r.Ctx();
  // The lambda may capture by reference because serve returns only once the socket has closed.
  hub->serve(*conn, scope, [&] { return statusSnapshotMessages(ctx, scope); });
}

std::vector<std::string> eventsHandlers::statusSnapshotMessages(const Context& ctx,
                                                                const wsScope& scope) const {
  // Absent means no restriction. Once set, even an empty set filters, so a scope whose groups hold
  // no cameras gets no statuses.
  std::optional<std::set<models::UUID>> allowed;
  if (!scope.CameraGroupIDs.empty()) {
    auto cams = cameraGroups->ListCamerasByCameraGroups(ctx, scope.CameraGroupIDs);
    if (!cams) {
      log.Error("ws: list cameras for snapshot", {{"err", cams.error()}});
      // Sends no statuses rather than unfiltered ones; the connection itself goes on.
      return {};
    }
    allowed.emplace();
    for (const models::Camera& c : cams->value_or(std::vector<models::Camera>{})) {
      allowed->insert(c.ID);
    }
  }
  std::vector<std::string> out;
  for (const capture::CameraStatus& st : capture->StatusAll()) {
    if (allowed && !allowed->contains(st.CameraID)) continue;
    if (auto m = hub->marshalEvent("camera_status", cameraStatusData(st))) out.push_back(*m);
  }
  return out;
}

}  // namespace nvr::api
