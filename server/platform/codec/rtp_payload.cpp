#include "server/platform/codec/rtp_payload.h"

#include <algorithm>

namespace nvr::codec::detail {

void AppendFragments(std::vector<Bytes>& out, ByteView nal, size_t skip,
                     std::span<const uint8_t> prefix, uint8_t type, size_t mtu) {
  const size_t piece = mtu - prefix.size() - 1;
  for (size_t pos = skip; pos < nal.size(); pos += piece) {
    size_t n = std::min(piece, nal.size() - pos);
    Bytes p;
    p.reserve(prefix.size() + 1 + n);
    p.insert(p.end(), prefix.begin(), prefix.end());
    p.push_back((pos == skip ? 0x80 : 0) | (pos + n == nal.size() ? 0x40 : 0) | type);
    p.insert(p.end(), nal.begin() + pos, nal.begin() + pos + n);
    out.push_back(std::move(p));
  }
}

void AppendAggregated(Bytes& packet, std::span<const ByteView> run) {
  for (ByteView n : run) {
    packet.push_back(uint8_t(n.size() >> 8));
    packet.push_back(uint8_t(n.size() & 0xFF));
    packet.insert(packet.end(), n.begin(), n.end());
  }
}

}  // namespace nvr::codec::detail
