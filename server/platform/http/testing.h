#pragma once

// Test helpers: a server on a loopback port and a raw socket client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/platform/http/server.h"

namespace nvr::http::testing {

class TestServer {
 public:
  explicit TestServer(Handler h, std::string addr = "127.0.0.1:0")
      : TestServer(ServerOptions{.addr = std::move(addr), .handler = std::move(h)}) {}
  // `o.addr` empty listens on a loopback port.
  explicit TestServer(ServerOptions o) : rt_(std::make_unique<net::Runtime>(2)) {
    if (o.addr.empty()) o.addr = "127.0.0.1:0";
    srv_ = std::make_unique<Server>(*rt_, std::move(o));
    thread_ = std::thread([this] { result_ = srv_->ListenAndServe(); });
    port_ = srv_->WaitBound(std::chrono::seconds(5)).value_or(0);
  }
  ~TestServer() {
    (void)srv_->Shutdown(std::chrono::steady_clock::now());
    thread_.join();
    srv_.reset();
    rt_->Stop();
  }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Server& Srv() { return *srv_; }
  net::Runtime& Rt() { return *rt_; }
  // Joins the serving thread; valid after Shutdown.
  Status Wait() {
    thread_.join();
    thread_ = std::thread([] {});
    return result_;
  }

 private:
  std::unique_ptr<net::Runtime> rt_;
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  Status result_;
  uint16_t port_ = 0;
};

// A blocking TCP client for byte-exact checks.
class RawConn {
 public:
  explicit RawConn(uint16_t port, bool v6 = false) {
    if (v6) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      connectV4(htonl(INADDR_LOOPBACK), port);
    }
  }
  // To an IPv4 address given as text ("127.43.7.9").
  RawConn(const std::string& ipv4, uint16_t port) {
    in_addr host{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &host) == 1) connectV4(host.s_addr, port);
  }
  // To 127.0.0.1 from another loopback address ("127.0.0.2"), as a second
  // client machine would connect.
  struct From {
    std::string ipv4;
  };
  RawConn(const From& source, uint16_t port) {
    in_addr from{};
    if (::inet_pton(AF_INET, source.ipv4.c_str(), &from) != 1) return;
    connectV4(htonl(INADDR_LOOPBACK), port, from.s_addr);
  }
  ~RawConn() { Close(); }
  bool Connected() const { return ok_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Waits until the peer has acknowledged every byte sent, so that they are
  // on its side; false after the timeout.
  bool WaitDelivered(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int unacked = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacked) != 0) return false;
      if (unacked == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Reads until `marker` is in the data read so far, EOF, or the timeout.
  std::string ReadUntil(std::string_view marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (marker.empty() || buf_.find(marker) == std::string::npos) {
      if (!readSome(until)) break;
    }
    return buf_;
  }
  // Reads until EOF (or the timeout); true when EOF came.
  bool ReadToEOF(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (readSome(until)) {
    }
    return eof_;
  }
  const std::string& Data() const { return buf_; }
  bool Eof() const { return eof_; }
  void Clear() { buf_.clear(); }

 private:
  void connectV4(in_addr_t host, uint16_t port, in_addr_t from = htonl(INADDR_ANY)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = from;
    if (from != htonl(INADDR_ANY) &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = host;
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool readSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false, eof_ = false;
  std::string buf_;
};

}  // namespace nvr::http::testing
