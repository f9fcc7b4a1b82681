/*
 * Converts between RTP packets and their fields, which sit in a 12-byte big-endian header. Parsing
 * copies no payload: the result holds views into the caller's bytes, which must outlive it.
 * Building copies the payload into new bytes that share one allocation with their view.
 */
#include "server/platform/codec/rtp.h"

#include <algorithm>

namespace nvr::codec {

namespace {
const Error kNeedMorePackets = Error::Fixed("need more packets");
}  // namespace

// Returned for nearly every packet by every reader thread.
const Error ErrNeedMorePackets = Error::Unowned(kNeedMorePackets);

namespace {
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

constexpr size_t kHeaderSize = 12;

// The view and the bytes it borrows, in one allocation.
struct ownedRtpPacket {
  RtpPacket view;
  Bytes wire;
};
}  // namespace

std::optional<RtpPacket> ParseRtpPacket(ByteView d) {
  if (d.size() < kHeaderSize || (d[0] >> 6) != 2) return std::nullopt;
  RtpPacket p;
  p.raw = d;
  p.marker = (d[1] & 0x80) != 0;
  p.payload_type = d[1] & 0x7F;
  p.sequence_number = get16(&d[2]);
  p.timestamp = get32(&d[4]);
  p.ssrc = get32(&d[8]);
  // The low four bits count 4-byte CSRC entries, so a first byte of 0x82 puts the payload at 12 +
  // 8 = 20.
  size_t offset = kHeaderSize + 4 * size_t{uint8_t(d[0] & 0x0F)};
  if (offset > d.size()) return std::nullopt;
  if (d[0] & 0x10) {
    if (offset + 4 > d.size()) return std::nullopt;
    // The length counts 32-bit words after the extension's own 4-byte header: 2 means 12 bytes to
    // skip.
    offset += 4 + 4 * size_t{get16(&d[offset + 2])};
    if (offset > d.size()) return std::nullopt;
  }
  size_t end = d.size();
  if (d[0] & 0x20) {
    size_t pad = d[end - 1];
    // The last byte counts the padding including itself, so 0 is invalid; padding may also leave
    // an empty payload.
    if (pad == 0 || offset + pad > end) return std::nullopt;
    end -= pad;
  }
  p.payload = d.subspan(offset, end - offset);
  return p;
}

SharedRtpPacket BuildRtpPacket(const RtpHeader& h, ByteView payload) {
  auto owned = std::make_shared<ownedRtpPacket>();
  Bytes& b = owned->wire;
  b.resize(kHeaderSize + payload.size());
  b[0] = 0x80;
  b[1] = uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
  put16(&b[2], h.sequence_number);
  put32(&b[4], h.timestamp);
  put32(&b[8], h.ssrc);
  std::ranges::copy(payload, b.begin() + kHeaderSize);
  owned->view =
      RtpPacket{h.marker, uint8_t(h.payload_type & 0x7F),   h.sequence_number, h.timestamp,
                h.ssrc,   ByteView(b).subspan(kHeaderSize), ByteView(b)};
  // The aliasing pointer points at the view but keeps the whole allocation, wire bytes included,
  // alive.
  return SharedRtpPacket(owned, &owned->view);
}

}  // namespace nvr::codec
