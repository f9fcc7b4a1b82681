/*
 * Runs a chosen Python camera script as a child process and uses its log file as the only channel
 * back. The constructor blocks until the log names the port, the process ends or the tries run
 * out; in the last two cases the port is left unset.
 */
#include "test/peers/limits_camera.h"

#include <chrono>
#include <thread>

#include "test/support/files.h"
#include "test/support/source_dir.h"

namespace nvr::testpeers {

testsupport::ProcessOptions LimitsCamera::command(std::string_view script,
                                                  std::vector<std::string> args,
                                                  const std::filesystem::path& log) {
  // Python's -u turns off output buffering, so the port line reaches the log file at once.
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-u",
      testsupport::SourcePath("test/peers/" + std::string(script)).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return {.args = std::move(argv), .output = log};
}

// proc_ is built from log_, so log_ must be declared before it in the class.
LimitsCamera::LimitsCamera(std::string_view script, std::vector<std::string> args,
                           const std::filesystem::path& logDir)
    : log_(logDir / (std::string(script) + ".log")), proc_(command(script, std::move(args), log_)) {
  static constexpr std::string_view kReady = "serving on port ";
  for (int i = 0; i < 1200 && port_ == 0 && proc_.Started() && !proc_.Exited(); ++i) {
    std::string text = Log();
    if (size_t at = text.find(kReady); at != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + kReady.size());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
}

std::string LimitsCamera::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LimitsCamera::Log() const { return testsupport::ReadFile(log_); }

bool LimitsCamera::WaitLogged(std::string_view text) const {
  // 400 tries 25 ms apart give about 10 s. The whole log is searched, so text written before the
  // call counts too.
  for (int i = 0; i < 400; ++i) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace nvr::testpeers
