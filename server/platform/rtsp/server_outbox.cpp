/*
 * Moves framed RTP packets and text replies towards one socket, choosing between an immediate send
 * and a queue. Offer tries the direct path while the state is idle and queues what remains; Reply
 * only queues. Whichever call moves the state out of idle returns true, and the strand then
 * alternates Take and Written until Take reports something other than a write. One mutex guards
 * the state, the queue and the sessions' share counters, so direct sends and queued writes keep
 * the stream in order.
 */
#include "server/platform/rtsp/server_outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "server/platform/codec/rtp_keyframe.h"
#include "server/platform/rtsp/message.h"
#include "server/platform/rtsp/server_session.h"

namespace nvr::rtsp::detail {
namespace {

// Packets sent at once by the writer's own thread.
constexpr size_t kDirectBatch = 64;
// Queued items handed to one gathered write.
constexpr size_t kWriteBatch = 128;

bool startsKeyframe(sdp::Codec c, codec::ByteView payload) {
  switch (c) {
    case sdp::Codec::H264:
      return codec::RTPIsKeyframeStart(payload, codec::VideoCodec::H264);
    case sdp::Codec::H265:
      return codec::RTPIsKeyframeStart(payload, codec::VideoCodec::H265);
    default:
      return true;  // every audio packet is a start
  }
}

// Whether a dropping session skips the packet; a keyframe's start ends the
// dropping.
bool skip(Session& s, sdp::Codec codec, const codec::RtpPacket& pkt) {
  if (!s.share.dropping) return false;
  if (!startsKeyframe(codec, pkt.payload)) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // The packet that ends the dropping is itself kept, though queueLocked may still refuse it for
  // space and start the dropping again.
  s.share.dropping = false;
  return false;
}

}  // namespace

OutItem OutItem::Reply(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  // The view points into the string held by the shared pointer, so moving the pointer or the item
  // leaves it valid.
  codec::ByteView v(reinterpret_cast<const uint8_t*>(owned->data()), owned->size());
  return OutItem{{}, 0, std::move(owned), v, nullptr};
}

bool Outbox::Offer(Session& s, uint8_t channel, sdp::Codec codec,
                   std::span<const codec::SharedRtpPacket> pkts) {
  std::lock_guard lock(mu_);
  if (state_ != State::kIdle && state_ != State::kWriting) return false;
  // A packet cut short lands in the queue, which ends this loop even when it was the batch's last
  // and n equals batch. Another direct send would then overtake its remaining bytes.
  while (!pkts.empty() && state_ == State::kIdle && queue_.empty()) {
    size_t batch = std::min(pkts.size(), kDirectBatch);
    size_t n = writeNowLocked(s, channel, codec, pkts.first(batch));
    pkts = pkts.subspan(n);
    if (n < batch) break;  // the socket is full
  }
  queueLocked(s, channel, codec, pkts);
  if (state_ != State::kIdle || queue_.empty()) return false;
  // Later offers now queue behind these items, and no second caller is told to wake the strand.
  state_ = State::kWriting;
  return true;
}

bool Outbox::Reply(std::string text, bool last) {
  std::lock_guard lock(mu_);
  if (state_ != State::kIdle && state_ != State::kWriting) return false;
  queue_.push_back(OutItem::Reply(std::move(text)));
  // Read before the state changes: if the strand is already writing, its next Take finds this
  // reply without a wake-up.
  bool wake = state_ == State::kIdle;
  state_ = last ? State::kLastReply : State::kWriting;
  return wake;
}

Outbox::Next Outbox::Take(std::vector<OutItem>& batch) {
  std::lock_guard lock(mu_);
  if (state_ == State::kClosed) return Next::kClosed;
  if (queue_.empty()) {
    if (state_ == State::kLastReply) return Next::kHangUp;
    // Idle is set only when the strand comes back for more, not when the queue empties, so no
    // direct send can cut into a batch still being written.
    state_ = State::kIdle;
    return Next::kIdle;
  }
  size_t n = std::min(queue_.size(), kWriteBatch);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return Next::kWrite;
}

void Outbox::Written(std::vector<OutItem>& batch) {
  {
    std::lock_guard lock(mu_);
    for (OutItem& it : batch) {
      // Replies were never charged to a session, so they have nothing to give back.
      if (!it.owner) continue;
      it.owner->share.packets--;
      // Size matches what was charged on queueing, including the shortened size of a partly sent
      // packet. Until this point, bytes being written still count against the limits.
      it.owner->share.bytes -= it.Size();
    }
  }
  batch.clear();  // the packets and sessions they hold go outside the lock
}

void Outbox::Close() {
  // Declared before the lock so that it is destroyed after the unlock, releasing the queued items
  // outside the mutex.
  std::deque<OutItem> dropped;
  std::lock_guard lock(mu_);
  state_ = State::kClosed;
  dropped.swap(queue_);
}

size_t Outbox::writeNowLocked(Session& s, uint8_t channel, sdp::Codec codec,
                              std::span<const codec::SharedRtpPacket> pkts) {
  std::array<std::array<uint8_t, 4>, kDirectBatch> heads;
  std::array<iovec, 2 * kDirectBatch> iov;
  std::array<size_t, kDirectBatch> index;  // of each packet sent, in pkts
  size_t sent = 0, total = 0;
  for (size_t i = 0; i < pkts.size(); ++i) {
    const codec::RtpPacket& pkt = *pkts[i];
    if (skip(s, codec, pkt)) continue;
    heads[sent] = InterleavedHeader(channel, pkt.raw.size());
    iov[2 * sent] = {heads[sent].data(), 4};
    iov[2 * sent + 1] = {const_cast<uint8_t*>(pkt.raw.data()), pkt.raw.size()};
    index[sent++] = i;
    total += 4 + pkt.raw.size();
  }
  // Everything was skipped, which counts as consumed, so there is nothing to send.
  if (sent == 0) return pkts.size();
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = 2 * sent;
  // The mutex is held here, so the call must not block; MSG_NOSIGNAL turns a closed peer into an
  // error instead of SIGPIPE.
  ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  // A failed send leaves it to the strand's write, which reports the error.
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (done == total) return pkts.size();
  // The packet the socket cut short goes next, whatever the bounds: the
  // stream would lose its framing without its rest.
  for (size_t k = 0; k < sent; ++k) {
    // With two 100-byte packets and 106 bytes sent, the first takes 104 and leaves done at 2. The
    // second then queues its last 2 header bytes and its whole payload. Had 114 been sent, done
    // would be 10 and the payload would lose its first 6 bytes.
    size_t size = 4 + pkts[index[k]]->raw.size();
    if (done >= size) {
      done -= size;
      continue;
    }
    // The cut fell between packets, so this one is untouched and goes back to the caller to be
    // queued whole.
    if (done == 0) return index[k];
    const codec::SharedRtpPacket& pkt = pkts[index[k]];
    OutItem rest{{}, 0, pkt, pkt->raw, s.shared_from_this()};
    if (done < 4) {
      rest.headSize = static_cast<uint8_t>(4 - done);
      std::copy(heads[k].begin() + done, heads[k].end(), rest.head.begin());
    } else {
      rest.data = rest.data.subspan(done - 4);
    }
    s.share.packets++;
    s.share.bytes += rest.Size();
    queue_.push_back(std::move(rest));
    return index[k] + 1;
  }
  return pkts.size();
}

void Outbox::queueLocked(Session& s, uint8_t channel, sdp::Codec codec,
                         std::span<const codec::SharedRtpPacket> pkts) {
  for (const codec::SharedRtpPacket& pkt : pkts) {
    if (skip(s, codec, *pkt)) continue;
    size_t size = 4 + pkt->raw.size();
    // An exact fit is accepted: with a limit of 1000 bytes and 900 charged, a 96-byte packet fits
    // with its 4-byte header, and a 97-byte one is dropped.
    if (s.share.packets >= limits_.queue_packets || s.share.bytes + size > limits_.queue_bytes) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      s.share.dropping = true;
      continue;
    }
    s.share.packets++;
    s.share.bytes += size;
    queue_.push_back(OutItem{InterleavedHeader(channel, pkt->raw.size()), 4, pkt, pkt->raw,
                             s.shared_from_this()});
  }
}

}  // namespace nvr::rtsp::detail
