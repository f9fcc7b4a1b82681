/*
 * Keeps the current video parameter sets with the packet hub and the init segment with the MSE
 * hub. The MSE methods work under the lock that also covers the queues, so an init segment and the
 * fragments sent around it reach a subscriber in a consistent order.
 */
#include "server/pkg/media/hubs.h"

namespace nvr::media {

void PacketHub::UpdateVideoParams(VideoCodec codec, std::span<const uint8_t> vps,
                                  std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  std::unique_lock lock(pmu_);
  codec_ = codec;
  vps_.assign(vps.begin(), vps.end());
  sps_.assign(sps.begin(), sps.end());
  pps_.assign(pps.begin(), pps.end());
}

std::tuple<VideoCodec, Bytes, Bytes, Bytes> PacketHub::VideoParams() const {
  std::shared_lock lock(pmu_);
  return {codec_, vps_, sps_, pps_};
}

std::shared_ptr<MSEHub::Queue> MSEHub::Subscribe(const std::string& id) {
  auto q = std::make_shared<Queue>(buffer_);
  // Registration and the init offer share one write lock, so no Send can put a fragment ahead of
  // the init segment.
  std::unique_lock lock(mu_);
  replace(id, q);
  // The queue is new and empty: this cannot fail.
  if (initSeg_ && !initSeg_->empty()) q->TrySend(initSeg_);
  return q;
}

void MSEHub::SetInit(Item init, std::string codecs) {
  std::unique_lock lock(mu_);
  initSeg_ = std::move(init);
  codecs_ = std::move(codecs);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second->TrySend(initSeg_) == ChanStatus::Ok) {
      ++it;
      continue;
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    it->second->Close();
    // erase returns the next entry, so the iterator is advanced by hand only for subscribers that
    // are kept.
    it = subscribers_.erase(it);
  }
}

void MSEHub::CacheInit(Item init, std::string codecs) {
  std::unique_lock lock(mu_);
  initSeg_ = std::move(init);
  codecs_ = std::move(codecs);
}

std::string MSEHub::Codecs() const {
  std::shared_lock lock(mu_);
  return codecs_;
}

}  // namespace nvr::media
