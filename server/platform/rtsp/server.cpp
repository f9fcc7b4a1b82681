#include "server/platform/rtsp/server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

#include "server/platform/codec/rtp_keyframe.h"
#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/url_text.h"
#include "server/platform/net/blocking.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/listen.h"
#include "server/platform/net/socket.h"
#include "server/platform/net/workers.h"
#include "server/platform/rtsp/auth.h"

namespace nvr::rtsp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::string_view kRealm = "nvr";
constexpr int64_t kNonceMaxAgeSeconds = 300;
constexpr std::string_view kPublic =
    "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
// Requests a client may pipeline before it is taken for a flood.
constexpr size_t kMaxQueuedRequests = 16;
constexpr size_t kReadChunk = 16 * 1024;
// Queued frames handed to one gathered write.
constexpr size_t kWriteBatch = 128;
// Packets sent at once by the writer's own thread.
constexpr size_t kDirectBatch = 64;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStack = 8 << 20;  // ASan frames are several times larger
#else
constexpr size_t kWorkerStack = 1 << 20;
#endif

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

// Path and query of a Request-URI, absolute or not.
struct Target {
  std::string scheme_authority;  // "rtsp://host:port" as sent, without userinfo
  std::string raw_path;          // as sent
  std::string path;              // percent-decoded
  std::string query;
};

std::optional<Target> parseTarget(std::string_view uri) {
  Target t;
  std::string_view tail = uri;
  if (auto parts = SplitURL(uri)) {
    t.scheme_authority = fmt::format("{}://{}", parts->scheme, parts->hostport);
    tail = parts->tail;
  } else if (!uri.starts_with('/')) {
    return std::nullopt;
  }
  size_t q = tail.find('?');
  t.raw_path = tail.substr(0, q);
  if (q != std::string_view::npos) t.query = tail.substr(q + 1);
  auto decoded = PercentDecode(t.raw_path);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

// Removes a trailing "/trackID=<i>" and gives i.
int stripTrack(std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  std::string_view last = std::string_view(path).substr(slash + 1);
  if (!last.starts_with("trackID=")) return -1;
  std::string_view digits = last.substr(8);
  int track = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), track);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return -1;
  path.resize(slash);
  return track;
}

struct TransportChoice {
  bool tcp = false;
  std::optional<std::pair<int, int>> channels;
};

// The first TCP transport of the Transport header's list.
TransportChoice chooseTransport(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    std::string_view proto = entry.substr(0, entry.find(';'));
    if (proto.ends_with("/TCP") || proto.ends_with("/tcp")) {
      return TransportChoice{true, InterleavedChannels(entry)};
    }
  }
  return {};
}

}  // namespace

namespace detail {

class Conn;

class Session final : public ServerSession, public std::enable_shared_from_this<Session> {
 public:
  Session(detail::Conn& conn, std::string id) : conn_(conn), id_(std::move(id)) {}
  const std::string& ID() const override { return id_; }
  const ServerConn& Conn() const override;
  uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }

  // The interleaved RTP channel of a media, -1 when it was not set up.
  int ChannelFor(int mediaIndex) const {
    auto it = channels_.find(mediaIndex);
    return it == channels_.end() ? -1 : it->second;
  }

 private:
  friend class Conn;
  friend class rtsp::ServerStream;

  detail::Conn& conn_;  // outlives the session's membership of any stream
  const std::string id_;
  // Worker-thread state; fixed once the session plays.
  std::shared_ptr<ServerStream> stream_;
  std::map<int, int> channels_;
  std::optional<std::string> password_;  // what its SETUP proved
  bool playing_ = false;
  // Under the connection's lock.
  size_t queuedPackets_ = 0, queuedBytes_ = 0;
  bool dropping_ = false;
  std::atomic<uint64_t> dropped_{0};
};

