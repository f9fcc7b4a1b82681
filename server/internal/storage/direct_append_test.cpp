/*
 * Runs the appender against a real file while recording each pwrite, then compares the file's
 * bytes with the input and checks the shape of the calls. Appends builds the input and cuts it
 * into calls and pieces; DirectFile supplies the descriptor and a pwrite that can be made to fail
 * at a chosen call. One test covers sizes around the block and staging limits, the other covers
 * write faults.
 */
#include "server/internal/storage/direct_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test/support/temp_dir.h"

namespace nvr::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = DirectAppender::kBlock;
constexpr size_t kStaging = DirectAppender::kStagingBytes;

struct call {
  off_t offset;
  size_t len;
  bool direct;   // O_DIRECT was set on the file
  bool aligned;  // offset, length and memory on block boundaries
};

// A new file opened for direct writes (ordinary ones where the file system has
// none), with every pwrite recorded and, through `fault`, open to failures.
class DirectFile {
 public:
  // Gives the result of the n-th call (from 1) in place of the real pwrite, or
  // nullopt to make it; `fd` is an ordinary descriptor of the same file.
  using Fault = std::function<std::optional<ssize_t>(size_t n, int fd, const void* buf,
                                                     size_t len, off_t offset)>;

  explicit DirectFile(Fault fault = nullptr) : fault_(std::move(fault)) {
    path_ = (dir_.Path() / "segment").string();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0640);
    if (fd_ < 0 && errno == EINVAL) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    // Opened separately rather than duplicated, because a duplicate would share the O_DIRECT flag.
    // Faults can thus write an unaligned length here while fd_ stays direct.
    plain_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(plain_, 0);
  }
  ~DirectFile() {
    ::close(fd_);
    ::close(plain_);
  }

  // The returned function captures this, so the DirectFile must outlive the appender that uses it;
  // the tests declare the file first.
  PwriteCall Pwrite() {
    return [this](int fd, const void* buf, size_t len, off_t offset) -> ssize_t {
      // Read at each call, since the appender switches the flag between its writes.
      bool direct = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
      bool aligned = offset % off_t(kBlock) == 0 && len % kBlock == 0 &&
                     reinterpret_cast<uintptr_t>(buf) % kBlock == 0;
      // Recorded before the fault is asked, so calls.size() is the number of the present call,
      // counted from 1, and failed calls count too.
      calls.push_back({offset, len, direct, aligned});
      if (fault_) {
        if (auto r = fault_(calls.size(), plain_, buf, len, offset)) return *r;
      }
      return ::pwrite(fd, buf, len, offset);
    };
  }

  int fd() const { return fd_; }
  // Reads through a fresh descriptor, as another reader of the file would. The length comes from
  // the file itself, so surplus bytes at the end also make a comparison fail.
  Bytes Contents() const {
    Bytes out(fs::file_size(path_));
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
    ::close(fd);
    return out;
  }

  std::vector<call> calls;

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1, plain_ = -1;
  Fault fault_;
};

// Appends of assorted sizes over one distinct byte run.
struct Appends {
  Bytes all;
  std::vector<std::vector<std::span<const uint8_t>>> calls;
  explicit Appends(const std::vector<std::vector<size_t>>& sizes) {
    size_t total = 0;
    for (const auto& c : sizes) {
      for (size_t n : c) total += n;
    }
    // Sized once before any span is taken: a later resize could move the bytes and leave the spans
    // dangling.
    all.resize(total);
    // i * 7 alone repeats every 256 bytes, which would make all blocks alike. The i / 251 term
    // shifts bytes one block apart by 16 or 17, so a block written at its neighbour's offset shows
    // up.
    for (size_t i = 0; i < total; ++i) all[i] = uint8_t(i * 7 + i / 251);
    size_t at = 0;
    for (const auto& c : sizes) {
      auto& pieces = calls.emplace_back();
      for (size_t n : c) {
        pieces.push_back(std::span<const uint8_t>(all).subspan(at, n));
        at += n;
      }
    }
  }
  int WriteTo(DirectAppender& a) const {
    for (const auto& pieces : calls) {
      if (int err = a.Append(pieces); err != 0) return err;
    }
    return 0;
  }
  // The bytes of the first `n` calls.
  Bytes Prefix(size_t n) const {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
      for (auto piece : calls[i]) len += piece.size();
    }
    return Bytes(all.begin(), all.begin() + long(len));
  }
};

// Alternates 4-byte pieces with pieces of 1501 to 2199 bytes, so that pieces straddle block and
// buffer boundaries. A count of 3000 gives 2,756,000 bytes, a little over five staging buffers.
std::vector<size_t> manySmall(size_t count) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(i % 2 == 0 ? 4 : 1500 + i % 700);
  return sizes;
}

