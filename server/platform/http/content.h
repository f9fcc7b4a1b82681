#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/platform/core/error.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::http {

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads up to out.size() bytes at `off`; 0 only at the end.
  virtual Result<size_t> ReadAt(uint64_t off, std::span<std::byte> out) = 0;
  virtual uint64_t Size() const = 0;
};

// A file read with pread(2).
class OSFile final : public FileReader {
 public:
  static Result<std::unique_ptr<OSFile>> Open(const std::string& path);
  ~OSFile() override;
  Result<size_t> ReadAt(uint64_t off, std::span<std::byte> out) override;
  uint64_t Size() const override { return size_; }
  std::chrono::system_clock::time_point ModTime() const { return mtime_; }

 private:
  OSFile(int fd, uint64_t size, std::chrono::system_clock::time_point mtime)
      : fd_(fd), size_(size), mtime_(mtime) {}
  int fd_;
  uint64_t size_;
  std::chrono::system_clock::time_point mtime_;
};

// Serves `file` with ranges (one or several), the conditional headers
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range)
// and Last-Modified (sent when mtime is set, i.e. not the epoch). No ETags.
// Content-Type comes from `name` unless the caller set one.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point mtime, FileReader& file);

}  // namespace nvr::http