class Conn final : public ServerConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock);
  const std::string& Remote() const override { return remote_; }

  void Start();
  // Closes the socket and schedules the end of the connection. Any thread.
  void Abort(Error why);
  // Packets of one media for a session, each framed on `channel`; never blocks.
  void Offer(Session& s, uint8_t channel, sdp::Codec codec,
             std::span<const codec::SharedRtpPacket> pkts);

 private:
  // Bytes to send: an interleaved header and the packet it frames, or a reply.
  struct OutItem {
    std::array<uint8_t, 4> head{};
    uint8_t headSize = 0;
    std::shared_ptr<const void> keep;  // owns `data`
    codec::ByteView data;
    std::shared_ptr<Session> owner;  // null for replies, which are never dropped

    static OutItem Reply(std::string text) {
      auto owned = std::make_shared<const std::string>(std::move(text));
      codec::ByteView v(reinterpret_cast<const uint8_t*>(owned->data()), owned->size());
      return OutItem{{}, 0, std::move(owned), v, nullptr};
    }
    size_t Size() const { return headSize + data.size(); }
  };

  void readMore();
  void onRead(const ErrorCode& ec, size_t n);
  // Under mu_, with nothing queued or being written: sends what the socket
  // takes at once of up to kDirectBatch packets and queues the rest of one it
  // cut short. Returns how many packets it consumed (sent, cut short or
  // dropped).
  size_t writeNowLocked(Session& s, uint8_t channel, sdp::Codec codec,
                        std::span<const codec::SharedRtpPacket> pkts);
  // Under mu_: queues the packets within the session's bounds.
  void queueLocked(Session& s, uint8_t channel, sdp::Codec codec,
                   std::span<const codec::SharedRtpPacket> pkts);
  // Whether a dropping session skips the packet; a keyframe's start ends the
  // dropping.
  static bool skipLocked(Session& s, sdp::Codec codec, const codec::RtpPacket& pkt);
  void enqueueLocked(OutItem item);
  void drain();
  void schedule();  // under mu_
  void work();
  void finish();

  void handle(const Request& req);
  void send(Response& resp, const Request& req, bool thenClose = false);
  bool authorized(const RequestCtx& ctx, const Session* s, Response& resp,
                  std::optional<std::string>* proved);
  void describe(const Request& req, const Target& t, Response& resp);
  void setup(const Request& req, Target t, Response& resp);
  void play(const Request& req, const Target& t, Response& resp);
  void teardown(const Request& req, Response& resp);
  std::shared_ptr<Session> sessionOf(const Request& req, bool* unknown);
  void endSession(const std::shared_ptr<Session>& s);

  const std::shared_ptr<Server::Impl> srv_;
  tcp::socket sock_;  // on its strand
  std::string remote_, local_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  std::vector<OutItem> inflight_;  // strand

  std::mutex mu_;
  std::deque<Request> requests_;
  std::deque<OutItem> outbox_;
  bool writing_ = false, jobRunning_ = false, opened_ = false, closing_ = false, finished_ = false,
       closeAfterReply_ = false;
  Error closeError_{"EOF"};

  // Worker-thread state.
  std::vector<std::shared_ptr<Session>> sessions_;
  bool overLimit_ = false;
};

const ServerConn& Session::Conn() const { return conn_; }

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(net::Runtime& r, ServerOptions o)
      : rt(r),
        opts(std::move(o)),
        nonceKey(RandomBytes(32)),
        pool(opts.limits.max_conns + 1, kWorkerStack),
        strand(asio::make_strand(rt.Io())),
        acceptor(strand),
        retryTimer(strand) {}

  void accept();
  void untrack(detail::Conn* c) {
    std::lock_guard lock(mu);
    if (conns.erase(c) > 0 && conns.empty()) cv.notify_all();
  }

  net::Runtime& rt;
  const ServerOptions opts;
  const std::string nonceKey;
  net::WorkerPool pool;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::map<detail::Conn*, std::weak_ptr<detail::Conn>> conns;
  bool closing = false;
  std::mutex closeMu;
};

namespace detail {

Conn::Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock)
    : srv_(std::move(srv)), sock_(std::move(sock)) {
  ErrorCode ec;
  remote_ = net::FormatEndpoint(sock_.remote_endpoint(ec));
  auto local = sock_.local_endpoint(ec).address();
  if (local.is_v6() && local.to_v6().is_v4_mapped()) {
    local = local.to_v6().to_v4();
  }
  local_ = ec ? "0.0.0.0" : local.to_string();
  sock_.set_option(tcp::no_delay(true), ec);
}

