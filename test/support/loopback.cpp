#include "test/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace nvr::testsupport {
namespace {

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The lowest port the kernel hands out for outgoing connections and port-0
// binds (net.ipv4.ip_local_port_range).
int lowestEphemeralPort() {
  int low = 32768, high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A partly read range may have set the value already, so it goes back to the default.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

bool bindsOnLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = loopbackAddress(port);
  // Only a probe: the socket is closed before returning, so the port is not held for the caller.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fd_ = fd;
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  // The order matters: getsockname overwrites the zero port in the address with the one the kernel
  // chose in bind.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    Close();
    throw std::runtime_error("loopback listener");
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { Close(); }

int LoopbackListener::Accept() {
  int fd = fd_.load();
  return fd < 0 ? -1 : ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::Close() {
  // The exchange gives the descriptor to one caller only, so the destructor after an explicit
  // Close finds -1 and does nothing.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);  // wakes a thread blocked in accept
  ::close(fd);
}

uint16_t FreeLoopbackPort() {
  // Below the kernel's own range: a connection another test opens between
  // this choice and the program's bind cannot take the port.
  const int below = std::min(lowestEphemeralPort(), 65536);
  // With a kernel range from 32768 the pick is 10000 to 32767; a range that starts at 10000 or
  // lower leaves no room and goes to the fallback.
  if (below > 10000) {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(10000, below - 1);
    for (int tries = 0; tries < 100; ++tries) {
      const auto port = static_cast<uint16_t>(pick(rd));
      if (bindsOnLoopback(port)) return port;
    }
  }
  return LoopbackListener().Port();
}

std::string SpareLoopbackAddress() {
  std::random_device rd;
  // A second byte of at least 100 keeps the address out of 127.0.0.x.
  std::uniform_int_distribution<int> second(100, 254), byte(1, 254);
  return "127." + std::to_string(second(rd)) + "." + std::to_string(byte(rd)) + "." +
         std::to_string(byte(rd));
}

StalledReader::StalledReader(uint16_t port, std::string_view request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int smallest = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  const sockaddr_in addr = loopbackAddress(port);
  // A short send counts as not sent, and MSG_NOSIGNAL turns a closed peer into an error instead of
  // a SIGPIPE that ends the test.
  sent_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
}

StalledReader::~StalledReader() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nvr::testsupport
