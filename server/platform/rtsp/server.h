#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/platform/codec/rtp.h"
#include "server/platform/core/error.h"
#include "server/platform/net/descriptor_budget.h"
#include "server/platform/net/runtime.h"
#include "server/platform/rtsp/message.h"
#include "server/platform/rtsp/sdp.h"

namespace nvr::rtsp {

class Server;
class ServerStream;

// One client connection as handlers see it.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // "127.0.0.1:50312"
  virtual const std::string& Remote() const = 0;
};

// One RTSP session: made by a SETUP, bound to the stream that SETUP returned,
// ended by TEARDOWN or by its connection's end.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  // 16 hex digits, the Session header's value.
  virtual const std::string& ID() const = 0;
  virtual const ServerConn& Conn() const = 0;
  // Packets dropped because the session's send queue was full.
  virtual uint64_t Dropped() const = 0;
};

struct RequestCtx {
  const ServerConn& conn;
  ServerSession* session;  // the request's session; null before SETUP made one
  const Request& req;
  std::string path;  // percent-decoded, query removed; for SETUP the track control suffix removed
  std::string query;
  int track = -1;  // SETUP of "<path>/trackID=<i>"
};

// Called on the connection's own worker thread, one request at a time per
// connection, never on an io thread: handlers may block briefly.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnConnOpen(const ServerConn&) {}
  virtual void OnConnClose(const ServerConn&, const Error&) {}
  virtual void OnSessionOpen(ServerSession&) {}
  virtual void OnSessionClose(ServerSession&) {}
  // The password the request must prove; nullopt when none can be told (a bad
  // path), and the request goes on unauthenticated for the handler to refuse.
  virtual std::optional<std::string> ExpectedPassword(const RequestCtx&) = 0;
  virtual std::pair<int, std::shared_ptr<ServerStream>> OnDescribe(const RequestCtx&) = 0;
  virtual std::pair<int, std::shared_ptr<ServerStream>> OnSetup(const RequestCtx&) = 0;
  virtual int OnPlay(const RequestCtx&) = 0;
};

struct ServerLimits {
  size_t max_conns = 256;
  // The most connections that have not authenticated hold, and those of one
  // address: below max_conns, so that viewers with credentials find room
  // while strangers hold connections. A newcomer meeting either bound takes
  // the place of the oldest idle unauthenticated one.
  size_t max_unauthenticated = 128;
  size_t max_unauthenticated_per_client = 16;
  // Authenticated connections take every place but these, so that a
  // newcomer's OPTIONS always finds one.
  size_t reserved_for_newcomers = 4;
  // The most authenticated connections of one address: about half of their
  // places, so that readers elsewhere find room while one host holds many.
  size_t max_authenticated_per_client = 128;
  // A connection this young, its first request not yet answered, is never
  // closed to make room.
  std::chrono::milliseconds grace = std::chrono::seconds(1);
  // From accept: a connection that has sent no request by the first, or has
  // not proved a password by the second, is closed. Zero: none (a server
  // whose handler asks for no password). From its first request until a
  // session of it plays, a connection is in its handshake and never closed
  // to make room, at most until the second.
  std::chrono::milliseconds first_request_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds auth_timeout = std::chrono::seconds(30);
  // Queued bytes the socket has not taken within this time end the
  // connection: a reader that stopped reading holds its place no longer.
  // Zero: never.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  size_t max_sessions_per_conn = 8;
  size_t max_header_bytes = 16 * 1024;
  // A session's send queue; past either bound packets are dropped.
  size_t queue_packets = 1024;
  size_t queue_bytes = 4 << 20;
};

struct ServerOptions {
  std::string addr;  // "host:port", ":port"
  Handler* handler = nullptr;
  ServerLimits limits;
  // Every connection is charged to it as well (the node's descriptors);
  // null for none.
  std::shared_ptr<net::DescriptorBudget> budget;
  // A connection refused, or closed to make room, by the server's own caps.
  net::DescriptorBudget::ShedFunc on_shed;
};

// An RTSP server that streams RTP interleaved on the RTSP connection (TCP
// only). Sockets live on strands of the runtime; requests run on worker
// threads. Every request but OPTIONS proves ExpectedPassword with Digest
// (offered first) or Basic, realm "nvr". A connection authenticates with the
// first request that proves a password; until then it holds one of the
// bounded unauthenticated places. A request that proves a password but finds
// no authenticated place is answered 503, and the connection ends; so is a
// connection refused a place, or closed to make room, whatever it has sent.
class Server {
 public:
  Server(net::Runtime& rt, ServerOptions opts);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds synchronously, so "address already in use" comes back here.
  Status Start();
  // The bound port, after Start.
  uint16_t Port() const;
  // Ends the listener and every connection; OnSessionClose once per live
  // session, then waits for every connection's work. Idempotent; any thread
  // but the handler's own callbacks and the runtime's io threads.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace detail {
class Requests;
class Session;
}  // namespace detail

// A description and the sessions that play it. Writes go to each playing
// session's bounded send queue and never wait for a reader.
class ServerStream {
 public:
  ServerStream(Server& srv, sdp::Session desc);
  ~ServerStream();  // Close()
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Checks the description: one or more medias, each with a control and formats.
  Status Init();
  // Stops delivery to every session; later writes do nothing. Idempotent.
  void Close();
  const sdp::Session& Description() const { return desc_; }

  // The packet unchanged to every session playing this stream, framed on the
  // channel the session set up for the media. A session whose queue is full
  // drops it, then drops until the next packet that starts a keyframe.
  void WritePacketRTP(const sdp::Media& media, const codec::RtpPacket& pkt);
  // The same for packets that the queues may share without a copy: one lock
  // and at most one wake-up of each connection for the whole batch.
  void WritePacketsRTP(const sdp::Media& media, std::span<const codec::SharedRtpPacket> pkts);

 private:
  friend class detail::Requests;
  void addReader(const std::shared_ptr<detail::Session>& s);
  void removeReader(const detail::Session* s);

  Server& srv_;
  const sdp::Session desc_;
  const uint64_t originID_;  // o= of the descriptions it answers
  std::mutex mu_;
  std::vector<std::shared_ptr<detail::Session>> readers_;
  bool inited_ = false, closed_ = false;
};

}  // namespace nvr::rtsp