void Conn::Start() {
  {
    std::lock_guard lock(mu_);
    schedule();  // OnConnOpen comes first
  }
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->readMore(); });
}

void Conn::Abort(Error why) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    closeError_ = std::move(why);
    outbox_.clear();
    schedule();
  }
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    ErrorCode ignored;
    self->sock_.close(ignored);
  });
}

void Conn::readMore() {
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < kReadChunk) {
    if (start_ > 0) {
      std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
  }
  sock_.async_read_some(
      asio::buffer(buf_.data() + end_, buf_.size() - end_),
      [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->onRead(ec, n); });
}

void Conn::onRead(const ErrorCode& ec, size_t n) {
  if (ec) {
    Abort(Error(ec == asio::error::eof ? std::string("EOF") : net::ErrorText(ec)));
    return;
  }
  end_ += n;
  while (start_ < end_) {
    auto step = ParseNext(std::span(buf_.data() + start_, end_ - start_),
                          srv_->opts.limits.max_header_bytes);
    if (!step) {
      // A stream we cannot frame any more: tell the client, then hang up.
      int status = step.error().Message() == "message headers too large" ? 503 : 400;
      Response r{status, std::string(ReasonPhrase(status)), {}, {}};
      std::lock_guard lock(mu_);
      if (!closing_) {
        enqueueLocked(OutItem::Reply(r.Serialize()));
        closeAfterReply_ = true;
      }
      return;
    }
    if (std::holds_alternative<NeedMore>(step->item)) break;
    start_ += step->consumed;
    // RTCP and anything else on a channel is read and discarded.
    if (auto* req = std::get_if<Request>(&step->item)) {
      std::unique_lock lock(mu_);
      if (closing_) return;
      if (requests_.size() >= kMaxQueuedRequests) {
        lock.unlock();
        Abort(Error("too many pipelined requests"));
        return;
      }
      requests_.push_back(std::move(*req));
      schedule();
    }
  }
  readMore();
}

void Conn::schedule() {
  if (jobRunning_) return;
  jobRunning_ = true;
  if (!srv_->pool.Submit([self = shared_from_this()] { self->work(); })) jobRunning_ = false;
}

void Conn::work() {
  for (;;) {
    std::optional<Request> req;
    bool open = false, end = false;
    {
      std::lock_guard lock(mu_);
      if (!opened_) {
        opened_ = open = true;
      } else if (closing_) {
        if (finished_) {
          jobRunning_ = false;
          return;
        }
        finished_ = end = true;
      } else if (!requests_.empty()) {
        req = std::move(requests_.front());
        requests_.pop_front();
      } else {
        jobRunning_ = false;
        return;
      }
    }
    if (open) {
      srv_->opts.handler->OnConnOpen(*this);
    } else if (end) {
      finish();
    } else {
      handle(*req);
    }
  }
}

void Conn::finish() {
  for (auto& s : sessions_) endSession(s);
  sessions_.clear();
  Error why = [&] {
    std::lock_guard lock(mu_);
    return closeError_;
  }();
  srv_->opts.handler->OnConnClose(*this, why);
  srv_->untrack(this);
}

void Conn::endSession(const std::shared_ptr<Session>& s) {
  if (s->stream_) s->stream_->removeReader(s.get());
  srv_->opts.handler->OnSessionClose(*s);
}

void Conn::enqueueLocked(OutItem item) {
  outbox_.push_back(std::move(item));
  if (writing_) return;
  writing_ = true;
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->drain(); });
}

bool Conn::skipLocked(Session& s, sdp::Codec codec, const codec::RtpPacket& pkt) {
  if (!s.dropping_) return false;
  if (!startsKeyframe(codec, pkt.payload)) {
    s.dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  s.dropping_ = false;
  return false;
}

// A reader that keeps up costs one system call per batch on the writer's own
// thread, and no wake-up of the connection's: the queue and the strand's
// gathered writes take over only once the socket is full.
void Conn::Offer(Session& s, uint8_t channel, sdp::Codec codec,
                 std::span<const codec::SharedRtpPacket> pkts) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  while (!pkts.empty() && !writing_ && outbox_.empty()) {
    size_t batch = std::min(pkts.size(), kDirectBatch);
    size_t n = writeNowLocked(s, channel, codec, pkts.first(batch));
    pkts = pkts.subspan(n);
    if (n < batch) break;  // the socket is full
  }
  queueLocked(s, channel, codec, pkts);
  if (outbox_.empty() || writing_) return;
  writing_ = true;
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->drain(); });
}

