#pragma once

// What the node may ask of camera time sync: one camera's clock checked and
// set on request. Nothing of the periodic loop behind it.

#include <cstdint>
#include <string>

#include "server/pkg/models/camera.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/context.h"
#include "server/platform/onvif/soap.h"

namespace nvr::timesync {

using onvif::Credentials;

struct SyncResult {
  models::UUID CameraID;
  int64_t DriftMs = 0;
  bool Synced = false;
  std::string Error;  // "error", left out when empty
};
void to_json(models::Json& j, const SyncResult& r);

class ClockSync {
 public:
  virtual ~ClockSync() = default;
  // One sync on the calling task; null credentials: the camera's own.
  virtual SyncResult SyncCamera(const Context& ctx, const Credentials* creds,
                                const models::Camera& cam) = 0;
};

}  // namespace nvr::timesync
