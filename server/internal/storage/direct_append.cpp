/*
 * Gathers the held tail and the new pieces in a borrowed staging buffer, writes the buffer out
 * each time it fills, then splits the rest at the last block boundary. Whole blocks advance
 * written_; the remainder goes into the file without advancing it, so the next call starts from
 * the same offset. Writes funnel through pwriteAll, which retries and may switch the descriptor
 * out of direct mode. An appender has no lock of its own, so calls on one object must not overlap;
 * just the buffer pool is shared between threads.
 */
#include "server/internal/storage/direct_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace nvr::storage {

namespace {

struct freeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Staging = std::unique_ptr<uint8_t, freeDeleter>;

// Staging buffers between calls, shared by every appender: as many are in use
// as files are being written at that moment, and a kept buffer's pages are
// already there for the next one.
class stagingPool {
 public:
  Staging Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Staging b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // Allocated after the lock is released, so other writers don't wait for it. The size is a
    // multiple of the alignment: 524288 is 128 blocks of 4096.
    void* p = std::aligned_alloc(DirectAppender::kBlock, DirectAppender::kStagingBytes);
    if (p == nullptr) throw std::bad_alloc();
    return Staging(static_cast<uint8_t*>(p));
  }

  void Give(Staging b) {
    std::lock_guard lock(mu_);
    // A buffer beyond the 16 kept is freed with b, which bounds idle memory at 8 MiB.
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mu_;
  std::vector<Staging> free_;
};

stagingPool& pool() {
  static auto* p = new stagingPool;  // outlives writers that close during exit
  return *p;
}

struct stagingLease {
  Staging buf = pool().Take();
  ~stagingLease() { pool().Give(std::move(buf)); }
};

}  // namespace

DirectAppender::DirectAppender(int fd, PwriteCall pwrite)
    : fd_(fd), pwrite_(pwrite ? std::move(pwrite) : PwriteCall(::pwrite)) {}

int DirectAppender::leaveDirect() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
  direct_ = false;
  return 0;
}

int DirectAppender::pwriteAll(const uint8_t* data, size_t len, off_t at) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite_(fd_, data + done, len - done, at + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Direct writes refused, or a partial one left the rest out of line.
      if (errno == EINVAL && direct_ && (::fcntl(fd_, F_GETFL) & O_DIRECT) != 0) {
        if (int err = leaveDirect(); err != 0) return err;
        continue;
      }
      return errno;
    }
    // Zero progress would repeat the same call forever.
    if (n == 0) return EIO;
    done += size_t(n);
  }
  return 0;
}

int DirectAppender::writeAt(const uint8_t* data, size_t len) {
  if (int err = pwriteAll(data, len, written_); err != 0) return err;
  written_ += off_t(len);
  return 0;
}

int DirectAppender::writeHeld() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
  int err = pwriteAll(held_.data(), heldLen_, written_);
  // The old flags come back even after a failed write, whose error takes precedence over one from
  // here.
  if (::fcntl(fd_, F_SETFL, flags) != 0 && err == 0) err = errno;
  return err;
}

int DirectAppender::Append(std::span<const std::span<const uint8_t>> pieces) {
  if (failed_ != 0) return failed_;
  stagingLease lease;
  uint8_t* buf = lease.buf.get();
  size_t fill = heldLen_;
  std::memcpy(buf, held_.data(), heldLen_);
  heldLen_ = 0;
  for (std::span<const uint8_t> piece : pieces) {
    while (!piece.empty()) {
      size_t n = std::min(kStagingBytes - fill, piece.size());
      std::memcpy(buf + fill, piece.data(), n);
      fill += n;
      piece = piece.subspan(n);
      if (fill == kStagingBytes) {
        if (int err = writeAt(buf, fill); err != 0) return failed_ = err;
        fill = 0;
      }
    }
  }
  // Read after the loop, since a write there may have ended direct mode; then nothing is held.
  // While direct, 1000 held bytes plus 5000 new ones give fill 6000: 4096 are written whole and
  // 1904 held.
  size_t hold = direct_ ? fill % kBlock : 0;
  if (fill > hold) {
    if (int err = writeAt(buf, fill - hold); err != 0) return failed_ = err;
  }
  std::memcpy(held_.data(), buf + fill - hold, hold);
  heldLen_ = hold;
  if (hold > 0) {
    if (int err = writeHeld(); err != 0) return failed_ = err;
  }
  return 0;
}

int DirectAppender::Finish() {
  if (failed_ != 0) return failed_;
  if (direct_) {
    if (int err = leaveDirect(); err != 0) return failed_ = err;
  }
  // Append has put the held bytes in the file already.
  written_ += off_t(heldLen_);
  heldLen_ = 0;
  // pwrite leaves the file offset alone, so it has to be moved to the end here.
  if (::lseek(fd_, written_, SEEK_SET) < 0) return failed_ = errno;
  return 0;
}

}  // namespace nvr::storage
