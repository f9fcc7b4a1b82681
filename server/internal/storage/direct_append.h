#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace nvr::storage {

// One pwrite(2): the bytes it wrote, or -1 with errno set.
using PwriteCall = std::function<ssize_t(int fd, const void* buf, size_t count, off_t offset)>;

// Appends to a new file opened with O_DIRECT, past the page cache. Footage is
// written once and seldom read back soon, and many cameras writing through
// the page cache fill it, push everything else out of it and pay for every
// page it gives them: a new page for every 4 KiB recorded, filled by a copy.
// Here the bytes pass through an aligned staging buffer borrowed for the call
// and go to the disk in whole blocks. The last partial block goes into the
// file through the page cache, so that every byte appended is in the file
// when Append returns (a reader, or a crash of the process, finds it there),
// and stays held: the next call writes its block again, whole and direct. A
// file system that refuses direct writes (EINVAL) gets the same bytes through
// the page cache from then on.
class DirectAppender {
 public:
  // Alignment of the staging buffer and of every direct write's offset and
  // length: a whole block on disks of 512-byte and 4 KiB blocks (a disk of
  // larger ones refuses the writes and gets ordinary ones).
  static constexpr size_t kBlock = 4096;
  // Staging buffer, and the largest direct write.
  static constexpr size_t kStagingBytes = 512 << 10;

  explicit DirectAppender(int fd, PwriteCall pwrite = nullptr);

  // Appends the pieces in order, all of them in the file on success; gives 0,
  // or the errno of the write that failed (what was staged before it may or
  // may not be in the file). After a failure nothing more is written and
  // every call gives that errno.
  int Append(std::span<const std::span<const uint8_t>> pieces);
  // Leaves the file as an ordinary one, its offset at the end; gives 0 or the
  // errno of a failure.
  int Finish();

  // False once direct writes were refused and the file went through the page cache.
  bool Direct() const { return direct_; }

 private:
  int pwriteAll(const uint8_t* data, size_t len, off_t at);
  // Appends at the end of the whole blocks.
  int writeAt(const uint8_t* data, size_t len);
  // Puts the held bytes after the whole blocks through the page cache.
  int writeHeld();
  int leaveDirect();

  int fd_;
  PwriteCall pwrite_;
  off_t written_ = 0;  // a whole number of blocks while direct
  bool direct_ = true;
  int failed_ = 0;
  size_t heldLen_ = 0;
  std::array<uint8_t, kBlock> held_{};  // the bytes after the last whole block
};

}  // namespace nvr::storage
