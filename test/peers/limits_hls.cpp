/*
 * Runs the Python camera as a child process and learns its state by polling one log file, first
 * for the port that URL needs, then for clients that left early.
 */
#include "test/peers/limits_hls.h"

#include <chrono>
#include <thread>

#include "test/support/files.h"
#include "test/support/source_dir.h"

namespace nvr::testpeers {

// log_ must stay declared before proc_, which takes it while being built; -u stops Python from
// holding back the port line.
LimitsHLSCamera::LimitsHLSCamera(const std::filesystem::path& dir)
    : log_(dir.parent_path() / "limits_hls.log"),
      proc_({"/usr/bin/python3", "-u", testsupport::SourcePath("test/peers/limits_hls.py").string(),
             dir.string()},
            log_) {
  // It prints its port once it listens.
  for (int i = 0; i < 400 && port_ == 0 && proc_.Started(); ++i) {
    std::string text = Log();
    if (size_t at = text.find(" port "); at != std::string::npos) {
      // Skips the 6 characters of " port "; a 0 keeps the loop going.
      port_ = std::atoi(text.c_str() + at + 6);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
}

std::string LimitsHLSCamera::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string LimitsHLSCamera::Log() const { return testsupport::ReadFile(log_); }

bool LimitsHLSCamera::Aborted(std::string_view path) const {
  // The closing space keeps "/tags/8" from matching "/tags/80".
  const std::string line = "aborted " + std::string(path) + " ";
  for (int i = 0; i < 400; ++i) {
    if (Log().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace nvr::testpeers