size_t Conn::writeNowLocked(Session& s, uint8_t channel, sdp::Codec codec,
                            std::span<const codec::SharedRtpPacket> pkts) {
  std::array<std::array<uint8_t, 4>, kDirectBatch> heads;
  std::array<iovec, 2 * kDirectBatch> iov;
  std::array<size_t, kDirectBatch> index;  // of each packet sent, in pkts
  size_t sent = 0, total = 0;
  for (size_t i = 0; i < pkts.size(); ++i) {
    const codec::RtpPacket& pkt = *pkts[i];
    if (skipLocked(s, codec, pkt)) continue;
    heads[sent] = InterleavedHeader(channel, pkt.raw.size());
    iov[2 * sent] = {heads[sent].data(), 4};
    iov[2 * sent + 1] = {const_cast<uint8_t*>(pkt.raw.data()), pkt.raw.size()};
    index[sent++] = i;
    total += 4 + pkt.raw.size();
  }
  if (sent == 0) return pkts.size();
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = 2 * sent;
  ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  // A failed send leaves it to the strand's write, which reports the error.
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (done == total) return pkts.size();
  // The packet the socket cut short goes next, whatever the bounds: the
  // stream would lose its framing without its rest.
  for (size_t k = 0; k < sent; ++k) {
    size_t size = 4 + pkts[index[k]]->raw.size();
    if (done >= size) {
      done -= size;
      continue;
    }
    if (done == 0) return index[k];
    const codec::SharedRtpPacket& pkt = pkts[index[k]];
    OutItem rest{{}, 0, pkt, pkt->raw, s.shared_from_this()};
    if (done < 4) {
      rest.headSize = static_cast<uint8_t>(4 - done);
      std::copy(heads[k].begin() + done, heads[k].end(), rest.head.begin());
    } else {
      rest.data = rest.data.subspan(done - 4);
    }
    s.queuedPackets_++;
    s.queuedBytes_ += rest.Size();
    outbox_.push_back(std::move(rest));
    return index[k] + 1;
  }
  return pkts.size();
}

void Conn::queueLocked(Session& s, uint8_t channel, sdp::Codec codec,
                       std::span<const codec::SharedRtpPacket> pkts) {
  const ServerLimits& lim = srv_->opts.limits;
  for (const codec::SharedRtpPacket& pkt : pkts) {
    if (skipLocked(s, codec, *pkt)) continue;
    size_t size = 4 + pkt->raw.size();
    if (s.queuedPackets_ >= lim.queue_packets || s.queuedBytes_ + size > lim.queue_bytes) {
      s.dropped_.fetch_add(1, std::memory_order_relaxed);
      s.dropping_ = true;  // the rest of this picture would be undecodable
      continue;
    }
    s.queuedPackets_++;
    s.queuedBytes_ += size;
    outbox_.push_back(
        OutItem{InterleavedHeader(channel, pkt->raw.size()), 4, pkt, pkt->raw, s.shared_from_this()});
  }
}

void Conn::drain() {
  bool hangUp = false;
  {
    std::lock_guard lock(mu_);
    if (outbox_.empty() || closing_) {
      writing_ = false;
      hangUp = closeAfterReply_ && !closing_;
    } else {
      size_t n = std::min(outbox_.size(), kWriteBatch);
      for (size_t i = 0; i < n; ++i) {
        inflight_.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
      }
    }
  }
  if (hangUp) Abort(Error("closed after the last reply"));
  if (inflight_.empty()) return;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 * inflight_.size());
  for (const OutItem& it : inflight_) {
    if (it.headSize > 0) buffers.emplace_back(it.head.data(), it.headSize);
    buffers.emplace_back(it.data.data(), it.data.size());
  }
  asio::async_write(sock_, buffers, [self = shared_from_this()](const ErrorCode& ec, size_t) {
    {
      std::lock_guard lock(self->mu_);
      for (OutItem& it : self->inflight_) {
        if (!it.owner) continue;
        it.owner->queuedPackets_--;
        it.owner->queuedBytes_ -= it.Size();
      }
    }
    self->inflight_.clear();
    if (ec) {
      {
        std::lock_guard lock(self->mu_);
        self->writing_ = false;
      }
      self->Abort(Error(net::ErrorText(ec)));
      return;
    }
    self->drain();
  });
}

