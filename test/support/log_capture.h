#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/logger/logger.h"
#include "server/platform/logfile/line_writer.h"

namespace nvr::testsupport {

// A log destination that keeps every line in memory, safe from any thread;
// the lines of a JSON-lines logger read back parsed.
class LogCapture : public logfile::LineWriter {
 public:
  Result<size_t> Write(std::span<const char> line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line.data(), line.size());
    return line.size();
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every record so far, parsed.
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& l : Lines()) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  // The records whose "msg" is `msg`.
  std::vector<nlohmann::ordered_json> WithMsg(std::string_view msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger of service "test" into `sink`, at debug level unless told.
inline log::Logger LoggerTo(std::shared_ptr<LogCapture> sink, log::Level level = log::Level::Debug) {
  return log::Logger(log::JsonLines(std::move(sink), "test", level));
}

}  // namespace nvr::testsupport
