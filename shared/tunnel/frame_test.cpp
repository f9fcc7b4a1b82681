/*
 * Decodes a table of literal messages and, for the valid ones, checks that encoding gives the same
 * bytes back.
 */
#include "shared/tunnel/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace nvr::tunnel {
namespace {

using namespace std::string_literals;

TEST(FrameTest, DecodeTable) {
  struct Case {
    std::string msg;
    std::string err;  // empty: decodes to `want`
    Frame want;
  };
  // The `s` suffix keeps embedded zero bytes, where a plain literal would be cut at the first one.
  const Case cases[] = {
      {"", "frame too short", {}},
      {"\x01\x00\x00\x00"s, "frame too short", {}},
      {"\x00\x00\x00\x00\x01"s, "unknown frame type: 0x00", {}},
      {"\x09\x00\x00\x00\x01"s, "unknown frame type: 0x09", {}},
      {"\xff\x00\x00\x00\x01payload"s, "unknown frame type: 0xff", {}},
      {"\x01\x00\x00\x00\x07"s, "", {FrameHTTPRequest, 7, ""}},
      {"\x08\xff\xff\xff\xff"s, "", {FrameTCPClose, 0xffffffff, ""}},
      {"\x04\x12\x34\x56\x78\x01hi"s, "", {FrameWSData, 0x12345678, "\x01hi"}},
      {"\x07\x00\x00\x01\x00\x00\xff\x00"s, "", {FrameTCPData, 256, "\x00\xff\x00"s}},
  };
  for (const auto& c : cases) {
    auto got = DecodeFrame(c.msg);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << "msg size " << c.msg.size();
      EXPECT_EQ(got.error().Message(), c.err);
      // A failed result holds no frame, so the checks that dereference it are skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(EncodeFrame(*got), c.msg);
  }
}

}  // namespace
}  // namespace nvr::tunnel
