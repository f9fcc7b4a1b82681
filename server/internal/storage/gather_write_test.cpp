/*
 * Checks the gathering writer against an in-memory file that can shorten, interrupt or fail its
 * calls. Pieces builds one byte run and cuts it into spans, the writer hands these to fakeFile,
 * and the tests compare what the file collected with the run. The fake also checks each batch
 * against the entry and byte limits, so every case that goes through it covers them.
 */
#include "server/internal/storage/gather_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace nvr::storage {
namespace {

using Bytes = std::vector<uint8_t>;

// A file that takes at most `perCall` bytes a call, and fails with `failErr`
// once it holds `failAt` bytes.
struct fakeFile {
  size_t perCall = SIZE_MAX;
  std::optional<size_t> failAt;
  int failErr = EIO;
  // 0 turns this off. With 2, calls 2, 4, 6 and so on are interrupted; 1 would interrupt every
  // call, and the writer would repeat forever.
  int interruptEvery = 0;  // every n-th call gives EINTR before writing anything

  Bytes data;
  int calls = 0, callsAfterFailure = 0;
  bool failed = false;

  ssize_t operator()(const iovec* iov, int count) {
    ++calls;
    // Counted before anything else, so a retry after the failure shows up whatever the call
    // returns.
    if (failed) ++callsAfterFailure;
    EXPECT_GT(count, 0);
    EXPECT_LE(count, IOV_MAX);
    size_t given = 0;
    for (int i = 0; i < count; ++i) given += iov[i].iov_len;
    EXPECT_LE(given, kGatherCallBytes);
    if (interruptEvery > 0 && calls % interruptEvery == 0) {
      errno = EINTR;
      return -1;
    }
    if (failAt && data.size() >= *failAt) {
      failed = true;
      errno = failErr;
      return -1;
    }
    size_t room = perCall;
    // Shortens the write so that the data ends exactly at failAt and the next call fails; the
    // check above keeps this subtraction from wrapping.
    if (failAt) room = std::min(room, *failAt - data.size());
    size_t n = 0;
    for (int i = 0; i < count && n < room; ++i) {
      EXPECT_GT(iov[i].iov_len, 0u) << "an empty entry";
      auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      size_t take = std::min(iov[i].iov_len, room - n);
      data.insert(data.end(), p, p + take);
      n += take;
    }
    return ssize_t(n);
  }
};

// Pieces of assorted sizes, empty ones among them, over a distinct byte run.
struct Pieces {
  Bytes all;
  // Views into `all`, so a copy of this struct would still point at the original's bytes.
  std::vector<std::span<const uint8_t>> spans;
  explicit Pieces(const std::vector<size_t>& sizes) {
    size_t total = 0;
    for (size_t n : sizes) total += n;
    // Sized once before any span is taken, since a later reallocation would leave the spans
    // dangling.
    all.resize(total);
    // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 and byte 256 is 1, so
    // misplaced blocks do not compare equal.
    for (size_t i = 0; i < total; ++i) all[i] = uint8_t(i * 7 + i / 251);
    size_t at = 0;
    for (size_t n : sizes) {
      spans.push_back(std::span<const uint8_t>(all).subspan(at, n));
      at += n;
    }
  }
};

std::vector<size_t> manySizes(size_t count) {
  std::vector<size_t> sizes;
  // Yields 4, 1, 2, 3, 4, 4, 6 and so on, with an empty piece at 13 and at 26.
  for (size_t i = 0; i < count; ++i) sizes.push_back(i % 5 == 0 ? 4 : i % 13);
  return sizes;
}

TEST(WriteGathered, WritesEveryByteInOrderAcrossPartialWrites) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    size_t perCall;
    int interruptEvery = 0;
  };
  const std::vector<size_t> small = {4, 1, 0, 7, 4, 300, 0, 4, 2};
  for (const Case& c : {
           Case{"all at once", small, SIZE_MAX},
           Case{"a byte a call", small, 1},
           Case{"ends inside pieces", small, 3},
           Case{"interrupted calls are repeated", small, 5, 2},
           Case{"more pieces than one call takes", manySizes(2 * IOV_MAX + 17), SIZE_MAX},
           Case{"many pieces, partial calls", manySizes(IOV_MAX + 3), 1000},
           Case{"pieces larger than a call takes",
                {4, 3 * kGatherCallBytes + 5, 4, 70000},
                SIZE_MAX},
           Case{"nothing to write", {0, 0}, SIZE_MAX},
       }) {
    SCOPED_TRACE(c.name);
    Pieces p(c.sizes);
    fakeFile f{.perCall = c.perCall, .interruptEvery = c.interruptEvery};
    // Passed by reference because std::function would otherwise copy the fake, and f.data would
    // stay empty.
    auto w = WriteGathered(p.spans, std::ref(f));
    EXPECT_EQ(w.err, 0);
    EXPECT_EQ(w.bytes, p.all.size());
    EXPECT_EQ(f.data, p.all);
  }
}

// A failure midway is returned with the bytes written before it, and the
// writer makes no further call: nothing after the failure reaches the file.
TEST(WriteGathered, StopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    size_t failAt, perCall;
    int err;
  };
  // The sizes start 4, 1, 2, so offset 5 is the boundary before the third piece and offset 6 lies
  // inside it.
  for (const Case& c : {
           Case{"before the first byte", 0, SIZE_MAX, EIO},
           Case{"inside a piece", 6, 4, ENOSPC},
           Case{"at a piece boundary", 5, 5, EIO},
           Case{"in a later batch", IOV_MAX * 8 + 5, 900, EDQUOT},
       }) {
    SCOPED_TRACE(c.name);
    Pieces p(manySizes(3 * IOV_MAX));
    ASSERT_LT(c.failAt, p.all.size());
    fakeFile f{.perCall = c.perCall, .failAt = c.failAt, .failErr = c.err};
    auto w = WriteGathered(p.spans, std::ref(f));
    EXPECT_EQ(w.err, c.err);
    EXPECT_EQ(w.bytes, c.failAt);
    EXPECT_EQ(f.data, Bytes(p.all.begin(), p.all.begin() + long(c.failAt)));
    EXPECT_EQ(f.callsAfterFailure, 0);
  }
}

TEST(WriteGathered, ACallThatWritesNothingEndsTheWriteShort) {
  Pieces p({10, 10});
  fakeFile f{.perCall = 12};
  int calls = 0;
  auto w = WriteGathered(p.spans, [&](const iovec* iov, int count) -> ssize_t {
    // The first call takes 12 bytes, the first piece and 2 of the second; the next returns 0,
    // which must end the loop without an error instead of spinning.
    return ++calls == 1 ? f(iov, count) : 0;
  });
  EXPECT_EQ(w.err, 0);
  EXPECT_EQ(w.bytes, 12u);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nvr::storage
