#pragma once

// The incident engine: capture-state changes of this node's cameras (one
// camera down, or many at once), analysis verdicts and hand-made incidents
// become stored incidents; every stored change is handed to the delivery hook.
// One mutex serialises each read-change-write, delivery included, so changes
// of one incident never overwrite each other and leave in store order.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/incident/incidents.h"
#include "server/internal/storage/incidents.h"
#include "server/pkg/async/queue.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/incident.h"
#include "server/platform/core/clock.h"

namespace nvr::incident {

// What the engine reads and writes of the incidents.
class Store {
 public:
  virtual ~Store() = default;
  // The newest "open" or "acked" incident with the key.
  virtual Result<std::optional<models::Incident>> FindOpenIncidentByDedup(const Context& ctx,
                                                                          std::string_view key) = 0;
  virtual Result<std::optional<models::Incident>> GetIncident(const Context& ctx,
                                                              const models::UUID& id) = 0;
  virtual Status InsertIncident(const Context& ctx, const models::Incident& i) = 0;
  virtual Status UpdateIncident(const Context& ctx, const models::Incident& i) = 0;
};

// The node's store as the engine's.
class storageStore final : public Store {
 public:
  explicit storageStore(storage::IncidentStore& s) : s_(s) {}
  Result<std::optional<models::Incident>> FindOpenIncidentByDedup(const Context& ctx,
                                                                  std::string_view key) override {
    return s_.FindOpenIncidentByDedup(ctx, key);
  }
  Result<std::optional<models::Incident>> GetIncident(const Context& ctx,
                                                      const models::UUID& id) override {
    return s_.GetIncident(ctx, id);
  }
  Status InsertIncident(const Context& ctx, const models::Incident& i) override {
    return s_.InsertIncident(ctx, i);
  }
  Status UpdateIncident(const Context& ctx, const models::Incident& i) override {
    return s_.UpdateIncident(ctx, i);
  }

 private:
  storage::IncidentStore& s_;
};

// One queued capture-state change.
struct cameraStateReq {
  models::Camera cam;
  std::string oldState;
  std::string newState;
  std::string errMsg;
};

inline constexpr size_t kCameraQueueSize = 256;
inline constexpr int kMassThreshold = 10;
inline constexpr std::chrono::seconds kMassWindow{30};

// Dedup keys.
std::string camDownDedup(const models::UUID& cameraID);
std::string massDedup(const models::UUID& nodeID);
std::string visionDedupKey(std::string_view jobID);

class Engine final : public IncidentEngine {
 public:
  // A minSeverity below 1 counts as 1; an absent logger logs to standard
  // error. `clock` gives the incidents' times.
  Engine(std::unique_ptr<Store> store, int minSeverity, log::Logger log, models::UUID nodeID,
         Clock& clock = Clock::Real());
  ~Engine() override;  // Stop

  // IncidentEngine
  void SetDeliverFunc(DeliverFunc deliver) override;
  void Start(const Context& ctx) override;
  void EnqueueCameraState(const models::Camera& cam, std::string_view oldState,
                          std::string_view newState, std::string_view errorText) override;
  Status HandleVision(const Context& ctx, const models::VisionEvent& ev) override;
  Result<models::Incident> OpenManual(const Context& ctx, std::string_view title,
                                      std::string_view description, int severity,
                                      const std::optional<models::UUID>& cameraID,
                                      std::string_view zone) override;
  Result<models::Incident> Ack(const Context& ctx, const models::UUID& id,
                               const models::UUID& userID) override;
  Result<models::Incident> Resolve(const Context& ctx, const models::UUID& id,
                                   std::string_view resolution, bool falsePositive,
                                   const models::UUID& userID) override;

  // Ends the camera-state worker and waits for it. Call before the delivery
  // hook's owner goes away.
  void Stop();

 private:
  void handleCameraState(const Context& ctx, const cameraStateReq& req);
  Status onCameraDown(const Context& ctx, const cameraStateReq& req);
  Status onCameraUp(const Context& ctx, const models::Camera& cam);
  Status upsertAggregate(const Context& ctx, Time t);
  Status resolveAggregate(const Context& ctx);
  Status resolve(const Context& ctx, models::Incident& inc, std::string_view text);
  Status escalate(const Context& ctx, models::Incident& inc, const models::VisionEvent& ev);
  Status openFromVision(const Context& ctx, const models::VisionEvent& ev);
  Result<models::Incident> load(const Context& ctx, const models::UUID& id);
  std::vector<models::UUID> sortedDownCams() const;
  // A new incident with the fields every one shares.
  models::Incident fresh(Time t) const;
  void deliver(const models::Incident& inc, bool isNew) const;
  Time now() const { return clock_.Now(); }

  std::unique_ptr<Store> store_;
  models::UUID nodeID_;
  int minSeverity_;
  log::Logger log_;
  // "incident opened": analysis results can open incidents at any rate.
  log::Throttle throttle_;
  DeliverFunc deliver_;
  Clock& clock_;
  std::mutex mu_;  // held over each read-change-write and its delivery
  // Worker only.
  std::vector<Time> recentDowns_;
  std::set<models::UUID> downCams_;
  std::set<models::UUID> aggCams_;
  async::Queue<cameraStateReq> camQueue_;
};

// New(store, minimum vision severity, logger, node id): the engine over the
// node's store.
std::unique_ptr<Engine> New(storage::IncidentStore& store, int minSeverity, log::Logger log,
                            models::UUID nodeID);

}  // namespace nvr::incident
