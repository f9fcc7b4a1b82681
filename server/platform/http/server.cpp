#include "server/platform/http/server.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "server/platform/core/time.h"
#include "server/platform/http/blocking.h"
#include "server/platform/http/message_parser.h"
#include "server/platform/http/socket.h"
#include "server/platform/http/workers.h"

namespace nvr::http {

const Error ErrServerClosed = Error::Fixed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Executor = asio::any_io_executor;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kBufferedBody = 4096;          // below this a reply gets Content-Length
constexpr uint64_t kMaxDrain = 256 * 1024;      // unread body drained for keep-alive
constexpr size_t kReadFromPiece = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHandlerStack = 8 << 20;       // ASan frames are several times larger
#else
constexpr size_t kHandlerStack = 1 << 20;
#endif

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error ioError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error("unexpected EOF");
  return Errorf("{}: {}", op, lowerFirst(ec.message()));
}

class Conn;

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(net::Runtime& r, ServerOptions o)
      : rt(r),
        opts(std::move(o)),
        pool(opts.max_handlers, kHandlerStack),
        strand(asio::make_strand(rt.Io())),
        acceptor(strand),
        backoffTimer(strand) {}

  void logError(std::string_view msg) {
    if (opts.errorLog) {
      opts.errorLog(msg);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }
  void accept();
  void track(Conn* c, std::weak_ptr<Conn> w) {
    std::lock_guard lock(mu);
    conns.emplace(c, std::move(w));
  }
  void untrack(Conn* c) {
    std::lock_guard lock(mu);
    if (conns.erase(c) > 0 && conns.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<Conn>> liveConns() {
    std::vector<std::weak_ptr<Conn>> weak;
    {
      std::lock_guard lock(mu);
      for (auto& [_, w] : conns) weak.push_back(w);
    }
    std::vector<std::shared_ptr<Conn>> out;
    for (auto& w : weak) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  net::Runtime& rt;
  ServerOptions opts;
  Context base;  // parent of every request context
  WorkerPool pool;
  Strand strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer backoffTimer;
  std::chrono::milliseconds backoff{0};
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool started = false;
  std::optional<uint16_t> port;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
};

namespace {

using State = Server::State;

// What the handler thread needs to know about the request head.
struct Head {
  bool keepAlive = true;
  bool http11 = true;
  bool isHead = false;
  bool expectContinue = false;
  std::optional<uint64_t> contentLength;
  Context ctx;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<State> srv, tcp::socket sock)
      : srv_(std::move(srv)), sock_(std::move(sock)), writeTimer_(sock_.get_executor()) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = net::FormatEndpoint(ep);
  }
  ~Conn() { srv_->untrack(this); }

  void Start() { readHeader(); }
  const std::string& Remote() const { return remote_; }
  const Executor& Exec() const { return ex_; }
  net::Runtime& Rt() { return srv_->rt; }
  bool NoKeepAlive() const { return srv_->shuttingDown.load(); }
  bool BodyDone() const { return bodyDone_.load(); }
  uint64_t BodyRead() const { return bodyRead_.load(); }

  // --- called on the strand ---

  void OnShutdown() {
    if (idle_ || (finished_ && bgPending_)) closeSocket();
  }

  void ReadBody(std::span<std::byte> out, std::function<void(Result<size_t>)> done) {
    if (dead_ || hijacked_) return done(Fail(net::ErrClosed));
    if (parser_->is_done()) return done(size_t{0});
    if (head_.expectContinue && !continueSent_ && !responseStarted_) {
      continueSent_ = true;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(k100.data(), k100.size()),
                        [self = shared_from_this(), out, done = std::move(done)](
                            boost::system::error_code ec, size_t) mutable {
                          if (ec) {
                            self->dead_ = true;
                            return done(Fail(ioError("write", ec)));
                          }
                          self->ReadBody(out, std::move(done));
                        });
      return;
    }
    parser_->out = out;
    parser_->got = 0;
    bhttp::async_read_some(
        sock_, buf_, *parser_,
        [self = shared_from_this(), out, done = std::move(done)](boost::system::error_code ec,
                                                                  size_t) mutable {
          if (ec == bhttp::error::need_buffer) ec = {};
          size_t got = self->parser_->got;
          self->parser_->out = {};
          if (ec) {
            self->dead_ = true;
            return done(Fail(ioError("read", ec)));
          }
          self->bodyRead_ += got;
          if (self->parser_->is_done()) {
            self->bodyDone_ = true;
            self->startBackgroundRead();
          } else if (got == 0) {
            return self->ReadBody(out, std::move(done));  // a chunk header only
          }
          done(got);
        });
  }

  void Write(std::shared_ptr<std::string> data, SteadyTime deadline,
             std::function<void(Status)> done) {
    if (hijacked_) return done(Fail(ErrHijacked));
    if (dead_) return done(Fail(timedOut_ ? ErrTimeout : net::ErrClosed));
    responseStarted_ = true;
    armWriteTimer(deadline);
    asio::async_write(sock_, asio::buffer(*data),
                      [self = shared_from_this(), data, done = std::move(done)](
                          boost::system::error_code ec, size_t) {
                        self->writeTimer_.cancel();
                        if (self->timedOut_) {
                          self->dead_ = true;
                          return done(Fail(ErrTimeout));
                        }
                        if (ec) {
                          self->dead_ = true;
                          return done(Fail(ioError("write", ec)));
                        }
                        done(Ok());
                      });
  }

  // The handler returned: send the rest, then serve the next request or close.
  void Finish(std::shared_ptr<std::string> data, SteadyTime deadline, bool keepAlive) {
    if (hijacked_) return;
    keepAlive_ = keepAlive;
    if (data->empty()) return afterResponse();
    Write(std::move(data), deadline, [self = shared_from_this()](Status st) {
      if (!st) self->keepAlive_ = false;
      self->afterResponse();
    });
  }

  void Drop() {
    dead_ = true;
    closeSocket();
  }

  void Hijack(std::function<void(Result<Hijacked>)> done) {
    if (hijacked_) return done(Fail(ErrHijacked));
    if (dead_) return done(Fail(net::ErrClosed));
    if (bgPending_) {
      // The background read must end before the socket changes hands.
      hijackDone_ = std::move(done);
      boost::system::error_code ec;
      sock_.cancel(ec);
      return;
    }
    completeHijack(std::move(done));
  }

 private:
  void readHeader() {
    if (dead_ || srv_->shuttingDown.load()) return closeSocket();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.header_limit));
    parser_->body_limit(boost::none);
    idle_ = buf_.size() == 0;
    finished_ = false;
    responseStarted_ = false;
    continueSent_ = false;
    bodyDone_ = false;
    bodyRead_ = 0;
    drained_ = 0;
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](boost::system::error_code ec, size_t) {
                               self->idle_ = false;
                               self->onHeader(ec);
                             });
  }

  void onHeader(boost::system::error_code ec) {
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
    RequestInit init;
    init.method = std::move(p.method);
    init.target = std::move(p.target);
    init.versionMajor = p.version / 10;
    init.versionMinor = p.version % 10;
    init.headers = std::move(p.headers);
    init.remoteAddr = remote_;
    if (!parser_->chunked()) init.contentLength = parser_->content_length().value_or(0);
    head_ = Head{};
    head_.keepAlive = p.keep_alive();
    head_.http11 = p.version >= 11;
    head_.isHead = init.method == "HEAD";
    head_.contentLength = init.contentLength;
    auto expect = init.headers.Get("Expect");
    head_.expectContinue = head_.http11 && EqualFold(expect, "100-continue");
    reqCtx_ = srv_->base.WithCancel();
    init.ctx = reqCtx_;
    head_.ctx = reqCtx_;
    if (parser_->is_done()) {
      bodyDone_ = true;
      startBackgroundRead();
    } else {
      init.body = makeBody();
    }
    auto req = Request::Make(std::move(init));
    if (!req) return replyAndClose(400, "400 Bad Request");
    auto self = shared_from_this();
    bool ok = srv_->pool.Submit([self, r = std::move(*req), h = head_]() mutable {
      self->serve(r, h);
    });
    if (!ok) closeSocket();
  }

  std::shared_ptr<BodyReader> makeBody();
  void serve(Request& req, const Head& head);

  void startBackgroundRead() {
    if (bgPending_ || draining_ || dead_ || hijacked_ || buf_.size() > 0) return;
    bgPending_ = true;
    sock_.async_read_some(buf_.prepare(512), [self = shared_from_this()](
                                                 boost::system::error_code ec, size_t n) {
      self->bgPending_ = false;
      self->buf_.commit(n);
      if (ec && !(ec == asio::error::operation_aborted && self->hijackDone_)) {
        self->peerGone_ = true;
        self->reqCtx_.Cancel();
      }
      if (self->hijackDone_) return self->completeHijack(std::move(self->hijackDone_));
      if (self->finished_) self->afterResponse();
    });
  }

  void afterResponse() {
    finished_ = true;
    if (!keepAlive_ || dead_ || peerGone_ || srv_->shuttingDown.load()) return closeSocket();
    if (bgPending_) return;  // its completion comes back here
    if (!bodyDone_) return drain();
    readHeader();
  }

  void drain() {
    draining_ = true;
    if (!drainBuf_) drainBuf_ = std::make_unique<std::array<std::byte, 16384>>();
    ReadBody(*drainBuf_, [self = shared_from_this()](Result<size_t> n) {
      if (!n) return self->closeSocket();
      self->drained_ += *n;
      if (self->drained_ > kMaxDrain) return self->closeSocket();
      if (*n > 0 && !self->bodyDone_) return self->drain();
      self->draining_ = false;
      self->drainBuf_.reset();
      self->readHeader();
    });
  }

  void completeHijack(std::function<void(Result<Hijacked>)> done) {
    hijacked_ = true;
    writeTimer_.cancel();
    Hijacked h;
    h.socket = std::make_unique<net::TcpSocket>(net::TcpSocket{std::move(sock_)});
    auto data = buf_.data();
    h.leftover.assign(static_cast<const char*>(data.data()), data.size());
    h.runtime = &srv_->rt;
    buf_.consume(buf_.size());
    srv_->untrack(this);
    done(std::move(h));
  }

  void replyAndClose(int status, std::string_view body) {
    auto out = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n\r\n{}",
                    status, StatusText(status), body));
    keepAlive_ = false;
    Write(out, {}, [self = shared_from_this()](Status) { self->closeSocket(); });
  }

  void armWriteTimer(SteadyTime deadline) {
    if (deadline == SteadyTime{}) return;
    writeTimer_.expires_at(deadline);
    writeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->hijacked_) return;
      self->timedOut_ = true;
      self->closeSocket();
    });
  }

  void closeSocket() {
    dead_ = true;
    if (hijacked_ || !sock_.is_open()) return;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  std::shared_ptr<State> srv_;
  tcp::socket sock_;
  Executor ex_{sock_.get_executor()};
  asio::steady_timer writeTimer_;
  beast::flat_buffer buf_;
  std::optional<detail::RequestParser> parser_;
  std::unique_ptr<std::array<std::byte, 16384>> drainBuf_;
  std::string remote_;
  Head head_;
  Context reqCtx_;
  std::function<void(Result<Hijacked>)> hijackDone_;
  // strand state
  bool idle_ = false, finished_ = false, bgPending_ = false, peerGone_ = false;
  bool dead_ = false, hijacked_ = false, timedOut_ = false, keepAlive_ = true;
  bool responseStarted_ = false, continueSent_ = false, draining_ = false;
  uint64_t drained_ = 0;
  // read by the handler thread between its own blocking calls
  std::atomic<bool> bodyDone_{false};
  std::atomic<uint64_t> bodyRead_{0};
};

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  Result<size_t> Read(std::span<std::byte> out) override {
    if (out.empty()) return size_t{0};
    return net::Blocking<size_t>(conn_->Rt(), conn_->Exec(),
                                 [c = conn_, out](auto done) { c->ReadBody(out, done); });
  }

 private:
  std::shared_ptr<Conn> conn_;
};

