#pragma once

// The cluster this node belongs to, as it stands now: a join or a leave
// replaces the id and the secret while requests are served, so users read
// them at each use.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace nvr::api {

// What the health probe and the node-to-node check need of the cluster.
class clusterIdentity {
 public:
  virtual ~clusterIdentity() = default;
  virtual std::string ClusterID() const = 0;
  virtual std::string Secret() const = 0;
};

// The runtime cluster identity, started from the values read at start-up.
class clusterService final : public clusterIdentity {
 public:
  clusterService(std::string clusterID, std::string secret)
      : id_(std::move(clusterID)), secret_(std::move(secret)) {}

  // clusterIdentity
  std::string ClusterID() const override {
    std::shared_lock lock(mu_);
    return id_;
  }
  std::string Secret() const override {
    std::shared_lock lock(mu_);
    return secret_;
  }

  // A join or a leave: both change together.
  void replace(std::string clusterID, std::string secret) {
    std::unique_lock lock(mu_);
    id_ = std::move(clusterID);
    secret_ = std::move(secret);
  }

 private:
  mutable std::shared_mutex mu_;  // guards id_ and secret_
  std::string id_;
  std::string secret_;
};

}  // namespace nvr::api
