#include "server/platform/rtsp/rtp.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace nvr::rtsp {
namespace {

TEST(RtpTest, ParseSkipsCsrcExtensionAndPadding) {
  std::vector<uint8_t> pkt = {
      0xb1, 0xe0, 0x12, 0x34,  // V=2 P=1 X=1 CC=1; M=1 PT=96; seq 0x1234
      0x00, 0x00, 0x10, 0x00,  // ts 4096
      0xde, 0xad, 0xbe, 0xef,  // ssrc
      0x01, 0x02, 0x03, 0x04,  // CSRC
      0xbe, 0xde, 0x00, 0x01,  // one-byte extension header, 1 word
      0x10, 0xaa, 0x00, 0x00,  // the extension word
      0x65, 0x88,              // payload
      0x00, 0x02,              // 2 bytes of padding
  };
  auto p = rtp::Parse(pkt);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 96);
  EXPECT_EQ(p->sequence_number, 0x1234);
  EXPECT_EQ(p->timestamp, 4096u);
  EXPECT_EQ(p->ssrc, 0xdeadbeef);
  ASSERT_EQ(p->payload.size(), 2u);
  EXPECT_EQ(p->payload[0], 0x65);
  EXPECT_EQ(p->raw.size(), pkt.size());

  auto bad = pkt;
  bad[0] = 0x40;  // version 1
  EXPECT_FALSE(rtp::Parse(bad));
  bad = pkt;
  bad.back() = 40;  // padding longer than the packet
  EXPECT_FALSE(rtp::Parse(bad));
  EXPECT_FALSE(rtp::Parse(std::span(pkt).first(11)));

  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> r(rng() % 40);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    if (auto q = rtp::Parse(r)) {
      ASSERT_GE(q->payload.data(), r.data());
      ASSERT_LE(q->payload.data() + q->payload.size(), r.data() + r.size());
    }
  }
}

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

}  // namespace
}  // namespace nvr::rtsp
