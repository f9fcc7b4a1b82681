#pragma once

// The discovery routes: device and subnet scans (JSON or server-sent events),
// an ONVIF probe of one address, an RTSP test of one URL, and adding what
// was found as cameras. Each result is marked with the stored camera it
// matches.

#include <string>
#include <unordered_map>
#include <vector>

#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/services.h"
#include "server/internal/auth/rate_limiter.h"
#include "server/internal/discovery/camera.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/storage/cameras.h"
#include "server/pkg/models/camera.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr uint64_t kScanBodyLimit = 64 << 10;
inline constexpr uint64_t kAddBodyLimit = 10 << 20;
inline constexpr size_t kMaxAddCameras = 200;
inline constexpr int kMinSubnetPrefix = 16;

// The stored cameras by main-stream URL, ONVIF address and MAC address; a
// later camera (by name) holds a shared key.
struct existingIndex {
  std::unordered_map<std::string, models::UUID> rtsp, xaddr, mac;
  void add(const models::Camera& c);
};
Result<existingIndex> buildExistingIndex(const Context& ctx, storage::CameraStore& store);
// MAC first, then the main URL, then the ONVIF address.
std::optional<models::UUID> findExisting(const existingIndex& idx,
                                         const discovery::DiscoveredCamera& cam);
void markExistingOne(discovery::DiscoveredCamera& cam, const existingIndex& idx);

// Subnets as CIDRs with a prefix of at least /16; the first bad one fails.
Status validateSubnets(const std::vector<std::string>& subnets);

// The streams of a found camera: from its profiles by area (largest main,
// smallest sub, the rest "none"), else its main and sub URLs.
std::vector<models::CameraStream> discoveredToStreams(const discovery::DiscoveredCamera& cam);

// The stored credentials a found stream of the same URL keeps: the user name
// when none was found, the password when none or the mask was sent.
void keepStoredCredentials(std::vector<models::CameraStream>& streams,
                           const std::vector<models::CameraStream>& stored);

class discoveryHandlers : public base {
 public:
  // `disc` may be null: the scans then answer 500.
  discoveryHandlers(base b, cameraService& cameras, storage::CameraStore& store,
                    cameraAssigner& cluster, discovery::Discoverer* disc, auth::rateLimiter& heavy);

  // POST /client-api/discovery/scan
  void clientDiscoveryScan(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/discovery/subnet-scan
  void scanDiscovery(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/discovery/probe
  void probeONVIF(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/discovery/test-stream
  void testStream(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/discovery/add
  void addDiscovered(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/discovery/import
  void importCameras(http::ResponseWriter& w, http::Request& r);

 private:
  bool allowed(http::ResponseWriter& w, http::Request& r);
  void scanDiscoverySSE(http::ResponseWriter& w, http::Request& r, discovery::ScanOptions opts);
  void markAll(std::vector<discovery::DiscoveredCamera>& cams, http::Request& r,
               std::string_view failMsg);

  cameraService& cameras_;
  storage::CameraStore& store_;
  cameraAssigner& cluster_;
  discovery::Discoverer* disc_;
  auth::rateLimiter& heavy_;
};

}  // namespace nvr::api
