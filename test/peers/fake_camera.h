#pragma once

// Test helper: the fake IP camera (fake_camera.py, GStreamer's RTSP server
// run through /usr/bin/python3) as a child process on 127.0.0.1 (or another
// loopback address, beside a fake ONVIF device of the same host).
//
//   nvr::testpeers::FakeCamera cam({.mounts = {{"/cam", "h264+aac"}}});
//   ASSERT_TRUE(cam.Start()) << ...;          // spawns it, waits for "READY <port>"
//   std::string url = cam.URL("/cam");         // rtsp://127.0.0.1:<port>/cam
//   cam.Stop();                                // SIGKILL, reaped; the port is kept
//   cam.Start();                               // again on the same port (a restart)
//
// Tracks of a mount join with '+'; each is h264, h265, aac, pcmu or pcma, with
// ':'-options: h264:bframes (B-frames, b-pyramid), h264:nosprop / h265:nosprop
// (no parameter sets in the SDP; they come in band). Example: "h265+h264",
// "h264:bframes+pcma". Track i is payload type 96+i (G.711: 0 or 8).
// By hand: /usr/bin/python3 test/peers/fake_camera.py --help

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::testpeers {

struct FakeCameraOptions {
  std::vector<std::pair<std::string, std::string>> mounts = {{"/stream", "h264+aac"}};
  // DESCRIBE of the path is answered with the status (for instance 500).
  std::vector<std::pair<std::string, int>> statuses;
  std::string auth = "none";  // "none", "basic" or "digest"; protects every mount
  std::string user = "admin", password = "secret";
  // Server-side session timeout; a connection whose session sent no request for
  // this long is dropped, as cameras do. 0 keeps GStreamer's 60 s and never drops.
  int session_timeout_s = 0;
  int bitrate_kbps = 500;  // video encoder bitrate
  int width = 320, height = 240, fps = 25, gop = 25;
  std::string pattern = "ball";       // videotestsrc pattern ("snow" is incompressible)
  uint16_t port = 0;                  // 0: any free port, kept across Stop/Start
  std::string address = "127.0.0.1";  // a 127/8 address to listen on
};

class FakeCamera {
 public:
  explicit FakeCamera(FakeCameraOptions opts = {});
  ~FakeCamera();  // Stop()
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  // Spawns the camera and waits for its ready line; an error when it exits or
  // stays silent for `timeout`. After a Stop it listens on the same port again.
  Status Start(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Kills the camera (SIGKILL: connections drop at once) and reaps it. Idempotent.
  void Stop();
  bool Running() const { return pid_ > 0; }

  uint16_t Port() const { return port_; }
  // rtsp://<address>:<port><path>
  std::string URL(std::string_view path) const;
  // rtsp://<user>:<password>@<address>:<port><path>
  std::string URLWithAuth(std::string_view path) const;

 private:
  std::vector<std::string> arguments() const;

  FakeCameraOptions opts_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace nvr::testpeers
