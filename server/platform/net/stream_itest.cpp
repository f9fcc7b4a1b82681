#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "server/platform/net/stream.h"

namespace nvr::net {
namespace {

using namespace std::chrono_literals;

// A loopback listener that accepts one connection and keeps it open.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Accept() { return peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1, peer_ = -1;
  uint16_t port_ = 0;
};

// A read blocked on `s` ends with the closed error once `end` runs in another
// thread (most likely while the read waits; before it, the read must fail the same).
void expectBlockedReadEndedBy(Stream& s, const std::function<void()>& end) {
  uint8_t buf[16];
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    end();
  });
  auto r = s.Read(buf, 60s);
  ender.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
}

// A read that times out ends the reading side only: the writer keeps going.
// Interrupt then ends a read blocked in another thread with the closed error.
TEST(StreamTest, ReadTimeoutSparesTheWriterAndInterruptEndsABlockedRead) {
  Runtime rt(1);
  Listener l;
  Stream s(rt);
  ASSERT_TRUE(s.Connect("127.0.0.1", l.Port(), {.timeout = 5s}));
  int peer = l.Accept();
  ASSERT_GE(peer, 0);

  uint8_t buf[16];
  auto r = s.Read(buf, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read timeout");
  ASSERT_TRUE(s.Write("still here", 5s));
  char got[10] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 10);
  EXPECT_EQ(std::string(got, sizeof got), "still here");

  Stream blocked(rt);
  ASSERT_TRUE(blocked.Connect("127.0.0.1", l.Port(), {.timeout = 5s}));
  expectBlockedReadEndedBy(blocked, [&] { blocked.Interrupt(); });
  EXPECT_FALSE(blocked.Write("x", 1s)) << "every later call fails at once";
}

// Bytes the peer sent arrive whole and in order, then its close reads as EOF;
// a runtime that stops fails a read blocked on another stream.
TEST(StreamTest, ReadsToThePeersCloseAndARuntimeStopEndsABlockedRead) {
  Runtime rt(1);
  Listener l;
  Stream s(rt);
  ASSERT_TRUE(s.Connect("127.0.0.1", l.Port(), {.timeout = 5s}));
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  std::string sent(100'000, 'x');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i % 26);
  std::thread writer([&] {
    (void)::send(peer, sent.data(), sent.size(), MSG_NOSIGNAL);
    ::shutdown(peer, SHUT_WR);
  });
  std::string got;
  uint8_t buf[4096];
  Result<size_t> r = size_t(0);
  while ((r = s.Read(buf, 10s))) got.append(reinterpret_cast<char*>(buf), *r);
  writer.join();
  EXPECT_EQ(r.error().Message(), "EOF");
  EXPECT_EQ(got, sent);

  Listener other;
  Stream blocked(rt);
  ASSERT_TRUE(blocked.Connect("127.0.0.1", other.Port(), {.timeout = 5s}));
  expectBlockedReadEndedBy(blocked, [&] { rt.Stop(); });
}

}  // namespace
}  // namespace nvr::net
