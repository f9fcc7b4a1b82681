#pragma once

// The export download: up to an hour of one camera's recordings, wherever in
// the cluster they are stored, as one rate-limited fMP4 file. Longer exports
// are consecutive windows sharing one origin, the later ones without init.

#include <memory>
#include <string>
#include <string_view>

#include "server/internal/api/http/handlers.h"
#include "server/internal/api/recordings/export_limiter.h"
#include "server/internal/api/recordings/recording_queries.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/cameras.h"
#include "server/internal/storage/file_store.h"
#include "server/platform/core/channel.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"
#include "server/platform/net/descriptor_budget.h"

namespace nvr::api {

// The longest window of one request.
inline constexpr std::chrono::hours kExportMaxWindow{1};
// Body chunks: the limiter's burst, each under a fresh write deadline.
inline constexpr size_t kExportChunk = 262'144;
inline constexpr std::chrono::seconds kExportWriteTimeout{60};

struct exportHandlers : clusterRecordings {
  storage::CameraStore* cameras = nullptr;
  storage::CameraGroupStore* cameraGroups = nullptr;
  storage::FileStore* files = nullptr;        // null: no local segment file
  net::DescriptorBudget* budget = nullptr;  // null: files are not counted
  Channel<bool>* slot = nullptr;              // one export per node
  byteRateLimiter* limiter = nullptr;   // null: unlimited
  std::chrono::milliseconds peerPieceLimit{0};  // each piece of a peer's segment file

  // GET /client-api/export/stream?camera_id=&from=&to=[&origin=][&init=0]
  void streamExport(http::ResponseWriter& w, http::Request& r) const;
};

std::shared_ptr<exportHandlers> newExportHandlers(const handlers& h, const internalPeers& peers);

// "<camera>_<from>_<to>.mp4", the times as 2024-05-01_13-00 in the offset
// they were written in, line breaks, quotes and slashes as "_".
std::string exportFileName(std::string_view camera, std::string_view from, std::string_view to);
// Content-Disposition: an ASCII filename beside the RFC 5987 UTF-8 one.
std::string contentDisposition(std::string_view name);
std::string rfc5987Encode(std::string_view name);

}  // namespace nvr::api
