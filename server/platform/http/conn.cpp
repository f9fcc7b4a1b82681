#include "server/platform/http/conn.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "server/platform/core/url_text.h"
#include "server/platform/http/buffered_bytes.h"
#include "server/platform/http/conn_writer.h"
#include "server/platform/http/message_parser.h"
#include "server/platform/net/blocking.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/socket.h"

namespace nvr::http::detail {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Room for socket reads of a request body: Beast reads no more than the
// buffer's free capacity, 512 bytes on a fresh one.
constexpr size_t kBodyReadRoom = 64 * 1024;
// An idle connection keeps no more buffer than this.
constexpr size_t kIdleBuffer = 4096;

Error ioError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error("unexpected EOF");
  return Errorf("{}: {}", op, net::ErrorText(ec));
}

// Bytes that arrived on the socket and wait to be read.
bool bytesWaiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// A 503 that closes the connection, with the reason in its body.
std::string unavailableReply(std::string_view reason) {
  const std::string body = fmt::format("503 {}: {}", StatusText(503), reason);
  return fmt::format(
      "HTTP/1.1 503 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n{}",
      StatusText(503), body.size(), body);
}

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  Result<size_t> Read(std::span<std::byte> out) override { return conn_->ReadBody(out); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

Conn::Conn(std::shared_ptr<Server::State> srv, tcp::socket sock)
    : srv_(std::move(srv)),
      sock_(std::move(sock)),
      writeTimer_(sock_.get_executor()),
      readTimer_(sock_.get_executor()) {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) {
    remote_ = net::FormatEndpoint(ep);
    if (Result<HostPort> hp = SplitHostPort(remote_)) host_ = hp->host;
  }
  // A reply that goes out in several writes must not wait for delayed ACKs.
  sock_.set_option(tcp::no_delay(true), ec);
}

Conn::~Conn() {
  if (refusalCounted_) --srv_->refusing;
  srv_->Untrack(this);
}

