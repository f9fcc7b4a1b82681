#pragma once

// The node's access to ONVIF devices: handles made the node's way (5 s an
// exchange, the WS-Security digest, Digest or Basic only when the device asks
// for it), one call per operation, TCP reachability and device addresses.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/onvif/device.h"

namespace nvr::onvif {

// Opens a handle on `addr` (host or host:port, see NormalizeDevAddr); null
// credentials mean anonymous access.
Result<Device> NewDevice(std::string_view addr, const Credentials* creds);

// One operation; `resp` is left as it was on failure.
template <class Req>
Status CallMethod(const Device& dev, const Req& req, typename Req::Response& resp) {
  auto r = dev.Do(req);
  if (!r) return Fail(r.error());
  resp = std::move(*r);
  return Ok();
}

// An owned file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int v = -1) : v_(v) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return v_; }

 private:
  int v_;
};

// An eventfd that becomes readable when ctx ends, so that a poll on sockets
// ends with the request.
class CancelEvent {
 public:
  explicit CancelEvent(const Context& ctx);
  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  Context::Registration reg_;  // after fd_: removed before the fd closes
};

// A TCP connection to "host:port" ("[v6]:port") within `timeout`, closed at
// once; the end of ctx gives up at once.
bool DialTCP(const Context& ctx, std::string_view hostPort, std::chrono::milliseconds timeout);
using DialFunc = std::function<bool(std::string_view hostPort, std::chrono::milliseconds)>;

// `addr` as dialled by HostReachable: unchanged with a port, else port 80, an
// IPv6 literal in brackets once.
std::string DialAddress(std::string_view addr);
// A 2 s TCP test of DialAddress(addr).
bool HostReachable(std::string_view addr, const DialFunc& dial = {});

// The host:port of a device URL as written; any other text unchanged.
std::string NormalizeDevAddr(std::string_view text);

}  // namespace nvr::onvif
