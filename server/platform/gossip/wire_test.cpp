/*
 * Tests the wire format, the broadcast queue and the choice of the advertised address, all in
 * memory. The wire tests encode samples, then damage copies of good encodings and expect a
 * refusal. The offsets of that damage are sums of field sizes in encoding order, so a change of
 * the format has to change them too. The queue tests pin how often and in what order broadcasts go
 * out, and the last test runs address selection over a made-up list of interfaces.
 */
#include "server/platform/gossip/wire.h"

#include <gtest/gtest.h>

#include "server/platform/gossip/advertise.h"
#include "server/platform/gossip/broadcast_queue.h"

namespace nvr::gossip {
namespace {

namespace ip = boost::asio::ip;

Endpoint ep(const char* a, uint16_t port = 7946) { return {ip::make_address(a), port}; }

TEST(WireTest, EveryMessageSurvivesARoundTrip) {
  // No field has its default value, so one that is lost on the way shows up in the comparison. The
  // metadata is exactly at the 512-byte limit.
  Member state{"node-2", ip::make_address("::1"), 7000, Bytes(512, 7), Member::State::Dead, 9};
  // One sample of each alternative of Message, with the extremes of sequence number and port among
  // them. A new alternative has to be added here by hand.
  std::vector<wire::Message> all = {
      wire::Ping{1, "node-2", "node-1", ep("10.0.0.1")},
      wire::IndirectPing{0xffffffff, ep("fd00::5", 1), "node-3", "node-1", ep("10.0.0.1")},
      wire::Ack{42},
      wire::Alive{3, "node-4", ep("192.168.1.9", 65535), Bytes(512, 1)},
      wire::Suspect{4, "node-4", "node-1"},
      wire::Dead{5, "node-4", "node-4"},
      wire::User{"node-1", Bytes{'{', '}'}},
      wire::PushPull{true, {state, state}, Bytes{1, 2, 3}},
      wire::ErrorMsg{"duplicate node name"},
  };
  for (const wire::Message& m : all) {
    SCOPED_TRACE(m.index());
    auto back = wire::DecodeBody(wire::Encode(m));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), m);
  }
  std::vector<Bytes> parts;
  for (const auto& m : all) parts.push_back(wire::Encode(m));
  auto compound = wire::DecodeBody(wire::EncodeCompound(parts));
  ASSERT_TRUE(compound) << compound.error();
  // The comparison covers order as well: parts come out as they went in.
  EXPECT_EQ(*compound, all);
}

// Bodies that passed authentication but must still be refused.
TEST(WireTest, MalformedBodiesAreRefused) {
  // One-letter names keep the offsets short: type at 0, seq at 1 to 4, the target's length at 5,
  // the source's at 7, the address family at 9.
  Bytes ping = wire::Encode(wire::Ping{1, "b", "a", ep("10.0.0.1")});
  Bytes alive = wire::Encode(wire::Alive{1, "a", ep("10.0.0.1"), {}});
  // Works on a copy, so the good encodings can be reused by several cases. The patch has to fit
  // inside the body, since nothing is grown.
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + long(at));
    return b;
  };
  auto cut = [](Bytes b, size_t n) { return Bytes(b.begin(), b.end() - long(n)); };
  Bytes bigMeta = wire::Encode(wire::Alive{1, "a", ep("10.0.0.1"), Bytes(512, 0)});
  // Offset 14 follows type, incarnation, name, family with address, and port. The old protocol
  // byte now counts as the 513th byte of metadata.
  bigMeta = with(bigMeta, 1 + 4 + 2 + 5 + 2, {0x02, 0x01});  // meta length 513 (bytes follow)
  bigMeta.push_back(1);  // the protocol byte, so that only the length is wrong
  Bytes manyStates = {uint8_t(wire::Type::PushPull), 0, 0x10, 0x01};  // 4097 states
  auto compound = [](std::vector<Bytes> parts) { return wire::EncodeCompound(parts); };
  // The inner compound is valid by itself, so the nesting alone is at fault.
  Bytes compoundOfCompound = compound({compound({ping})});
  Bytes shortCompound = compound({ping});
  // Takes the last byte of the ping's port, while the header still announces the full length.
  shortCompound.pop_back();
  Bytes longPartCount = compound({ping});
  // Byte 1 is the part count; 200 parts would need 400 bytes of lengths.
  longPartCount[1] = 200;  // more lengths than bytes
  Bytes trailing = ping;
  trailing.push_back(0);

  struct Case {
    std::string_view name;
    Bytes body;
  };
  // The state byte patched in the push-pull case sits at 19: type, join flag, member count, name,
  // family with address, port, metadata length and incarnation come before it. Its 4 is one past
  // Left.
  for (const Case& c : {
           Case{"empty", {}},
           Case{"unknown type", {4, 0, 0, 0, 1}},
           Case{"type 0", {0}},
           Case{"truncated ping", cut(ping, 1)},
           Case{"string longer than the packet", with(ping, 5, {0xff})},
           Case{"address family 5", with(ping, 1 + 4 + 2 + 2, {5})},
           Case{"trailing byte", trailing},
           Case{"metadata over 512 bytes", bigMeta},
           Case{"protocol version 2 in alive", with(alive, alive.size() - 1, {2})},
           Case{"push-pull of 4097 members", manyStates},
           Case{"push-pull state 4",
                with(wire::Encode(
                         wire::PushPull{false, {Member{"a", ip::make_address("10.0.0.1"), 1}}, {}}),
                     1 + 1 + 2 + 2 + 5 + 2 + 2 + 4, {4})},
           Case{"nested compound", compoundOfCompound},
           Case{"compound part cut short", shortCompound},
           Case{"compound count past the end", longPartCount},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(wire::DecodeBody(c.body));
  }
}