template <class Fn>
void Conn::post(Fn fn) {
  asio::post(ex_, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
}

void Conn::Start() {
  post([](Conn& c) { c.readHeader(); });
}

void Conn::Refuse(bool linger) {
  refusalCounted_ = linger;
  post([linger](Conn& c) { c.refuse(linger); });
}

bool Conn::GiveWay() {
  {
    std::lock_guard lock(sockMu_);
    // A socket handed over keeps its place with its new owner.
    if (handedOver_) return false;
    if (!sock_.is_open()) return true;
    const int fd = sock_.native_handle();
    if (bytesWaiting(fd)) return false;
    // One never answered is told, as a newcomer without room is, rather than
    // left with an empty reply; a kept-alive one just closes, which its
    // client takes as the end of an idle connection. Nothing else writes to
    // a connection that is not busy, and the few bytes fit any socket.
    if (!answered_.load()) {
      static const std::string kGaveWay = unavailableReply("too many connections");
      (void)::send(fd, kGaveWay.data(), kGaveWay.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Under the lock, so that the descriptor is still this socket's; what
    // waits on it now ends on the strand.
    ::shutdown(fd, SHUT_RDWR);
  }
  Drop();
  return true;
}

void Conn::OnShutdown() {
  post([](Conn& c) {
    const bool reading = c.read_ == ReadState::kHead || c.read_ == ReadState::kAhead;
    const bool between = c.read_ == ReadState::kIdle ||
                         (c.reply_ == ReplyState::kFinished && c.read_ == ReadState::kWatching);
    if (reading || (between && c.requestBytesIn())) return c.stopPendingRead();
    if (between || c.read_ == ReadState::kLingering) return c.closeSocket();
    // Else a handler has the request: its reply says "Connection: close".
  });
}

void Conn::Drop() {
  post([](Conn& c) { c.closeSocket(); });
}

void Conn::Finish(std::string data, SteadyTime deadline, bool keepAlive) {
  post([data = std::make_shared<std::string>(std::move(data)), deadline, keepAlive](Conn& c) {
    c.doFinish(data, deadline, keepAlive);
  });
}

Result<size_t> Conn::ReadBody(std::span<std::byte> out) {
  if (out.empty()) return size_t{0};
  return net::Blocking<size_t>(
      srv_->rt, ex_, [self = shared_from_this(), out](auto done) { self->doReadBody(out, done); });
}

Status Conn::Write(std::string data, SteadyTime deadline) {
  return net::Blocking<void>(
      srv_->rt, ex_,
      [self = shared_from_this(), data = std::make_shared<std::string>(std::move(data)),
       deadline](auto done) { self->doWrite(data, deadline, done); });
}

Result<Hijacked> Conn::Hijack() {
  return net::Blocking<Hijacked>(srv_->rt, ex_,
                                 [self = shared_from_this()](auto done) { self->doHijack(done); });
}

bool Conn::Prove() {
  if (proven_.load()) return true;
  if (!lease_.Prove()) {
    proofRefused_ = true;
    return false;
  }
  proven_ = true;
  return true;
}

void Conn::doReadBody(std::span<std::byte> out, std::function<void(Result<size_t>)> done) {
  if (read_ == ReadState::kClosed || read_ == ReadState::kHijacked) {
    return done(Fail(readTimedOut_ ? ErrTimeout : net::ErrClosed));
  }
  if (read_ != ReadState::kAhead && aheadTaken_ < ahead_.size()) {
    return done(detail::TakeBuffered(ahead_, aheadTaken_, out));
  }
  if (parser_->is_done()) return done(size_t{0});
  if (head_.expectContinue && reply_ == ReplyState::kNone) {
    reply_ = ReplyState::kContinued;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(k100.data(), k100.size()),
                      [self = shared_from_this(), out, done = std::move(done)](
                          boost::system::error_code ec, size_t) mutable {
                        if (ec) {
                          self->markDead();
                          return done(Fail(ioError("write", ec)));
                        }
                        self->doReadBody(out, std::move(done));
                      });
    return;
  }
  parser_->out = out;
  parser_->got = 0;
  // Reading ahead takes what the body's start needs, not the room of a bulk
  // upload: many slow clients may be at it at once.
  const bool ahead = read_ == ReadState::kAhead;
  const size_t room = ahead ? std::min(kBodyReadRoom, out.size()) : kBodyReadRoom;
  armReadTimer(ahead ? std::min(srv_->opts.body_read_timeout, untilRequestDeadline())
                     : srv_->opts.body_read_timeout);
  AsyncReadBodySome(sock_, buf_, *parser_, room,
                    [self = shared_from_this(), out,
                     done = std::move(done)](boost::system::error_code ec) mutable {
                      self->cancelReadTimer();
                      size_t got = self->parser_->got;
                      self->parser_->out = {};
                      // The stop ended the read ahead: answered there.
                      if (self->stopping_ && self->read_ == ReadState::kAhead) {
                        return self->answerStop();
                      }
                      if (ec) {
                        self->markDead();
                        return done(Fail(self->readTimedOut_ ? ErrTimeout : ioError("read", ec)));
                      }
                      self->bodyRead_ += got;
                      if (self->parser_->is_done()) {
                        self->bodyDone_ = true;
                        self->startBackgroundRead();
                      } else if (got == 0) {
                        return self->doReadBody(out, std::move(done));  // a chunk header only
                      }
                      done(got);
                    });
}

void Conn::doWrite(std::shared_ptr<std::string> data, SteadyTime deadline,
                   std::function<void(Status)> done) {
  if (read_ == ReadState::kHijacked) return done(Fail(ErrHijacked));
  if (read_ == ReadState::kClosed) return done(Fail(timedOut_ ? ErrTimeout : net::ErrClosed));
  if (reply_ != ReplyState::kFinished) reply_ = ReplyState::kStarted;
  armWriteTimer(deadline);
  asio::async_write(sock_, asio::buffer(*data),
                    [self = shared_from_this(), data, done = std::move(done)](
                        boost::system::error_code ec, size_t) {
                      self->writeTimer_.cancel();
                      if (self->timedOut_) {
                        self->markDead();
                        return done(Fail(ErrTimeout));
                      }
                      if (ec) {
                        self->markDead();
                        return done(Fail(ioError("write", ec)));
                      }
                      done(Ok());
                    });
}

void Conn::doFinish(std::shared_ptr<std::string> data, SteadyTime deadline, bool keepAlive) {
  if (read_ == ReadState::kHijacked) return;
  keepAlive_ = keepAlive;
  if (data->empty()) return afterResponse();
  doWrite(std::move(data), deadline, [self = shared_from_this()](Status st) {
    if (!st) self->keepAlive_ = false;
    self->afterResponse();
  });
}

void Conn::doHijack(std::function<void(Result<Hijacked>)> done) {
  if (read_ == ReadState::kHijacked) return done(Fail(ErrHijacked));
  if (read_ == ReadState::kClosed) return done(Fail(net::ErrClosed));
  if (read_ == ReadState::kWatching) {
    // The background read must end before the socket changes hands.
    hijackDone_ = std::move(done);
    boost::system::error_code ec;
    sock_.cancel(ec);
    return;
  }
  completeHijack(std::move(done));
}

void Conn::readHeader() {
  if (read_ == ReadState::kClosed) return closeSocket();
  if (srv_->shuttingDown.load()) return endAtStop();
  if (buf_.size() == 0 && buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
  reply_ = ReplyState::kNone;
  bodyDone_ = false;
  bodyRead_ = 0;
  drained_ = 0;
  std::string().swap(ahead_);
  aheadTaken_ = 0;
  read_ = buf_.size() == 0 ? ReadState::kIdle : ReadState::kHead;
  if (!served_ || read_ == ReadState::kHead) return readHead();
  // A kept-alive connection waits for its next request under the idle limit;
  // the head limit starts with the request's first byte.
  armReadTimer(idleLimit());
  sock_.async_wait(tcp::socket::wait_read,
                   [self = shared_from_this()](boost::system::error_code ec) {
                     self->cancelReadTimer();
                     if (self->stopping_) return self->answerStop();
                     if (ec || self->read_ != ReadState::kIdle) return self->closeSocket();
                     // A proven client's next request is not cut off while
                     // its head is read.
                     if (self->proven_.load()) self->lease_.SetBusy(true);
                     self->read_ = ReadState::kHead;
                     self->readHead();
                   });
}

void Conn::readHead() {
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(static_cast<uint32_t>(srv_->opts.header_limit));
  parser_->body_limit(boost::none);
  requestDeadline_ = std::chrono::steady_clock::now() + srv_->opts.request_timeout;
  armReadTimer(std::min(srv_->opts.header_timeout, srv_->opts.request_timeout));
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](boost::system::error_code ec, size_t) {
                             self->cancelReadTimer();
                             if (self->read_ == ReadState::kIdle) self->read_ = ReadState::kHead;
                             self->onHeader(ec);
                           });
}

void Conn::onHeader(boost::system::error_code ec) {
  if (stopping_) return answerStop();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      return replyAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::bad_descriptor || !sock_.is_open()) {
      return closeSocket();
    }
    return replyAndClose(400, "400 Bad Request");
  }
  detail::RequestParser& p = *parser_;
  head_ = Head{};
  head_.keepAlive = p.keep_alive();
  head_.http11 = p.version >= 11;
  RequestInit init = TakeHead(p);
  init.remoteAddr = remote_;
  if (!parser_->chunked()) init.contentLength = parser_->content_length().value_or(0);
  head_.isHead = init.method == "HEAD";
  head_.contentLength = init.contentLength;
  if (head_.http11 && !init.headers.Has("Host")) {
    return replyAndClose(400, "400 Bad Request: missing required Host header");
  }
  if (const std::string* expect = init.headers.Find("Expect")) {
    if (!EqualFold(*expect, "100-continue")) {
      return replyAndClose(417, "417 Expectation Failed");
    }
    head_.expectContinue = head_.http11;
  }
  reqCtx_ = srv_->base.WithCancel();
  init.ctx = reqCtx_;
  head_.ctx = reqCtx_;
  const bool hasBody = !parser_->is_done();
  if (hasBody) init.body = std::make_shared<ConnBody>(shared_from_this());
  init.prove = [weak = weak_from_this()] {
    auto self = weak.lock();
    return !self || self->Prove();
  };
  auto req = Request::Make(std::move(init));
  if (!req) return replyAndClose(400, "400 Bad Request");
  pending_.emplace(std::move(*req));
  read_ = hasBody ? ReadState::kAhead : ReadState::kRequest;
  readAhead();
}

