#pragma once

#include <optional>

#include "server/platform/codec/rtp.h"

namespace nvr::codec {

// The fmtp parameters of an RFC 3640 (MPEG4-GENERIC) AAC-hbr stream.
struct AacRtpParams {
  int size_length = 13;
  int index_length = 3;
  int index_delta_length = 3;
};

// Access units of one packet (or of several, when one unit was fragmented),
// with the RTP timestamp of the first.
struct AacUnits {
  uint32_t timestamp = 0;
  std::vector<Bytes> units;
};

// Rebuilds AAC access units from RFC 3640 packets: the AU-headers-length,
// one header per unit (size, then index or index delta), then the units. A
// unit larger than its packet is collected until the marker.
class AacDepacketizer {
 public:
  explicit AacDepacketizer(AacRtpParams params) : params_(params) {}
  // ErrNeedMorePackets while a fragmented unit is incomplete.
  Result<AacUnits> Push(const RtpPacket& pkt);

 private:
  AacRtpParams params_;
  Bytes fragment_;
  size_t fragmentSize_ = 0;  // the size its header announced
  uint32_t fragmentTimestamp_ = 0;
  bool inFragment_ = false;
  std::optional<uint16_t> lastSeq_;
};

// G.711 (PCMU, PCMA) payloads are the samples themselves, one byte each.
inline ByteView G711Samples(const RtpPacket& pkt) { return pkt.payload; }

}  // namespace nvr::codec
