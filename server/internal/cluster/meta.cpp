/*
 * Packs a node's id, port and API address into bytes and reads each field back separately, so that
 * metadata cut short still yields the fields it holds whole.
 */
#include "server/internal/cluster/meta.h"

namespace nvr::cluster {

gossip::Bytes EncodeNodeMeta(const models::UUID& nodeID, uint16_t syncPort,
                             std::string_view apiAddress) {
  gossip::Bytes b;
  b.reserve(19 + apiAddress.size());
  b.push_back(kMetaVersion);
  b.insert(b.end(), nodeID.Bytes().begin(), nodeID.Bytes().end());
  b.push_back(static_cast<uint8_t>(syncPort >> 8));
  b.push_back(static_cast<uint8_t>(syncPort & 0xff));
  b.insert(b.end(), apiAddress.begin(), apiAddress.end());
  return b;
}

models::UUID NodeIDFromMeta(const gossip::Bytes& meta) {
  if (meta.size() <= 16 || meta[0] != kMetaVersion) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 1; i <= 16; ++i) {
    hex += kHex[meta[i] >> 4];
    hex += kHex[meta[i] & 0xf];
  }
  // The id is parsed from text, hence the 32 hex digits built above; a byte 0x1f adds "1f".
  return models::UUID::Parse(hex).value_or(models::UUID());
}

uint16_t SyncPortFromMeta(const gossip::Bytes& meta) {
  if (meta.size() <= 18 || meta[0] != kMetaVersion) return 0;
  return static_cast<uint16_t>(meta[17] << 8 | meta[18]);
}

std::string APIAddressFromMeta(const gossip::Bytes& meta) {
  // At 19 bytes the address is empty, so 20 is the least that holds one.
  if (meta.size() < 20 || meta[0] != kMetaVersion) return {};
  return std::string(meta.begin() + 19, meta.end());
}

}  // namespace nvr::cluster