// The start of the body, up to kReadAhead bytes, is read before the handler
// runs; a client that does not send it in time never reaches one.
void Conn::readAhead() {
  if (stopping_) return answerStop();
  if (read_ == ReadState::kAhead && !parser_->is_done() && ahead_.size() < kReadAhead) {
    size_t have = ahead_.size();
    size_t want = kReadAhead - have;
    if (head_.contentLength) {
      want = static_cast<size_t>(std::min<uint64_t>(want, *head_.contentLength - bodyRead_));
    }
    // The room grows with what arrives: a client that sends a byte costs a page.
    ahead_.resize(have + std::min(want, std::max<size_t>(4096, have)));
    auto room = std::as_writable_bytes(std::span(ahead_)).subspan(have);
    return doReadBody(room, [self = shared_from_this(), have](Result<size_t> n) {
      if (!n) return self->closeSocket();
      self->ahead_.resize(have + *n);
      self->readAhead();
    });
  }
  read_ = ReadState::kRequest;
  if (parser_->is_done()) {
    bodyDone_ = true;
    startBackgroundRead();
  }
  dispatch();
}

void Conn::dispatch() {
  Request req = std::move(*pending_);
  pending_.reset();
  const ServerOptions& o = srv_->opts;
  const bool anonymous = o.max_anonymous_per_client > 0 && o.anonymous && o.anonymous(req);
  if (anonymous && !srv_->TakeAnonymousSlot(host_)) {
    return replyAndClose(429, "429 Too Many Requests");
  }
  lease_.SetBusy(true);
  bool ok = srv_->pool.Submit(
      [self = shared_from_this(), r = std::move(req), h = head_, anonymous]() mutable {
        Serve(self, r, h);
        if (anonymous) self->srv_->ReleaseAnonymousSlot(self->host_);
      });
  if (ok) return;
  if (anonymous) srv_->ReleaseAnonymousSlot(host_);
  closeSocket();
}

