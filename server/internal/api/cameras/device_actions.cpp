/*
 * Carries out two requests that reach the device behind a stored camera: re-reading its device
 * data and setting its clock. Both first load the camera, then read optional credentials from the
 * body, and stop as soon as one of these helpers has answered the request itself. The refresh
 * probes the device, merges the answer into the stored row, replicates it and only then lets the
 * capture follow. The clock request hands the work to the time-sync service. The audit is written
 * only after success, while the refresh also records a camera event when the probe fails.
 */
#include "server/internal/api/cameras/device_actions.h"

#include <fmt/format.h>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/storage/db.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

using models::Camera;
using models::Json;

struct credentialsBody {
  std::string Username, Password;
};
void from_json(const nvr::json::Ordered& j, credentialsBody& b) {
  models::detail::Reader{j}("username", b.Username)("password", b.Password);
}

}  // namespace

deviceActionHandlers::deviceActionHandlers(base b, cameraService& cameras,
                                           storage::CameraStore& store, storage::AuditStore& events,
                                           timesync::ClockSync* timeSync, models::UUID nodeID,
                                           Clock& clock)
    : base(std::move(b)),
      cameras_(cameras),
      store_(store),
      events_(events),
      timeSync_(timeSync),
      nodeID_(nodeID),
      clock_(clock) {}

std::optional<Camera> deviceActionHandlers::loadDeviceCamera(http::ResponseWriter& w,
                                                             http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return std::nullopt;
  auto cam = store_.GetCamera(r.Ctx(), *id);
  if (!cam) {
    // Only a missing row is the client's error; any other store failure is a 500 and its text
    // stays out of the reply.
    if (Is(cam.error(), storage::ErrNoRows)) {
      error(w, cam.error().Message(), 404);
    } else {
      internalError(w, "get camera", cam.error());
    }
    return std::nullopt;
  }
  if (cam->ONVIFAddress.empty()) {
    error(w, "camera has no ONVIF address", 422);
    return std::nullopt;
  }
  return std::move(*cam);
}

bool deviceActionHandlers::readCredentials(http::ResponseWriter& w, http::Request& r,
                                           std::optional<onvif::Credentials>& out) {
  auto n = r.ContentLength();
  // A request with no declared length or a length of zero counts as having no body: `out` stays
  // unset and the device is asked anonymously.
  if (!n || *n == 0) return true;
  // Must come before decoding, which reads the body.
  limitBody(r, kDeviceActionBodyLimit);
  credentialsBody body;
  if (!decodeJSON(w, r, body)) return false;
  // A password without a user name is no credential.
  if (!body.Username.empty()) out = onvif::Credentials{body.Username, body.Password};
  return true;
}

void deviceActionHandlers::storeEvent(const Context& ctx, const models::UUID& cameraID,
                                      std::string_view type, std::string message) {
  models::CameraEvent ev{.CameraID = cameraID,
                         .EventType = std::string(type),
                         .Message = std::move(message),
                         .NodeID = nodeID_,
                         .CreatedAt = clock_.Now()};
  // The event is a side record: a failed insert is logged and the request goes on to its normal
  // answer.
  if (Status s = events_.InsertCameraEvent(ctx, ev); !s)
    log.Warn("insert camera event", {{"err", s.error()}, {"event_type", type}});
}

void deviceActionHandlers::refreshCameraONVIF(http::ResponseWriter& w, http::Request& r) {
  std::optional<Camera> cam = loadDeviceCamera(w, r);
  if (!cam) return;
  std::optional<onvif::Credentials> creds;
  if (!readCredentials(w, r, creds)) return;

  discovery::EnrichResult res =
      discovery::EnrichCamera(r.Ctx(), cam->ONVIFAddress, creds ? &*creds : nullptr, log);
  if (!res.status) {
    storeEvent(r.Ctx(), cam->ID, models::kCameraEventONVIFProbeFail, res.status.error().Message());
    error(w, "ONVIF probe failed: " + res.status.error().Message(), 422);
    return;
  }

  // The copy must be taken before the merge below, since reconcile() compares the old camera with
  // the new one.
  const Camera before = *cam;
  const discovery::DiscoveredCamera& d = res.cam;
  // A device that answered its profiles but not its information keeps what
  // is stored.
  if (!(d.Manufacturer.empty() && d.Model.empty() && d.FirmwareVersion.empty() &&
        d.SerialNumber.empty() && d.HardwareID.empty())) {
    // The five texts are replaced as a set. If a device reports only a model, the other four
    // become empty, so that data of two devices is never mixed.
    cam->Manufacturer = d.Manufacturer;
    cam->Model = d.Model;
    cam->FirmwareVersion = d.FirmwareVersion;
    cam->SerialNumber = d.SerialNumber;
    cam->HardwareID = d.HardwareID;
  }
  cam->UpdatedAt = clock_.Now();
  if (creds && cam->Streams) {
    for (models::CameraStream& s : *cam->Streams) {
      // Only a stream with neither user nor password is filled. One that has a password alone
      // keeps it.
      if (s.Username.empty() && s.Password.empty()) {
        s.Username = creds->Username;
        s.Password = creds->Password;
      }
    }
  }
  // Comes before reconcile(), so that a failed write leaves the capture running on the stored
  // settings and no success event or audit entry appears.
  if (Status s = cameras_.replicateUpdate(r.Ctx(), *cam); !s) {
    internalError(w, "update camera", s.error());
    return;
  }
  cameras_.reconcile(&before, *cam);
  storeEvent(r.Ctx(), cam->ID, models::kCameraEventONVIFProbeOK,
             fmt::format("{} {}, {} profiles", d.Manufacturer, d.Model, d.Profiles.size()));
  auditLog(r, "camera_onvif_refreshed", "camera", cam->ID.String());
  // Passwords are masked only in the reply, after the last use of `cam`, which is moved from here.
  json(w, Json(maskCameraPasswords(std::move(*cam))));
}

void deviceActionHandlers::syncCameraTime(http::ResponseWriter& w, http::Request& r) {
  std::optional<Camera> cam = loadDeviceCamera(w, r);
  if (!cam) return;
  std::optional<onvif::Credentials> creds;
  if (!readCredentials(w, r, creds)) return;
  // Checked after the body, so a malformed body gets its 400 even on a node without the service.
  if (timeSync_ == nullptr) {
    internalError(w, "sync camera time", Error("no time-sync service"));
    return;
  }
  timesync::SyncResult res = timeSync_->SyncCamera(r.Ctx(), creds ? &*creds : nullptr, *cam);
  // The service reports failure as text inside its result. That is answered with 422, and no audit
  // entry is written.
  if (!res.Error.empty()) {
    error(w, "time sync failed: " + res.Error, 422);
    return;
  }
  auditLog(r, "camera_time_synced", "camera", cam->ID.String());
  json(w, Json(res));
}

}  // namespace nvr::api
