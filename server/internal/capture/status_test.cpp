/*
 * Compares whole JSON dumps of stream statuses and camera metrics with literal text, so key names,
 * key order and the presence or absence of each key all count.
 */
#include "server/internal/capture/status.h"

#include <gtest/gtest.h>

namespace nvr::capture {
namespace {

TEST(StatusJSON, LeavesOutEmptyErrorsURLsAndStreams) {
  // The result is dereferenced unchecked, so the literal must stay a valid UUID.
  auto id = *models::UUID::Parse("5b0c1e1e-8f4c-4a43-9d1c-3f7a1c2b9e10");
  struct Case {
    std::string_view name;
    models::Json got;
    std::string_view want;
  };
  // Used both alone and inside the metrics case, so the nested object must come out the same as
  // the standalone one.
  StreamStatus full{
      .StreamID = 3, .Role = "main", .State = "error", .Error = "refused", .URL = "rtsp://h/main"};
  // The expected keys stand in the order to_json lists them, not alphabetically, so the cases also
  // depend on models::Json keeping insertion order. Numbers left unset, such as bitrate_bps, must
  // still appear as 0.
  for (
      const Case& c : {
          Case{
              "stream with error and URL", models::Json(full),
              R"({"stream_id":3,"role":"main","state":"error","error":"refused","url":"rtsp://h/main"})"},
          Case{"stream without",
               models::Json(StreamStatus{.StreamID = 3, .Role = "main", .State = "recording"}),
               R"({"stream_id":3,"role":"main","state":"recording"})"},
          Case{
              "metrics with a stream",
              models::Json(CameraMetrics{.CameraID = id,
              .CameraName = "door",
              .State = "error",
              .Error = "refused",
              .Reconnects = 4,
              .RTPDropped = 9,
              .Streams = {full}}),
              R"({"camera_id":"5b0c1e1e-8f4c-4a43-9d1c-3f7a1c2b9e10","camera_name":"door","state":"error","error":"refused","reconnects":4,"bitrate_bps":0,"rtp_dropped":9,"streams":[{"stream_id":3,"role":"main","state":"error","error":"refused","url":"rtsp://h/main"}]})"},
          Case{
              "metrics without streams keep an empty error",
              models::Json(
                  CameraMetrics{.CameraID = id, .CameraName = "door", .State = "recording"}),
              R"({"camera_id":"5b0c1e1e-8f4c-4a43-9d1c-3f7a1c2b9e10","camera_name":"door","state":"recording","error":"","reconnects":0,"bitrate_bps":0,"rtp_dropped":0})"},
      }) {
    // Names the case in a failure message, as all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.dump(), c.want);
  }
}

}  // namespace
}  // namespace nvr::capture