// Once the body is read, a read in the background tells when the client
// leaves (its request's context is cancelled then) and keeps what a
// pipelining client sends next.
void Conn::startBackgroundRead() {
  if (read_ != ReadState::kRequest || buf_.size() > 0) return;
  read_ = ReadState::kWatching;
  sock_.async_read_some(buf_.prepare(512),
                        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                          self->buf_.commit(n);
                          // The stop ended the wait for the next request.
                          if (self->stopping_) return self->answerStop();
                          bool hijacking = static_cast<bool>(self->hijackDone_);
                          bool gone = ec && !(ec == asio::error::operation_aborted && hijacking);
                          if (self->read_ == ReadState::kWatching) {
                            self->read_ = gone ? ReadState::kPeerGone : ReadState::kRequest;
                          }
                          // Our own close of the socket aborts the read: only
                          // another end tells of the client.
                          if (gone && ec != asio::error::operation_aborted) self->peerGone_ = true;
                          if (gone) self->reqCtx_.Cancel();
                          if (hijacking) return self->completeHijack(std::move(self->hijackDone_));
                          if (self->reply_ == ReplyState::kFinished) self->afterResponse();
                        });
}

void Conn::afterResponse() {
  reply_ = ReplyState::kFinished;
  answered_ = true;
  lease_.SetBusy(false);
  // Answered, it is an idle keep-alive connection, not one still sending its
  // first request.
  lease_.Served();
  if (read_ == ReadState::kClosed || read_ == ReadState::kPeerGone) return closeSocket();
  // A client told to keep the connection may have sent its next request.
  if (srv_->shuttingDown.load()) return keepAlive_ && bodyDone_ ? endAtStop() : closeSocket();
  if (!keepAlive_) return endConnection();
  served_ = true;
  if (read_ == ReadState::kWatching) {
    // The background read waits for the next request: its completion comes
    // back here, or the idle limit ends the connection.
    return armReadTimer(idleLimit());
  }
  if (!bodyDone_) return drain();
  readHeader();
}

void Conn::drain() {
  read_ = ReadState::kDraining;
  if (!drainBuf_) drainBuf_ = std::make_unique<std::array<std::byte, 16384>>();
  doReadBody(*drainBuf_, [self = shared_from_this()](Result<size_t> n) {
    if (!n) return self->closeSocket();
    self->drained_ += *n;
    if (self->drained_ > kMaxDrain) return self->closeSocket();
    if (*n > 0 && !self->bodyDone_) return self->drain();
    self->drainBuf_.reset();
    self->readHeader();
  });
}

void Conn::completeHijack(std::function<void(Result<Hijacked>)> done) {
  read_ = ReadState::kHijacked;
  writeTimer_.cancel();
  cancelReadTimer();
  Hijacked h;
  {
    std::lock_guard lock(sockMu_);
    h.socket = std::make_unique<net::TcpSocket>(net::TcpSocket{std::move(sock_)});
    handedOver_ = true;
  }
  auto data = buf_.data();
  h.leftover.assign(static_cast<const char*>(data.data()), data.size());
  h.runtime = &srv_->rt;
  h.lease = std::move(lease_);
  buf_.consume(buf_.size());
  srv_->Untrack(this);
  done(std::move(h));
}

