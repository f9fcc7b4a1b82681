/*
 * Exercises the hubs with real queues: what a full queue loses, what happens to a queue that is
 * replaced or closed, and how init segments reach MSE subscribers. Most tests run on one thread
 * and read with TryRecv, so the counts are exact. One test runs a producer against several
 * subscribing threads and checks only the end state, because the interleaving varies.
 */
#include "server/pkg/media/hubs.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nvr::media {
namespace {

codec::SharedRtpPacket packet(uint16_t seq) {
  // The first payload byte is the low byte of the sequence number, which ties the payload to its
  // packet.
  const uint8_t payload[] = {uint8_t(seq), 1, 2, 3};
  return codec::BuildRtpPacket({.sequence_number = seq}, payload);
}

MSEHub::Item bytes(const Bytes& b) { return std::make_shared<const Bytes>(b); }

TEST(PacketHub, SlowSubscriberLosesOnlyItsOwnItems) {
  PacketHub hub;
  auto slow = hub.Subscribe("slow");
  auto fast = hub.Subscribe("fast");
  std::vector<uint16_t> fastGot;
  // Well above the queue size of 512, so the queue that is never read must overflow.
  const int kSent = 2000;
  auto firstSent = packet(0);
  for (int i = 0; i < kSent; ++i) {
    hub.Send(i == 0 ? firstSent
                    : packet(uint16_t(i)));  // returns at once although "slow" never reads
    while (auto p = fast->TryRecv()) fastGot.push_back((*p)->sequence_number);
  }
  ASSERT_EQ(fastGot.size(), size_t(kSent));
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(fastGot[i], uint16_t(i));
  EXPECT_EQ(slow->Len(), kRTPHubBuffer);
  // 2000 sent less 512 queued leaves 1488 lost.
  EXPECT_EQ(hub.Dropped(), uint64_t(kSent) - kRTPHubBuffer);
  // The slow subscriber kept the oldest packets: the very packet sent, not a copy.
  auto first = slow->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->sequence_number, 0);
  // Comparing addresses shows that the hub passes on the pointer and does not clone the packet.
  EXPECT_EQ(first->get(), firstSent.get());
  EXPECT_EQ((*first)->payload[0], 0);
}

TEST(PacketHub, SubscriptionLifecycle) {
  PacketHub hub;
  hub.Send(packet(1));
  EXPECT_EQ(hub.Dropped(), 0u) << "no subscriber, nothing counted";
  EXPECT_FALSE(hub.HasSubscribers());

  auto a = hub.Subscribe("x");
  auto b = hub.Subscribe("x");
  EXPECT_TRUE(a->Closed()) << "a second subscription under the same id replaces the first";
  EXPECT_EQ(hub.subscriberCount(), 1u);
  hub.Send(packet(2));
  // The replaced queue was closed before this packet was sent and holds nothing; only b receives
  // it.
  EXPECT_FALSE(a->TryRecv());
  EXPECT_EQ((*b->TryRecv())->sequence_number, 2);

  hub.Unsubscribe("unknown");
  EXPECT_EQ(hub.subscriberCount(), 1u);
  hub.CloseAll();
  EXPECT_TRUE(b->Closed());
  EXPECT_FALSE(hub.HasSubscribers());
  auto c = hub.Subscribe("x");
  hub.Send(packet(3));
  EXPECT_EQ((*c->TryRecv())->sequence_number, 3) << "the hub stays usable after CloseAll";

  auto [codec, vps, sps, pps] = hub.VideoParams();
  EXPECT_EQ(codec, VideoCodec::H264);
  EXPECT_TRUE(vps.empty() && sps.empty() && pps.empty());
  // Sets of different lengths and values, so a mix-up between VPS and SPS would show.
  const Bytes v = {1}, s = {2, 3}, p = {4};
  hub.UpdateVideoParams(VideoCodec::H265, v, s, p);
  auto [codec2, vps2, sps2, pps2] = hub.VideoParams();
  EXPECT_EQ(codec2, VideoCodec::H265);
  EXPECT_EQ(sps2, s);
}

