#include "server/platform/rtsp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nvr::rtsp {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

const Error& interruptedError() {
  static const Error e("use of closed network connection");
  return e;
}

}  // namespace

Conn::Conn() { wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (sslCtx_) SSL_CTX_free(sslCtx_);
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Conn::Interrupt() {
  if (interrupted_.exchange(true)) return;
  uint64_t one = 1;
  // The eventfd stays readable, so every later wait also ends at once.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // Wakes a recv/send blocked in another thread; the descriptor stays open.
  if (blocking_.load()) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::setTimeout(int option, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds& current) {
  // Zero would mean "no timeout" to the kernel.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  if (timeout == current) return;
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv);
  current = timeout;
}

Conn::Wait Conn::waitFor(short events, Clock::time_point deadline) {
  while (true) {
    if (interrupted_.load()) return Wait::Interrupted;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return Wait::Timeout;
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[1].revents) return Wait::Interrupted;
    if (n == 0) continue;  // re-check the deadline
    return Wait::Ready;
  }
}

Status Conn::Connect(const std::string& host, uint16_t port, bool useTls, const TlsOptions& tls,
                     std::chrono::milliseconds timeout) {
  std::string hostPort = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  auto dialError = [&](std::string_view why) {
    return Fail(Errorf("dial tcp {}: {}", hostPort, why));
  };
  if (wakeFd_ < 0) return dialError("eventfd: " + errnoText(errno));
  auto deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return dialError(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = errnoText(errno);
      continue;
    }
    fd_ = fd;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno != EINPROGRESS) {
      lastError = errnoText(errno);
      ::close(fd);
      fd_ = -1;
      continue;
    }
    Wait w = waitFor(POLLOUT, deadline);
    if (w == Wait::Ready) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) break;
      lastError = errnoText(err);
    } else if (w == Wait::Interrupted) {
      lastError = interruptedError().Message();
    } else {
      lastError = "i/o timeout";
    }
    ::close(fd);
    fd_ = -1;
    if (w != Wait::Ready) break;
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) return dialError(lastError);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!useTls) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    blocking_ = true;
    if (interrupted_.load()) return dialError(interruptedError().Message());
    return Ok();
  }
  if (auto st = handshake(host, tls, deadline); !st) return Fail(Wrap("tls handshake", st.error()));
  return Ok();
}

Status Conn::handshake(const std::string& host, const TlsOptions& tls, Clock::time_point deadline) {
  sslCtx_ = SSL_CTX_new(TLS_client_method());
  if (!sslCtx_) return Fail(sslErrorText());
  SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
  if (!tls.insecure) {
    SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, nullptr);
    int ok = tls.ca_file.empty()
                 ? SSL_CTX_set_default_verify_paths(sslCtx_)
                 : SSL_CTX_load_verify_locations(sslCtx_, tls.ca_file.c_str(), nullptr);
    if (ok != 1) return Fail("load trust store: " + sslErrorText());
  }
  ssl_ = SSL_new(sslCtx_);
  if (!ssl_) return Fail(sslErrorText());
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl_, fd_);
  in6_addr a6;
  in_addr a4;
  bool isIP =
      ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (!isIP) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (!tls.insecure) {
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_, host.c_str());
    }
  }
  while (true) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Ok();
    int err = SSL_get_error(ssl_, rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(
            fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
      }
      return Fail(sslErrorText());
    }
    Wait w = waitFor(events, deadline);
    if (w == Wait::Interrupted) return Fail(interruptedError());
    if (w != Wait::Ready) return Fail("i/o timeout");
  }
}

Result<size_t> Conn::Read(std::span<uint8_t> buf, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (interrupted_.load()) return Fail(interruptedError());
    short events = POLLIN;
    if (ssl_) {
      std::unique_lock lock(sslMu_);
      int rc = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (rc > 0) return static_cast<size_t>(rc);
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return Fail("EOF");
      if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Fail("EOF");
        return Fail("read: " + sslErrorText());
      }
    } else {
      setTimeout(SO_RCVTIMEO,
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                 rcvTimeout_);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (interrupted_.load()) return Fail(interruptedError());
      if (n == 0) return Fail("EOF");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("read timeout");
      if (errno == ECONNRESET) return Fail("read: connection reset by peer");
      return Fail("read: " + errnoText(errno));
    }
    switch (waitFor(events, deadline)) {
      case Wait::Ready:
        break;
      case Wait::Timeout:
        return Fail("read timeout");
      case Wait::Interrupted:
        return Fail(interruptedError());
      case Wait::Failed:
        return Fail("read: " + errnoText(errno));
    }
  }
}

Status Conn::Write(std::string_view data, std::chrono::milliseconds timeout) {
  std::lock_guard writeLock(writeMu_);
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    if (interrupted_.load()) return Fail(interruptedError());
    short events = POLLOUT;
    if (ssl_) {
      std::unique_lock lock(sslMu_);
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return Fail("write: " + sslErrorText());
      }
    } else {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail("write: " + errnoText(errno));
    }
    switch (waitFor(events, deadline)) {
      case Wait::Ready:
        break;
      case Wait::Timeout:
        return Fail("write timeout");
      case Wait::Interrupted:
        return Fail(interruptedError());
      case Wait::Failed:
        return Fail("write: " + errnoText(errno));
    }
  }
  return Ok();
}

void Conn::TryWrite(std::string_view data) {
  std::unique_lock writeLock(writeMu_, std::try_to_lock);
  if (!writeLock.owns_lock() || fd_ < 0) return;  // a write is stuck: leave it
  if (ssl_) {
    std::lock_guard lock(sslMu_);
    SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    ERR_clear_error();
  } else {
    [[maybe_unused]] ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace nvr::rtsp
