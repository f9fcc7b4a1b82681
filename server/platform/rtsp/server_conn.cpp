#include "server/platform/rtsp/server_conn.h"

#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "server/platform/core/url_text.h"
#include "server/platform/net/blocking.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/socket.h"

namespace nvr::rtsp::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Requests a client may pipeline before it is taken for a flood.
constexpr size_t kMaxQueuedRequests = 16;
constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

std::shared_ptr<Conn> Conn::Make(std::shared_ptr<Server::Impl> srv, tcp::socket sock) {
  return std::make_shared<Conn>(std::move(srv), std::move(sock));
}

Conn::Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock)
    : srv_(std::move(srv)),
      sock_(std::move(sock)),
      accepted_(std::chrono::steady_clock::now()),
      out_(sock_.native_handle(), srv_->opts.limits),
      jobs_(srv_->pool),
      requests_(*srv_, *this),
      deadline_(sock_.get_executor()),
      stall_(sock_.get_executor()) {
  ErrorCode ec;
  remote_ = net::FormatEndpoint(sock_.remote_endpoint(ec));
  if (auto hp = SplitHostPort(remote_)) host_ = hp->host;
  auto local = sock_.local_endpoint(ec).address();
  if (local.is_v6() && local.to_v6().is_v4_mapped()) {
    local = local.to_v6().to_v4();
  }
  local_ = ec ? "0.0.0.0" : local.to_string();
  sock_.set_option(tcp::no_delay(true), ec);
}

// Normally untracked by its last job already; this covers a connection whose
// handlers were dropped by a runtime that went away.
Conn::~Conn() { srv_->untrack(this); }

void Conn::Start() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->admit(); });
}

bool Conn::GiveWay() {
  {
    std::lock_guard lock(holdMu_);
    if (hold_.gone) return true;
    if (hold_.busy()) return false;
    int waiting = 0;
    if (::ioctl(sock_.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0) return false;
    hold_.gone = true;
  }
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    // Told 503, as a newcomer refused a place is, rather than left to find its
    // socket closed; a request read since is answered 503 with its CSeq.
    if (self->reading()) self->hangUp(Response{503, std::string(ReasonPhrase(503)), {}, {}});
  });
  return true;
}

bool Conn::Prove() {
  auto proved = net::Blocking<bool>(srv_->rt, sock_.get_executor(), [self = shared_from_this()](
                                                                        auto done) {
    if (self->state_ == State::kClosed) return done(false);
    // Both places, so that neither budget counts it among strangers.
    const bool ok = self->place_.Prove() && self->nodePlace_.Prove(net::Life::kLong);
    // The deadline stays: it ends the handshake's hold.
    if (ok && self->state_ == State::kUnauthenticated) self->state_ = State::kOpen;
    done(ok);
  });
  return proved && *proved;
}

void Conn::admit() {
  if (state_ != State::kAdmitting) return;  // Stop came first
  // On the strand, so that a place given away closes the connection only
  // once its places are taken.
  place_ = srv_->budget->Admit(host_, weak_from_this());
  if (place_ && srv_->opts.budget) nodePlace_ = srv_->opts.budget->Admit(host_, weak_from_this());
  if (!place_ || (srv_->opts.budget && !nodePlace_)) return refuse();
  state_ = State::kAwaitingRequest;
  jobs_.Push([self = shared_from_this()] {
    self->opened_ = true;
    self->srv_->opts.handler->OnConnOpen(*self);
  });
  armDeadline(srv_->opts.limits.first_request_timeout);
  readMore();
}

void Conn::refuse() {
  state_ = State::kRefused;
  place_.Release();
  nodePlace_.Release();
  static const std::string kBusy = "RTSP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  asio::async_write(
      sock_, asio::buffer(kBusy),
      [self = shared_from_this()](const ErrorCode&, size_t) { self->close(Error("no room")); });
}

void Conn::armDeadline(std::chrono::milliseconds fromAccept) {
  if (fromAccept.count() <= 0) {
    // Out of reach, which also stops a wait that has fired already.
    deadline_.expires_at(boost::asio::steady_timer::time_point::max());
    return;
  }
  deadline_.expires_at(accepted_ + fromAccept);
  deadline_.async_wait([self = shared_from_this()](const ErrorCode& ec) { self->onDeadline(ec); });
}

void Conn::onDeadline(const ErrorCode& ec) {
  // Cancelled, or re-armed after this wait had fired.
  if (ec || std::chrono::steady_clock::now() < deadline_.expiry()) return;
  if (state_ == State::kAwaitingRequest) return close(Error("no request before the deadline"));
  if (state_ == State::kUnauthenticated) {
    return close(Error("not authenticated before the deadline"));
  }
  // Authenticated, but nothing plays yet: it may make room from now on.
  if (state_ == State::kOpen) changeHold([](Hold& h) { h.handshake = false; });
}

void Conn::onStall(const ErrorCode& ec) {
  if (ec || std::chrono::steady_clock::now() < stall_.expiry() || writing_.empty()) return;
  close(Error("the client stopped reading"));
}

void Conn::onAnswered(bool playing) {
  if (state_ == State::kClosed) return;
  changeHold([&](Hold& h) {
    --h.answering;
    h.playing = playing;
    if (playing) h.handshake = false;
  });
}

template <class Fn>
void Conn::changeHold(Fn fn) {
  bool wasBusy = false, busy = false;
  {
    std::lock_guard lock(holdMu_);
    wasBusy = hold_.busy();
    fn(hold_);
    busy = hold_.busy();
  }
  if (busy != wasBusy) setBusy(busy);
}

