#pragma once

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/platform/logfile/line_writer.h"

namespace nvr::testsupport {

// A log destination that keeps every line in memory, safe from any thread.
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

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace nvr::testsupport
