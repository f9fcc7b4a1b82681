/*
 * Finds the address that peers should use to reach this host. ListInterfaces takes a snapshot of
 * the system's addresses, and ChooseAdvertiseAddr decides from the settings and such a list alone,
 * without asking the system itself. Explicit addresses may be IPv4 or IPv6, while the fallback
 * scan considers IPv4 only.
 */
#include "server/platform/gossip/advertise.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace nvr::gossip {

namespace ip = boost::asio::ip;

std::vector<Interface> ListInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The list has one entry per address, so an interface with several addresses appears several
  // times under the same name.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    Interface itf;
    itf.name = i->ifa_name;
    itf.up = (i->ifa_flags & IFF_UP) != 0;
    itf.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes the number in host order, whereas the socket structure holds network
      // order.
      itf.ip = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
      // The scope id is kept because a link-local IPv6 address is ambiguous without its interface.
      itf.ip = ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(itf));
  }
  freeifaddrs(list);
  return out;
}

namespace {

bool isPrivate(const ip::address_v4& a) {
  uint32_t v = a.to_uint();
  // Each shift keeps just the prefix bits. For the 172 range these are 12: a second octet of 16 to
  // 31 gives 1 after its shift by four, 32 gives 2 and fails. The last test covers 100 followed by
  // 64 to 127, the shared carrier range.
  return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
         (v >> 22) == (100u << 2 | 1);
}

Result<ip::address> parse(const std::string& text, std::string_view what) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return Fail(fmt::format("{} address \"{}\" is not an IP address", what, text));
  return a;
}

}  // namespace

Result<ip::address> ChooseAdvertiseAddr(const std::string& advertise, const std::string& bind,
                                        const std::vector<Interface>& interfaces) {
  if (!advertise.empty()) {
    auto a = parse(advertise, "advertise");
    if (!a) return a;
    // A wildcard here goes on to the interface scan; `bind` is not consulted in that case.
    if (!a->is_unspecified()) return a;
  } else {
    auto b = parse(bind.empty() ? "0.0.0.0" : bind, "bind");
    if (!b) return b;
    if (!b->is_unspecified()) return b;
  }
  const Interface* any = nullptr;
  for (const Interface& i : interfaces) {
    if (!i.up || i.loopback || !i.ip.is_v4() || i.ip.is_loopback() || i.ip.is_unspecified()) {
      continue;
    }
    // A private address ends the scan at once, even when a public one came earlier; that one is
    // only remembered in `any`.
    if (isPrivate(i.ip.to_v4())) return i.ip;
    if (any == nullptr) any = &i;
  }
  if (any != nullptr) return any->ip;
  return Fail("no usable address to advertise; set an explicit bind or advertise address");
}

}  // namespace nvr::gossip
