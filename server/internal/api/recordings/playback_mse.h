#pragma once

// Archive playback for a Media Source Extensions player over a WebSocket:
// one camera's recorded segments from any moment as one paced fMP4 stream,
// holes reported, seeks on the same socket.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/api/http/handlers.h"
#include "server/internal/api/recordings/archive_remuxer.h"
#include "server/internal/api/recordings/segment_read.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/segments.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"
#include "server/platform/http/ws.h"

namespace nvr::api {

// A page of the segment index.
inline constexpr int kPlaybackPage = 10;
// The stream runs at most this far ahead of the wall clock.
inline constexpr std::chrono::seconds kPlaybackLead{30};
// A hole up to this is played through; over it is reported; over kGapEnd ends.
inline constexpr std::chrono::seconds kGapReport{2};
inline constexpr std::chrono::seconds kGapEnd{60};

// What a session reads: this node's segment index and files.
struct archiveSource {
  std::function<Result<std::vector<models::Segment>>(const Context&, const models::UUID&, Time,
                                                     int)>
      listFrom;
  std::function<Result<servedFile>(const std::string& key)> open;
};

// One per socket: the read loop on the request's task, at most one stream
// task beside it.
class archiveSession {
 public:
  archiveSession(models::UUID camera, std::shared_ptr<ws::Conn> conn, archiveSource src,
                 log::Logger log, Clock& clock = Clock::Real());
  ~archiveSession();

  // Serves commands until the socket ends or ctx does; the running stream is
  // stopped and awaited before it returns.
  void run(const Context& ctx);

 private:
  void stopStream();
  void streamFrom(const Context& ctx, Time from, bool seeked);
  // Sends one segment: its codecs and init when they are new to the client,
  // then its fragments re-timed.
  Status processSegment(const Context& ctx, const models::Segment& seg, bool first, bool seeked);
  void sendEvent(const std::optional<std::string>& codecs, bool seeked, std::string_view event,
                 double duration = 0, std::string_view error = "");
  Status sendBinary(std::span<const uint8_t> data);

  const models::UUID camera_;
  std::shared_ptr<ws::Conn> conn_;
  archiveSource src_;
  log::Logger log_;
  Clock& clock_;
  archiveRemuxer remuxer_;  // the stream task's alone
  fmp4::Bytes prevInit_;    // the stream task's alone
  std::optional<Context> cancel_;
  TaskGroup stream_;
  std::mutex writeMu_;  // every write to the socket
};

struct playbackHandlers : base {
  archiveSource src;
  storage::CameraGroupStore* cameraGroups = nullptr;

  // GET /client-api/cameras/{id}/playback-mse (WebSocket)
  void playbackMSE(http::ResponseWriter& w, http::Request& r) const;
};

std::shared_ptr<playbackHandlers> newPlaybackHandlers(const handlers& h);

}  // namespace nvr::api
