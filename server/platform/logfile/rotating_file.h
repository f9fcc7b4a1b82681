#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "server/platform/core/clock.h"
#include "server/platform/core/guard.h"
#include "server/platform/logfile/line_writer.h"

namespace nvr::logfile {

struct RotateOptions {
  std::filesystem::path file;  // <logdir>/nvr.log
  uint64_t max_bytes = 200ull << 20;
  int max_backups = 3;                 // 0 keeps every backup
  std::chrono::hours max_age{24 * 7};  // 0 keeps backups of any age
  bool compress = true;
  mode_t file_mode = 0640, dir_mode = 0750;
  Clock* clock = nullptr;  // the real clock when null
};

// Creates `dir` with `mode` and any missing parents with 0700 (the first
// missing parent is usually the private data directory).
Status CreateDirectories(const std::filesystem::path& dir, mode_t mode);

// An append-only log file that is renamed to "<stem>-<UTC time>.log" before a
// write would take it past max_bytes. Backups are gzipped on a background
// thread (compressing 200 MiB on the writer's thread would stall every log
// call) and pruned by the time in their names.
class RotatingFile final : public LineWriter {
 public:
  static Result<std::unique_ptr<RotatingFile>> Open(RotateOptions opts);
  ~RotatingFile() override;

  // Thread-safe; one write() per line. Dropped after Close.
  Result<size_t> Write(std::span<const char> line) override;
  Status Rotate();
  // Idempotent; waits for the compressor.
  Status Close() override;

 private:
  RotatingFile(RotateOptions opts, int fd, uint64_t size);
  Status rotateLocked();
  Status openLocked();
  std::filesystem::path backupNameLocked();
  void work();
  void compress(const std::filesystem::path& backup);
  void prune();

  const RotateOptions opts_;
  Clock& clock_;

  std::mutex mu_;  // guards the descriptor, size and name state
  int fd_ = -1;
  uint64_t size_ = 0;
  bool closed_ = false;
  Time lastBackup_{};

  std::mutex jobsMu_;  // guards the compressor's queue
  std::condition_variable jobsCv_;
  std::deque<std::filesystem::path> jobs_;  // backups to compress, then prune
  bool stopping_ = false;
  TaskGroup worker_;
};

}  // namespace nvr::logfile
