#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/codec/rtp.h"
#include "server/platform/core/error.h"
#include "server/platform/net/runtime.h"
#include "server/platform/net/stream.h"
#include "server/platform/net/tls_options.h"
#include "server/platform/rtsp/auth.h"
#include "server/platform/rtsp/message.h"
#include "server/platform/rtsp/rtp.h"
#include "server/platform/rtsp/sdp.h"
#include "server/platform/rtsp/url.h"

namespace nvr {
class TaskGroup;
}

namespace nvr::rtsp {

struct ClientOptions {
  std::chrono::milliseconds read_timeout{10'000},
      write_timeout{10'000};  // connect uses read_timeout
  net::TlsOptions tls;
  std::string user_agent = "nvr";
  // The process's network runtime; unset, the client runs its connection on
  // a one-thread runtime of its own.
  net::Runtime* runtime = nullptr;
  // How long the reader lets packets gather once it has drained the socket,
  // asked before every such wait; unset, 40 ms. Longer means fewer wake-ups,
  // and packets delivered later in larger bursts. A wait ends early once some
  // tens of KiB wait in the socket.
  std::function<std::chrono::milliseconds()> read_gather;
};

// The payload of the Error for a non-2xx reply; its text is
// "bad status code: 401 (Unauthorized)". Tell statuses apart by `code`.
struct StatusError {
  int code = 0;
  std::string reason;
};

// One RTP packet and its presentation time (track clock units).
using PacketFunc = std::function<void(const codec::RtpPacket& pkt, int64_t pts)>;

struct DescribeResult {
  sdp::Session session;
  Url base;  // Content-Base, else Content-Location, else the request URL
  Response response;
};

// An RTSP client pulling RTP interleaved on the RTSP connection (TCP only).
// Requests run one at a time on the caller's thread until Play; then one
// reader thread owns all reads and delivers every packet to its format's
// callback, and a keepalive thread sends keepalives and RTCP receiver reports.
class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Where the requests go; no I/O: the first request connects. scheme is
  // "rtsp" or "rtsps".
  Status SetTarget(std::string_view scheme, std::string_view hostPort);
  // OPTIONS, then DESCRIBE. Credentials are taken from the URL's userinfo
  // (never sent in a Request-URI) and used after a 401 challenge.
  Result<DescribeResult> Describe(const Url& url);
  // SETUP of one media of the description, against the DESCRIBE base URL.
  Status Setup(const Url& base, const sdp::Media& media);
  // Packets of a set-up media with the format's payload type go to `cb`, on
  // the reader thread, each with its presentation time: in the track's clock
  // units, counted from the session's first packet and common to all tracks.
  // The packet borrows the read buffer for the call only. Register before Play.
  void OnPacketRTP(const sdp::Media& media, const sdp::Format& format, PacketFunc cb);
  // When the read that brought the packet being handled returned: for packet
  // callbacks only. A busy reader handles the packets of one read well apart.
  std::chrono::steady_clock::time_point PacketReadAt() const { return readAt_; }
  // PLAY of the description's aggregate URL (its session-level control
  // resolved against the base); starts the reader and keepalive threads.
  Status Play();
  // Blocks until the client ends; its closing error (ErrCanceled after Close).
  Error Wait();
  // Unblocks every call at once without waiting; safe from any thread and
  // from a context's on-cancel callback.
  void Interrupt();
  // Idempotent: TEARDOWN best-effort, unblocks everything, joins the threads.
  // Never from a packet callback.
  void Close();

 private:
  struct Track {
    int mediaIndex = 0;
    uint32_t clockRate = 90000;
    uint8_t rtpChannel = 0, rtcpChannel = 1;
    // By payload type; a track has one or two formats.
    std::vector<std::pair<uint8_t, PacketFunc>> callbacks;
    bool hasFirst = false;
    int64_t firstExt = 0, lastExt = 0, offset = 0;
    // Counted by the reader without a lock, and copied to `reported` once per
    // read (under statsMu_) for the keepalive thread's receiver reports.
    rtcp::ReceiverStats stats;
    bool statsChanged = false;
    rtcp::ReceiverStats reported;  // guarded by statsMu_
  };

  Result<Response> request(Request req, bool allowNonOK = false);
  Result<Response> exchange(Request& req);
  Status ensureConnected();
  // Sets CSeq, User-Agent, Session and Authorization; gives the CSeq. Under
  // requestMu_.
  uint32_t stamp(Request& req);
  // Reads once; true when the read did not fill the room offered (the socket
  // is drained).
  Result<bool> pump(std::chrono::steady_clock::time_point deadline);
  void growBuffer(size_t size);  // keeps the bytes read so far
  std::span<const uint8_t> buffered() const;
  void handleItem(ParsedItem& item, std::optional<Response>* awaited, uint32_t awaitedCSeq);
  void handleFrame(const InterleavedFrame& f);
  // Hands the statistics counted since the last call to the keepalive thread.
  void publishStats();
  void readLoop();
  bool gather();
  void keepaliveLoop();
  void finish(const Error& err);
  Track* trackFor(int mediaIndex);
  const Track* trackFor(int mediaIndex) const;

  const ClientOptions opts_;
  std::string scheme_, hostPort_, host_;
  uint16_t port_ = 0;
  bool targetSet_ = false, connected_ = false;
  std::unique_ptr<net::Runtime> ownRuntime_;  // before conn_: outlives it
  std::mutex connMu_;  // conn_ as seen by Interrupt; it changes only before Play
  std::unique_ptr<net::Stream> conn_;
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> cseq_{0};

  std::mutex requestMu_;  // one request at a time; held for its whole exchange
  std::optional<auth::ClientAuth> auth_;
  std::string session_;
  std::chrono::seconds keepalivePeriod_{30};
  bool getParameterSupported_ = false;
  std::string playUri_;  // the aggregate URL
  bool playing_ = false;

  std::vector<Track> tracks_;
  std::array<int16_t, 256> channelMap_;  // channel -> track*2 (+1 for RTCP), -1 unknown
  std::optional<std::chrono::steady_clock::time_point> sessionFirstArrival_;
  // When the last read returned: the arrival time of every packet it brought,
  // since the reader lets packets gather before it reads them.
  std::chrono::steady_clock::time_point readAt_;
  mutable std::mutex statsMu_;
  uint32_t ssrc_ = 0;

  // Not zero-filled: only the pages the reads fill become resident.
  std::unique_ptr<uint8_t[]> buf_;
  size_t bufSize_ = 0, bufStart_ = 0, bufEnd_ = 0;

  std::unique_ptr<TaskGroup> tasks_;  // the reader and the keepalive sender
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::optional<Error> closingError_;
  bool done_ = false;
  std::mutex closeMu_;
};

}  // namespace nvr::rtsp
