#include "server/platform/hls/units.h"

#include <gtest/gtest.h>

#include "server/platform/hls/client.h"

namespace nvr::hls {
namespace {

TEST(SplitAnnexB, StartCodesAndTrailingZeros) {
  struct Case {
    std::string_view name;
    Bytes in;
    std::vector<Bytes> want;
  };
  for (const Case& c : {
           Case{"three-byte codes", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
           Case{"four-byte codes",
                {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 9},
                {{0x09, 0xF0}, {0x65, 9}}},
           Case{"trailing zero bytes", {0, 0, 1, 0x41, 7, 0, 0}, {{0x41, 7}}},
           Case{"leading garbage dropped", {5, 5, 0, 0, 1, 0x41}, {{0x41}}},
           Case{"no start code", {0x41, 1, 2}, {}},
           Case{"empty units skipped", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(units::SplitAnnexB(c.in), c.want);
  }
}

TEST(SplitLengthPrefixed, Bounds) {
  EXPECT_EQ(units::SplitLengthPrefixed(Bytes{0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x06}, 4),
            (std::vector<Bytes>{{0x65, 1}, {0x06}}));
  EXPECT_EQ(units::SplitLengthPrefixed(Bytes{0, 2, 0x41, 1}, 2), (std::vector<Bytes>{{0x41, 1}}));
  EXPECT_FALSE(units::SplitLengthPrefixed(Bytes{0, 0, 0, 9, 0x65}, 4));
  EXPECT_FALSE(units::SplitLengthPrefixed(Bytes{0, 0}, 4));
  EXPECT_FALSE(units::SplitLengthPrefixed(Bytes{0, 1, 0x41}, 0));
}

TEST(FromExtradata, AvcCHvcCAndAnnexB) {
  Bytes avcc = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 0x64, 0x00, 1, 0, 2, 0x68, 0xEE};
  auto ps = units::FromExtradata(Codec::kH264, avcc);
  EXPECT_EQ(ps.sps, (Bytes{0x67, 0x64, 0x00}));
  EXPECT_EQ(ps.pps, (Bytes{0x68, 0xEE}));
  EXPECT_EQ(ps.length_size, 4);

  Bytes hvcc(22, 0);
  hvcc[0] = 1;
  hvcc[21] = 0x0F;  // length size 4
  hvcc.push_back(3);
  for (uint8_t type : {32, 33, 34}) {
    hvcc.insert(hvcc.end(), {uint8_t(0x80 | type), 0, 1, 0, 3, uint8_t(type << 1), 1, type});
  }
  ps = units::FromExtradata(Codec::kH265, hvcc);
  EXPECT_EQ(ps.vps, (Bytes{64, 1, 32}));
  EXPECT_EQ(ps.sps, (Bytes{66, 1, 33}));
  EXPECT_EQ(ps.pps, (Bytes{68, 1, 34}));

  Bytes truncated(avcc.begin(), avcc.end() - 3);
  ps = units::FromExtradata(Codec::kH264, truncated);
  EXPECT_TRUE(ps.sps.empty());
  EXPECT_EQ(ps.length_size, 4);

  ps = units::FromExtradata(Codec::kH264, Bytes{0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68, 8});
  EXPECT_EQ(ps.sps, (Bytes{0x67, 9}));
  EXPECT_EQ(ps.pps, (Bytes{0x68, 8}));
  EXPECT_EQ(ps.length_size, 0);
}

TEST(ParseAdts, HeaderFields) {
  // LC, 44.1 kHz (index 4), mono, frame of 10 bytes, protection absent.
  Bytes frame = {0xFF, 0xF1, 0x50, 0x40, 0x01, 0x5F, 0xFC, 0xAA, 0xBB, 0xCC};
  auto h = units::ParseAdts(frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_size, 7u);
  EXPECT_EQ(h->frame_size, 10u);
  EXPECT_EQ(h->profile, 1);
  EXPECT_EQ(h->frequency_index, 4);
  EXPECT_EQ(h->channels, 1);
  EXPECT_EQ(h->raw_blocks, 1);
  frame.pop_back();  // shorter than the declared frame
  EXPECT_FALSE(units::ParseAdts(frame));
  EXPECT_FALSE(units::ParseAdts(Bytes{0x12, 0x10}));
}

TEST(BuildASC, Table) {
  struct Case {
    std::string_view name;
    int aot, rate, channels;
    Bytes want;
  };
  for (const Case& c : {
           Case{"LC 44.1k stereo", 2, 44100, 2, {0x12, 0x10}},
           Case{"LC 48k mono", 2, 48000, 1, {0x11, 0x88}},
           Case{"LC 8k mono", 2, 8000, 1, {0x15, 0x88}},
           Case{"explicit rate", 2, 50000, 1, {0x17, 0x80, 0x61, 0xA8, 0x08}},
           Case{"no channels", 2, 44100, 0, {}},
           Case{"no object type", 0, 44100, 1, {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(units::BuildASC(c.aot, c.rate, c.channels), c.want);
  }
}

TEST(RedactUserinfo, Table) {
  struct Case {
    std::string_view name, in, want;
  };
  for (const Case& c : {
           Case{"opening line", "Opening 'http://user:secret@10.0.0.5/a.ts' for reading",
                "Opening 'http://10.0.0.5/a.ts' for reading"},
           Case{"at sign in password", "https://u:p@ss@cam:443/x", "https://cam:443/x"},
           Case{"two urls", "a http://u:p@h/x b tcp://v:q@h:1", "a http://h/x b tcp://h:1"},
           Case{"no userinfo", "http://cam/x?a=b@c", "http://cam/x?a=b@c"},
           Case{"plain text", "no url here", "no url here"},
           Case{"query token of a playlist",
                "Opening 'https://cam/live.m3u8?token=Kw7&x=1' for reading",
                "Opening 'https://cam/live.m3u8?token=xxxxx&x=1' for reading"},
           Case{"url inside a parameter", "http://h/a?next=rtsp://u:p@c/s?pwd=Kw7 ok",
                "http://h/a?next=rtsp://c/s?pwd=xxxxx ok"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactUserinfo(c.in), c.want);
  }
}

}  // namespace
}  // namespace nvr::hls
