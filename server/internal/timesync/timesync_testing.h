/*
 * Keeps cameras in a vector and records drift updates apart from them, all under one mutex, so a
 * test can fill it, run the code and read the result.
 */
#pragma once

// A camera store in memory for the time-sync tests.

#include <mutex>
#include <utility>
#include <vector>

#include "server/internal/timesync/timesync.h"

namespace nvr::timesync::testing {

struct FakeStore final : Store {
  std::mutex mu;
  std::vector<models::Camera> cams;
  std::vector<std::pair<models::UUID, int64_t>> saved;
  bool failList = false;

  Result<models::Camera> GetCamera(const Context&, const models::UUID& id) override {
    std::lock_guard l(mu);
    for (auto& c : cams)
      if (c.ID == id) return c;
    return Fail("sql: no rows in result set");
  }
  Result<std::vector<models::Camera>> ListCameras(const Context&) override {
    std::lock_guard l(mu);
    if (failList) return Fail("disk I/O error");
    return cams;
  }
  Status UpdateTimeSyncStatus(const Context&, const models::UUID& id, Time,
                              int64_t drift) override {
    std::lock_guard l(mu);
    // Appended even for an id that is not in cams, in call order and with repeats; the Time
    // argument is dropped.
    saved.emplace_back(id, drift);
    return Ok();
  }
};

}  // namespace nvr::timesync::testing
