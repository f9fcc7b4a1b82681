#include "server/platform/http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "server/platform/core/url_text.h"
#include "server/platform/http/buffered_bytes.h"
#include "server/platform/http/message_parser.h"
#include "server/platform/http/response.h"
#include "server/platform/net/blocking.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/tls.h"

namespace nvr::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;
using Callback = std::function<void(ErrorCode)>;

constexpr size_t kBodyPiece = 64 * 1024;
// Room for socket reads while a response is read: Beast reads no more than the
// buffer's free capacity (512 bytes on a fresh buffer), and every read is a
// hand-off between threads.
constexpr size_t kReadRoom = 64 * 1024;
constexpr int kMaxRedirects = 10;

struct Target {
  std::string scheme, host, hostHeader, target, key;
  uint16_t port = 0;
  bool tls = false;
};

Result<Target> parseURL(std::string_view raw) {
  auto u = urls::parse_uri(raw);
  if (!u) return Fail(Errorf("parse url: {}", u.error().message()));
  Target t;
  t.scheme = std::string(u->scheme());
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme == "https") {
    t.tls = true;
  } else if (t.scheme != "http") {
    return Fail(Errorf("unsupported protocol scheme \"{}\"", t.scheme));
  }
  bool v6 = u->host_type() == urls::host_type::ipv6;
  t.host = v6 ? u->host_ipv6_address().to_string() : std::string(u->encoded_host());
  if (t.host.empty()) return Fail("no host in request URL");
  uint16_t def = t.tls ? 443 : 80;
  t.port = u->has_port() ? u->port_number() : def;
  if (u->has_port() && t.port == 0) return Fail("invalid port");
  std::string h = v6 ? "[" + t.host + "]" : t.host;
  t.hostHeader = t.port == def ? h : h + ":" + std::to_string(t.port);
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  t.key = t.scheme + "|" + t.host + "|" + std::to_string(t.port);
  return t;
}

// The base of every client connection: one strand, two timers (the overall
// deadline and the current phase: dial, response header or a bounded body
// read), and the parser.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, std::string key)
      : ex(asio::make_strand(io)), deadline(ex), phase(ex), key(std::move(key)) {}
  virtual ~Conn() = default;

  // On the strand.
  virtual void Connect(const Target& t, ssl::context* tls, bool insecure, Callback cb) = 0;
  virtual void Write(std::shared_ptr<std::string> data, Callback cb) = 0;
  virtual void ReadHeader(Callback cb) = 0;
  virtual void ReadSome(Callback cb) = 0;
  // Bytes the socket holds that a read would take at once.
  virtual size_t Available() = 0;
  virtual void CloseNow() = 0;

  void ArmDeadline(SteadyTime t) { arm(deadline, t, deadlineFired); }
  void ArmPhase(SteadyTime t) { arm(phase, t, phaseFired); }
  void CancelTimers() {
    deadline.cancel();
    phase.cancel();
  }

  asio::any_io_executor ex;
  asio::steady_timer deadline, phase;
  beast::flat_buffer buf;
  std::optional<detail::ResponseParser> parser;
  std::string key;
  SteadyTime idleSince{};
  bool deadlineFired = false, phaseFired = false, dead = false;

 private:
  void arm(asio::steady_timer& timer, SteadyTime t, bool& flag) {
    if (t == SteadyTime{}) {
      timer.cancel();
      return;
    }
    timer.expires_at(t);
    timer.async_wait([self = shared_from_this(), &flag](ErrorCode ec) {
      if (ec) return;
      flag = true;
      self->CloseNow();
    });
  }
};

template <class Stream>
class ConnT final : public Conn {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  ConnT(asio::io_context& io, std::string key, ssl::context* tls)
      : Conn(io, std::move(key)), resolver_(ex), stream_(makeStream(tls)) {}

  void Connect(const Target& t, ssl::context*, bool insecure, Callback cb) override {
    resolver_.async_resolve(
        t.host, std::to_string(t.port),
        [self = sharedT(), t, insecure, cb](ErrorCode ec, tcp::resolver::results_type results) {
          if (ec) return cb(ec);
          asio::async_connect(
              beast::get_lowest_layer(self->stream_), results,
              [self, t, insecure, cb](ErrorCode ec2, const tcp::endpoint&) {
                if (ec2) return cb(ec2);
                // Requests go out as a head and body pieces;
                // none may wait for the peer's delayed ACK.
                ErrorCode ignored;
                beast::get_lowest_layer(self->stream_).set_option(tcp::no_delay(true), ignored);
                if constexpr (kTls) {
                  if (!net::PrepareClientTls(self->stream_, t.host, insecure)) {
                    return cb(asio::error::invalid_argument);
                  }
                  self->stream_.async_handshake(ssl::stream_base::client, cb);
                } else {
                  cb(ec2);
                }
              });
        });
  }

