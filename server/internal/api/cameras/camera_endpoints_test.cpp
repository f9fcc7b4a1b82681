// The replies to the camera service's errors.

#include "server/internal/api/cameras/camera_endpoints.h"

#include <gtest/gtest.h>

#include "server/platform/http/recorder.h"

namespace nvr::api {
namespace {

// The wrapped case shows that the input error is found beneath the added context, and that the
// "create" prefix does not reach the client.
TEST(CameraInput, ErrorReplies) {
  base b;
  struct Case {
    std::string_view name;
    Error err;
    int status;
    std::string_view body;
  };
  // Input errors keep their own text in the reply, while a store error such as "database is
  // locked" is replaced by "internal error".
  for (const Case& c : {
           Case{"input", newCameraInputError("camera name is required"), 400,
                "camera name is required\n"},
           Case{"wrapped input", Wrap("create", newCameraInputError("invalid stream role: x")), 400,
                "invalid stream role: x\n"},
           Case{"not found", newCameraNotFound(), 404, "camera not found\n"},
           Case{"store", Error("database is locked"), 500, "internal error\n"},
       }) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder rec;
    cameraError(b, rec, c.err);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.body);
  }
}

}  // namespace
}  // namespace nvr::api
