/*
 * Runs readAll against an in-memory source that returns its bytes in limited pieces, checking the
 * resulting length, the buffer's growth and the passing on of a read error.
 */
#include "server/internal/api/recordings/segment_read.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nvr::api {
namespace {

// A source of `size` bytes handing out at most `piece` per read.
struct source {
  // `at` counts the bytes handed out; once it equals `size`, each read returns 0, which marks the
  // end.
  size_t size, piece, at = 0;
  Result<size_t> operator()(std::span<uint8_t> out) {
    size_t n = std::min({out.size(), piece, size - at});
    std::fill_n(out.begin(), n, uint8_t(at));
    at += n;
    return n;
  }
};

TEST(ReadAll, WholeFilesUpToTheLimit) {
  struct Case {
    std::string name;
    size_t size, piece, limit, hint, want;
  };
  const Case cases[] = {
      {"in pieces", 3'000'000, 4096, 10'000'000, 0, 3'000'000},
      {"sized by the hint", 3'000'000, 1 << 20, 10'000'000, 3'000'000, 3'000'000},
      {"a hint that is short", 3'000'000, 1 << 20, 10'000'000, 1000, 3'000'000},
      {"cut one over the limit", 3'000'000, 1 << 20, 2'000'001, 3'000'000, 2'000'001},
      {"empty", 0, 1, 100, 0, 0},
  };
  // One buffer serves all cases, so a shorter result must not keep bytes of a longer one before
  // it.
  std::vector<uint8_t> buf;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source src{c.size, c.piece};
    ASSERT_TRUE(readAll(buf, c.limit, c.hint, std::ref(src)));
    EXPECT_EQ(buf.size(), c.want);
  }
  // The hint sizes the buffer once: no doubling of a big file.
  std::vector<uint8_t> fresh;
  source src{5'000'000, 1 << 20};
  ASSERT_TRUE(readAll(fresh, 50'000'001, 5'000'000, std::ref(src)));
  // The expected capacity is the hint plus one byte, so finding the end must not make the buffer
  // grow.
  EXPECT_EQ(fresh.capacity(), 5'000'001u);

  auto failing = [](std::span<uint8_t>) -> Result<size_t> { return Fail("disk gone"); };
  Status st = readAll(buf, 100, 0, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk gone");
}

}  // namespace
}  // namespace nvr::api
