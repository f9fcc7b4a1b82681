/*
 * Writes log lines to a descriptor passed in by the caller, repeating until the whole line is out;
 * Close stops later writes but leaves the descriptor open.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "server/platform/logfile/line_writer.h"

namespace nvr::logfile {
namespace {

class FdLineWriter final : public LineWriter {
 public:
  explicit FdLineWriter(int fd) : fd_(fd) {}

  Result<size_t> Write(std::span<const char> line) override {
    // After Close a line is dropped and reported as 0 bytes written, not as an error.
    if (closed_.load(std::memory_order_acquire)) return 0;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("write log line: {}", std::strerror(errno)));
      }
      // write may take only part: 60 of 100 bytes leave 40 for the next round.
      done += size_t(n);
    }
    return done;
  }

  Status Close() override {
    closed_.store(true, std::memory_order_release);
    return Ok();
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<LineWriter> FdWriter(int fd) { return std::make_shared<FdLineWriter>(fd); }

}  // namespace nvr::logfile
