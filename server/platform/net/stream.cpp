#include "server/platform/net/stream.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "server/platform/net/blocking.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/tls.h"

namespace nvr::net {

namespace {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
}  // namespace

// A plain TCP stream leaves Asio once connected: its reads and writes are
// system calls on the calling thread (waiting in poll), so a reader that finds
// bytes waiting costs no hand-off to an io thread and back, and data arriving
// wakes only the thread that waits for it. TLS streams stay on the strand.
struct Stream::Impl : std::enable_shared_from_this<Stream::Impl>, Waiter {
  explicit Impl(Runtime& r)
      : rt(r),
        strand(asio::make_strand(r.Io())),
        resolver(strand),
        sock(strand),
        connectTimer(strand),
        readTimer(strand),
        writeTimer(strand) {}

  template <class Buffers, class Handler>
  void readSome(const Buffers& b, Handler&& h) {
    if (tls) {
      tls->async_read_some(b, std::forward<Handler>(h));
    } else {
      sock.async_read_some(b, std::forward<Handler>(h));
    }
  }
  template <class Handler>
  void writeAll(const std::string& data, Handler&& h) {
    if (tls) {
      asio::async_write(*tls, asio::buffer(data), std::forward<Handler>(h));
    } else {
      asio::async_write(sock, asio::buffer(data), std::forward<Handler>(h));
    }
  }

  // A timer that ends one direction of the socket when it fires. The
  // generation tells a stale expiry from the one of the operation in flight.
  void arm(asio::steady_timer& timer, std::chrono::milliseconds timeout, uint64_t gen, bool read) {
    timer.expires_after(timeout);
    timer.async_wait([self = shared_from_this(), gen, read](ErrorCode ec) {
      if (ec || gen != (read ? self->readGen : self->writeGen)) return;
      (read ? self->readTimedOut : self->writeTimedOut) = true;
      ErrorCode ignored;
      // Shutting one direction down wakes the pending operation of that
      // direction only, so a reader's timeout does not fail a writer.
      self->sock.shutdown(read ? tcp::socket::shutdown_receive : tcp::socket::shutdown_send,
                          ignored);
    });
  }

  Runtime& rt;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  tcp::socket sock;
  std::shared_ptr<ssl::context> tlsContext;
  std::optional<ssl::stream<tcp::socket&>> tls;
  asio::steady_timer connectTimer, readTimer, writeTimer;
  std::atomic<bool> interrupted{false};
  std::mutex writeMu;  // one blocking writer at a time
  // strand state
  bool connectTimedOut = false, writing = false;
  std::atomic<bool> readTimedOut{false}, writeTimedOut{false};  // also read by plain calls
  uint64_t readGen = 0, writeGen = 0;

  // The plain stream's descriptor once connected (-1 before, and for TLS);
  // closed by the destructor only, so its number is never reused under a call.
  std::atomic<int> fd{-1};

  // Runtime::Stop fails blocked calls: shutting the socket down wakes them.
  // It may come from another thread while the stream is destroyed.
  std::mutex abortMu;
  void Abort() override {
    std::lock_guard lock(abortMu);
    shutdownPlain(SHUT_RDWR);
  }
  void shutdownPlain(int how) {
    if (int d = fd.load(); d >= 0) ::shutdown(d, how);
  }
  // Why a plain call ended, when it was not the socket's own doing.
  std::optional<Error> ended() const {
    if (interrupted.load() || rt.Stopped()) return ErrClosed;
    return std::nullopt;
  }
  // Waits until fd is ready for `events` or the deadline; false on timeout.
  bool waitFor(int d, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = d, .events = events, .revents = 0};
      int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1'000'000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // the next call reports the fault
    }
  }
  Result<size_t> plainRead(std::span<uint8_t> buf, std::chrono::milliseconds timeout);
  Status plainWrite(std::string_view data, std::chrono::milliseconds timeout);
};

