#pragma once

// Keeps the clocks of the cameras this node records in step with the node:
// a camera 2 s or more off is set to the node's UTC time, and the time of the
// check and the measured drift are stored with the camera.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "server/internal/storage/cameras.h"
#include "server/internal/timesync/clock_sync.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/onvif/soap.h"

namespace nvr::timesync {

inline constexpr int64_t kDriftThresholdMs = 2000;
inline constexpr std::chrono::seconds kStartDelay{30};
inline constexpr std::chrono::minutes kCycleInterval{20};
inline constexpr std::chrono::seconds kConnectDebounce{60};
inline constexpr size_t kConnectMemoryLimit = 4096;

// What the service needs of the store.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<models::Camera> GetCamera(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<std::vector<models::Camera>> ListCameras(const Context& ctx) = 0;
  virtual Status UpdateTimeSyncStatus(const Context& ctx, const models::UUID& cameraID, Time at,
                                      int64_t driftMs) = 0;
};

// The two device operations; null credentials mean anonymous access.
struct DeviceOps {
  // Camera clock minus node clock in milliseconds.
  std::function<Result<int64_t>(std::string_view addr, const Credentials* creds)> getDrift;
  std::function<Status(std::string_view addr, const Credentials* creds)> setTime;
};

// The ONVIF operations, timed by `clock`.
DeviceOps RealDeviceOps(Clock& clock);

// Drift of a camera clock reading against the midpoint of the request.
int64_t DriftMs(Time camera, Time t0, Time t1);

class Service final : public ClockSync {
 public:
  Service(Store& store, log::Logger log, models::UUID nodeID, DeviceOps dev,
          Clock& clock = Clock::Real());
  // Over the node's camera store, which the service then reaches through an
  // adapter of its own.
  Service(std::unique_ptr<Store> store, log::Logger log, models::UUID nodeID, DeviceOps dev);
  ~Service();  // Stop

  // Starts the periodic loop on a task of its own: 30 s, then a cycle every
  // 20 minutes until ctx ends or Stop. Fails when started before.
  Status Start(const Context& ctx);
  // Ends the loop and waits for it and for the connect-triggered tasks.
  // Idempotent; never from one of those tasks.
  void Stop();
  // Returns at once; at most one sync per camera and 60 s.
  void OnCameraConnected(const Context& ctx, const models::UUID& cameraID);
  // ClockSync
  SyncResult SyncCamera(const Context& ctx, const Credentials* creds,
                        const models::Camera& cam) override;
  // Waits for the connect-triggered tasks.
  void Wait() { tasks_.Join(); }

  // One cycle over the cameras assigned here.
  void syncAll(const Context& ctx);
  size_t connectMemorySize() {
    std::lock_guard lock(mu_);
    return lastConnect_.size();
  }

 private:
  bool tryLock(const models::UUID& id);
  void unlock(const models::UUID& id);
  void saveResult(const Context& ctx, const models::Camera& cam, const SyncResult& r);
  void run(const Context& ctx);

  std::unique_ptr<Store> owned_;
  Store& store_;
  log::Logger log_;
  models::UUID nodeID_;
  DeviceOps dev_;
  Clock& clock_;
  std::mutex mu_;  // guards active_ and lastConnect_
  std::set<models::UUID> active_;
  std::map<models::UUID, Clock::Steady> lastConnect_;
  std::mutex lifeMu_;               // guards loopCtx_
  std::optional<Context> loopCtx_;  // set by Start, cancelled by Stop
  TaskGroup loop_;
  TaskGroup tasks_;  // last: joined before the rest goes
};

// The node's service over its camera store, with the ONVIF operations and the
// real clock.
std::unique_ptr<Service> New(storage::CameraStore& store, log::Logger log, models::UUID nodeID);

}  // namespace nvr::timesync
