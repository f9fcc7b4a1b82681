/*
 * Checks the lengths in an AAC packet, then either copies out its whole units or adds its data to
 * a fragment kept between calls. A packet is a fragment when its single header announces more
 * bytes than the packet holds. Packets must be pushed in sequence order, since a gap or a changed
 * timestamp abandons the fragment.
 */
#include "server/platform/codec/rtp_audio.h"

namespace nvr::codec {

Result<AacUnits> AacDepacketizer::Push(const RtpPacket& pkt) {
  bool gap = lastSeq_ && uint16_t(*lastSeq_ + 1) != pkt.sequence_number;
  lastSeq_ = pkt.sequence_number;
  if (gap || (inFragment_ && pkt.timestamp != fragmentTimestamp_)) inFragment_ = false;

  ByteView p = pkt.payload;
  if (p.size() < 2) return Fail("aac rtp: short payload");
  size_t headerBits = size_t(p[0]) << 8 | p[1];
  // The length is in bits and rounds up to whole bytes: 16 gives 2, 17 gives 3.
  size_t headerBytes = (headerBits + 7) / 8;
  if (headerBits == 0 || 2 + headerBytes > p.size()) return Fail("aac rtp: bad AU-headers-length");
  // The lengths come from the camera's SDP: each is checked before any sum,
  // and an index field is at most one read of the bit reader.
  auto within = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  if (!within(params_.size_length, 1, 16) || !within(params_.index_length, 0, 32) ||
      !within(params_.index_delta_length, 0, 32)) {
    return Fail("aac rtp: bad parameters");
  }
  // With the default lengths of 13, 3 and 3 each header takes 16 bits, so 32 header bits announce
  // two units.
  const int first = params_.size_length + params_.index_length;
  const int next = params_.size_length + params_.index_delta_length;
  BitReader br(p.subspan(2, headerBytes));
  std::vector<size_t> sizes;
  for (size_t used = 0; used < headerBits;) {
    int bits = sizes.empty() ? first : next;
    // A header cut off by the announced length is an error. As size_length is at least 1, used
    // grows on each pass and the loop ends.
    if (used + bits > headerBits) return Fail("aac rtp: bad AU header");
    sizes.push_back(br.U(params_.size_length));
    br.U(bits - params_.size_length);  // index or index delta: units arrive in order
    used += bits;
  }
  if (!br.Ok() || sizes.empty()) return Fail("aac rtp: bad AU header");

  ByteView data = p.subspan(2 + headerBytes);
  if (sizes.size() == 1 && sizes[0] > data.size()) {
    // A fragment of one large unit: every packet repeats its full size.
    if (!inFragment_) {
      fragment_.clear();
      fragmentSize_ = sizes[0];
      fragmentTimestamp_ = pkt.timestamp;
      inFragment_ = true;
    }
    // The sum is checked before the insert, so the fragment never outgrows its announced size.
    if (fragmentSize_ != sizes[0] || fragment_.size() + data.size() > fragmentSize_) {
      inFragment_ = false;
      return Fail("aac rtp: inconsistent fragment");
    }
    fragment_.insert(fragment_.end(), data.begin(), data.end());
    // Only the marker ends a fragment: 1000 bytes and then 500 with the marker complete a unit of
    // 1500, while a marker after 1400 is an error.
    if (!pkt.marker) return Fail(ErrNeedMorePackets);
    inFragment_ = false;
    if (fragment_.size() != fragmentSize_) return Fail("aac rtp: incomplete fragment");
    return AacUnits{fragmentTimestamp_, {std::move(fragment_)}};
  }
  inFragment_ = false;
  AacUnits out{pkt.timestamp, {}};
  size_t pos = 0;
  for (size_t n : sizes) {
    // pos never passes data.size(), so the subtraction cannot wrap. One bad size rejects the whole
    // packet, including units already copied.
    if (n == 0 || n > data.size() - pos) return Fail("aac rtp: unit larger than its packet");
    out.units.emplace_back(data.begin() + pos, data.begin() + pos + n);
    pos += n;
  }
  return out;
}

}  // namespace nvr::codec
