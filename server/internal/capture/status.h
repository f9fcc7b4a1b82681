#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"

namespace nvr::capture {

// Session state texts.
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateRecording = "recording";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateOffline = "offline";

struct StreamStatus {
  int64_t StreamID = 0;
  std::string Role;
  std::string State;
  std::string Error;  // credentials removed; left out of JSON when empty
  std::string URL;    // without user information; left out of JSON when empty

  bool operator==(const StreamStatus&) const = default;
};
void to_json(models::Json& j, const StreamStatus& v);

// No JSON form: its users map it into their own replies.
struct CameraStatus {
  models::UUID CameraID;
  std::string State;
  std::string Error;
  std::vector<StreamStatus> Streams;

  bool operator==(const CameraStatus&) const = default;
};

struct CameraMetrics {
  models::UUID CameraID;
  std::string CameraName;
  std::string State;
  std::string Error;
  int64_t Reconnects = 0;             // connection attempts that ended with an error
  int64_t BitrateBps = 0;             // not measured
  int64_t RTPDropped = 0;             // video RTP packets lost to full subscriber queues
  std::vector<StreamStatus> Streams;  // left out of JSON when empty

  bool operator==(const CameraMetrics&) const = default;
};
void to_json(models::Json& j, const CameraMetrics& v);

}  // namespace nvr::capture
