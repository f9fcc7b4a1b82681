#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/platform/sys/volumes.h"

namespace nvr::sys {

// A VolumeProbe for tests: set figures per path; a path without figures fails like a missing
// directory.
class FakeVolumes final : public VolumeProbe {
 public:
  void SetSpace(const std::string& path, uint64_t totalBytes, uint64_t freeBytes) {
    std::lock_guard lock(mu_);
    spaces_.insert_or_assign(path, Space{totalBytes, freeBytes});
  }
  void SetMounts(Result<std::vector<Mount>> mounts) {
    std::lock_guard lock(mu_);
    mounts_ = std::move(mounts);
  }
  // How many times SpaceOf was asked about `path`.
  int Queries(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = queries_.find(path);
    return it == queries_.end() ? 0 : it->second;
  }

  Result<std::vector<Mount>> Mounts() override {
    std::lock_guard lock(mu_);
    return mounts_;
  }
  Result<Space> SpaceOf(const std::string& path) override {
    std::lock_guard lock(mu_);
    ++queries_[path];
    auto it = spaces_.find(path);
    if (it == spaces_.end()) return Fail("statvfs " + path + ": No such file or directory");
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Space> spaces_;
  std::map<std::string, int> queries_;
  Result<std::vector<Mount>> mounts_ = std::vector<Mount>{};
};

}  // namespace nvr::sys
