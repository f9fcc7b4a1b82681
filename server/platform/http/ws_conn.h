/*
 * Runs each WebSocket operation asynchronously on the connection's executor while the calling
 * thread blocks for its result. A call passes through blocking, which refuses once closed_ is set
 * and otherwise hands net::Blocking a start function whose completion handler calls done.
 * Deadlines are timers that close the socket; the operation under way then fails, and mapError
 * turns its code into the error the caller sees. Flags used by handlers stay on the strand, while
 * deadlines and control handlers cross threads under mu_. DialWith chains lookup, connect,
 * optional TLS and upgrade on the same executor, and registers the connection only on success.
 */
#pragma once

// The WebSocket connection over Beast, for the units of platform/http only.
// Each instantiation of the Beast stream costs minutes of compile time, so it
// is spread over units that build in parallel: ws_read.cpp and ws_write.cpp
// compile the read and the write side over TCP and over TLS, ws.cpp the rest
// over TCP (accept, ws:// dial), ws_tls.cpp the rest over TLS (wss:// dial).

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>

#include "server/platform/http/ws.h"
#include "server/platform/net/blocking.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/socket.h"
#include "server/platform/net/tls.h"

namespace nvr::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Caps the first wait in WriteClose: with a deadline 20 s away the half-close comes after 1 s;
// with one 300 ms away the socket is closed at 300 ms and no half-close happens.
inline constexpr auto kCloseWait = std::chrono::seconds(1);

