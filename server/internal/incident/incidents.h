#pragma once

// What the incident engine shows the rest of the node: the camera-state
// input that capture status feeds, the operator's actions, the delivery hook,
// and the engine's refusals.

#include <functional>
#include <optional>
#include <string_view>

#include "server/pkg/models/camera.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::incident {

// The engine's camera-state input. Never waits: a full queue drops the
// change (the engine logs it).
class CameraStateQueue {
 public:
  virtual ~CameraStateQueue() = default;
  virtual void EnqueueCameraState(const models::Camera& cam, std::string_view oldState,
                                  std::string_view newState, std::string_view errorText) = 0;
};

// Camera and analytics incidents, handed to the delivery hook after every
// stored change.
class IncidentEngine : public CameraStateQueue {
 public:
  // `isNew`: the change opened the incident.
  using DeliverFunc = std::function<void(const models::Incident&, bool isNew)>;

  virtual void SetDeliverFunc(DeliverFunc deliver) = 0;
  // Starts the engine's worker; it ends with `ctx`.
  virtual void Start(const Context& ctx) = 0;
  // An analysis result as an incident change; events without an anchor
  // camera are ignored.
  virtual Status HandleVision(const Context& ctx, const models::VisionEvent& ev) = 0;
  // A hand-made incident; severity clamped to 0..10, a nil camera is none.
  // ErrTitleRequired for an empty title.
  virtual Result<models::Incident> OpenManual(const Context& ctx, std::string_view title,
                                              std::string_view description, int severity,
                                              const std::optional<models::UUID>& cameraID,
                                              std::string_view zone) = 0;
  // ErrIncidentNotFound, ErrIncidentClosed; an incident already acked is
  // ErrNoChange carrying the incident as its payload.
  virtual Result<models::Incident> Ack(const Context& ctx, const models::UUID& id,
                                       const models::UUID& userID) = 0;
  // ErrIncidentNotFound, ErrIncidentClosed.
  virtual Result<models::Incident> Resolve(const Context& ctx, const models::UUID& id,
                                           std::string_view resolution, bool falsePositive,
                                           const models::UUID& userID) = 0;
};

// The engine's refusals, compared with Is().
inline const Error ErrIncidentNotFound = Error::Fixed("incident not found");
inline const Error ErrIncidentClosed = Error::Fixed("incident already closed");
inline const Error ErrTitleRequired = Error::Fixed("title required");
inline const Error ErrNoChange = Error::Fixed("no change");

}  // namespace nvr::incident
