/*
 * Tests whether a device accepts TCP connections and puts device addresses into the form the test
 * needs. HostReachable completes the address with DialAddress, then hands it to the caller's dial
 * function or to DialTCP, which tries the resolved addresses in turn. Each attempt polls its
 * socket together with a CancelEvent, so the end of the context interrupts the wait.
 */
#include "server/internal/onvif/onvif.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "server/platform/core/url_text.h"

namespace nvr::onvif {

namespace {

// One non-blocking connect, waited for together with the cancel event.
bool connectOne(const addrinfo& ai, int cancelFd, std::chrono::milliseconds timeout) {
  // Owned here, so every return closes the socket, a successful one included: only the outcome is
  // wanted.
  UniqueFd s(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (s.get() < 0) return false;
  if (::connect(s.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;  // EINVAL: a link-local address without a zone
  pollfd fds[2] = {{s.get(), POLLOUT, 0}, {cancelFd, POLLIN, 0}};
  // Clamped at zero because poll takes a negative timeout as "wait for ever".
  int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
  if (n <= 0 || (fds[1].revents & POLLIN)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A failed connect makes the socket writable too; only SO_ERROR tells refused from connected.
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (v_ >= 0) ::close(v_);
}

CancelEvent::CancelEvent(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_.get() < 0) throw std::runtime_error("eventfd failed");
  // Captures the descriptor's number, not this object. Nothing reads the counter back, so once
  // written the eventfd stays readable for later polls too.
  reg_ = ctx.OnCancel([c = fd_.get()] {
    uint64_t one = 1;
    (void)!::write(c, &one, sizeof one);
  });
}

Result<Device> NewDevice(std::string_view addr, const Credentials* creds) {
  return Device::Open(std::string(addr), creds ? std::optional<Credentials>(*creds) : std::nullopt);
}

bool DialTCP(const Context& ctx, std::string_view hostPort, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(hostPort);
  if (!hp || !hp->port) return false;
  std::string host(hp->host), port(*hp->port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  CancelEvent cancel(ctx);
  // One deadline for all addresses: with 2000 ms, if the first fails after 1500 ms, the second
  // gets about 500 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const addrinfo* ai = res; ai != nullptr && !ctx.Done(); ai = ai->ai_next) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (connectOne(*ai, cancel.get(), left)) return true;
  }
  return false;
}

std::string DialAddress(std::string_view addr) {
  if (addr.starts_with('[')) {
    if (addr.find("]:") != std::string_view::npos) return std::string(addr);
    return fmt::format("{}:80", addr);
  }
  // An IPv6 literal has at least two colons, so exactly one means host:port: "cam:8000" stays,
  // "cam" becomes "cam:80" and "::1" becomes "[::1]:80".
  auto colons = std::count(addr.begin(), addr.end(), ':');
  if (colons == 1) return std::string(addr);
  if (colons > 1) return fmt::format("[{}]:80", addr);
  return fmt::format("{}:80", addr);
}

bool HostReachable(std::string_view addr, const DialFunc& dial) {
  std::string target = DialAddress(addr);
  constexpr std::chrono::milliseconds kTimeout{2000};
  if (dial) return dial(target, kTimeout);
  return DialTCP(Context(), target, kTimeout);
}

std::string NormalizeDevAddr(std::string_view text) {
  auto parts = SplitURL(text);
  // Text that does not split as a URL, or has no host part, is taken to be an address already.
  if (!parts || parts->hostport.empty()) return std::string(text);
  return std::string(parts->hostport);
}

}  // namespace nvr::onvif