// Must be owned by a shared_ptr: operations capture shared_from_this, so the object outlives
// whatever is still pending on the strand, even when the caller drops its reference.
template <class Stream>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  template <class... Args>
  ConnImpl(net::Runtime& rt, std::string remote, Args&&... args)
      : rt_(rt),
        ws_(std::forward<Args>(args)...),
        ex_(ws_.get_executor()),
        readTimer_(ex_),
        writeTimer_(ex_),
        halfCloseTimer_(ex_),
        remote_(std::move(remote)) {
    // Captures plain this because shared_from_this does not work in a constructor, and an owning
    // pointer stored in ws_ would be a cycle. Beast calls it from within a read, and a pending
    // Read holds self.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::function<void(std::string_view)> fn;
      {
        // The handler is copied under the lock and called after it is released: a pong handler
        // that calls SetReadDeadline locks mu_ again and would otherwise deadlock.
        std::lock_guard lock(mu_);
        fn = kind == websocket::frame_type::pong   ? onPong_
             : kind == websocket::frame_type::ping ? onPing_
                                                   : nullptr;
      }
      if (fn) fn(std::string_view(payload.data(), payload.size()));
    });
  }

  websocket::stream<Stream>& Ws() { return ws_; }
  void Keep(std::shared_ptr<void> p) { keep_ = std::move(p); }
  const asio::any_io_executor& Ex() const { return ex_; }

  // Defined in ws_read.cpp, Write* in ws_write.cpp: the read and write sides
  // of the stream build in units of their own.
  Result<Message> Read() override;

  void SetReadLimit(int64_t bytes) override {
    auto self = this->shared_from_this();
    asio::dispatch(ex_, [self, bytes] {
      // Zero or a negative value becomes 0, which Beast takes as no limit.
      self->ws_.read_message_max(bytes <= 0 ? 0 : static_cast<uint64_t>(bytes));
    });
  }

  void SetReadDeadline(SteadyTime t) override {
    {
      // Stored before the dispatch, so whichever arms the timer next, this call or a Read just
      // starting, sees the new value.
      std::lock_guard lock(mu_);
      readDeadline_ = t;
    }
    auto self = this->shared_from_this();
    // On the strand (a pong handler) this runs inline.
    asio::dispatch(ex_, [self] {
      // With no read pending the timer stays off, so an idle connection is not closed; the next
      // Read arms it with the stored deadline.
      if (self->reading_) self->armRead();
    });
  }

  void SetPongHandler(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    onPong_ = std::move(fn);
  }
  void SetPingHandler(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    onPing_ = std::move(fn);
  }

  Status Write(MessageType type, std::span<const std::byte> data) override;

  void SetWriteDeadline(SteadyTime t) override {
    std::lock_guard lock(mu_);
    // Takes effect with the next Write; unlike the read deadline, it does not re-arm a write
    // already under way.
    writeDeadline_ = t;
  }

  Status WritePing(std::string_view payload, SteadyTime deadline) override;
  Status WriteClose(uint16_t code, std::string_view reason, SteadyTime deadline) override;

  void Close() override {
    // The first caller alone goes on. The flag is set before the post, so new calls fail at once
    // with ErrClosed, and an operation cut short by the close is reported the same way.
    if (closed_.exchange(true)) return;
    auto self = this->shared_from_this();
    asio::post(ex_, [self] { self->closeSocket(); });
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  template <class T, class Start>
  Result<T> blocking(Start start) {
    // Only a shortcut: a Close arriving just after this check still ends the operation by closing
    // its socket.
    if (closed_.load()) return Fail(net::ErrClosed);
    return net::Blocking<T>(rt_, ex_, std::move(start));
  }

  SteadyTime writeDeadline() {
    std::lock_guard lock(mu_);
    return writeDeadline_;
  }

  void armRead() {
    SteadyTime t;
    {
      std::lock_guard lock(mu_);
      t = readDeadline_;
    }
    arm(readTimer_, t, readTimedOut_);
  }
  void armWrite(SteadyTime t) { arm(writeTimer_, t, writeTimedOut_); }

  // Points a timer at a new deadline, or turns it off for the zero time. Moving the expiry aborts
  // the earlier wait, whose handler returns on ec, so the latest deadline counts. The flag is a
  // member, kept alive by the captured self.
  void arm(asio::steady_timer& timer, SteadyTime t, bool& flag) {
    if (t == SteadyTime{}) {
      timer.cancel();
      return;
    }
    timer.expires_at(t);
    auto self = this->shared_from_this();
    timer.async_wait([self, &flag](ErrorCode ec) {
      if (ec) return;
      // The connection is dead from here on, even if the deadline moves later.
      flag = true;
      // Closing the socket is what makes the pending operation complete; its handler then finds
      // the flag set and reports a timeout.
      self->closeSocket();
    });
  }

  // Ends only the sending direction, so the peer's close frame can still be received.
  void shutdownSend() {
    ErrorCode ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ec);
  }

  void closeSocket() {
    auto& sock = beast::get_lowest_layer(ws_);
    // Close, the deadline timers and the end of WriteClose can all get here, so a repeated call
    // has to do nothing.
    if (!sock.is_open()) return;
    ErrorCode ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // The order of the checks matters. A deadline closes the socket itself, so its operation fails
  // with an abort that would pass for ErrClosed if timedOut were not looked at first.
  Error mapError(const ErrorCode& ec, bool timedOut) const {
    if (timedOut) return http::ErrTimeout;
    // Beast keeps the peer's code and reason after a close frame: 1000 with "stream ended" gives
    // the text "websocket: close 1000 stream ended" and a CloseError with both values.
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      std::string reason(r.reason.data(), r.reason.size());
      return Errorf("websocket: close {} {}", static_cast<int>(r.code), reason)
          .WithPayload(CloseError{static_cast<uint16_t>(r.code), reason});
    }
    if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded");
    if (closed_.load() || ec == asio::error::operation_aborted) return net::ErrClosed;
    if (ec == asio::error::eof) return Error("unexpected EOF");
    return Errorf("websocket: {}", net::ErrorText(ec));
  }

  net::Runtime& rt_;
  // Declared before ws_ and therefore destroyed after it, as the TLS stream still refers to the
  // context held here.
  std::shared_ptr<void> keep_;
  websocket::stream<Stream> ws_;
  // Has to follow ws_ and precede the timers: members are initialized in this order, and each
  // takes its executor from the one before.
  asio::any_io_executor ex_;
  asio::steady_timer readTimer_, writeTimer_, halfCloseTimer_;
  std::string remote_;
  beast::flat_buffer readBuf_;
  // Atomic because calling threads check it without mu_, while mapError reads it on the strand.
  std::atomic<bool> closed_{false};
  // strand state
  bool reading_ = false, readTimedOut_ = false, writeTimedOut_ = false, sentEnd_ = false;
  // shared with the calling threads
  std::mutex mu_;
  SteadyTime readDeadline_{}, writeDeadline_{};
  std::function<void(std::string_view)> onPong_, onPing_;
};

extern template class ConnImpl<tcp::socket>;
extern template class ConnImpl<ssl::stream<tcp::socket>>;

