#include "server/platform/codec/rtp.h"

#include <algorithm>

namespace nvr::codec {

const Error ErrNeedMorePackets = Error::Fixed("need more packets");

namespace {
void put16(Bytes& b, uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
}  // namespace

Bytes RtpPacket::Marshal() const {
  Bytes b;
  size_t ncsrc = std::min<size_t>(csrc.size(), 15);
  size_t ext_words = extension ? extension_data.size() / 4 : 0;
  b.reserve(12 + 4 * ncsrc + (extension ? 4 + 4 * ext_words : 0) + payload.size());
  b.push_back(0x80 | (extension ? 0x10 : 0) | ncsrc);
  b.push_back((marker ? 0x80 : 0) | (payload_type & 0x7F));
  put16(b, sequence_number);
  put32(b, timestamp);
  put32(b, ssrc);
  for (size_t i = 0; i < ncsrc; ++i) put32(b, csrc[i]);
  if (extension) {
    put16(b, extension_profile);
    put16(b, static_cast<uint16_t>(ext_words));
    b.insert(b.end(), extension_data.begin(), extension_data.begin() + ext_words * 4);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Result<RtpPacket> ParseRtpPacket(ByteView d) {
  if (d.size() < 12) return Fail("rtp: packet too short");
  if ((d[0] >> 6) != 2) return Fail("rtp: bad version");
  RtpPacket p;
  bool padding = d[0] & 0x20;
  p.extension = d[0] & 0x10;
  size_t ncsrc = d[0] & 0x0F;
  p.marker = d[1] & 0x80;
  p.payload_type = d[1] & 0x7F;
  p.sequence_number = get16(&d[2]);
  p.timestamp = get32(&d[4]);
  p.ssrc = get32(&d[8]);
  size_t pos = 12;
  if (d.size() < pos + 4 * ncsrc) return Fail("rtp: truncated csrc list");
  for (size_t i = 0; i < ncsrc; ++i, pos += 4) p.csrc.push_back(get32(&d[pos]));
  if (p.extension) {
    if (d.size() < pos + 4) return Fail("rtp: truncated extension");
    p.extension_profile = get16(&d[pos]);
    size_t words = get16(&d[pos + 2]);
    pos += 4;
    if (d.size() < pos + 4 * words) return Fail("rtp: truncated extension");
    p.extension_data.assign(d.begin() + pos, d.begin() + pos + 4 * words);
    pos += 4 * words;
  }
  size_t end = d.size();
  if (padding) {
    size_t pad = d[end - 1];
    if (pad == 0 || pad > end - pos) return Fail("rtp: bad padding");
    end -= pad;
  }
  p.payload.assign(d.begin() + pos, d.begin() + end);
  return p;
}

}  // namespace nvr::codec