  void Write(std::shared_ptr<std::string> data, Callback cb) override {
    asio::async_write(stream_, asio::buffer(*data), [data, cb](ErrorCode ec, size_t) { cb(ec); });
  }
  void ReadHeader(Callback cb) override {
    bhttp::async_read_header(stream_, buf, *parser, [cb](ErrorCode ec, size_t) { cb(ec); });
  }
  void ReadSome(Callback cb) override {
    detail::AsyncReadBodySome(stream_, buf, *parser, kReadRoom, std::move(cb));
  }
  size_t Available() override {
    ErrorCode ec;
    size_t n = beast::get_lowest_layer(stream_).available(ec);
    return ec ? 0 : n;
  }
  void CloseNow() override {
    dead = true;
    resolver_.cancel();
    auto& sock = beast::get_lowest_layer(stream_);
    if (!sock.is_open()) return;
    ErrorCode ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);  // no TLS close_notify: an immediate close
  }

 private:
  std::shared_ptr<ConnT> sharedT() { return std::static_pointer_cast<ConnT>(shared_from_this()); }
  Stream makeStream(ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(ex, *tls);
    } else {
      (void)tls;
      return Stream(ex);
    }
  }

  tcp::resolver resolver_;
  Stream stream_;
};

bool bodyRetryable(const ClientRequest& r) {
  return r.method == "GET" || r.method == "HEAD" || !r.body || r.length == 0u;
}

std::string goMethod(std::string_view m) {
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) { return MaskURLSecrets(url, kURLSecretMask); }

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(net::Runtime& r, ClientOptions o) : rt(r), opts(std::move(o)) {}

  std::shared_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idleSince < opts.idle_timeout) return c;
      close(c);
    }
    return nullptr;
  }

  void put(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu);
    auto& q = idle[c->key];
    if (closed || opts.max_idle_per_host == 0) return close(c);
    c->idleSince = std::chrono::steady_clock::now();
    q.push_back(std::move(c));
    if (q.size() > opts.max_idle_per_host) {
      close(q.front());
      q.pop_front();
    }
  }

  void closeAll() {
    std::lock_guard lock(mu);
    closed = true;
    for (auto& [_, q] : idle) {
      for (auto& c : q) close(c);
    }
    idle.clear();
  }

  static void close(const std::shared_ptr<Conn>& c) {
    asio::post(c->ex, [c] {
      c->CancelTimers();
      c->CloseNow();
    });
  }

  Result<std::shared_ptr<Conn>> dial(const Context& ctx, const Target& t, SteadyTime overall);
  Result<ClientResponse> once(const Context& ctx, const ClientRequest& req, const Target& t,
                              SteadyTime overall, bool& retry);

  net::Runtime& rt;
  ClientOptions opts;
  std::once_flag tlsOnce;
  std::shared_ptr<ssl::context> tls;
  std::optional<Error> tlsErr;
  std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle;
  bool closed = false;
};

namespace detail {

// One request's exchange: owns the connection until the response body ends.
struct ClientExchange final : BodyReader {
  std::shared_ptr<Client::Impl> client;
  std::shared_ptr<Conn> conn;
  Context ctx;
  Context::Registration cancelReg;
  std::string what;  // `Get "url"` for error texts
  int status = 0;
  Headers headers, trailers;
  // Body bytes that came with the header, parsed on the strand at once: a
  // small reply is then read without another hand-off.
  std::string early;
  size_t earlyPos = 0;
  // A failure met after bytes still to be handed out; the next read gives it.
  std::optional<Error> pending;
  std::chrono::milliseconds readLimit{0};  // the request's body_read_timeout
  bool done = false, failed = false, keepAlive = true;

  Error mapError(const ErrorCode& ec, std::string_view step) const {
    if (auto e = ctx.Err()) return Wrap(what, *e);
    if (conn->deadlineFired) {
      return Wrap(what, Error::Wrapping("context deadline exceeded (Client.Timeout exceeded)",
                                        ErrDeadlineExceeded));
    }
    if (conn->phaseFired)
      return Wrap(what, Error::Wrapping(std::string(step) + ": timeout", ErrTimeout));
    if (ec == asio::error::eof) return Wrap(what, Error("unexpected EOF"));
    return Wrap(what, Errorf("{}: {}", step, net::ErrorText(ec)));
  }

