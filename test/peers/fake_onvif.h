#pragma once

// Test helper: the fake ONVIF device (fake_onvif.py) as a child process on a
// 127/8 address, with its request log.
//
//   nvr::testpeers::FakeOnvif dev({.host = "127.0.0.10", .auth = "digest"});
//   ASSERT_TRUE(dev.Start()) << ...;
//   dev.Addr();       // "127.0.0.10:<port>"
//   dev.Requests();   // one JSON object per request received ("op",
//                     // "username" it carried, "authorized", ...)
//
// Profiles 1920x1080, 640x360, 1920x1080 with stream URIs on 10.0.0.5:554.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/platform/core/error.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::testpeers {

struct FakeOnvifOptions {
  std::string host = "127.0.0.10";
  uint16_t port = 0;
  std::string auth = "none";  // none, basic, digest, wsse
  std::string user = "admin", password = "secret";
  std::string mode = "normal";  // normal, fault, big, silent, no-info
  std::string mac = " aa:bb:cc:dd:ee:10 ";
  // WS-Discovery responder on host:<udp port> answering with `xaddrs`.
  bool wsDiscovery = false;
  std::string xaddrs;
  // The device clock: seconds ahead of real time; "normal", "empty" (an
  // all-zero UTC date) or "set-fault" (SetSystemDateAndTime refused).
  double clockOffset = 0;
  std::string clockMode = "normal";
  // The query of every stream URI ("user=admin&password=x"); none when empty.
  std::string streamQuery;
};

// Whether `driftMs`, as a node measures it, fits a device clock `offsetMs`
// ahead. The device answers whole seconds (the fraction dropped) and the node
// measures against the middle of its request, so the drift lies up to a
// second below the offset; a busy machine puts the answer up to a quarter of
// a second from that middle either way.
inline bool DriftFitsOffset(int64_t driftMs, int64_t offsetMs) {
  constexpr int64_t kRoundTripSlackMs = 250;
  return driftMs > offsetMs - 1000 - kRoundTripSlackMs && driftMs < offsetMs + kRoundTripSlackMs;
}

class FakeOnvif {
 public:
  explicit FakeOnvif(FakeOnvifOptions opts = {});
  ~FakeOnvif();
  Status Start(std::chrono::seconds timeout = std::chrono::seconds(30));

  uint16_t Port() const { return port_; }
  uint16_t UdpPort() const { return udpPort_; }
  std::string Addr() const;  // host:port
  std::vector<nlohmann::json> Requests() const;

 private:
  FakeOnvifOptions opts_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
  uint16_t port_ = 0, udpPort_ = 0;
};

}  // namespace nvr::testpeers
