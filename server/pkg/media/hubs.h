#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/pkg/media/media.h"
#include "server/platform/codec/rtp.h"
#include "server/platform/core/channel.h"

namespace nvr::media {

// One producer (a sink of the capture session) hands items to many live
// consumers. Send never waits on a consumer: a full queue loses the item for
// that subscriber only, counted in Dropped. Items are immutable and shared:
// every subscriber receives a pointer to the same one, so a delivery costs a
// reference, never a copy. A closed queue means the end of the stream for its
// consumer.
template <class T>
class fanoutHub {
 public:
  using Item = std::shared_ptr<const T>;
  using Queue = Channel<Item>;

  explicit fanoutHub(size_t buffer) : buffer_(buffer) {}
  fanoutHub(const fanoutHub&) = delete;
  fanoutHub& operator=(const fanoutHub&) = delete;

  // A new queue under `id`; a queue already registered under it is closed.
  std::shared_ptr<Queue> Subscribe(const std::string& id) {
    auto q = std::make_shared<Queue>(buffer_);
    std::unique_lock lock(mu_);
    replace(id, q);
    return q;
  }

  // Removes and closes the id's queue; an unknown id changes nothing.
  void Unsubscribe(const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = find(id);
    if (it == subscribers_.end()) return;
    it->second->Close();
    subscribers_.erase(it);
  }

  // Offers the item to every queue. The read lock is held for the whole pass
  // because queues are closed only under the write lock, so nothing is ever
  // offered to a closed queue; TrySend itself never blocks.
  void Send(const Item& item) {
    std::shared_lock lock(mu_);
    for (auto& [id, q] : subscribers_) {
      if (q->TrySend(item) != ChanStatus::Ok) dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  bool HasSubscribers() const {
    std::shared_lock lock(mu_);
    return !subscribers_.empty();
  }

  size_t subscriberCount() const {
    std::shared_lock lock(mu_);
    return subscribers_.size();
  }

  // Closes and removes every queue; later subscriptions work as before.
  void CloseAll() {
    std::unique_lock lock(mu_);
    for (auto& [id, q] : subscribers_) q->Close();
    subscribers_.clear();
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 protected:
  using Subscribers = std::vector<std::pair<std::string, std::shared_ptr<Queue>>>;

  typename Subscribers::iterator find(const std::string& id) {
    return std::ranges::find(subscribers_, id, &Subscribers::value_type::first);
  }
  // Under the write lock.
  void replace(const std::string& id, std::shared_ptr<Queue> q) {
    auto it = find(id);
    if (it == subscribers_.end()) {
      subscribers_.emplace_back(id, std::move(q));
      return;
    }
    it->second->Close();
    it->second = std::move(q);
  }

  mutable std::shared_mutex mu_;
  // A flat list: Send walks it for every item, subscriptions change rarely.
  Subscribers subscribers_;
  const size_t buffer_;
  std::atomic<uint64_t> dropped_{0};
};

inline constexpr size_t kRTPHubBuffer = 512;
inline constexpr size_t kMSEHubBuffer = 16;

// Video RTP packets for WebRTC sessions and the RTSP relay, with the
// parameter sets of the video they carry.
class PacketHub : public fanoutHub<codec::RtpPacket> {
 public:
  PacketHub() : fanoutHub(kRTPHubBuffer) {}

  void UpdateVideoParams(VideoCodec codec, std::span<const uint8_t> vps,
                         std::span<const uint8_t> sps, std::span<const uint8_t> pps);
  // Copies of (codec, VPS, SPS, PPS); H.264 and empty before any update.
  std::tuple<VideoCodec, Bytes, Bytes, Bytes> VideoParams() const;

 private:
  mutable std::shared_mutex pmu_;
  VideoCodec codec_ = VideoCodec::H264;
  Bytes vps_, sps_, pps_;
};

// Opus RTP packets for WebRTC sessions.
class AudioPacketHub : public fanoutHub<codec::RtpPacket> {
 public:
  AudioPacketHub() : fanoutHub(kRTPHubBuffer) {}
};

// Fragmented-MP4 messages for MSE sessions. A subscriber always starts with
// the current init segment; the init segment and its codecs text outlive
// reconnections of the capture session.
class MSEHub : public fanoutHub<Bytes> {
 public:
  MSEHub() : fanoutHub(kMSEHubBuffer) {}

  // A new queue under `id` (closing one of the same id) that starts with the
  // stored init segment, if any.
  std::shared_ptr<Queue> Subscribe(const std::string& id);
  // Stores the init segment and offers it to every subscriber. A subscriber
  // that cannot take it would go on with fragments it cannot decode, so its
  // queue is closed (the client reconnects and starts with the new init).
  void SetInit(Item init, std::string codecs);
  // Stores the init segment for later subscribers only.
  void CacheInit(Item init, std::string codecs);
  // Empty before the first init segment.
  std::string Codecs() const;

 private:
  Item initSeg_;        // guarded by mu_; null before the first
  std::string codecs_;  // guarded by mu_
};

}  // namespace nvr::media
