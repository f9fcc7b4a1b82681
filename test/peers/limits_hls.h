#pragma once

// Test helper: a hostile HLS camera for the playlist bounds (limits_hls.py,
// python's HTTP server on 127.0.0.1) serving the media of a directory and
// playlists made on request.
//
//   nvr::testpeers::LimitsHLSCamera cam(dir);     // started, listening
//   cam.URL("/entries/1000000.m3u8")              // a live playlist of a million entries
//   cam.URL("/tags/8000000.m3u8")                 // 8 MB of tags, then one entry
//   cam.URL("/reload/1000000.m3u8")               // dir/index.m3u8 live, then a million entries
//   cam.Aborted("/entries/1000000.m3u8")          // a client left before the end

#include <filesystem>
#include <string>
#include <string_view>

#include "test/support/process.h"

namespace nvr::testpeers {

class LimitsHLSCamera {
 public:
  // Its log goes beside `dir`.
  explicit LimitsHLSCamera(const std::filesystem::path& dir);

  int Port() const { return port_; }
  std::string URL(std::string_view path) const;
  std::string Log() const;
  // Waits, for a few seconds at most, until the camera tells that a client
  // left the playlist at `path` before its end.
  bool Aborted(std::string_view path) const;

 private:
  std::filesystem::path log_;
  testsupport::Process proc_;
  int port_ = 0;
};

}  // namespace nvr::testpeers