TEST(WireTest, PacketsAndFramesVerifyBeforeAnythingIsRead) {
  Key key = GossipKey("secret"), other = GossipKey("other");
  Bytes body = wire::Encode(wire::Ack{7});
  Bytes packet = wire::SealPacket(key, body);
  // An Ack is a type byte and a u32, so this is 17 + 5 = 22 bytes.
  ASSERT_EQ(packet.size(), wire::kHeaderSize + body.size());
  auto opened = wire::OpenPacket(key, packet);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), body);

  // Flips the lowest bit of one byte in a copy, the smallest change a tag has to notice.
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 1;
    return b;
  };
  struct Case {
    std::string_view name;
    Key key;
    Bytes datagram;
  };
  // The oversized case carries a correct tag over 1400 bytes of body, 1417 in all, so its size
  // alone gets it refused.
  for (const Case& c : {
           Case{"other key", other, packet},
           Case{"body changed", key, flip(packet, packet.size() - 1)},
           Case{"tag changed", key, flip(packet, 3)},
           Case{"version 2", key, flip(packet, 0)},
           Case{"header only", key, Bytes(packet.begin(), packet.begin() + wire::kHeaderSize - 1)},
           Case{"over 1400 bytes", key, wire::SealPacket(key, Bytes(1400, 0))},
           Case{"garbage", key, Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
       }) {
    SCOPED_TRACE(c.name);
    auto r = wire::OpenPacket(c.key, c.datagram);
    ASSERT_FALSE(r);
    // Each refusal gives the same error, whatever its cause, so callers can test for this one.
    EXPECT_TRUE(Is(r.error(), wire::ErrAuth));
  }

  Bytes frame = wire::SealFrame(key, body);
  // Both spans point into frame, which must stay unchanged while they are used.
  std::span<const uint8_t> header(frame.data(), wire::kFrameHeaderSize);
  std::span<const uint8_t> rest(frame.data() + wire::kFrameHeaderSize,
                                frame.size() - wire::kFrameHeaderSize);
  EXPECT_EQ(wire::FrameBodyLength(header).value_or(0), body.size());
  EXPECT_TRUE(wire::VerifyFrame(key, header, rest));
  EXPECT_FALSE(wire::VerifyFrame(other, header, rest));
  // A datagram's tag does not pass as a frame's: the domains differ.
  Bytes asFrame = {0, 0, 0, uint8_t(body.size())};
  // Takes the 16 tag bytes that follow the packet's version byte. Key, body and announced length
  // all match, which leaves the domain as the sole difference.
  asFrame.insert(asFrame.end(), packet.begin() + 1, packet.begin() + wire::kHeaderSize);
  EXPECT_FALSE(wire::VerifyFrame(key, asFrame, rest));
  Bytes huge = {0x00, 0x40, 0x00, 0x01};  // 4 MiB + 1
  // Padded to a full 20-byte header, so that the length is refused for its value and not as a
  // short header.
  huge.resize(wire::kFrameHeaderSize);
  EXPECT_FALSE(wire::FrameBodyLength(huge));
}

TEST(WireTest, EndpointTextPutsIPv6InBrackets) {
  EXPECT_EQ(ep("127.0.0.2").ToString(), "127.0.0.2:7946");
  EXPECT_EQ(ep("fd00::1", 80).ToString(), "[fd00::1]:80");
}