TEST(PacketHub, UnsubscribeWhileSending) {
  AudioPacketHub hub;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    // The counter may wrap around; the sequence numbers are not checked in this test.
    for (uint16_t i = 0; !stop; ++i) hub.Send(packet(i));
  });
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&hub, c] {
      Context ctx;
      for (int round = 0; round < 50; ++round) {
        // Each thread has its own id, so no thread closes another's queue by subscribing.
        std::string id = "c" + std::to_string(c);
        auto q = hub.Subscribe(id);
        for (int n = 0; n < 20; ++n) {
          if (!q->Recv(ctx)) break;
        }
        hub.Unsubscribe(id);
        // Whatever was queued drains, then the queue reports its end.
        while (q->TryRecv()) {
        }
        EXPECT_TRUE(q->Closed());
      }
    });
  }
  // The producer must run until the consumers are done: a consumer may be waiting in Recv for the
  // next packet, so stop is set only after these joins.
  for (auto& t : consumers) t.join();
  stop = true;
  producer.join();
  EXPECT_FALSE(hub.HasSubscribers());
}

TEST(MSEHub, SubscribersStartWithTheInitSegment) {
  MSEHub hub;
  auto early = hub.Subscribe("early");
  EXPECT_EQ(early->Len(), 0u) << "nothing before the first init segment";
  EXPECT_EQ(hub.Codecs(), "");

  const Bytes init = {'i', 'n', 'i', 't'}, frag = {'f'};
  hub.SetInit(bytes(init), "avc1.64001f,mp4a.40.2");
  hub.Send(bytes(frag));
  // The init segment was offered to the existing subscriber first, so it comes out before the
  // fragment.
  EXPECT_EQ(**early->TryRecv(), init);
  EXPECT_EQ(**early->TryRecv(), frag);
  EXPECT_EQ(hub.Codecs(), "avc1.64001f,mp4a.40.2");

  auto late = hub.Subscribe("late");
  hub.Send(bytes(frag));
  EXPECT_EQ(**late->TryRecv(), init);
  EXPECT_EQ(**late->TryRecv(), frag);

  const Bytes cached = {'c'};
  hub.CacheInit(bytes(cached), "hev1.1.6.L93.B0");
  EXPECT_FALSE(late->TryRecv()) << "CacheInit offers nothing to current subscribers";
  // A new subscriber gets the cached segment in place of the one stored by SetInit.
  EXPECT_EQ(**hub.Subscribe("later")->TryRecv(), cached);
  EXPECT_EQ(hub.Codecs(), "hev1.1.6.L93.B0");
}

TEST(MSEHub, SubscriberThatCannotTakeANewInitIsClosed) {
  MSEHub hub;
  const Bytes init = {1}, frag = {2};
  hub.SetInit(bytes(init), "avc1.42e01f");
  auto stuck = hub.Subscribe("stuck");
  auto reading = hub.Subscribe("reading");
  // The init segment already takes one of the 16 places in the stuck queue, so 15 of the 20
  // fragments fit and 5 are lost; the other queue is emptied each round.
  for (size_t i = 0; i < kMSEHubBuffer + 4; ++i) {
    hub.Send(bytes(frag));
    while (reading->TryRecv()) {
    }
  }
  EXPECT_EQ(stuck->Len(), kMSEHubBuffer);
  const Bytes init2 = {3};
  hub.SetInit(bytes(init2), "avc1.640028");
  // The full queue has no room for the new init segment and is closed and removed, which leaves
  // one subscriber; lost fragments alone did not close it.
  EXPECT_TRUE(stuck->Closed());
  EXPECT_FALSE(reading->Closed());
  EXPECT_EQ(**reading->TryRecv(), init2);
  EXPECT_EQ(hub.subscriberCount(), 1u);
}

}  // namespace
}  // namespace nvr::media
