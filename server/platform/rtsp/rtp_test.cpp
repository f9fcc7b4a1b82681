#include "server/platform/rtsp/rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace nvr::rtsp {
namespace {

TEST(RtcpTest, ReceiverReportCountsLossAndCarriesLsr) {
  rtcp::ReceiverStats stats;
  // 10 packets with two lost (seq 65533..65534, then wrap to 0..7 without 3 and 5).
  for (uint16_t seq : {65533, 65534, 65535, 0, 1, 2, 4, 6, 7, 8}) {
    stats.OnPacket(seq, 1000u * seq, 0x11223344, 1000u * seq + 5);
  }
  auto t0 = std::chrono::steady_clock::now();
  stats.OnSenderReport({0x11223344, 0x0000123456789abcULL, 0}, t0);
  auto block = stats.MakeBlock(t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(block.ssrc, 0x11223344u);
  EXPECT_EQ(block.extended_highest_seq, 65536u + 8);
  EXPECT_EQ(block.cumulative_lost, 2);
  EXPECT_EQ(block.fraction_lost, 2 * 256 / 12);
  EXPECT_EQ(block.lsr, 0x12345678u);    // middle 32 bits of the NTP time
  EXPECT_NEAR(block.dlsr, 32768, 100);  // 0.5 s in 1/65536 s

  std::string rr = rtcp::BuildReceiverReport(0xaabbccdd, block, "nvr");
  ASSERT_EQ(rr.size() % 4, 0u);
  ASSERT_GE(rr.size(), 32u);
  EXPECT_EQ(static_cast<uint8_t>(rr[0]), 0x81);
  EXPECT_EQ(static_cast<uint8_t>(rr[1]), 201);
  EXPECT_EQ(static_cast<uint8_t>(rr[3]), 7);
  EXPECT_EQ(static_cast<uint8_t>(rr[33]), 202);  // SDES follows the 32-byte RR
  size_t sdesWords = (static_cast<uint8_t>(rr[34]) << 8 | static_cast<uint8_t>(rr[35])) + 1;
  EXPECT_EQ(32 + 4 * sdesWords, rr.size());
}

// The reader counts packets and hands a copy to the keepalive thread after each
// read; the blocks made from that copy are the ones the counting object would
// have made itself, across reads, report intervals and source restarts.
TEST(RtcpTest, ReportsFromTheReadersCopyMatchTheCounter) {
  struct Read {
    std::vector<uint16_t> seqs;
    uint32_t ssrc;
    bool report;
  };
  const std::vector<Read> reads = {
      {{1, 2, 3}, 7, false},     {{4, 6}, 7, true},          // a loss, reported after two reads
      {{7, 8, 10}, 7, false},    {{11}, 7, true},            // the interval counters carry on
      {{40000, 40001}, 7, true},                             // a jump: the source restarted
      {{40003}, 7, false},       {{40004, 40005}, 7, true},  // counted from the restart
      {{9, 10}, 8, false},       {{12}, 8, true},            // another source
  };
  rtcp::ReceiverStats direct, counting, reported;
  auto at = std::chrono::steady_clock::now();
  for (const Read& r : reads) {
    for (uint16_t seq : r.seqs) {
      uint32_t arrival = 90u * seq + (seq % 3) * 7;  // some jitter
      direct.OnPacket(seq, 90u * seq, r.ssrc, arrival);
      counting.OnPacket(seq, 90u * seq, r.ssrc, arrival);
    }
    counting.CopyTo(reported);
    if (!r.report) continue;
    SCOPED_TRACE(r.seqs.front());
    auto want = direct.MakeBlock(at), got = reported.MakeBlock(at);
    EXPECT_EQ(got.ssrc, want.ssrc);
    EXPECT_EQ(got.fraction_lost, want.fraction_lost);
    EXPECT_EQ(got.cumulative_lost, want.cumulative_lost);
    EXPECT_EQ(got.extended_highest_seq, want.extended_highest_seq);
    EXPECT_EQ(got.jitter, want.jitter);
  }
}

}  // namespace
}  // namespace nvr::rtsp