std::shared_ptr<BodyReader> Conn::makeBody() {
  return std::make_shared<ConnBody>(shared_from_this());
}

// The writer of one request on a socket connection. Lives on the handler thread.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> c, const Head& head) : conn_(std::move(c)), head_(head) {}

  Headers& Header() override { return live_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = live_;
    if (const std::string* cl = sent_.Find("Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size()) {
        declared_ = n;
      } else {
        sent_.Del("Content-Length");
      }
    }
    for (const std::string& line : sent_.Values("Trailer")) {
      size_t pos = 0;
      while (pos <= line.size()) {
        size_t comma = line.find(',', pos);
        std::string_view name = std::string_view(line).substr(pos, comma - pos);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) trailers_.push_back(CanonicalHeaderKey(name));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
  }

  Result<size_t> Write(std::span<const std::byte> data) override {
    if (hijacked_) return Fail(ErrHijacked);
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
    if (declared_ && written_ + data.size() > *declared_) return Fail(ErrContentLength);
    written_ += data.size();
    if (head_.isHead) return data.size();
    pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (pending_.size() > kBufferedBody) {
      if (auto st = send(false); !st) return Fail(st.error());
    }
    return data.size();
  }

  bool CanFlush() const override { return true; }
  Status Flush() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (status_ == 0) WriteHeader(200);
    return send(false);
  }

  Status SetWriteDeadline(SteadyTime t) override {
    deadline_ = t;
    return Ok();
  }

  bool CanHijack() const override { return true; }
  Result<Hijacked> Hijack() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (status_ != 0) {
      if (auto st = send(false); !st) return Fail(st.error());
    }
    auto h = net::Blocking<Hijacked>(conn_->Rt(), conn_->Exec(),
                                     [c = conn_](auto done) { c->Hijack(done); });
    if (h) hijacked_ = true;
    return h;
  }

  Result<uint64_t> ReadFrom(BodyReader& body) override {
    std::vector<std::byte> buf(kReadFromPiece);
    uint64_t total = 0;
    for (;;) {
      auto n = body.Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return total;
      auto w = Write(std::span(buf).first(*n));
      if (!w) return Fail(w.error());
      total += *n;
    }
  }

  bool Wrote() const override { return status_ != 0 || written_ > 0; }

  // Called once the handler returned normally.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    // A body shorter than its declared length leaves the client waiting: close.
    if (declared_ && written_ < *declared_ && !head_.isHead && BodyAllowedForStatus(status_)) {
      keepAlive_ = false;
    }
    std::string out;
    if (!headerSent_) out = header(true);
    if (chunked_) {
      appendChunk(out, pending_);
      out += "0\r\n";
      for (const std::string& name : trailers_) {
        for (const std::string& v : live_.Values(name)) out += name + ": " + v + "\r\n";
      }
      out += "\r\n";
    } else {
      out += pending_;
    }
    pending_.clear();
    conn_->Finish(std::make_shared<std::string>(std::move(out)), deadline_,
                  keepAlive_ && !failed_);
  }

  bool WasHijacked() const { return hijacked_; }

 private:
  // Sends the header (once) and what is buffered.
  Status send(bool final) {
    if (failed_) return Fail(failError_);
    std::string out;
    if (!headerSent_) out = header(final);
    if (chunked_) {
      appendChunk(out, pending_);
    } else {
      out += pending_;
    }
    pending_.clear();
    if (out.empty()) return Ok();
    auto data = std::make_shared<std::string>(std::move(out));
    auto st = net::Blocking<void>(conn_->Rt(), conn_->Exec(),
                                  [c = conn_, data, d = deadline_](auto done) {
                                    c->Write(data, d, done);
                                  });
    if (!st) {
      failed_ = true;
      failError_ = st.error();
      keepAlive_ = false;
    }
    return st;
  }

  static void appendChunk(std::string& out, const std::string& data) {
    if (data.empty()) return;
    out += fmt::format("{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
  }

  // Freezes the framing: `final` means the whole body is in pending_.
  std::string header(bool final) {
    headerSent_ = true;
    Headers& h = sent_;
    bool bodyAllowed = BodyAllowedForStatus(status_);
    if (!bodyAllowed) {
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
      trailers_.clear();
    } else if (!trailers_.empty() && head_.http11 && !head_.isHead) {
      h.Del("Content-Length");
      declared_.reset();
      h.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else if (declared_) {
      // as the handler said
    } else if (final) {
      if (!head_.isHead || written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (head_.isHead) {
      // no body follows, and its length is not known yet
    } else if (head_.http11) {
      h.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    if (EqualFold(h.Get("Connection"), "close")) keepAlive_ = false;
    if (!head_.keepAlive || conn_->NoKeepAlive()) keepAlive_ = false;
    if (!conn_->BodyDone()) {
      // The rest of the body must be read before the next request: drain a
      // little, close otherwise. A client told to wait for 100 Continue that
      // never got it may not send its body at all.
      bool drainable = head_.contentLength &&
                       *head_.contentLength - conn_->BodyRead() <= kMaxDrain &&
                       !(head_.expectContinue && conn_->BodyRead() == 0);
      if (!drainable) keepAlive_ = false;
    }
    if (!keepAlive_) {
      h.Set("Connection", "close");
    } else if (!head_.http11) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : h) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  std::shared_ptr<Conn> conn_;
  Head head_;
  Headers live_, sent_;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string pending_;
  std::vector<std::string> trailers_;
  SteadyTime deadline_{};
  bool headerSent_ = false, chunked_ = false, keepAlive_ = true, hijacked_ = false;
  bool failed_ = false;
  Error failError_{""};
};

void Conn::serve(Request& req, const Head& head) {
  ConnWriter w(shared_from_this(), head);
  auto post = [this](auto fn) { asio::post(ex_, [self = shared_from_this(), fn] { fn(*self); }); };
  const Context& ctx = head.ctx;
  try {
    srv_->opts.handler(w, req);
  } catch (const AbortResponse&) {
    ctx.Cancel();
    if (!w.WasHijacked()) post([](Conn& c) { c.Drop(); });
    return;
  } catch (const std::exception& e) {
    srv_->logError(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    ctx.Cancel();
    if (!w.WasHijacked()) post([](Conn& c) { c.Drop(); });
    return;
  } catch (...) {
    srv_->logError(fmt::format("http: panic serving {}: unknown exception", remote_));
    ctx.Cancel();
    if (!w.WasHijacked()) post([](Conn& c) { c.Drop(); });
    return;
  }
  ctx.Cancel();
  w.Finish();
}

}  // namespace

void Server::State::accept() {
  acceptor.async_accept(
      asio::make_strand(rt.Io()), [self = shared_from_this()](boost::system::error_code ec,
                                                               tcp::socket sock) {
        if (self->shuttingDown.load() || ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors and the like: back off and try again.
          self->backoff = self->backoff.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(self->backoff * 2, std::chrono::milliseconds(1000));
          self->backoffTimer.expires_after(self->backoff);
          self->backoffTimer.async_wait([self](boost::system::error_code e) {
            if (!e) self->accept();
          });
          return;
        }
        self->backoff = std::chrono::milliseconds(0);
        auto c = std::make_shared<Conn>(self, std::move(sock));
        self->track(c.get(), c);
        asio::post(c->Exec(), [c] { c->Start(); });
        self->accept();
      });
}

Server::Server(net::Runtime& rt, ServerOptions opts)
    : state_(std::make_shared<State>(rt, std::move(opts))) {}

Server::~Server() {
  (void)Shutdown(std::chrono::steady_clock::now());
  state_->base.Cancel();
  for (auto& c : state_->liveConns()) {
    asio::post(c->Exec(), [c] { c->Drop(); });
  }
  state_->pool.Stop();
}

namespace {

struct ListenAddr {
  std::string host;
  uint16_t port = 0;
};

Result<ListenAddr> splitAddr(std::string_view addr) {
  ListenAddr out;
  if (addr.empty()) return out;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || p != port.data() + port.size()) return Fail("invalid port");
  }
  out.host = std::string(host);
  return out;
}

}  // namespace

Status Server::ListenAndServe() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Fail(ErrServerClosed);
    if (s.started) return Fail("http: server already started");
    s.started = true;
  }
  const std::string& addr = s.opts.addr;
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, step, lowerFirst(ec.message())));
  };
  auto split = splitAddr(addr);
  if (!split) return Fail(Wrap(fmt::format("listen tcp {}", addr), split.error()));
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (split->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), split->port);
  } else if (split->host == "localhost") {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), split->port);
  } else {
    auto a = asio::ip::make_address(split->host, ec);
    if (ec) {
      tcp::resolver resolver(s.rt.Io());
      auto results = resolver.resolve(split->host, std::to_string(split->port), ec);
      if (ec || results.empty()) return fail("lookup", ec);
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, split->port);
    }
  }
  s.acceptor.open(ep.protocol(), ec);
  if (ec && split->host.empty() &&
      (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    ep = tcp::endpoint(tcp::v4(), split->port);
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && split->host.empty()) {
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec && split->host.empty() && ep.protocol() == tcp::v6() &&
      ec == boost::system::errc::address_not_available) {
    s.acceptor.close(ec);
    ep = tcp::endpoint(tcp::v4(), split->port);
    s.acceptor.open(ep.protocol(), ec);
    s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    s.acceptor.bind(ep, ec);
  }
  if (ec) {
    s.acceptor.close(ec);
    return fail("bind", ec);
  }
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  uint16_t port = s.acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(s.mu);
    s.port = port;
    s.cv.notify_all();
    if (s.closed) {
      boost::system::error_code ignored;
      s.acceptor.close(ignored);
      return Fail(ErrServerClosed);
    }
  }
  asio::post(s.strand, [st = state_] { st->accept(); });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.closed; });
  return Fail(ErrServerClosed);
}

std::optional<uint16_t> Server::WaitBound(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->port.has_value(); });
  return state_->port;
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.shuttingDown = true;
    s.cv.notify_all();
  }
  asio::post(s.strand, [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    st->backoffTimer.cancel();
  });
  for (auto& c : s.liveConns()) {
    asio::post(c->Exec(), [c] { c->OnShutdown(); });
  }
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); })) {
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

}  // namespace nvr::http