  Result<size_t> Read(std::span<std::byte> out) override {
    if (earlyPos < early.size()) return detail::TakeBuffered(early, earlyPos, out);
    if (done) return size_t{0};
    if (failed) return Fail(Wrap(what, net::ErrClosed));
    if (out.empty()) return size_t{0};
    auto c = conn;
    auto r = pending ? Result<size_t>(Fail(*pending))
                     : net::Blocking<size_t>(client->rt, c->ex, [this, c, out](auto fin) {
                         if (readLimit.count() == 0) return readSome(out, 0, std::move(fin));
                         c->ArmPhase(std::chrono::steady_clock::now() + readLimit);
                         readSome(out, 0, [c, fin = std::move(fin)](Result<size_t> got) {
                           c->phase.cancel();
                           fin(std::move(got));
                         });
                       });
    if (!r) {
      failed = true;
      cancelReg.Reset();
      Client::Impl::close(conn);
      return r;
    }
    if (done) finish();
    return r;
  }

  // On the strand. Fills `out` as far as the socket has bytes at hand (`filled`
  // of them are there already), so a large body costs one hand-off per
  // buffer rather than one per segment that arrived.
  void readSome(std::span<std::byte> out, size_t filled, std::function<void(Result<size_t>)> fin) {
    conn->buf.reserve(kReadRoom);
    conn->parser->out = out;
    conn->parser->got = filled;
    conn->ReadSome([this, c = conn, out, fin = std::move(fin)](ErrorCode ec) mutable {
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = c->parser->got;
      c->parser->out = {};
      if (ec) {
        if (got == 0) return fin(Fail(mapError(ec, "read body")));
        pending = mapError(ec, "read body");
        return fin(got);
      }
      if (c->parser->is_done()) {
        markDone();
      } else if (got == 0 || (got < out.size() && c->Available() > 0)) {
        return readSome(out, got, std::move(fin));
      }
      fin(got);
    });
  }

  // On the strand: reads response heads up to the final one (interim 1xx ones
  // are skipped), then the body bytes that came with it. `gotSome` tells
  // whether any byte of a response arrived.
  void readHead(bool isHead, std::shared_ptr<bool> gotSome, std::function<void(Status)> fin) {
    conn->parser.emplace();
    conn->parser->header_limit(1 << 20);
    conn->parser->body_limit(boost::none);
    if (isHead) conn->parser->skip(true);
    conn->buf.reserve(kReadRoom);
    conn->ReadHeader([this, c = conn, isHead, gotSome, fin = std::move(fin)](ErrorCode ec) mutable {
      *gotSome = *gotSome || c->parser->got_some();
      if (ec) return fin(Fail(mapError(ec, "read response")));
      int s = c->parser->status;
      if (s >= 100 && s < 200 && s != 101) return readHead(isHead, gotSome, std::move(fin));
      c->phase.cancel();
      if (c->parser->is_done()) {
        c->deadline.cancel();
      } else {
        readEarly();
      }
      fin(Ok());
    });
  }

  // On the strand, right after the header: parses the body bytes already in
  // the buffer into `early`.
  void readEarly() {
    detail::ResponseParser& p = *conn->parser;
    p.toString = true;
    ErrorCode ec;
    while (conn->buf.size() > 0 && !p.is_done()) {
      size_t n = p.put(conn->buf.data(), ec);
      conn->buf.consume(n);
      // What is left is short of the next element: it is never offered again
      // (see BetweenChunks).
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        pending = mapError(ec, "read body");
        break;
      }
      if (n == 0) break;
    }
    p.toString = false;
    early = std::move(p.body);
    p.body.clear();
    if (!pending && p.is_done()) markDone();
  }

  // On the strand.
  void markDone() {
    done = true;
    conn->CancelTimers();
    trailers = std::move(conn->parser->trailers);
  }

  // After the body ended; the timers were cancelled on the strand then.
  void finish() {
    cancelReg.Reset();
    bool reuse = keepAlive && conn->parser->keep_alive() && !ctx.Done() && !conn->dead &&
                 !conn->deadlineFired;
    if (!reuse) return Client::Impl::close(conn);
    conn->parser.reset();
    if (conn->buf.size() == 0) conn->buf.shrink_to_fit();  // idle connections stay small
    client->put(conn);
  }

  ~ClientExchange() override {
    cancelReg.Reset();
    if (!done && conn) Client::Impl::close(conn);
  }
};

}  // namespace detail

