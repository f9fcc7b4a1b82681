/*
 * Finds the sender report in a compound RTCP packet, keeps reception counters for one source and
 * writes receiver reports. OnPacket feeds the counters, MakeBlock turns them into loss, jitter and
 * timing figures and moves the interval marks on, and BuildReceiverReport puts that block into
 * bytes. Counting and reporting may use two objects, with CopyTo refreshing the reporting one.
 * Nothing here locks, so the caller must keep calls on one object from overlapping.
 */
#include "server/platform/rtsp/rtp.h"

#include <algorithm>
#include <cmath>

namespace nvr::rtsp::rtcp {
namespace {

uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) |
         d[at + 3];
}

void put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

constexpr int kSeqMod = 1 << 16;
constexpr int kMaxDropout = 3000;
constexpr int kMaxMisorder = 100;

}  // namespace

std::optional<SenderReport> FindSenderReport(std::span<const uint8_t> d) {
  size_t at = 0;
  while (at + 4 <= d.size()) {
    if ((d[at] >> 6) != 2) return std::nullopt;
    // The length field counts 32-bit words less one, so 6 means 28 bytes. The result is at least
    // 4, which keeps the loop moving.
    size_t len = 4 * ((size_t{d[at + 2]} << 8 | d[at + 3]) + 1);
    if (at + len > d.size()) return std::nullopt;
    if (d[at + 1] == 200 && len >= 28) {
      SenderReport sr;
      sr.ssrc = be32(d, at + 4);
      sr.ntp = (uint64_t{be32(d, at + 8)} << 32) | be32(d, at + 12);
      sr.rtp_timestamp = be32(d, at + 16);
      return sr;
    }
    at += len;
  }
  return std::nullopt;
}

void ReceiverStats::restartAt(uint16_t seq) {
  baseSeq_ = seq;
  maxSeq_ = seq;
  cycles_ = 0;
  received_ = 0;
  expectedPrior_ = receivedPrior_ = 0;
  ++restarts_;
}

void ReceiverStats::OnPacket(uint16_t seq, uint32_t rtpTs, uint32_t ssrc, uint32_t arrival) {
  if (received_ == 0 || ssrc != ssrc_) {
    ssrc_ = ssrc;
    restartAt(seq);
    transit_ = int64_t{arrival} - rtpTs;
    jitter_ = 0;
  }
  // The 16-bit difference survives the wrap: from 65535 to 0 it is 1, and seq < maxSeq_ then adds
  // a cycle. Packets up to 99 behind give 65437 or more and are only counted; what lies between
  // restarts the count.
  uint16_t delta = static_cast<uint16_t>(seq - maxSeq_);
  if (delta < kMaxDropout) {
    if (seq < maxSeq_) cycles_ += kSeqMod;
    maxSeq_ = seq;
  } else if (delta <= kSeqMod - kMaxMisorder) {
    restartAt(seq);  // a large jump: the source restarted
  }
  ++received_;
  int64_t transit = static_cast<int32_t>(arrival - rtpTs);
  int64_t d = transit - transit_;
  transit_ = transit;
  jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
}

void ReceiverStats::OnSenderReport(const SenderReport& sr,
                                   std::chrono::steady_clock::time_point at) {
  lsr_ = static_cast<uint32_t>(sr.ntp >> 16);
  lsrAt_ = at;
}

ReceiverStats::Block ReceiverStats::MakeBlock(std::chrono::steady_clock::time_point now) {
  uint32_t extendedMax = cycles_ + maxSeq_;
  // Starting at 65533 and reaching 8 after one wrap gives 65544 - 65533 + 1 = 12 expected; with 10
  // received, 2 are lost. Duplicates count as received, so the loss can be negative.
  uint32_t expected = extendedMax - baseSeq_ + 1;
  int64_t lost = int64_t{expected} - received_;
  lost = std::clamp<int64_t>(lost, -0x800000, 0x7fffff);
  uint32_t expectedInterval = expected - expectedPrior_;
  uint32_t receivedInterval = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  int64_t lostInterval = int64_t{expectedInterval} - receivedInterval;
  uint8_t fraction = 0;
  if (expectedInterval != 0 && lostInterval > 0) {
    fraction = static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
  }
  uint32_t dlsr = 0;
  if (lsrAt_) {
    auto delay = std::chrono::duration<double>(now - *lsrAt_).count();
    // In units of 1/65536 s, so half a second is 32768.
    dlsr = static_cast<uint32_t>(delay * 65536.0);
  }
  return Block{
      ssrc_, fraction, static_cast<int32_t>(lost), extendedMax, static_cast<uint32_t>(jitter_),
      lsr_,  dlsr};
}

void ReceiverStats::CopyTo(ReceiverStats& report) const {
  uint32_t expectedPrior = report.expectedPrior_, receivedPrior = report.receivedPrior_;
  // The counting object does not advance its own interval marks, so the report's marks are kept.
  // After a restart they belong to the old sequence, and the cleared ones are taken instead.
  bool sameRun = report.restarts_ == restarts_;
  report = *this;
  if (sameRun) {
    report.expectedPrior_ = expectedPrior;
    report.receivedPrior_ = receivedPrior;
  }
}

std::string BuildReceiverReport(uint32_t ssrc, const ReceiverStats::Block& b,
                                std::string_view cname) {
  std::string out;
  out.push_back(static_cast<char>(0x81));  // V=2, RC=1
  out.push_back(static_cast<char>(201));
  out.push_back(0);
  out.push_back(7);  // 8 words - 1
  put32(out, ssrc);
  put32(out, b.ssrc);
  // The mask keeps the low 24 bits in two's complement, so -1 becomes 0xffffff.
  put32(out,
        (uint32_t{b.fraction_lost} << 24) | (static_cast<uint32_t>(b.cumulative_lost) & 0xffffff));
  put32(out, b.extended_highest_seq);
  put32(out, b.jitter);
  put32(out, b.lsr);
  put32(out, b.dlsr);

  // SDES with one chunk: SSRC, CNAME item, end marker, padded to 32 bits.
  std::string_view name = cname.substr(0, 255);
  // For "nvr" this is 10, padded to 12; the final append then writes 3 zeros, the end marker
  // included.
  size_t chunk = 4 + 2 + name.size() + 1;
  size_t padded = (chunk + 3) & ~size_t{3};
  out.push_back(static_cast<char>(0x81));
  out.push_back(static_cast<char>(202));
  size_t words = padded / 4;  // header word not counted: length = total words - 1
  out.push_back(static_cast<char>(words >> 8));
  out.push_back(static_cast<char>(words & 0xff));
  put32(out, ssrc);
  out.push_back(1);
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  out.append(padded - chunk + 1, '\0');
  return out;
}

}  // namespace nvr::rtsp::rtcp