Result<size_t> Stream::Impl::plainRead(std::span<uint8_t> buf, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int d = fd.load();
  while (true) {
    if (auto e = ended()) return Fail(*e);
    if (readTimedOut.load()) return Fail("read timeout");
    ssize_t n = ::recv(d, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    if (n == 0) {
      if (auto e = ended()) return Fail(*e);
      if (buf.empty()) return 0;
      return Fail("EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int code = errno;
      if (auto e = ended()) return Fail(*e);
      return Fail(Errorf("read: {}", ErrorText(ErrorCode(code, boost::system::system_category()))));
    }
    if (!waitFor(d, POLLIN, deadline)) {
      // A timeout ends the reading side for good, as on the strand.
      readTimedOut = true;
      ::shutdown(d, SHUT_RD);
      return Fail("read timeout");
    }
  }
}

Status Stream::Impl::plainWrite(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int d = fd.load();
  while (true) {
    if (auto e = ended()) return Fail(*e);
    if (writeTimedOut.load()) return Fail("write timeout");
    if (data.empty()) return Ok();
    ssize_t n = ::send(d, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int code = errno;
      if (auto e = ended()) return Fail(*e);
      return Fail(
          Errorf("write: {}", ErrorText(ErrorCode(code, boost::system::system_category()))));
    }
    if (!waitFor(d, POLLOUT, deadline)) {
      writeTimedOut = true;
      ::shutdown(d, SHUT_WR);
      return Fail("write timeout");
    }
  }
}

Stream::Stream(Runtime& rt) : impl_(std::make_shared<Impl>(rt)) {}

Stream::~Stream() {
  if (impl_->fd.load() >= 0) {
    impl_->rt.RemoveWaiter(impl_.get());
    std::lock_guard lock(impl_->abortMu);
    ::close(impl_->fd.exchange(-1));
    return;
  }
  asio::post(impl_->strand, [impl = impl_] {
    ErrorCode ignored;
    impl->sock.close(ignored);
  });
}

Status Stream::Connect(const std::string& host, uint16_t port, const Options& o) {
  std::string hostPort = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  if (o.tls) {
    auto ctx = MakeClientTlsContext(o.tlsOptions);
    if (!ctx) return Fail(Wrap("tls handshake", ctx.error()));
    impl_->tlsContext = *ctx;
  }
  if (impl_->interrupted.load()) return Fail(Errorf("dial tcp {}: {}", hostPort, ErrClosed));
  auto impl = impl_;
  Status dialled =
      Blocking<void>(impl->rt, impl->strand, [impl, host, port, hostPort, o](auto done) {
        auto finish = [impl, done](Status st) {
          impl->connectTimer.cancel();
          done(std::move(st));
        };
        auto why = [impl](const ErrorCode& ec) -> std::string {
          if (impl->interrupted.load()) return ErrClosed.Message();
          if (impl->connectTimedOut) return "i/o timeout";
          return ErrorText(ec);
        };
        impl->connectTimer.expires_after(o.timeout);
        impl->connectTimer.async_wait([impl](ErrorCode ec) {
          if (ec) return;
          impl->connectTimedOut = true;
          impl->resolver.cancel();
          ErrorCode ignored;
          impl->sock.close(ignored);
        });
        impl->resolver.async_resolve(
            host, std::to_string(port),
            [impl, host, hostPort, o, finish, why](ErrorCode ec,
                                                   tcp::resolver::results_type results) {
              if (ec) {
                return finish(Fail(Errorf("dial tcp {}: lookup {}: {}", hostPort, host, why(ec))));
              }
              asio::async_connect(
                  impl->sock, results,
                  [impl, host, hostPort, o, finish, why](ErrorCode ec2, const tcp::endpoint&) {
                    if (ec2 || impl->interrupted.load()) {
                      return finish(Fail(Errorf("dial tcp {}: {}", hostPort, why(ec2))));
                    }
                    ErrorCode ignored;
                    impl->sock.set_option(tcp::no_delay(true), ignored);
                    if (!o.tls) {
                      impl->connectTimer.cancel();
                      impl->fd = impl->sock.release(ignored);
                      return finish(
                          ignored ? Fail(Errorf("dial tcp {}: {}", hostPort, why(ignored))) : Ok());
                    }
                    impl->tls.emplace(impl->sock, *impl->tlsContext);
                    if (auto st = PrepareClientTls(*impl->tls, host, o.tlsOptions.insecure); !st) {
                      return finish(Fail(Wrap("tls handshake", st.error())));
                    }
                    impl->tls->async_handshake(
                        ssl::stream_base::client, [impl, finish, why](ErrorCode ec3) {
                          if (!ec3) return finish(Ok());
                          bool io = impl->interrupted.load() || impl->connectTimedOut;
                          Error err = io ? Error(why(ec3))
                                         : HandshakeError(impl->tls->native_handle(), ec3);
                          finish(Fail(Wrap("tls handshake", err)));
                        });
                  });
            });
      });
  if (!dialled || impl->fd.load() < 0) return dialled;
  if (!impl->rt.AddWaiter(impl)) return Fail(Errorf("dial tcp {}: {}", hostPort, ErrClosed));
  // An Interrupt that came while the socket left Asio found no descriptor.
  if (impl->interrupted.load()) impl->shutdownPlain(SHUT_RDWR);
  return dialled;
}

Result<size_t> Stream::Read(std::span<uint8_t> buf, std::chrono::milliseconds timeout) {
  if (impl_->interrupted.load()) return Fail(ErrClosed);
  if (impl_->fd.load() >= 0) return impl_->plainRead(buf, timeout);
  auto impl = impl_;
  return Blocking<size_t>(impl->rt, impl->strand, [impl, buf, timeout](auto done) {
    if (impl->interrupted.load()) return done(Fail(ErrClosed));
    if (impl->readTimedOut) return done(Fail("read timeout"));
    impl->arm(impl->readTimer, timeout, impl->readGen, true);
    impl->readSome(asio::buffer(buf.data(), buf.size()),
                   [impl, done](ErrorCode ec, size_t n) -> void {
                     ++impl->readGen;
                     impl->readTimer.cancel();
                     if (impl->interrupted.load()) return done(Fail(ErrClosed));
                     if (impl->readTimedOut) return done(Fail("read timeout"));
                     if (!ec) return done(n);
                     if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                       return done(Fail("EOF"));
                     }
                     done(Fail(Errorf("read: {}", ErrorText(ec))));
                   });
  });
}

Status Stream::Write(std::string_view data, std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->writeMu);
  if (impl_->interrupted.load()) return Fail(ErrClosed);
  if (impl_->fd.load() >= 0) return impl_->plainWrite(data, timeout);
  auto impl = impl_;
  auto bytes = std::make_shared<std::string>(data);
  return Blocking<void>(impl->rt, impl->strand, [impl, bytes, timeout](auto done) {
    if (impl->interrupted.load()) return done(Fail(ErrClosed));
    if (impl->writeTimedOut) return done(Fail("write timeout"));
    if (impl->writing) return done(Fail("write: another write is in flight"));
    impl->writing = true;
    impl->arm(impl->writeTimer, timeout, impl->writeGen, false);
    impl->writeAll(*bytes, [impl, bytes, done](ErrorCode ec, size_t) -> void {
      impl->writing = false;
      ++impl->writeGen;
      impl->writeTimer.cancel();
      if (impl->interrupted.load()) return done(Fail(ErrClosed));
      if (impl->writeTimedOut) return done(Fail("write timeout"));
      if (ec) return done(Fail(Errorf("write: {}", ErrorText(ec))));
      done(Ok());
    });
  });
}