void Conn::setBusy(bool busy) {
  place_.SetBusy(busy);
  nodePlace_.SetBusy(busy);
}

void Conn::Close(Error why) {
  auto st = net::Blocking<void>(srv_->rt, sock_.get_executor(),
                                [self = shared_from_this(), why](auto done) {
                                  self->close(why);
                                  done(Ok());
                                });
  // The runtime has stopped: no strand runs any more, this thread is the only one.
  if (!st) close(std::move(why));
}

void Conn::Offer(Session& s, uint8_t channel, sdp::Codec codec,
                 std::span<const codec::SharedRtpPacket> pkts) {
  if (out_.Offer(s, channel, codec, pkts)) wakeWriter();
}

void Conn::Reply(std::string text, bool last) {
  // Ahead of the reply on the strand: a client that has its answer finds the
  // connection's places as the answer left them.
  asio::post(sock_.get_executor(),
             [self = shared_from_this(), playing = requests_.Playing()] {
               self->onAnswered(playing);
             });
  if (out_.Reply(std::move(text), last)) wakeWriter();
}

void Conn::wakeWriter() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->write(); });
}

void Conn::readMore() {
  if (!reading()) return;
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
  if (ec) return close(Error(ec == asio::error::eof ? std::string("EOF") : net::ErrorText(ec)));
  if (!reading()) return;
  end_ += n;
  while (start_ < end_) {
    auto step = ParseNext(std::span(buf_.data() + start_, end_ - start_),
                          srv_->opts.limits.max_header_bytes);
    if (!step) {
      // A stream we cannot frame any more: tell the client, then hang up.
      int status = step.error().Message() == "message headers too large" ? 503 : 400;
      return hangUp(Response{status, std::string(ReasonPhrase(status)), {}, {}});
    }
    if (std::holds_alternative<NeedMore>(step->item)) break;
    start_ += step->consumed;
    // RTCP and anything else on a channel is read and discarded.
    if (auto* req = std::get_if<Request>(&step->item)) {
      if (jobs_.Waiting() >= kMaxQueuedRequests) return close(Error("too many pipelined requests"));
      // Busy until answered, and through its handshake: a connection being
      // served is never closed to make room.
      bool gone = false;
      changeHold([&](Hold& h) {
        gone = h.gone;
        if (gone) return;
        ++h.answering;
        if (state_ == State::kAwaitingRequest) h.handshake = true;
      });
      if (gone) return refuseLate(*req);
      if (state_ == State::kAwaitingRequest) {
        state_ = State::kUnauthenticated;
        armDeadline(srv_->opts.limits.auth_timeout);
      }
      jobs_.Push([self = shared_from_this(), r = std::move(*req)] { self->requests_.Answer(r); });
    }
  }
  readMore();
}

void Conn::refuseLate(const Request& req) {
  Response r{503, std::string(ReasonPhrase(503)), {}, {}};
  if (auto cseq = req.headers.Get("CSeq")) r.headers.Set("CSeq", std::string(*cseq));
  hangUp(r);
}

void Conn::hangUp(const Response& r) {
  state_ = State::kHangingUp;
  if (out_.Reply(r.Serialize(), true)) write();
}

void Conn::write() {
  if (state_ == State::kClosed || !writing_.empty()) return;
  switch (out_.Take(writing_)) {
    case Outbox::Next::kWrite:
      break;
    case Outbox::Next::kHangUp:
      return close(Error("closed after the last reply"));
    case Outbox::Next::kIdle:
    case Outbox::Next::kClosed:
      return;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 * writing_.size());
  for (const OutItem& it : writing_) {
    if (it.headSize > 0) buffers.emplace_back(it.head.data(), it.headSize);
    buffers.emplace_back(it.data.data(), it.data.size());
  }
  if (srv_->opts.limits.stall_timeout.count() > 0) {
    stall_.expires_after(srv_->opts.limits.stall_timeout);
    stall_.async_wait([self = shared_from_this()](const ErrorCode& ec) { self->onStall(ec); });
  }
  asio::async_write(sock_, buffers, [self = shared_from_this()](const ErrorCode& ec, size_t) {
    self->stall_.cancel();
    self->out_.Written(self->writing_);
    if (ec) return self->close(Error(net::ErrorText(ec)));
    self->write();
  });
}

void Conn::close(Error why) {
  if (state_ == State::kClosed) return;
  // Before it was admitted the handler never heard of it.
  bool told = state_ != State::kAdmitting && state_ != State::kRefused;
  state_ = State::kClosed;
  out_.Close();  // before the socket closes: writers stop sending to it directly
  deadline_.cancel();
  stall_.cancel();
  {
    // GiveWay looks at the descriptor under the lock.
    std::lock_guard lock(holdMu_);
    hold_.gone = true;
    ErrorCode ignored;
    sock_.close(ignored);
  }
  place_.Release();
  nodePlace_.Release();
  if (!told) return;  // untracked as it goes
  // Requests still waiting get no answer; the sessions end after the running one.
  jobs_.Close([self = shared_from_this(), why = std::move(why)] {
    self->requests_.EndSessions();
    // Closed at once (to make room, say), it was dropped before it was told.
    if (self->opened_) self->srv_->opts.handler->OnConnClose(*self, why);
    self->srv_->untrack(self.get());
  });
}

}  // namespace nvr::rtsp::detail
