#pragma once

// For tests: discovery on loopback only. The interface is 127.0.0.1 and the
// WS-Discovery target a responder of the test (or a closed port).

#include <cstdint>
#include <string>
#include <vector>

#include "server/internal/discovery/netenv.h"

namespace nvr::discovery::testing {

class LoopbackNetEnv final : public NetEnv {
 public:
  explicit LoopbackNetEnv(uint16_t wsPort) : wsPort_(wsPort) {}
  Result<std::vector<std::string>> Interfaces() override {
    return std::vector<std::string>{"127.0.0.1"};
  }
  Endpoint WsDiscoveryTarget() override { return {"127.0.0.1", wsPort_}; }
  bool Dial(const Context& ctx, std::string_view hostPort,
            std::chrono::milliseconds timeout) override {
    return SystemNetEnv().Dial(ctx, hostPort, timeout);
  }

 private:
  uint16_t wsPort_;
};

}  // namespace nvr::discovery::testing