void Conn::send(Response& resp, const Request& req, bool thenClose) {
  if (resp.reason.empty()) resp.reason = ReasonPhrase(resp.status);
  if (auto cseq = req.headers.Get("CSeq")) resp.headers.Set("CSeq", std::string(*cseq));
  resp.headers.Set("Server", "nvr");
  std::lock_guard lock(mu_);
  if (closing_) return;
  enqueueLocked(OutItem::Reply(resp.Serialize()));
  closeAfterReply_ = closeAfterReply_ || thenClose;
}

std::shared_ptr<Session> Conn::sessionOf(const Request& req, bool* unknown) {
  *unknown = false;
  auto h = req.headers.Get("Session");
  if (!h) return nullptr;
  std::string_view id = h->substr(0, h->find(';'));
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  for (auto& s : sessions_) {
    if (s->ID() == id) return s;
  }
  *unknown = true;
  return nullptr;
}

bool Conn::authorized(const RequestCtx& ctx, const Session* s, Response& resp,
                      std::optional<std::string>* proved) {
  std::optional<std::string> pw = srv_->opts.handler->ExpectedPassword(ctx);
  // A request on a session whose path tells nothing (an aggregate URL) must
  // prove what the session's SETUP proved.
  if (!pw && s) pw = s->password_;
  if (proved) *proved = pw;
  if (!pw) return true;
  int64_t now = unixSeconds();
  bool stale = false;
  if (auto value = ctx.req.headers.Get("Authorization")) {
    if (auto a = auth::ParseHeader(*value)) {
      if (auth::VerifyBasic(*a, *pw)) return true;
      if (a->scheme == "digest" && a->Get("realm") == kRealm &&
          auth::VerifyDigest(*a, ctx.req.method, *pw)) {
        auto st = auth::CheckNonce(srv_->nonceKey, a->Get("nonce"), now, kNonceMaxAgeSeconds);
        if (st == auth::NonceState::Valid) return true;
        stale = st == auth::NonceState::Stale;
      }
    }
  }
  resp.status = 401;
  for (std::string& c : auth::Challenges(kRealm, auth::MakeNonce(srv_->nonceKey, now), stale)) {
    resp.headers.Add("WWW-Authenticate", std::move(c));
  }
  return false;
}

void Conn::handle(const Request& req) {
  Response resp;
  resp.status = 200;
  const std::string& m = req.method;
  auto target =
      m == "OPTIONS" && req.uri == "*" ? std::optional<Target>(Target{}) : parseTarget(req.uri);
  if (!target) {
    resp.status = 400;
  } else if (m == "OPTIONS") {
    resp.headers.Set("Public", std::string(kPublic));
  } else if (m == "DESCRIBE") {
    describe(req, *target, resp);
  } else if (m == "SETUP") {
    setup(req, std::move(*target), resp);
  } else if (m == "PLAY") {
    play(req, *target, resp);
  } else if (m == "TEARDOWN") {
    teardown(req, resp);
    return;
  } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
    if (auto s = req.headers.Get("Session")) resp.headers.Set("Session", std::string(*s));
  } else {
    resp.status = 501;
  }
  // Past a limit the connection ends once the reply is written.
  send(resp, req, std::exchange(overLimit_, false));
}

void Conn::describe(const Request& req, const Target& t, Response& resp) {
  RequestCtx ctx{*this, nullptr, req, t.path, t.query};
  if (!authorized(ctx, nullptr, resp, nullptr)) return;
  auto [status, stream] = srv_->opts.handler->OnDescribe(ctx);
  resp.status = status;
  if (status != 200) return;
  if (!stream) {
    resp.status = 500;
    return;
  }
  resp.headers.Set("Content-Type", "application/sdp");
  std::string base = t.scheme_authority + t.raw_path;
  if (!base.ends_with('/')) base += '/';
  resp.headers.Set("Content-Base", std::move(base));
  resp.body = sdp::Marshal(stream->Description(), stream->originID_, local_);
}

