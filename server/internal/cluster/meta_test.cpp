/*
 * Encodes one node's metadata, then cuts or alters the bytes and checks that each reader returns
 * its field or the nil, zero or empty value, independently of the others.
 */
#include "server/internal/cluster/meta.h"

#include <gtest/gtest.h>

namespace nvr::cluster {
namespace {

TEST(NodeMeta, ReadersTakeOnlyWhatTheBytesHold) {
  const models::UUID id = models::UUID::Parse("0123456789abcdef0123456789abcdef").value();
  gossip::Bytes full = EncodeNodeMeta(id, 8080, "http://10.0.0.1:8080");
  // 19 bytes come before the address, which has 20 characters.
  ASSERT_EQ(full.size(), 19u + 20u);
  EXPECT_EQ(full[17], 0x1f);  // 8080, big-endian
  EXPECT_EQ(full[18], 0x90);

  struct tc {
    std::string name;
    gossip::Bytes meta;
    models::UUID id;
    uint16_t port;
    std::string api;
  };
  gossip::Bytes otherVersion = full;
  otherVersion[0] = 2;
  // The id fills bytes 1 to 16: 17 bytes hold it but no port, 16 lack its last byte.
  std::vector<tc> cases{
      {"whole", full, id, 8080, "http://10.0.0.1:8080"},
      {"no API address", EncodeNodeMeta(id, 8080, ""), id, 8080, ""},
      {"id only", gossip::Bytes(full.begin(), full.begin() + 17), id, 0, ""},
      {"too short for an id", gossip::Bytes(full.begin(), full.begin() + 16), {}, 0, ""},
      {"empty", {}, {}, 0, ""},
      {"another version", otherVersion, {}, 0, ""},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(NodeIDFromMeta(c.meta), c.id) << c.name;
    EXPECT_EQ(SyncPortFromMeta(c.meta), c.port) << c.name;
    EXPECT_EQ(APIAddressFromMeta(c.meta), c.api) << c.name;
  }
}

}  // namespace
}  // namespace nvr::cluster