Result<std::shared_ptr<Conn>> Client::Impl::dial(const Context& ctx, const Target& t,
                                                 SteadyTime overall) {
  ssl::context* tlsCtx = nullptr;
  if (t.tls) {
    std::call_once(tlsOnce, [&] {
      auto c = net::MakeClientTlsContext(opts.tls);
      if (c) {
        tls = *c;
      } else {
        tlsErr = c.error();
      }
    });
    if (tlsErr) return Fail(*tlsErr);
    tlsCtx = tls.get();
  }
  std::shared_ptr<Conn> c;
  if (t.tls) {
    c = std::make_shared<ConnT<ssl::stream<tcp::socket>>>(rt.Io(), t.key, tlsCtx);
  } else {
    c = std::make_shared<ConnT<tcp::socket>>(rt.Io(), t.key, nullptr);
  }
  auto reg = ctx.OnCancel([c] { asio::post(c->ex, [c] { c->CloseNow(); }); });
  SteadyTime dialBy{};
  if (opts.dial_timeout.count() > 0) dialBy = std::chrono::steady_clock::now() + opts.dial_timeout;
  bool insecure = opts.tls.insecure;
  auto st = net::Blocking<void>(rt, c->ex, [c, t, tlsCtx, insecure, dialBy, overall](auto fin) {
    c->ArmPhase(dialBy);
    c->ArmDeadline(overall);
    c->Connect(t, tlsCtx, insecure, [c, fin](ErrorCode ec) {
      c->phase.cancel();
      if (ec) return fin(Fail(Error(net::ErrorText(ec))));
      fin(Ok());
    });
  });
  if (!st) {
    Impl::close(c);
    if (auto e = ctx.Err()) return Fail(*e);
    if (c->deadlineFired)
      return Fail(Error::Wrapping("context deadline exceeded", ErrDeadlineExceeded));
    if (c->phaseFired) return Fail(Errorf("dial tcp {}:{}: i/o timeout", t.host, t.port));
    return Fail(Errorf("dial tcp {}:{}: {}", t.host, t.port, st.error().Message()));
  }
  return c;
}

Result<ClientResponse> Client::Impl::once(const Context& ctx, const ClientRequest& req,
                                          const Target& t, SteadyTime overall, bool& retry) {
  retry = false;
  auto x = std::make_shared<detail::ClientExchange>();
  x->client = shared_from_this();
  x->ctx = ctx;
  x->readLimit = req.body_read_timeout;
  x->what = fmt::format("{} \"{}\"", goMethod(req.method), RedactURL(req.url));
  bool reused = true;
  std::shared_ptr<Conn> c = take(t.key);
  if (!c) {
    reused = false;
    auto d = dial(ctx, t, overall);
    if (!d) return Fail(Wrap(x->what, d.error()));
    c = *d;
  }
  x->conn = c;
  x->cancelReg = ctx.OnCancel([c] { asio::post(c->ex, [c] { c->CloseNow(); }); });

  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, t.target,
                                 req.headers.Has("Host") ? req.headers.Get("Host") : t.hostHeader);
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") ||
        EqualFold(k, "Transfer-Encoding")) {
      continue;
    }
    head += k + ": " + v + "\r\n";
  }
  bool chunked = req.body && !req.length;
  if (req.body && req.length) {
    head += fmt::format("Content-Length: {}\r\n", *req.length);
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";

  auto failed = [&](const Error& e, bool beforeResponse) -> Result<ClientResponse> {
    x->failed = true;
    retry = beforeResponse && reused && !ctx.Done() && !c->deadlineFired && bodyRetryable(req);
    return Fail(e);
  };
  auto write = [&](std::string data) -> Status {
    auto p = std::make_shared<std::string>(std::move(data));
    return net::Blocking<void>(rt, c->ex, [x, c, p, overall](auto fin) {
      c->ArmDeadline(overall);
      c->Write(p, [x, fin](ErrorCode ec) {
        if (ec) return fin(Fail(x->mapError(ec, "write")));
        fin(Ok());
      });
    });
  };

  // A request without a body is written and its response header read in one
  // wait: a small exchange costs one hand-off, not two.
  auto sendFirst = std::make_shared<std::string>();
  if (req.body) {
    if (auto st = write(std::move(head)); !st) return failed(st.error(), true);
  } else {
    *sendFirst = std::move(head);
  }
  if (req.body) {
    std::vector<std::byte> piece(kBodyPiece);
    uint64_t sent = 0;
    for (;;) {
      auto n = req.body->Read(piece);
      if (!n) return failed(Wrap(x->what, n.error()), false);
      if (*n == 0) break;
      sent += *n;
      std::string data;
      if (chunked) data = fmt::format("{:x}\r\n", *n);
      data.append(reinterpret_cast<const char*>(piece.data()), *n);
      if (chunked) data += "\r\n";
      if (auto st = write(std::move(data)); !st) return failed(st.error(), false);
    }
    if (req.length && sent != *req.length) {
      return failed(
          Wrap(x->what, Errorf("http: ContentLength={} with Body length {}", *req.length, sent)),
          false);
    }
    if (chunked) {
      if (auto st = write("0\r\n\r\n"); !st) return failed(st.error(), false);
    }
  }

  std::chrono::milliseconds headerWait = opts.response_header_timeout;
  bool isHead = req.method == "HEAD";
  auto gotSome = std::make_shared<bool>(false);
  auto st = net::Blocking<void>(rt, c->ex,
                                [x, c, headerWait, isHead, gotSome, sendFirst, overall](auto fin) {
                                  // The header's time runs from the end of the request.
                                  auto awaitHead = [x, c, headerWait, isHead, gotSome, fin] {
                                    if (headerWait.count() > 0)
                                      c->ArmPhase(std::chrono::steady_clock::now() + headerWait);
                                    x->readHead(isHead, gotSome, fin);
                                  };
                                  if (sendFirst->empty()) return awaitHead();
                                  c->ArmDeadline(overall);
                                  c->Write(sendFirst, [x, fin, awaitHead](ErrorCode ec) {
                                    if (ec) return fin(Fail(x->mapError(ec, "write")));
                                    awaitHead();
                                  });
                                });
  if (!st) return failed(st.error(), !*gotSome);
  x->status = c->parser->status;
  x->headers = std::move(c->parser->headers);
  x->keepAlive = !EqualFold(x->headers.Get("Connection"), "close");
  if (x->done || c->parser->is_done()) {
    x->done = true;
    x->finish();
  }
  return ClientResponse(std::move(x));
}