void Conn::setup(const Request& req, Target t, Response& resp) {
  bool unknown = false;
  std::shared_ptr<Session> s = sessionOf(req, &unknown);
  if (unknown) {
    resp.status = 454;
    return;
  }
  int track = stripTrack(t.path);
  RequestCtx ctx{*this, s.get(), req, t.path, t.query, track};
  std::optional<std::string> proved;
  if (!authorized(ctx, s.get(), resp, &proved)) return;
  auto transport = chooseTransport(req.headers.Get("Transport").value_or(""));
  if (!transport.tcp) {
    resp.status = 461;
    return;
  }
  if (s && s->playing_) {
    resp.status = 455;
    return;
  }
  bool fresh = !s;
  if (fresh) {
    if (sessions_.size() >= srv_->opts.limits.max_sessions_per_conn) {
      resp.status = 503;
      overLimit_ = true;
      return;
    }
    s = std::make_shared<Session>(*this, HexEncode(RandomBytes(8)));
    ctx.session = s.get();
  }
  auto [status, stream] = srv_->opts.handler->OnSetup(ctx);
  resp.status = status;
  if (status != 200) return;
  if (!stream || (s->stream_ && s->stream_ != stream)) {
    resp.status = stream ? 459 : 500;
    return;
  }
  const auto& medias = stream->Description().medias;
  const sdp::Media* media = nullptr;
  for (const sdp::Media& md : medias) {
    if (track >= 0 ? md.control == fmt::format("trackID={}", track) : medias.size() == 1) {
      media = &md;
    }
  }
  if (!media) {
    resp.status = track >= 0 ? 404 : 459;
    return;
  }
  auto [rtp, rtcp] = transport.channels.value_or(std::pair{2 * media->index, 2 * media->index + 1});
  s->stream_ = stream;
  s->channels_[media->index] = rtp;
  s->password_ = proved;
  if (fresh) {
    sessions_.push_back(s);
    srv_->opts.handler->OnSessionOpen(*s);
  }
  resp.headers.Set("Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", rtp, rtcp));
  resp.headers.Set("Session", s->ID() + ";timeout=60");
}

void Conn::play(const Request& req, const Target& t, Response& resp) {
  bool unknown = false;
  std::shared_ptr<Session> s = sessionOf(req, &unknown);
  if (unknown) {
    resp.status = 454;
    return;
  }
  RequestCtx ctx{*this, s.get(), req, t.path, t.query};
  if (!authorized(ctx, s.get(), resp, nullptr)) return;
  resp.status = srv_->opts.handler->OnPlay(ctx);
  if (resp.status != 200 || !s) return;
  if (!s->playing_) {
    s->playing_ = true;
    s->stream_->addReader(s);
  }
  resp.headers.Set("Session", s->ID() + ";timeout=60");
  resp.headers.Set("Range", "npt=0.000-");
}

void Conn::teardown(const Request& req, Response& resp) {
  bool unknown = false;
  std::shared_ptr<Session> s = sessionOf(req, &unknown);
  if (unknown) resp.status = 454;
  send(resp, req);
  if (!s) return;
  std::erase(sessions_, s);
  endSession(s);
}

}  // namespace detail

void Server::Impl::accept() {
  acceptor.async_accept(
      asio::make_strand(rt.Io()), [self = shared_from_this()](ErrorCode ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted) return;
        std::unique_lock lock(self->mu);
        if (self->closing) return;
        if (ec) {
          // Out of descriptors and the like: breathe, then go on.
          self->retryTimer.expires_after(std::chrono::milliseconds(100));
          self->retryTimer.async_wait([self](ErrorCode e) {
            if (!e) self->accept();
          });
          return;
        }
        std::shared_ptr<detail::Conn> c;
        if (self->conns.size() < self->opts.limits.max_conns) {
          c = std::make_shared<detail::Conn>(self, std::move(sock));
          self->conns.emplace(c.get(), c);
        }
        lock.unlock();
        if (c) {
          c->Start();
        } else {
          auto s = std::make_shared<tcp::socket>(std::move(sock));
          auto text = std::make_shared<const std::string>(
              "RTSP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
          asio::async_write(*s, asio::buffer(*text), [s, text](ErrorCode, size_t) {
            ErrorCode ignored;
            s->close(ignored);
          });
        }
        self->accept();
      });
}

