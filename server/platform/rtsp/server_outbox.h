#pragma once

// Internal to the RTSP server's .cpp files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/platform/codec/rtp.h"
#include "server/platform/rtsp/sdp.h"
#include "server/platform/rtsp/server.h"

namespace nvr::rtsp::detail {

class Session;

// Bytes to send: an interleaved header and the packet it frames, or a reply.
struct OutItem {
  std::array<uint8_t, 4> head{};
  uint8_t headSize = 0;
  std::shared_ptr<const void> keep;  // owns `data`
  codec::ByteView data;
  std::shared_ptr<Session> owner;  // null for replies, which are never dropped

  static OutItem Reply(std::string text);
  size_t Size() const { return headSize + data.size(); }
};

// What one connection sends: its replies, and the packets of its playing
// sessions within each session's bounds. Stream writers offer packets on
// their own threads. While nothing is queued they write straight to the
// socket: a reader that keeps up costs one system call per batch and no
// wake-up of the connection's strand. Once the socket is full, the queue and
// the strand's gathered writes take over.
class Outbox {
 public:
  // `fd` is the connection's socket, open until Close.
  Outbox(int fd, const ServerLimits& limits) : fd_(fd), limits_(limits) {}

  // Each returns true when the strand has to start writing.
  bool Offer(Session& s, uint8_t channel, sdp::Codec codec,
             std::span<const codec::SharedRtpPacket> pkts);
  // A reply; after the `last` one nothing more is taken.
  bool Reply(std::string text, bool last);

  // What the strand does next.
  enum class Next {
    kWrite,   // write `batch`, then call Written and Take again
    kIdle,    // nothing queued: writers write directly again
    kHangUp,  // the last reply is written: end the connection
    kClosed,
  };
  // On the strand: moves the next items to write into `batch`.
  Next Take(std::vector<OutItem>& batch);
  // On the strand: the batch is written; frees its room in the sessions' bounds.
  void Written(std::vector<OutItem>& batch);
  // Nothing more is taken, queued or written. Before the socket closes.
  void Close();

 private:
  enum class State {
    kIdle,       // nothing queued or being written: writers may write directly
    kWriting,    // the strand writes what is queued
    kLastReply,  // the strand writes what is queued up to the last reply
    kClosed,
  };

  // Under mu_ while idle: sends what the socket takes at once of up to
  // kDirectBatch packets and queues the rest of one it cut short. Returns how
  // many packets it consumed (sent, cut short or skipped).
  size_t writeNowLocked(Session& s, uint8_t channel, sdp::Codec codec,
                        std::span<const codec::SharedRtpPacket> pkts);
  // Under mu_: queues the packets within the session's bounds.
  void queueLocked(Session& s, uint8_t channel, sdp::Codec codec,
                   std::span<const codec::SharedRtpPacket> pkts);

  const int fd_;
  const ServerLimits& limits_;
  std::mutex mu_;
  State state_ = State::kIdle;
  std::deque<OutItem> queue_;
};

}  // namespace nvr::rtsp::detail