Client::Client(net::Runtime& rt, ClientOptions opts)
    : impl_(std::make_shared<Impl>(rt, std::move(opts))) {}

Client::~Client() { impl_->closeAll(); }

Result<ClientResponse> Client::Do(const Context& ctx, ClientRequest req) {
  SteadyTime overall{};
  if (impl_->opts.timeout.count() > 0) {
    overall = std::chrono::steady_clock::now() + impl_->opts.timeout;
  }
  for (int hop = 0;; ++hop) {
    if (auto e = ctx.Err())
      return Fail(Wrap(fmt::format("{} \"{}\"", goMethod(req.method), RedactURL(req.url)), *e));
    auto t = parseURL(req.url);
    if (!t)
      return Fail(
          Wrap(fmt::format("{} \"{}\"", goMethod(req.method), RedactURL(req.url)), t.error()));
    bool retry = false;
    auto resp = impl_->once(ctx, req, *t, overall, retry);
    if (!resp && retry) resp = impl_->once(ctx, req, *t, overall, retry);
    if (!resp || !impl_->opts.follow_redirects) return resp;
    int s = resp->StatusCode();
    std::string loc = resp->Header().Get("Location");
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !loc.empty();
    bool replayable = !req.body || s == 301 || s == 302 || s == 303;
    if (!redirect || !replayable || hop >= kMaxRedirects) return resp;
    auto base = urls::parse_uri(req.url);
    auto ref = urls::parse_uri_reference(loc);
    if (!base || !ref) return resp;
    urls::url next;
    if (!urls::resolve(*base, *ref, next)) return resp;
    (void)resp->ReadAll(64 * 1024);  // lets the connection go back to the pool
    auto nt = parseURL(next.buffer());
    if (!nt) return resp;
    if (nt->key != t->key) {
      for (const char* h : {"Authorization", "Cookie", "X-Cluster-Secret"}) req.headers.Del(h);
    }
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.reset();
      req.length.reset();
    }
    req.url = std::string(next.buffer());
  }
}

ClientResponse::ClientResponse(std::shared_ptr<detail::ClientExchange> x) : x_(std::move(x)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;
int ClientResponse::StatusCode() const { return x_->status; }
const Headers& ClientResponse::Header() const { return x_->headers; }
const Headers& ClientResponse::Trailer() const { return x_->trailers; }
BodyReader& ClientResponse::Body() { return *x_; }
Result<std::string> ClientResponse::ReadAll(size_t cap) { return http::ReadAll(*x_, cap); }

}  // namespace nvr::http
