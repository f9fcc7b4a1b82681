/*
 * Finds cameras by multicasting a probe and collecting the service addresses in the replies.
 * wsDiscover runs wsDiscoverOn once per interface in parallel; each run owns its socket, sends a
 * single message and reads answers until the window closes or the context ends. Every datagram
 * goes through parseXAddrs, which yields nothing for unusable input, so one bad answer doesn't end
 * a run. Repeated addresses are dropped three times: within a datagram, within a run and across
 * the interfaces, keeping the first occurrence each time.
 */
#include "server/internal/discovery/wsdiscovery.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "server/internal/onvif/onvif.h"
#include "server/pkg/models/camera.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/guard.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/url_text.h"
#include "server/platform/onvif/xml.h"

namespace nvr::discovery {

namespace {

// The length field of a UDP header has 16 bits, so no datagram is larger and recvfrom never
// truncates one.
constexpr size_t kMaxDatagram = 65535;

// Reads errno, so it has to be called straight after the failed system call, before anything else
// can overwrite it.
Error sysError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool httpURL(std::string_view s) {
  auto parts = SplitURL(s);
  if (!parts || parts->hostport.empty()) return false;
  std::string scheme = AsciiLower(parts->scheme);
  return scheme == "http" || scheme == "https";
}

// The set answers whether an address is new and the vector keeps the order of arrival; both must
// be passed together on each call so that they stay in step.
void appendNew(std::vector<std::string>& out, std::set<std::string>& seen,
               const std::vector<std::string>& add) {
  for (const auto& a : add) {
    if (seen.insert(a).second) out.push_back(a);
  }
}

}  // namespace

std::string probeMessage(std::string_view messageID) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"\n"
      "          xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
      "          xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
      "          xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
      "  <Header>\n"
      "    <a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>\n"
      "    <a:MessageID>uuid:{}</a:MessageID>\n"
      "    <a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>\n"
      "  </Header>\n"
      "  <Body>\n"
      "    <d:Probe>\n"
      "      <d:Types>dn:NetworkVideoTransmitter</d:Types>\n"
      "    </d:Probe>\n"
      "  </Body>\n"
      "</Envelope>",
      messageID);
}

// Elements are matched by local name, because each device chooses its own namespace prefixes. A
// missing Body or ProbeMatches gives a null node, over which the loop simply runs zero times.
std::vector<std::string> parseXAddrs(std::string_view datagram) {
  pugi::xml_document doc;
  if (!doc.load_buffer(datagram.data(), datagram.size())) return {};
  pugi::xml_node matches =
      onvif::Child(onvif::Child(doc.document_element(), "Body"), "ProbeMatches");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (pugi::xml_node m = matches.first_child(); m; m = m.next_sibling()) {
    if (onvif::LocalName(m.name()) != "ProbeMatch") continue;
    std::string_view text = onvif::Child(m, "XAddrs").child_value();
    size_t i = 0;
    // XAddrs is a whitespace-separated list. For "a b " the rounds take "a" and "b", and a last
    // round that finds only the trailing space gives an empty piece, which is dropped below.
    while (i < text.size()) {
      while (i < text.size() && isSpace(text[i])) ++i;
      size_t j = i;
      while (j < text.size() && !isSpace(text[j])) ++j;
      std::string piece(text.substr(i, j - i));
      // The order of the tests matters: only a piece that passes as an http(s) URL is entered in
      // the set.
      if (!piece.empty() && httpURL(piece) && seen.insert(piece).second) out.push_back(piece);
      i = j;
    }
  }
  return out;
}

