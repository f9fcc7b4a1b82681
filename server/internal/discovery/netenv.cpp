/*
 * Picks the local IPv4 addresses that multicast probes can leave from and puts the host's real
 * network behind the NetEnv interface. getifaddrs yields an entry per address, not per interface,
 * so the walk filters by interface flags, turns each address into text and keeps the first usable
 * one per interface name. The object that SystemNetEnv hands out holds no state of its own.
 */
#include "server/internal/discovery/netenv.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "server/internal/onvif/onvif.h"

namespace nvr::discovery {

namespace {

std::string ipv4Text(const sockaddr* sa) {
  char buf[INET_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // A v4-mapped IPv6 address, ::ffff:a.b.c.d, carries the IPv4 address in its last four bytes,
    // hence offset 12.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
      return buf;
    }
  }
  return "";
}

class systemNetEnv final : public NetEnv {
 public:
  Result<std::vector<std::string>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return Fail(Errorf("list interfaces: {}", std::strerror(errno)));
    }
    // The vector keeps the order of the system's list; the map, sorted by name, only tells whether
    // an interface was already taken.
    std::vector<std::string> order;
    std::map<std::string, std::string> first;  // interface -> its first IPv4 address
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      unsigned flags = i->ifa_flags;
      if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
      // ifa_addr is null for an interface that has no address, and ipv4Text dereferences its
      // argument.
      if (i->ifa_addr == nullptr || first.contains(i->ifa_name)) continue;
      std::string ip = ipv4Text(i->ifa_addr);
      if (ip.empty()) continue;
      first[i->ifa_name] = ip;
      order.push_back(ip);
    }
    ::freeifaddrs(list);
    return order;
  }
  Endpoint WsDiscoveryTarget() override { return {"239.255.255.250", 3702}; }
  bool Dial(const Context& ctx, std::string_view hostPort,
            std::chrono::milliseconds timeout) override {
    return onvif::DialTCP(ctx, hostPort, timeout);
  }
};

}  // namespace

NetEnv& SystemNetEnv() {
  static systemNetEnv env;
  return env;
}

}  // namespace nvr::discovery
