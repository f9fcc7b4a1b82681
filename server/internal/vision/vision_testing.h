#pragma once

// For tests of the vision package: an in-memory config store, a job sink
// that records what it is handed.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/vision/manager.h"
#include "server/internal/vision/service.h"

namespace nvr::vision::testing {

class FakeConfigStore final : public configStore {
 public:
  std::vector<models::Camera> cameras;
  std::vector<models::CameraGroup> groups;
  std::vector<models::DetectionScenario> scenarios;
  std::vector<models::VisionZoneConfig> zones;
  // Set: the list fails with it.
  std::optional<Error> camerasErr, groupsErr, scenariosErr, zonesErr;

  // configStore
  Result<std::vector<models::CameraGroup>> ListCameraGroups(const Context&) override {
    return answer(groups, groupsErr);
  }
  Result<std::vector<models::Camera>> ListCameras(const Context&) override {
    return answer(cameras, camerasErr);
  }
  Result<std::vector<models::DetectionScenario>> ListDetectionScenarios(const Context&) override {
    return answer(scenarios, scenariosErr);
  }
  Result<std::vector<models::VisionZoneConfig>> ListVisionZoneConfigs(const Context&) override {
    return answer(zones, zonesErr);
  }

 private:
  template <class T>
  static Result<std::vector<T>> answer(const std::vector<T>& v, const std::optional<Error>& err) {
    if (err) return Fail(*err);
    return v;
  }
};

// Records every call as "upsert <id>" / "delete <id>" and keeps the last
// JobSpec upserted under each id.
class RecordingSink final : public jobSink {
 public:
  // jobSink
  void Delete(const std::string& jobID) override {
    std::lock_guard lock(mu_);
    calls_.push_back("delete " + jobID);
  }
  void Run(const Context& ctx) override { ctx.Wait(); }
  void Upsert(const JobSpec& desired) override {
    std::lock_guard lock(mu_);
    calls_.push_back("upsert " + desired.ID);
    held_[desired.ID] = desired;
  }

  // The calls so far, and forgets them.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  JobSpec Held(const std::string& id) {
    std::lock_guard lock(mu_);
    return held_.at(id);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, JobSpec> held_;
};

}  // namespace nvr::vision::testing