void Conn::replyAndClose(int status, std::string_view body) {
  auto out = std::make_shared<std::string>(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, StatusText(status), body));
  keepAlive_ = false;
  doWrite(out, {}, [self = shared_from_this()](Status st) {
    if (!st) return self->closeSocket();
    self->linger();  // the client may still be sending its head or body
  });
}

void Conn::refuse(bool lingers) { unavailable("too many connections", lingers); }

void Conn::endAtStop() {
  if (!requestBytesIn()) return closeSocket();
  if (read_ == ReadState::kWatching) return stopPendingRead();
  answerStop();
}

void Conn::stopPendingRead() {
  stopping_ = true;
  boost::system::error_code ec;
  sock_.cancel(ec);
}

void Conn::answerStop() {
  stopping_ = false;
  unavailable("node is shutting down", true);
}

bool Conn::requestBytesIn() {
  return buf_.size() > 0 || (sock_.is_open() && bytesWaiting(sock_.native_handle()));
}

void Conn::unavailable(std::string_view reason, bool lingers) {
  auto out = std::make_shared<std::string>(unavailableReply(reason));
  keepAlive_ = false;
  doWrite(out, std::chrono::steady_clock::now() + kRefusalLinger,
          [self = shared_from_this(), lingers](Status st) {
            if (!st || !lingers) return self->closeSocket();
            self->linger(kRefusalLinger);
          });
}

void Conn::endConnection() {
  if (bodyDone_ || read_ == ReadState::kWatching) return closeSocket();
  linger();
}

void Conn::linger(std::chrono::milliseconds limit) {
  if (read_ == ReadState::kHijacked || read_ == ReadState::kClosed) return;
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeSocket();
  read_ = ReadState::kLingering;
  if (!drainBuf_) drainBuf_ = std::make_unique<std::array<std::byte, 16384>>();
  armReadTimer(limit);
  lingerRead();
}

void Conn::lingerRead() {
  sock_.async_read_some(asio::buffer(*drainBuf_),
                        [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          if (ec) return self->closeSocket();
                          self->lingerRead();
                        });
}

void Conn::armWriteTimer(SteadyTime deadline) {
  // A write its handler set no deadline for keeps the server's limit.
  if (deadline == SteadyTime{} && srv_->opts.write_timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + srv_->opts.write_timeout;
  }
  if (deadline == SteadyTime{}) return;
  writeTimer_.expires_at(deadline);
  writeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->read_ == ReadState::kHijacked) return;
    self->timedOut_ = true;
    self->closeSocket();
  });
}

void Conn::armReadTimer(std::chrono::milliseconds limit) {
  uint64_t gen = ++readGen_;
  if (limit.count() <= 0) {
    readTimer_.cancel();
    return;
  }
  readTimer_.expires_after(limit);
  readTimer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->readGen_ || self->read_ == ReadState::kHijacked) return;
    self->readTimedOut_ = true;
    self->closeSocket();
  });
}

std::chrono::milliseconds Conn::idleLimit() const {
  const ServerOptions& o = srv_->opts;
  if (o.budget && !proven_.load()) return std::min(o.idle_timeout, o.unproven_idle_timeout);
  return o.idle_timeout;
}

std::chrono::milliseconds Conn::untilRequestDeadline() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      requestDeadline_ - std::chrono::steady_clock::now());
  // Zero would mean no limit at all.
  return std::max(left, std::chrono::milliseconds(1));
}

void Conn::cancelReadTimer() {
  ++readGen_;
  readTimer_.cancel();
}

void Conn::markDead() {
  if (read_ != ReadState::kHijacked) read_ = ReadState::kClosed;
  pending_.reset();  // its body holds this connection
}

void Conn::closeSocket() {
  if (read_ == ReadState::kHijacked) return;
  markDead();
  cancelReadTimer();
  writeTimer_.cancel();
  std::lock_guard lock(sockMu_);
  if (!sock_.is_open()) return;
  boost::system::error_code ec;
  // Before the shutdown: a read it ends must not be taken for the client's
  // own end.
  sock_.cancel(ec);
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace nvr::http::detail
