#include "server/pkg/models/node.h"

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

void from_json(const Json& j, Segment& v) {
  detail::Reader{j}("id", v.ID)("camera_id", v.CameraID)("start_time", v.StartTime)(
      "end_time", v.EndTime)("file_size", v.FileSize);
}

}  // namespace nvr::models
