#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace nvr::testsupport {

// A TCP listener on 127.0.0.1 at a port the kernel picks, for tests that play
// a hand-written server. Closes its socket when it goes.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const { return port_; }
  // Blocks for the next connection; its descriptor (the caller closes it), or -1.
  int Accept();
  // Ends a blocked Accept and refuses further connections.
  void Close();

 private:
  std::atomic<int> fd_ = -1;  // Close may run while another thread waits in Accept
  uint16_t port_ = 0;
};

// A client of 127.0.0.1:`port` that sends `request` and never reads the
// reply, with the smallest receive buffer the system gives, so that what the
// server writes stays on the server's side. Closes its socket when it goes.
class StalledReader {
 public:
  StalledReader(uint16_t port, std::string_view request);
  ~StalledReader();
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  // Connected and the whole request sent.
  bool Sent() const { return sent_; }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// A port on 127.0.0.1 that was free a moment ago, for a program under test
// that takes its listen address from a setting and must be reached on it:
// below the kernel's range for outgoing connections, so that none of the
// connections other tests open meanwhile takes it.
uint16_t FreeLoopbackPort();

// A random address of 127.0.0.0/8 outside 127.0.0.x, for a program under
// test that binds a fixed port (the node's gossip port): tests that run at
// the same time each get their own address.
std::string SpareLoopbackAddress();

}  // namespace nvr::testsupport
