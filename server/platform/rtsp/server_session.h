#pragma once

// Internal to the RTSP server's .cpp files.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/platform/codec/rtp.h"
#include "server/platform/rtsp/server.h"

namespace nvr::rtsp::detail {

class Conn;

// A session's share of its connection's send queue; under the queue's lock.
struct SendShare {
  size_t packets = 0, bytes = 0;
  // A packet was dropped: the rest of its picture would be undecodable, so
  // the session skips packets until the next keyframe's start.
  bool dropping = false;
};

// One RTSP session of a connection. Its binding (stream, channels, password)
// is set by SETUP on the connection's worker and fixed once it plays, before
// any stream writer sees it.
class Session final : public ServerSession, public std::enable_shared_from_this<Session> {
 public:
  Session(detail::Conn& conn, std::string id) : conn_(conn), id_(std::move(id)) {}
  const std::string& ID() const override { return id_; }
  const ServerConn& Conn() const override;
  uint64_t Dropped() const override { return dropped.load(std::memory_order_relaxed); }

  // The packets of a media to this session's connection, on the channel set up
  // for the media; nothing when it was not set up. Any thread; never blocks.
  void Offer(int mediaIndex, sdp::Codec codec, std::span<const codec::SharedRtpPacket> pkts);

  // Worker state.
  std::shared_ptr<ServerStream> stream;
  std::map<int, int> channels;          // media index -> interleaved RTP channel
  std::optional<std::string> password;  // what its SETUP proved
  bool playing = false;

  SendShare share;
  std::atomic<uint64_t> dropped{0};

 private:
  detail::Conn& conn_;  // outlives the session's membership of any stream
  const std::string id_;
};

}  // namespace nvr::rtsp::detail
