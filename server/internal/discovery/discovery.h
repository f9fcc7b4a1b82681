#pragma once

// What the node may ask of camera discovery: scans that find and describe
// devices. Nothing of the probes behind it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/discovery/camera.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::discovery {

struct ScanOptions {
  std::optional<Credentials> Creds;
  std::vector<std::string> Subnets;
  std::vector<int> Ports;  // empty: 80, 8080, 8899
  // Each kept camera, on the task that called Scan, one call at a time.
  std::function<void(const DiscoveredCamera&)> OnCamera;
};

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  // Fully described devices only. Never fails: failing parts are logged and
  // left out.
  virtual Result<std::vector<DiscoveredCamera>> Scan(const Context& ctx,
                                                     const ScanOptions& opts) = 0;
  // Every answering device, described without credentials as far as it goes.
  virtual Result<std::vector<DiscoveredCamera>> ScanDevices(const Context& ctx) = 0;
};

}  // namespace nvr::discovery