void Stream::TryWrite(std::string_view data) {
  std::unique_lock lock(impl_->writeMu, std::try_to_lock);
  if (!lock.owns_lock() || impl_->rt.Stopped()) return;  // a write is stuck: leave it
  if (int d = impl_->fd.load(); d >= 0) {
    // What the socket takes at once; a goodbye is not worth a wait.
    (void)::send(d, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  // Not checked against Interrupt: the goodbye is sent just before it, and
  // the strand runs it before the interrupt's close.
  asio::post(impl_->strand, [impl = impl_, bytes = std::make_shared<std::string>(data)] {
    if (impl->writing || !impl->sock.is_open()) return;
    impl->writing = true;
    impl->writeAll(*bytes, [impl, bytes](ErrorCode, size_t) { impl->writing = false; });
  });
}

void Stream::Linger(std::chrono::milliseconds d, size_t enough) {
  // TLS streams poll the descriptor Asio owns: watching it disturbs nothing.
  int fd = impl_->fd.load();
  if (fd < 0) fd = impl_->sock.native_handle();
  auto deadline = std::chrono::steady_clock::now() + d;
  if (fd < 0 || impl_->interrupted.load()) return;
  // The socket's low-water mark makes it readable only once `enough` bytes
  // wait, so that a fast sender wakes the reader before the receive buffer
  // fills and holds the sender back; the mark is one byte again for the
  // reads. POLLHUP and POLLERR come unasked.
  int mark = int(std::clamp<size_t>(enough, 1, INT_MAX));
  bool marked = ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
  (void)impl_->waitFor(fd, marked ? POLLIN | POLLRDHUP : POLLRDHUP, deadline);
  if (marked) {
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
}

void Stream::Interrupt() {
  if (impl_->interrupted.exchange(true)) return;
  impl_->shutdownPlain(SHUT_RDWR);
  asio::post(impl_->strand, [impl = impl_] {
    impl->resolver.cancel();
    ErrorCode ignored;
    if (!impl->sock.is_open()) return;
    // Cancel ends a pending connect; shutdown wakes reads and writes and
    // leaves the descriptor open until the destructor, so its number cannot
    // be reused while an operation still refers to it.
    impl->sock.cancel(ignored);
    impl->sock.shutdown(tcp::socket::shutdown_both, ignored);
  });
}

bool Stream::Interrupted() const { return impl_->interrupted.load(); }

}  // namespace nvr::net
