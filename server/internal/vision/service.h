#pragma once

// The vision job service: decides which analysis jobs this node runs (one
// camera job per local camera with active scenario rules, one zone job per
// enabled zone whose cameras all record here) and hands the analyzer only
// the differences from what it handed out before.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/storage/storage.h"
#include "server/internal/vision/jobs.h"
#include "server/internal/vision/manager.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/camera_group.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"
#include "vision/v1/analysis.pb.h"

namespace nvr::vision {

inline constexpr std::chrono::seconds kReconcilePeriod{15};

// The instruction of a zone whose configuration has none.
extern const std::string_view kZoneInstruction;
// The JSON Schema of a zone verdict, sent with every zone job.
extern const std::string_view kVerdictSchema;

// What the service reads of the store; absent lists read as empty.
class configStore {
 public:
  virtual ~configStore() = default;
  virtual Result<std::vector<models::CameraGroup>> ListCameraGroups(const Context& ctx) = 0;
  virtual Result<std::vector<models::Camera>> ListCameras(const Context& ctx) = 0;
  virtual Result<std::vector<models::DetectionScenario>> ListDetectionScenarios(
      const Context& ctx) = 0;
  virtual Result<std::vector<models::VisionZoneConfig>> ListVisionZoneConfigs(
      const Context& ctx) = 0;
};

// The node's store as the service reads it.
class StoreConfig final : public configStore {
 public:
  explicit StoreConfig(storage::Storage& store) : store_(store) {}
  // configStore
  Result<std::vector<models::CameraGroup>> ListCameraGroups(const Context& ctx) override;
  Result<std::vector<models::Camera>> ListCameras(const Context& ctx) override;
  Result<std::vector<models::DetectionScenario>> ListDetectionScenarios(
      const Context& ctx) override;
  Result<std::vector<models::VisionZoneConfig>> ListVisionZoneConfigs(const Context& ctx) override;

 private:
  storage::Storage& store_;
};

// The cluster secret as it stands now; a join or a leave changes it.
using SecretFunc = std::function<std::string()>;

class Service {
 public:
  // No I/O. `rtspAddr` is the relay address written into every job source;
  // `clusterSecret` gives the relay password's key at every pass. Without a
  // logger, standard error.
  Service(jobSink& sink, configStore& store, models::UUID nodeID, std::string rtspAddr,
          SecretFunc clusterSecret, log::Logger log, Clock& clock = Clock::Real());
  ~Service();  // Stop
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the sink's session loop, reconciles at once, then at every
  // trigger and every period; returns when ctx ends, after the sink's loop.
  void Run(const Context& ctx);
  // Run on a task of its own.
  void Start(const Context& ctx);
  // Cancels what Start started and waits for it. Idempotent.
  void Stop();

  // Asks for one more pass without waiting; requests made while one is
  // pending count as one.
  void TriggerReconcile();

  // One pass at `now` (local time decides the schedules).
  void reconcile(const Context& ctx, Time now);

 private:
  void addZoneJobs(const Context& ctx, const std::vector<models::Camera>& cameras,
                   const std::string& secret, std::map<std::string, JobSpec>& wanted);

  jobSink& sink_;
  configStore& store_;
  const models::UUID nodeID_;
  const std::string rtspAddr_;
  const SecretFunc clusterSecret_;
  const std::chrono::seconds period_ = kReconcilePeriod;
  const log::Logger log_;
  Clock& clock_;
  Channel<bool> trigger_{1};
  std::mutex mu_;  // guards active_
  std::map<std::string, JobSpec> active_;

  std::mutex runMu_;  // guards runCtx_
  Context runCtx_;
  bool started_ = false;
  TaskGroup task_;
};

std::unique_ptr<Service> NewService(jobSink& sink, configStore& store, models::UUID nodeID,
                                    std::string rtspAddr, SecretFunc clusterSecret,
                                    log::Logger log);

// The rules of every camera named by an enabled scenario active at `now`,
// in the scenarios' order.
std::map<models::UUID, std::vector<Rule>> rulesByCamera(
    const std::vector<models::DetectionScenario>& scenarios, Time now);

// The relay URL of a camera for the analyzer, with the relay's credentials:
// the sub stream's path when the camera has one with a URL.
std::string sourceURL(std::string_view rtspAddr, std::string_view clusterSecret,
                      const models::Camera& cam);

JobSpec specFromScenarios(const std::vector<Rule>& rules, std::string_view rtspAddr,
                          std::string_view clusterSecret, const models::Camera& cam);
// `cameras` sorted by id.
JobSpec specFromZoneConfig(const std::vector<models::Camera>& cameras, std::string_view rtspAddr,
                           std::string_view clusterSecret, const models::CameraGroup& group,
                           const models::VisionZoneConfig& cfg);

// Whether the analyzer must hear of the change from `a` to `b`; what is not
// compared (names, schema, "clear_after") rides along with the next change.
bool specEqual(const JobSpec& a, const JobSpec& b);

}  // namespace nvr::vision
