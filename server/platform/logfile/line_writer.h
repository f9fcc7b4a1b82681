#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "server/platform/core/error.h"

namespace nvr::logfile {

// A sink for whole log lines. Each Write hands one line (newline included) to
// the operating system in one call, so concurrent lines never interleave.
// Writes after Close are dropped, never a crash: tasks that nobody waits for
// may still log while the process shuts down.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual Result<size_t> Write(std::span<const char> line) = 0;
  virtual Status Close() = 0;
};

// A writer over a descriptor it does not own (standard error). Close only
// stops further writes.
std::shared_ptr<LineWriter> FdWriter(int fd);

}  // namespace nvr::logfile