Server::Server(net::Runtime& rt, ServerOptions opts)
    : impl_(std::make_shared<Impl>(rt, std::move(opts))) {}

Server::~Server() { Close(); }

Status Server::Start() {
  if (auto st = net::Listen(impl_->rt, impl_->acceptor, impl_->opts.addr); !st) return st;
  ErrorCode ec;
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  asio::post(impl_->strand, [impl = impl_] { impl->accept(); });
  return Ok();
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Close() {
  std::lock_guard closeLock(impl_->closeMu);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
  }
  auto stopAcceptor = [impl = impl_] {
    ErrorCode ignored;
    impl->acceptor.close(ignored);
    impl->retryTimer.cancel();
  };
  // On the acceptor's strand; directly once the runtime has stopped.
  if (impl_->rt.Stopped()) {
    stopAcceptor();
  } else {
    (void)net::Blocking<void>(impl_->rt, impl_->strand, [stopAcceptor](auto done) {
      stopAcceptor();
      done(Ok());
    });
  }
  std::vector<std::shared_ptr<detail::Conn>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [_, w] : impl_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  // Outside the lock: each connection's end calls OnSessionClose, which may
  // wait for writers of its streams.
  for (auto& c : live) c->Abort(Error("server closed"));
  live.clear();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  lock.unlock();
  impl_->pool.Stop();
}

ServerStream::ServerStream(Server& srv, sdp::Session desc)
    : srv_(srv), desc_(std::move(desc)), originID_(RandomUint64() >> 1) {}

ServerStream::~ServerStream() { Close(); }

Status ServerStream::Init() {
  if (desc_.medias.empty()) return Fail("stream description has no media");
  for (size_t i = 0; i < desc_.medias.size(); ++i) {
    const sdp::Media& m = desc_.medias[i];
    if (m.index != static_cast<int>(i)) return Fail("media index out of order");
    if (m.formats.empty()) return Fail(Errorf("media {} has no format", i));
    if (m.control.empty()) return Fail(Errorf("media {} has no control", i));
  }
  std::lock_guard lock(mu_);
  inited_ = true;
  return Ok();
}

void ServerStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  readers_.clear();
}

void ServerStream::addReader(const std::shared_ptr<detail::Session>& s) {
  std::lock_guard lock(mu_);
  if (!closed_) readers_.push_back(s);
}

void ServerStream::removeReader(const detail::Session* s) {
  std::lock_guard lock(mu_);
  std::erase_if(readers_, [s](const auto& r) { return r.get() == s; });
}

void ServerStream::WritePacketRTP(const sdp::Media& media, const codec::RtpPacket& pkt) {
  // The queues outlive the call: they share one copy.
  struct owned {
    codec::Bytes bytes;
    codec::RtpPacket pkt;
  };
  auto o = std::make_shared<owned>();
  o->bytes.assign(pkt.raw.begin(), pkt.raw.end());
  auto parsed = codec::ParseRtpPacket(o->bytes);
  if (!parsed) return;
  o->pkt = *parsed;
  codec::SharedRtpPacket shared(o, &o->pkt);
  WritePacketsRTP(media, std::span(&shared, 1));
}

void ServerStream::WritePacketsRTP(const sdp::Media& media,
                                   std::span<const codec::SharedRtpPacket> pkts) {
  if (media.index < 0 || static_cast<size_t>(media.index) >= desc_.medias.size()) return;
  sdp::Codec c = desc_.medias[media.index].formats.front().codec;
  std::lock_guard lock(mu_);
  if (!inited_ || closed_) return;
  for (const auto& s : readers_) {
    int ch = s->ChannelFor(media.index);
    if (ch >= 0) s->conn_.Offer(*s, static_cast<uint8_t>(ch), c, pkts);
  }
}

}  // namespace nvr::rtsp
