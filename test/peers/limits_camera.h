#pragma once

// Test helper: a hostile camera of ours, one of the limits_*.py scripts run
// through /usr/bin/python3 on 127.0.0.1, as a child process.
//
//   limits_hls.py DIR: HLS over HTTP, the media of DIR and playlists made on
//   request (a million entries, megabytes of tags, a bad reload, or playlists
//   without end; see its help).
//   limits_rtsp.py --audio-config HEX: an H.264 + AAC RTSP camera whose SDP
//   gives the AAC config HEX.
//
//   nvr::testpeers::LimitsCamera cam("limits_hls.py", {dir.string()}, tmpDir);
//   std::string url = "http://" + cam.Address() + "/entries/endless.m3u8";
//   cam.WaitLogged("aborted /entries/endless.m3u8 ");   // it says what it saw

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "test/support/process.h"

namespace nvr::testpeers {

class LimitsCamera {
 public:
  // Starts test/peers/`script` with `args` and waits until it prints
  // "serving on port P"; its output goes to a log in `logDir`.
  LimitsCamera(std::string_view script, std::vector<std::string> args,
               const std::filesystem::path& logDir);

  int Port() const { return port_; }
  // "127.0.0.1:P"
  std::string Address() const;
  std::string Log() const;
  // Waits, for a few seconds at most, until its output holds `text`.
  bool WaitLogged(std::string_view text) const;

 private:
  static testsupport::ProcessOptions command(std::string_view script, std::vector<std::string> args,
                                             const std::filesystem::path& log);

  std::filesystem::path log_;
  testsupport::Process proc_;
  int port_ = 0;
};

}  // namespace nvr::testpeers
