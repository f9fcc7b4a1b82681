/*
 * Converts nodes and segments to and from JSON under fixed key names, and builds the relative key
 * under which a recording is stored.
 */
#include "server/pkg/models/node.h"

#include <fmt/format.h>

#include <chrono>

namespace nvr::models {

void to_json(Json& j, const Node& v) {
  detail::Writer{j}("id", v.ID)("address", v.Address)("name", v.Name)("status", v.Status)(
      "last_seen", v.LastSeen)
      .OmitEmpty("api_address", v.APIAddress);
}

void from_json(const Json& j, Node& v) {
  detail::Reader{j}("id", v.ID)("address", v.Address)("name", v.Name)("status", v.Status)(
      "last_seen", v.LastSeen)("api_address", v.APIAddress);
}

void to_json(Json& j, const Segment& v) {
  detail::Writer{j}("id", v.ID)("camera_id", v.CameraID)("start_time", v.StartTime)(
      "end_time", v.EndTime)("file_size", v.FileSize);
}

// StorageKey and StoragePath are not touched here, so v keeps whatever it held in them and a JSON
// round trip does not carry them over.
void from_json(const Json& j, Segment& v) {
  detail::Reader{j}("id", v.ID)("camera_id", v.CameraID)("start_time", v.StartTime)(
      "end_time", v.EndTime)("file_size", v.FileSize);
}

std::string BuildSegmentKey(const UUID& cameraID, Time t) {
  // Flooring, unlike truncation, puts times before 1970 on the right day too. For 2024-03-05 00:00
  // UTC the key ends in "/2024-03-05/1709596800000.mp4".
  std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(t));
  return fmt::format("{}/{:04}-{:02}-{:02}/{}.mp4", cameraID.String(), int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), UnixMillis(t));
}

}  // namespace nvr::models