// Switches off Beast's own timers so that they cannot end a connection behind the deadlines kept
// here.
inline websocket::stream_base::timeout NoTimeouts() {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// Where a dial goes, taken from its URL.
struct DialTarget {
  std::string host;  // without brackets, for the resolver and the certificate check
  uint16_t port = 0;
  std::string hostHeader;
  std::string target;  // path and query
  std::string remote;  // host:port for RemoteAddr
};

// Connects, secures (over TLS) and upgrades `conn`; registers it with the runtime.
template <class Stream>
Result<std::shared_ptr<Conn>> DialWith(net::Runtime& rt, const Context& ctx,
                                       std::shared_ptr<ConnImpl<Stream>> conn, const DialTarget& to,
                                       const http::Headers& headers, const DialOptions& opts) {
  // The [=] lambdas below copy the strings behind these references, so the asynchronous steps do
  // not depend on the lifetime of `to`.
  const std::string& host = to.host;
  uint16_t port = to.port;
  const std::string& hostHeader = to.hostHeader;
  const std::string& target = to.target;
  constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
  // One deadline covers all steps: of 10 s, a lookup, connect and TLS handshake taking 3 s leave 7
  // s for the upgrade.
  auto deadline = std::chrono::steady_clock::now() + opts.handshake_timeout;
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  // Stays 0 until an HTTP response has arrived, which tells a refused upgrade from a failed
  // connection.
  auto status = std::make_shared<int>(0);
  auto reg = ctx.OnCancel([conn] { conn->Close(); });
  auto& ws = conn->Ws();
  // The headers are captured by value because the stream stores the decorator. set replaces a
  // field of the same name already in the request.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws.read_message_max(static_cast<uint64_t>(opts.read_limit));
  bool insecure = opts.tls.insecure;
  auto st = net::Blocking<void>(rt, conn->Ex(), [=](auto done) {
    auto timer = std::make_shared<asio::steady_timer>(conn->Ex());
    timer->expires_at(deadline);
    timer->async_wait([conn, timedOut](ErrorCode ec) {
      if (ec) return;
      *timedOut = true;
      auto& sock = beast::get_lowest_layer(conn->Ws());
      ErrorCode ignored;
      sock.close(ignored);
    });
    // Each failing step reports through here, so done runs once. The timer is cancelled because
    // its wait would otherwise hold conn until the deadline.
    auto fail = [done, timer](std::string step, ErrorCode ec) {
      timer->cancel();
      done(Fail(Errorf("{}: {}", step, net::ErrorText(ec))));
    };
    auto resolver = std::make_shared<tcp::resolver>(conn->Ex());
    resolver->async_resolve(
        host, std::to_string(port),
        [=, keep = resolver](ErrorCode ec, tcp::resolver::results_type results) {
          if (ec) return fail("dial tcp " + host + ": lookup", ec);
          asio::async_connect(
              beast::get_lowest_layer(conn->Ws()), results,
              [=](ErrorCode ec2, const tcp::endpoint&) {
                if (ec2) return fail(fmt::format("dial tcp {}:{}", host, port), ec2);
                auto upgrade = [=] {
                  auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      deadline - std::chrono::steady_clock::now());
                  auto t = NoTimeouts();
                  // The time may already be used up; 1 ns then makes the handshake expire at once
                  // instead of passing on a zero or negative timeout.
                  t.handshake_timeout = rest.count() > 0 ? rest : std::chrono::nanoseconds(1);
                  conn->Ws().set_option(t);
                  auto res = std::make_shared<websocket::response_type>();
                  // The status is stored before ec3 is checked, since a refusal comes as an error
                  // together with the parsed response.
                  conn->Ws().async_handshake(*res, hostHeader, target, [=](ErrorCode ec3) {
                    *status = res->result_int();
                    if (ec3) return fail("websocket: handshake", ec3);
                    // Left running, the timer would close the established connection at the dial
                    // deadline.
                    timer->cancel();
                    // Our own timers bound the closing handshake.
                    conn->Ws().set_option(NoTimeouts());
                    done(Ok());
                  });
                };
                if constexpr (kTls) {
                  if (!net::PrepareClientTls(conn->Ws().next_layer(), host, insecure)) {
                    return fail("tls", asio::error::invalid_argument);
                  }
                  // The upgrade starts only after this handshake, so the HTTP request and its
                  // headers travel encrypted.
                  conn->Ws().next_layer().async_handshake(ssl::stream_base::client,
                                                          [=](ErrorCode ec4) {
                                                            if (ec4)
                                                              return fail("tls: handshake", ec4);
                                                            upgrade();
                                                          });
                } else {
                  upgrade();
                }
              });
        });
  });
  if (!st) {
    conn->Close();
    // Cancellation and timeout come first because both close the socket, and st then holds only
    // the resulting I/O error.
    if (auto e = ctx.Err()) return Fail(*e);
    if (*timedOut) return Fail(Wrap("websocket: dial", http::ErrTimeout));
    // A 403 becomes a HandshakeError with 403. A 101 can still fail Beast's checks of the response
    // and then keeps the error from the step.
    if (*status != 0 && *status != 101) {
      return Fail(Error("websocket: bad handshake").WithPayload(HandshakeError{*status}));
    }
    return Fail(st.error());
  }
  rt.Register(conn);
  return std::shared_ptr<Conn>(conn);
}

// wss:: in ws_tls.cpp.
Result<std::shared_ptr<Conn>> DialTls(net::Runtime& rt, const Context& ctx, const DialTarget& to,
                                      const http::Headers& headers, const DialOptions& opts);

}  // namespace nvr::ws::detail
