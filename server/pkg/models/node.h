#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/time.h"

namespace nvr::models {

using NodeStatus = std::string;
inline constexpr std::string_view kNodeAlive = "alive";  // the only value written

// A cluster member as stored.
struct Node {
  UUID ID;
  std::string Address;  // gossip address
  std::string Name;
  NodeStatus Status;
  Time LastSeen = kZeroTime;
  std::string APIAddress;  // advertised in gossip; never stored

  bool operator==(const Node&) const = default;
};

// One recorded file.
struct Segment {
  int64_t ID = 0;
  UUID CameraID;
  Time StartTime = kZeroTime;
  Time EndTime = kZeroTime;
  std::string StorageKey;  // relative key under StoragePath; not in JSON
  int64_t FileSize = 0;
  std::string StoragePath;  // empty for files written before the column existed; not in JSON

  bool operator==(const Segment&) const = default;
};

// A segment's key: "<camera id>/<UTC date YYYY-MM-DD>/<Unix milliseconds>.mp4".
std::string BuildSegmentKey(const UUID& cameraID, Time t);

void to_json(Json& j, const Node& v);
void from_json(const Json& j, Node& v);
void to_json(Json& j, const Segment& v);
void from_json(const Json& j, Segment& v);

}  // namespace nvr::models