TEST(DirectAppender, WritesWholeBlocksDirectAndThePartialBlockThroughThePageCache) {
  struct Case {
    std::string name;
    std::vector<std::vector<size_t>> appends;
  };
  for (const Case& c : {
           Case{"one byte", {{1}}},
           Case{"just under a block", {{kBlock - 1}}},
           Case{"one block", {{kBlock}}},
           Case{"just over a block", {{kBlock + 1}}},
           Case{"just over the staging buffer", {{kStaging + 1}}},
           Case{"held bytes lead the next call", {{1000}, {5000}, {3000, 0, 1}}},
           Case{"many small pieces over several staging buffers", {manySmall(3000)}},
           Case{"nothing", {{0}, {}}},
       }) {
    SCOPED_TRACE(c.name);
    Appends want(c.appends);
    DirectFile file;
    DirectAppender a(file.fd(), file.Pwrite());
    // For the appends of 1000, 5000 and 3001 bytes the writes are 1000 at 0; 4096 at 0 and 1904 at
    // 4096; then 4096 at 4096 and 809 at 8192. Each tail is rewritten as part of a whole block.
    for (size_t i = 0; i < want.calls.size(); ++i) {
      ASSERT_EQ(a.Append(want.calls[i]), 0);
      // Compared after every call and not just at the end, because a held tail must be readable
      // before Finish.
      EXPECT_EQ(file.Contents(), want.Prefix(i + 1)) << "after append " << i;
      EXPECT_NE(::fcntl(file.fd(), F_GETFL) & O_DIRECT, 0) << "still direct after append " << i;
    }
    size_t callsBeforeFinish = file.calls.size();
    ASSERT_EQ(a.Finish(), 0);
    EXPECT_EQ(file.calls.size(), callsBeforeFinish) << "everything was in the file already";
    EXPECT_EQ(file.Contents(), want.all);
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), off_t(want.all.size())) << "left at the end";
    EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_DIRECT, 0) << "left an ordinary file";
    for (size_t i = 0; i < file.calls.size(); ++i) {
      const call& w = file.calls[i];
      EXPECT_LE(w.len, kStaging);
      if (w.direct) {
        EXPECT_TRUE(w.aligned) << "direct call " << i << " at " << w.offset;
      } else {
        // A longer ordinary write would mean that whole blocks had slipped into the page cache.
        EXPECT_LT(w.len, kBlock) << "only a partial last block goes the usual way";
        EXPECT_EQ(w.offset % off_t(kBlock), 0) << "call " << i;
      }
    }
  }
}

TEST(DirectAppender, WriteFaults) {
  struct Case {
    std::string name;
    DirectFile::Fault fault;
    int wantErr;  // 0: every byte lands all the same
    // Left empty where the outcome depends on the file system or the append fails anyway.
    std::optional<bool> directAfter;
  };
  // Replaces call number `at` by the given result and errno; other calls reach the real pwrite.
  auto failing = [](size_t at, int err, ssize_t result = -1) -> DirectFile::Fault {
    return [=](size_t n, int, const void*, size_t, off_t) -> std::optional<ssize_t> {
      if (n != at) return std::nullopt;
      errno = err;
      return result;
    };
  };
  // The first call writes only `part` bytes.
  auto shortFirst = [](size_t part) -> DirectFile::Fault {
    return [=](size_t n, int fd, const void* buf, size_t, off_t offset) -> std::optional<ssize_t> {
      if (n != 1) return std::nullopt;
      // Goes through the ordinary descriptor, since 100 bytes could be refused on the direct one.
      // The appender then retries from offset 100, which a file system may accept or answer with
      // EINVAL, so that case doesn't check the mode.
      return ::pwrite(fd, buf, part, offset);
    };
  };
  for (const Case& c : std::vector<Case>{
           {"an interrupted call is made again", failing(1, EINTR), 0, true},
           {"direct writes refused: the rest goes the usual way", failing(1, EINVAL), 0, false},
           {"a short write on a block boundary", shortFirst(kBlock), 0, true},
           {"a short write inside a block", shortFirst(100), 0, std::nullopt},
           {"the disk fills on the second call", failing(2, ENOSPC), ENOSPC, std::nullopt},
           {"a call that writes nothing", failing(2, 0, 0), EIO, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // Without faults this makes three calls: 524288 bytes at 0, 12288 at 524288 and the last 10 at
    // 536576. A fault on call 2 therefore hits the whole blocks after the first full buffer.
    Appends want(std::vector<std::vector<size_t>>{{kStaging + 3 * kBlock + 10}});
    DirectFile file(c.fault);
    DirectAppender a(file.fd(), file.Pwrite());
    int err = want.WriteTo(a);
    // Checked before Finish, which turns direct mode off even when no write was refused.
    if (c.directAfter) {
      EXPECT_EQ(a.Direct(), *c.directAfter);
    }
    if (err == 0) err = a.Finish();
    EXPECT_EQ(err, c.wantErr);
    if (c.wantErr == 0) {
      EXPECT_EQ(file.Contents(), want.all);
    } else {
      // Later calls must return the stored error without reaching pwrite, so the count has to
      // stand still.
      size_t made = file.calls.size();
      EXPECT_EQ(a.Append(want.calls[0]), c.wantErr) << "a failed appender stays failed";
      EXPECT_EQ(a.Finish(), c.wantErr);
      EXPECT_EQ(file.calls.size(), made) << "and writes nothing more";
    }
  }
}

}  // namespace
}  // namespace nvr::storage
