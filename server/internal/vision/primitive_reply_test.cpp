#include "server/internal/vision/primitive_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nvr::vision {
namespace {

namespace v1 = ::vision::v1;

std::string entry(const std::string& key) {
  v1::PrimitiveList one;
  one.add_primitives()->set_key(key);
  return one.SerializeAsString();
}

// What the reader hands on and counts, and where it gives up, over replies as
// an analyzer may send them.
TEST(PrimitiveReply, TakesTheFirstEntriesAndOnlyCountsTheRest) {
  const std::string badUTF8 = entry(std::string("\xff\xfe", 2));
  const std::string laterField("\x10\x07", 2);  // field 2, a number: a later protocol's
  struct Case {
    std::string name;
    std::string bytes;
    size_t wanted;  // entries `take` takes before it says no more
    std::vector<std::string> wantTaken;
    std::optional<size_t> wantEntries;  // nothing: a failure
  };
  const std::vector<Case> cases{
      {"empty", "", 5, {}, 0},
      {"all taken", entry("a") + entry("b"), 5, {"a", "b"}, 2},
      {"the rest counted", entry("a") + entry("b") + entry("c"), 2, {"a", "b"}, 3},
      {"a field of a later protocol skipped", laterField + entry("a"), 5, {"a"}, 1},
      {"no UTF-8 past the taken ones never read", entry("a") + badUTF8, 1, {"a"}, 2},
      {"no UTF-8 among the taken ones", entry("a") + badUTF8, 5, {"a"}, std::nullopt},
      {"cut inside an entry", (entry("a") + entry("b")).substr(0, 8), 5, {"a"}, std::nullopt},
      {"a tag of zero", entry("a") + std::string(1, '\0'), 5, {"a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Slice slice(c.bytes);
    grpc::ByteBuffer reply(&slice, 1);
    std::vector<std::string> taken;
    Result<size_t> entries = ReadPrimitiveList(reply, [&](const v1::Primitive& p) {
      taken.push_back(p.key());
      return taken.size() < c.wanted;
    });
    EXPECT_EQ(taken, c.wantTaken);
    if (c.wantEntries) {
      ASSERT_TRUE(entries) << entries.error();
      EXPECT_EQ(*entries, *c.wantEntries);
    } else {
      EXPECT_FALSE(entries);
    }
  }
}

}  // namespace
}  // namespace nvr::vision