TEST(BroadcastQueueTest, RetransmitLimitGrowsWithTheLogOfTheClusterSize) {
  struct Case {
    int n, limit;
  };
  // With a multiplier of 3 the limit rises by 3 at each power of ten: 9 members give 3, 10 give 6
  // and 100 give 9.
  for (const Case& c :
       {Case{1, 3}, Case{9, 3}, Case{10, 6}, Case{99, 6}, Case{100, 9}, Case{999, 9}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(BroadcastQueue::RetransmitLimit(3, c.n), c.limit);
    int n = c.n, finished = 0, sent = 0;
    BroadcastQueue q(3, [&] { return n; });
    q.Queue({Bytes(10, 1), std::nullopt, [&] { ++finished; }});
    while (!q.Get(2, 1000).empty()) ++sent;
    // The loop drains the queue, so the number of sends equals the limit, and the callback has run
    // once by the end.
    EXPECT_EQ(sent, c.limit);
    EXPECT_EQ(finished, 1);
  }
}

TEST(BroadcastQueueTest, FewestTransmitsFirstWithinTheLimitAndNewerReplacesOlder) {
  int finished = 0;
  BroadcastQueue q(3, [] { return 1; });
  q.Queue({Bytes(10, 'a'), "node-1", [&] { ++finished; }});
  q.Queue({Bytes(10, 'b'), "node-1", nullptr});  // replaces 'a'
  // Being replaced finishes a broadcast too: the callback of 'a' runs although it was never sent.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(q.Len(), 1u);
  q.Queue({Bytes(10, 'u'), std::nullopt, nullptr});
  q.Queue({Bytes(10, 'v'), std::nullopt, nullptr});  // user broadcasts never replace
  EXPECT_EQ(q.Len(), 3u);

  // Each broadcast costs its 10 bytes plus the 2 of overhead passed first, so a limit of 12 has
  // room for one and 24 for two.
  EXPECT_EQ(q.Get(2, 12), std::vector<Bytes>{Bytes(10, 'v')});  // newest of the untransmitted
  auto next = q.Get(2, 24);
  // 'v' has been sent once and waits behind these two, which have not been sent; of them the newer
  // goes first.
  EXPECT_EQ(next, (std::vector<Bytes>{Bytes(10, 'u'), Bytes(10, 'b')}));
  EXPECT_TRUE(q.Get(2, 11).empty());  // nothing fits
}

TEST(AdvertiseTest, NeverAnUnspecifiedAddress) {
  // The order is deliberate: wan stands before lan, so the private address has to win by
  // preference and not by position, and down0 has a private address that must still be passed
  // over.
  std::vector<Interface> ifs = {
      {"lo", ip::make_address("127.0.0.1"), true, true},
      {"down0", ip::make_address("10.1.1.1"), false, false},
      {"v6", ip::make_address("fd00::1"), true, false},
      {"wan", ip::make_address("203.0.113.5"), true, false},
      {"lan", ip::make_address("192.168.1.20"), true, false},
  };
  // Without the lan entry, the public address is the best one left.
  std::vector<Interface> publicOnly = {ifs[0], ifs[3]};
  std::vector<Interface> loopbackOnly = {ifs[0]};
  struct Case {
    std::string_view name;
    std::string advertise, bind;
    std::vector<Interface> ifs;
    std::string want;  // empty: an error
  };
  for (const Case& c : {
           Case{"advertise wins", "10.9.9.9", "0.0.0.0", ifs, "10.9.9.9"},
           Case{"concrete bind", "", "127.0.0.2", ifs, "127.0.0.2"},
           Case{"wildcard: private IPv4 first", "", "0.0.0.0", ifs, "192.168.1.20"},
           Case{"v6 wildcard too", "", "::", ifs, "192.168.1.20"},
           Case{"advertise 0.0.0.0 is a wildcard", "0.0.0.0", "0.0.0.0", ifs, "192.168.1.20"},
           Case{"else any up IPv4", "", "0.0.0.0", publicOnly, "203.0.113.5"},
           Case{"only loopback", "", "0.0.0.0", loopbackOnly, ""},
           Case{"not an address", "", "localhost", ifs, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ChooseAdvertiseAddr(c.advertise, c.bind, c.ifs);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->to_string(), c.want);
    }
  }
  auto none = ChooseAdvertiseAddr("", "0.0.0.0", loopbackOnly);
  ASSERT_FALSE(none);
  // The text is pinned because it tells the operator which settings to change.
  EXPECT_EQ(none.error().Message(),
            "no usable address to advertise; set an explicit bind or advertise address");
}

}  // namespace
}  // namespace nvr::gossip
