/*
 * Writes stream statuses and camera metrics as JSON, leaving out some keys when their value is
 * empty.
 */
#include "server/internal/capture/status.h"

namespace nvr::capture {

void to_json(models::Json& j, const StreamStatus& v) {
  j = models::Json{{"stream_id", v.StreamID}, {"role", v.Role}, {"state", v.State}};
  if (!v.Error.empty()) j["error"] = v.Error;
  if (!v.URL.empty()) j["url"] = v.URL;
}

void to_json(models::Json& j, const CameraMetrics& v) {
  // Unlike a stream's, a camera's error is written even when empty, so readers can count on the
  // key.
  j = models::Json{{"camera_id", v.CameraID},    {"camera_name", v.CameraName},
                   {"state", v.State},           {"error", v.Error},
                   {"reconnects", v.Reconnects}, {"bitrate_bps", v.BitrateBps},
                   {"rtp_dropped", v.RTPDropped}};
  if (!v.Streams.empty()) j["streams"] = v.Streams;
}

}  // namespace nvr::capture
