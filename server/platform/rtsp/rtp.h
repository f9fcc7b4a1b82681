#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nvr::rtsp::rtcp {

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;  // 32.32 fixed point
  uint32_t rtp_timestamp = 0;
};

// The first SR of a compound packet.
std::optional<SenderReport> FindSenderReport(std::span<const uint8_t> compound);

// Reception statistics of one source for receiver reports (RFC 3550 A.1, A.3, A.8).
class ReceiverStats {
 public:
  // `arrival` is the arrival time in the track's clock units.
  void OnPacket(uint16_t seq, uint32_t rtp_ts, uint32_t ssrc, uint32_t arrival);
  void OnSenderReport(const SenderReport& sr, std::chrono::steady_clock::time_point at);
  bool HasPackets() const { return received_ > 0; }

  struct Block {
    uint32_t ssrc;
    uint8_t fraction_lost;
    int32_t cumulative_lost;  // 24 bits on the wire
    uint32_t extended_highest_seq;
    uint32_t jitter;
    uint32_t lsr, dlsr;
  };
  // The block for a report sent now; updates the interval counters.
  Block MakeBlock(std::chrono::steady_clock::time_point now);
  // Brings `report`, a copy kept for MakeBlock on another thread, up to date
  // with this one, which only counts packets: its interval counters are kept
  // unless the source restarted since (as MakeBlock on this one would see).
  void CopyTo(ReceiverStats& report) const;

 private:
  // Counts the sequence from `seq` on, as for a new source.
  void restartAt(uint16_t seq);

  uint32_t ssrc_ = 0;
  uint16_t maxSeq_ = 0;
  uint32_t cycles_ = 0, baseSeq_ = 0, received_ = 0;
  uint32_t expectedPrior_ = 0, receivedPrior_ = 0;
  uint32_t restarts_ = 0;  // of the counting, which clears the interval counters
  int64_t transit_ = 0;
  double jitter_ = 0;
  uint32_t lsr_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lsrAt_;
};

// A compound RR + SDES(CNAME) packet (RFC 3550 6.4.2, 6.5).
std::string BuildReceiverReport(uint32_t ssrc, const ReceiverStats::Block& block,
                                std::string_view cname);

}  // namespace nvr::rtsp::rtcp
