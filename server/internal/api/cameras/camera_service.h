#pragma once

// The one place where the API creates, changes and removes cameras: input
// checks, the camera stored together with its replicated event, the notice to
// the peers, the push to this node's clients, and capture on the owning node.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/cameras/camera_views.h"
#include "server/internal/api/push/client_push.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/api/services.h"
#include "server/internal/capture/capturer.h"
#include "server/internal/storage/cameras.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::api {

// One stream as clients send it.
struct streamRequest {
  std::string URL;
  std::string Role;
  int Width = 0;
  int Height = 0;
  std::string ONVIFToken;
  std::string Username;
  std::string Password;  // kPasswordMask: keep the stored password
};
void from_json(const models::Json& j, streamRequest& v);

// Every rejection of camera input carries this payload; the error's text is
// `msg`.
struct cameraInputError {
  std::string msg;
};
// The payload of "camera not found".
struct cameraNotFound {};

Error newCameraInputError(std::string msg);
Error newCameraNotFound();

// The changes an update takes; an absent field is left as stored.
struct cameraUpdate {
  std::optional<std::string> Name, IPAddress, ONVIFAddress, Manufacturer, Model, FirmwareVersion,
      SerialNumber, HardwareID;
  std::optional<bool> Enabled;
  std::optional<std::vector<streamRequest>> Streams;
  std::optional<std::string> RTSPUsername, RTSPPassword;
};
// The update body: every key optional, null counts as absent.
void from_json(const models::Json& j, cameraUpdate& v);

// What Create takes.
struct cameraCreate {
  std::string Name;
  std::string IPAddress;
  std::string ONVIFAddress;
  bool Enabled = false;
  std::vector<streamRequest> Streams;
  std::string RTSPUsername;
  std::string RTSPPassword;
};
// The create body: "enabled" is false when absent.
void from_json(const models::Json& j, cameraCreate& v);

class cameraService {
 public:
  // `appCtx` is the node's root context: capture started here outlives the
  // request that caused it.
  cameraService(storage::CameraStore& store, capture::CameraScheduler& cap, cameraAssigner& cls,
                eventBus& eb, ClientPush& ws, Context appCtx, log::Logger log,
                Clock& clock = Clock::Real());

  // The stored camera; errors carry cameraInputError, or come from the store
  // or the event.
  Result<models::Camera> Create(const Context& ctx, const cameraCreate& in);
  // Errors carry cameraNotFound or cameraInputError, or come from the store
  // or the event.
  Result<models::Camera> Update(const Context& ctx, const models::UUID& id, const cameraUpdate& u);
  // Fails only when the final transaction does.
  nvr::Status Delete(const Context& ctx, const models::UUID& id);

  // Store the complete record with its event, announce it and push it. The
  // payload is the record as given, credentials included (the owner dials
  // the camera); the store fills stream ids into `cam`.
  nvr::Status replicateCreate(const Context& ctx, models::Camera& cam);
  nvr::Status replicateUpdate(const Context& ctx, models::Camera& cam);
  // `cameraGroupIDs` absent (the camera could not be read) pushes to every
  // client.
  nvr::Status replicateDelete(const Context& ctx, const models::UUID& id,
                              const std::optional<std::vector<models::UUID>>& cameraGroupIDs);

  // On the owning node, starts, stops or restarts capture so that it follows
  // the change from `before` (nullptr: the camera is new) to `after`.
  // Failures are logged.
  void reconcile(const models::Camera* before, const models::Camera& after);

 private:
  nvr::Status replicate(const Context& ctx, models::Camera& cam, std::string_view eventType);

  storage::CameraStore& store_;
  capture::CameraScheduler& cap_;
  cameraAssigner& cls_;
  eventBus& eb_;
  ClientPush& ws_;
  Context appCtx_;
  log::Logger log_;
  Clock& clock_;
};

// Builds the service from the API server's dependencies.
std::unique_ptr<cameraService> newCameraService(storage::CameraStore& store,
                                                capture::CameraScheduler& cap, cameraAssigner& cls,
                                                eventBus& eb, ClientPush& ws, Context appCtx,
                                                log::Logger log);

// Checks roles, the count of "main" and "sub" streams and the URLs; the
// presence of a main stream is the caller's test. The mask as a password
// becomes the empty password.
Result<std::vector<models::CameraStream>> validateStreams(const std::vector<streamRequest>& in);
// An RTSP URL or an HLS playlist URL that hides no userinfo.
bool validStreamURL(std::string_view url);
// "rtsp" or "rtsps" (any case) with a host or port, that hides no userinfo.
bool validRTSPURL(std::string_view url);
// A URL whose host and port parse and that has a fragment, or an "@" after its
// host. A camera URL has no use for either, and a password of digits before a
// "#", "?" or "/" reads as a port and the rest of the URL, which would keep it
// in every view of the URL.
bool hidesUserinfo(std::string_view url);
// Why such a URL is refused; it quotes nothing of the URL.
inline constexpr std::string_view kStreamURLHidesUserinfo =
    "stream url must not have a fragment or an \"@\" after its host: write \"#\", \"?\", "
    "\"/\" and \"@\" in a password as %23, %3F, %2F and %40";
// Why a URL that holds a masked value (maskURLPassword) with no stored one at
// its place, of the same host, is refused.
inline constexpr std::string_view kMaskWithoutStoredValue =
    "url holds a masked value (********) with no stored value of the same host at its place: "
    "write the value in full";
// The host of the first main stream URL that has one, else of the ONVIF
// address, else "".
std::string extractIPFromStreams(const std::vector<models::CameraStream>& streams,
                                 std::string_view onvifAddress);
// The host without port and brackets; "" when there is none. A bare address
// ("10.0.0.5:80") is taken too.
std::string hostnameFromURL(std::string_view text);

}  // namespace nvr::api
