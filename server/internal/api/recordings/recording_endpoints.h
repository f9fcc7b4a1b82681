#pragma once

// The recording routes: the node-to-node ones answer from this node's own
// segments and files; the client ones answer for the whole cluster and serve
// any node's segment file.

#include <chrono>
#include <cstddef>
#include <memory>

#include "server/internal/api/http/handlers.h"
#include "server/internal/api/recordings/recording_queries.h"
#include "server/internal/api/recordings/segment_read.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/file_store.h"
#include "server/pkg/logger/throttle.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"
#include "server/platform/net/descriptor_budget.h"

namespace nvr::api {

// The node-to-node segment file route names the segment's camera in this
// header, so that a node proxying the file can check its client's camera
// groups before passing anything on. It never reaches a client.
inline constexpr std::string_view kCameraIDHeader = "X-Camera-Id";

// A served segment's body goes out in pieces, each within the handlers'
// segment write limit.
inline constexpr size_t kSegmentPiece = 256 * 1024;

struct recordingHandlers : clusterRecordings {
  storage::FileStore* files = nullptr;      // null: no segment file is available
  net::DescriptorBudget* budget = nullptr;  // null: files are not counted
  std::chrono::milliseconds writeTimeout{};  // each piece of a served segment
  storage::CameraGroupStore* cameraGroups = nullptr;
  // Requests shed for want of room, logged sparingly: a client can repeat
  // them at will.
  std::shared_ptr<log::Throttle> shedLines = std::make_shared<log::Throttle>();

  // GET /internal/segments?camera_id=&from=&to= | &limit=
  void internalListSegments(http::ResponseWriter& w, http::Request& r) const;
  // GET /internal/segments/{segmentId}/file
  void internalServeSegment(http::ResponseWriter& w, http::Request& r) const;
  // GET /internal/timeline?camera_id=&from=&to=
  void internalTimeline(http::ResponseWriter& w, http::Request& r) const;
  // GET /internal/recording-range?camera_id=
  void internalRecordingRange(http::ResponseWriter& w, http::Request& r) const;

  // GET /client-api/cameras/{id}/segments?from=&to= | &limit=
  void listSegments(http::ResponseWriter& w, http::Request& r) const;
  // GET /client-api/cameras/{id}/recording-range
  void recordingRange(http::ResponseWriter& w, http::Request& r) const;
  // GET /client-api/cameras/{id}/timeline?from=&to=
  void timeline(http::ResponseWriter& w, http::Request& r) const;
  // POST /client-api/playback/batch-timeline
  void batchTimeline(http::ResponseWriter& w, http::Request& r) const;
  // GET /client-api/segments/{segmentId}/file[?node=]
  void serveSegment(http::ResponseWriter& w, http::Request& r) const;

  // The file of a segment that `nodeID` holds, streamed from that node.
  void proxySegmentFile(http::ResponseWriter& w, http::Request& r, int64_t segmentID,
                        const models::UUID& nodeID) const;

 private:
  // With its place in the descriptor budget; a failure is storage's error,
  // or ErrNoDescriptorRoom.
  Result<servedFile> openSegment(const models::Segment& seg) const;
  // 503 for a file that could not be opened, as "api error" in the log.
  void openFailed(http::ResponseWriter& w, const Error& err) const;
  // 503 with Retry-After for a download with no room in the budget, logged
  // sparingly.
  void shed(http::ResponseWriter& w, const Error& err) const;
  // No storage path holds the file: the segment is answered as unavailable
  // (404). Any other failure is the node's (503), never a missing recording.
  static bool segmentFileMissing(const Error& err);
  // The open file as "video/mp4" with ranges and conditional requests; the
  // segment's start is its last-modified time.
  void sendSegment(http::ResponseWriter& w, const http::Request& r, const models::Segment& seg,
                   storage::FileReader& file) const;
};

// The routes' record over the shared one.
std::shared_ptr<recordingHandlers> newRecordingHandlers(const handlers& h,
                                                        const internalPeers& peers);

}  // namespace nvr::api
