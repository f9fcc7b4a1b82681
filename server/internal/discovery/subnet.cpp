/*
 * Expands CIDR texts into host addresses and tries a TCP connection to each host and port from a
 * bounded pool of workers. ParseCIDR validates the text, enumerateHosts turns it into addresses,
 * and subnetScan builds the whole job list before it feeds the workers through a channel. The
 * workers share only that channel and the result list, which a mutex guards. A CIDR that can't be
 * expanded is logged and skipped, so the others are still scanned.
 */
#include "server/internal/discovery/subnet.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <mutex>

#include "server/platform/core/channel.h"
#include "server/platform/core/guard.h"

namespace nvr::discovery {

namespace {

constexpr std::chrono::seconds kDialTimeout{2};

// The byte count selects the family: 4 bytes print as IPv4, anything else is read as the 16 bytes
// of an IPv6 address.
std::string addrText(const std::vector<uint8_t>& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

struct hostPort {
  std::string ip;
  int port = 0;
};

}  // namespace

Result<CIDR> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("invalid CIDR address: {}", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string host(text.substr(0, slash));
  std::string_view prefix = text.substr(slash + 1);
  // Three digits are enough for /128, and the limit keeps p at 999 or less, so the sum below can't
  // overflow.
  if (prefix.empty() || prefix.size() > 3) return invalid();
  int p = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    p = p * 10 + (c - '0');
  }
  CIDR out;
  uint8_t buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) {
    out.addr.assign(buf, buf + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    out.addr.assign(buf, buf + 16);
  } else {
    return invalid();
  }
  // The upper bound, 32 or 128, follows from the family and so is known only once the address has
  // parsed.
  if (p > out.bits()) return invalid();
  out.prefix = p;
  return out;
}

Result<std::vector<std::string>> enumerateHosts(std::string_view text) {
  auto cidr = ParseCIDR(text);
  if (!cidr) return Fail(cidr.error());
  int hostBits = cidr->bits() - cidr->prefix;
  // Checked before anything is allocated: 16 host bits already mean 65536 addresses, and the shift
  // below relies on a small count.
  if (hostBits > kMaxHostBits) {
    return Fail(
        Errorf("subnet too large: /{} (max /{})", cidr->prefix, cidr->bits() - kMaxHostBits));
  }
  std::vector<uint8_t> a = cidr->addr;
  // The network address: host bits cleared.
  for (int bit = cidr->prefix; bit < cidr->bits(); ++bit) {
    // For /20 the loop covers bits 20 to 31: the low four bits of byte 2, then all of byte 3.
    a[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  std::vector<std::string> out;
  uint64_t count = uint64_t{1} << hostBits;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    out.push_back(addrText(a));
    // Adds one to the address as a big-endian number: a byte that wraps to 0 carries into the one
    // before it, so x.x.0.255 is followed by x.x.1.0.
    for (size_t k = a.size(); k-- > 0;) {
      if (++a[k] != 0) break;
    }
  }
  // A /30 has 4 addresses and keeps the middle 2, while a /31 keeps both of its addresses and a
  // /32 its single one. The rule is the same for IPv6.
  if (out.size() > 2) {
    out.pop_back();
    out.erase(out.begin());
  }
  return out;
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<std::string> subnetScan(const Context& ctx, NetEnv& env, const log::Logger& log,
                                    const std::vector<std::string>& cidrs, std::vector<int> ports) {
  if (ports.empty()) ports = kDefaultPorts;
  std::vector<hostPort> jobs;
  for (const auto& c : cidrs) {
    auto hosts = enumerateHosts(c);
    if (!hosts) {
      log.Warn("discovery: skip subnet", {{"cidr", c}, {"err", hosts.error()}});
      continue;
    }
    for (const auto& h : *hosts) {
      for (int p : ports) jobs.push_back({h, p});
    }
  }
  if (jobs.empty()) return {};

  std::mutex mu;
  std::vector<std::string> found;
  Channel<hostPort> queue(1);
  {
    TaskGroup workers;
    size_t n = std::min<size_t>(jobs.size(), kSubnetWorkers);
    for (size_t i = 0; i < n; ++i) {
      workers.Go(log, "discovery: subnet-probe", [&] {
        for (;;) {
          // Waits on a fresh context, not on ctx, so a worker leaves this loop through the closed
          // queue. The caller's cancellation reaches it through Dial and through the sender, which
          // stops and closes.
          auto job = queue.Recv(Context());
          if (!job) return;
          std::string hp = joinHostPort(job->ip, job->port);
          if (!env.Dial(ctx, hp, kDialTimeout)) continue;
          std::lock_guard lock(mu);
          found.push_back(fmt::format("http://{}/onvif/device_service", hp));
        }
      });
    }
    for (auto& j : jobs) {
      // A send that doesn't succeed, for instance because ctx ended, drops the remaining jobs;
      // what was found so far is still returned.
      if (queue.Send(ctx, std::move(j)) != ChanStatus::Ok) break;
    }
    // Must come before the TaskGroup goes out of scope, since the workers loop until the queue is
    // closed.
    queue.Close();
  }  // the workers end here
  return found;
}

}  // namespace nvr::discovery