Result<std::vector<std::string>> wsDiscoverOn(const Context& ctx, std::string_view localIP,
                                              NetEnv& env, const log::Logger& log) {
  std::string msg = probeMessage(NewUUID());
  std::string ip(localIP);
  // The descriptor closes itself on each return path. It is non-blocking so that recvfrom can't
  // hang when poll reported data that is gone by the time of the read.
  onvif::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The port stays 0 from the zero initialisation, which makes bind choose a free one; devices
  // send their answers back to it.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (s.get() < 0 || ::inet_pton(AF_INET, ip.c_str(), &local.sin_addr) != 1 ||
      ::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Fail(Wrap(fmt::format("udp listen on {}", ip), sysError("bind")));
  }
  // Out by this interface whatever the routes say, and no further than the link.
  unsigned char ttl = 1;
  if (::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) !=
          0 ||
      ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return Fail(Wrap(fmt::format("udp listen on {}", ip), sysError("setsockopt")));
  }
  log.Debug("discovery: WS-Discovery probe sent", {{"bind_ip", ip}});
  Endpoint target = env.WsDiscoveryTarget();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.host.c_str(), &dst.sin_addr) != 1) {
    return Fail(Errorf("resolve multicast addr: invalid address {}", target.host));
  }
  if (::sendto(s.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) <
      0) {
    return Fail(Wrap(fmt::format("probe send from {}", ip), sysError("sendto")));
  }

  // Gives poll a descriptor that becomes readable when ctx ends, so cancellation interrupts the
  // wait at once instead of at the end of the window.
  onvif::CancelEvent cancel(ctx);
  // The deadline is fixed once on the monotonic clock, so neither a stream of answers nor a change
  // of the system time extends the window.
  auto deadline = std::chrono::steady_clock::now() + kProbeWindow;
  std::vector<std::string> found;
  std::set<std::string> seen;
  std::string buf(kMaxDatagram, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{s.get(), POLLIN, 0}, {cancel.get(), POLLIN, 0}};
    // The cast above cuts off fractions, so one millisecond is added: with 2.7 ms left, left is 2
    // and poll waits up to 3. A timeout or a poll error ends the run with what was found.
    if (::poll(fds, 2, static_cast<int>(left.count()) + 1) <= 0) break;
    if (fds[1].revents & POLLIN) break;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(s.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (n < 0) {
      // Nothing to read or an interrupted call is no failure: the loop recomputes the time left
      // and waits again. Other errors end the reading but keep the addresses collected so far.
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    auto addrs = parseXAddrs(std::string_view(buf.data(), static_cast<size_t>(n)));
    char fromText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    std::vector<std::string> shown;
    // Only the log gets the redacted form; the result keeps each address as the device sent it.
    for (const std::string& a : addrs) shown.push_back(models::RedactURL(a));
    log.Debug("discovery: WS-Discovery response",
              {{"bind_ip", ip},
               {"from", fmt::format("{}:{}", fromText, ntohs(from.sin_port))},
               {"xaddrs", fmt::format("{}", fmt::join(shown, " "))}});
    appendNew(found, seen, addrs);
  }
  log.Debug("discovery: WS-Discovery interface done",
            {{"bind_ip", ip}, {"found", static_cast<int64_t>(found.size())}});
  return found;
}

Result<std::vector<std::string>> wsDiscover(const Context& ctx, NetEnv& env,
                                            const log::Logger& log) {
  auto ifaces = env.Interfaces();
  if (!ifaces) {
    log.Warn("discovery: failed to enumerate interfaces, falling back to 0.0.0.0",
             {{"err", ifaces.error()}});
    return wsDiscoverOn(ctx, "0.0.0.0", env, log);
  }
  if (ifaces->empty()) {
    log.Debug("discovery: no multicast interfaces, falling back to 0.0.0.0");
    return wsDiscoverOn(ctx, "0.0.0.0", env, log);
  }
  log.Debug("discovery: WS-Discovery interfaces enumerated",
            {{"count", static_cast<int64_t>(ifaces->size())},
             {"ips", fmt::format("{}", fmt::join(*ifaces, ","))}});
  struct result {
    std::string ip;
    Result<std::vector<std::string>> addrs;
  };
  // There is one slot per interface and each task sends once, so TrySend always finds room and no
  // task waits for the collector. The channel is declared before the group because the tasks refer
  // to it.
  Channel<result> results(ifaces->size());
  TaskGroup tasks;
  for (const auto& ip : *ifaces) {
    // ip is copied because the loop variable changes while the task runs; the rest is captured by
    // reference and has to outlive the Join below.
    tasks.Go(log, "discovery: ws-probe", [&, ip] {
      // A probe that faults still reports, so the collector below never waits for it.
      result r{ip, Fail("probe failed")};
      Guarded(&log, "discovery: ws-probe", [&] { r.addrs = wsDiscoverOn(ctx, ip, env, log); });
      (void)results.TrySend(std::move(r));
    });
  }
  std::vector<std::string> merged;
  std::set<std::string> seen;
  std::optional<Error> firstErr;
  bool anyOk = false;
  for (size_t i = 0; i < ifaces->size(); ++i) {
    // Waits on a fresh context so that results are still gathered after ctx ends. The wait stays
    // bounded, since each probe watches ctx itself and stops at its deadline.
    auto r = results.Recv(Context());
    if (!r) break;
    if (!r->addrs) {
      log.Warn("discovery: WS-Discovery probe failed", {{"ip", r->ip}, {"err", r->addrs.error()}});
      // Only the first error to arrive is kept for the summary; the others appear just in the log.
      if (!firstErr) firstErr = r->addrs.error();
      continue;
    }
    anyOk = true;
    appendNew(merged, seen, *r->addrs);
  }
  tasks.Join();
  // One interface that probed successfully makes the whole call a success, even if no device
  // answered. With three interfaces, two failures and one empty answer return an empty list, while
  // three failures return the error.
  if (merged.empty() && !anyOk && firstErr) {
    return Fail(Error::Wrapping(
        fmt::format("all interface probes failed (first: {})", firstErr->Message()), *firstErr));
  }
  return merged;
}

}  // namespace nvr::discovery
