#include "server/platform/rtsp/server_conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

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
  auto c = std::make_shared<Conn>(std::move(srv), std::move(sock));
  c->jobs_.Push([c] { c->srv_->opts.handler->OnConnOpen(*c); });
  return c;
}

Conn::Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock)
    : srv_(std::move(srv)),
      sock_(std::move(sock)),
      out_(sock_.native_handle(), srv_->opts.limits),
      jobs_(srv_->pool),
      requests_(*srv_, *this) {
  ErrorCode ec;
  remote_ = net::FormatEndpoint(sock_.remote_endpoint(ec));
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
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->readMore(); });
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
  if (out_.Reply(std::move(text), last)) wakeWriter();
}

void Conn::wakeWriter() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->write(); });
}

void Conn::readMore() {
  if (state_ != State::kOpen) return;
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
  if (state_ != State::kOpen) return;
  end_ += n;
  while (start_ < end_) {
    auto step = ParseNext(std::span(buf_.data() + start_, end_ - start_),
                          srv_->opts.limits.max_header_bytes);
    if (!step) {
      // A stream we cannot frame any more: tell the client, then hang up.
      int status = step.error().Message() == "message headers too large" ? 503 : 400;
      Response r{status, std::string(ReasonPhrase(status)), {}, {}};
      state_ = State::kHangingUp;
      if (out_.Reply(r.Serialize(), true)) write();
      return;
    }
    if (std::holds_alternative<NeedMore>(step->item)) break;
    start_ += step->consumed;
    // RTCP and anything else on a channel is read and discarded.
    if (auto* req = std::get_if<Request>(&step->item)) {
      if (jobs_.Waiting() >= kMaxQueuedRequests) return close(Error("too many pipelined requests"));
      jobs_.Push([self = shared_from_this(), r = std::move(*req)] { self->requests_.Answer(r); });
    }
  }
  readMore();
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
  asio::async_write(sock_, buffers, [self = shared_from_this()](const ErrorCode& ec, size_t) {
    self->out_.Written(self->writing_);
    if (ec) return self->close(Error(net::ErrorText(ec)));
    self->write();
  });
}

void Conn::close(Error why) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  out_.Close();  // before the socket closes: writers stop sending to it directly
  ErrorCode ignored;
  sock_.close(ignored);
  // Requests still waiting get no answer; the sessions end after the running one.
  jobs_.Close([self = shared_from_this(), why = std::move(why)] {
    self->requests_.EndSessions();
    self->srv_->opts.handler->OnConnClose(*self, why);
    self->srv_->untrack(self.get());
  });
}

}  // namespace nvr::rtsp::detail
