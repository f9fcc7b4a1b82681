/*
 * Turns a Config and lists of address strings into a running membership and join requests. Both
 * Create overloads end in build, which checks the name and metadata, settles the advertised
 * address and starts the Impl; the one given a runtime first makes whichever of transport and
 * clock the config lacks. Join resolves names on the caller's thread, hands the result to
 * JoinAsync and waits on a promise, while JoinAsync parses addresses and passes peers and
 * per-address errors to the Impl. Leave is the blocking form of LeaveAsync.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <future>

#include "server/platform/gossip/asio_transport.h"
#include "server/platform/gossip/membership_impl.h"

namespace nvr::gossip {

namespace {

// "host:port" or "[v6]:port".
Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& hp) {
  // The last colon is taken because a v6 address holds colons itself: "[::1]:7946" splits into
  // "[::1]" and "7946", and the brackets are then stripped.
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0) return Fail("missing port");
  std::string host = hp.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string portText = hp.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be consumed: "80x" stops at the x, an empty text sets ec, and 70000 parses
  // but is out of range.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return Fail(fmt::format("invalid port \"{}\"", portText));
  }
  return std::pair{host, uint16_t(port)};
}

}  // namespace

Result<std::unique_ptr<Membership>> Membership::build(Config cfg,
                                                      std::unique_ptr<Transport> transport,
                                                      std::unique_ptr<Clock> clock) {
  if (cfg.name.empty() || cfg.name.size() > 255) {
    return Fail(fmt::format("node name must be 1 to 255 bytes, not {}", cfg.name.size()));
  }
  // An owned transport wins over the config's. Both Create overloads make sure that one of the two
  // is set.
  Transport* t = transport ? transport.get() : cfg.transport;
  Bytes meta;
  if (cfg.delegate != nullptr) {
    meta = cfg.delegate->NodeMeta(wire::kMaxMeta);
    if (meta.size() > wire::kMaxMeta) {
      return Fail(fmt::format("node metadata is {} bytes, over the limit of {}", meta.size(),
                              wire::kMaxMeta));
    }
  }
  Endpoint local = t->Local();
  std::string bind = local.ip.is_unspecified() ? cfg.bind_addr : local.ip.to_string();
  auto ip = ChooseAdvertiseAddr(cfg.advertise_addr, bind,
                                cfg.interfaces ? cfg.interfaces() : ListInterfaces());
  if (!ip) return Fail(ip.error());
  auto impl = std::make_shared<Impl>(std::move(cfg), Endpoint{*ip, local.port}, std::move(meta),
                                     std::move(transport), std::move(clock));
  // Start calls weak_from_this, so the Impl must already be held by a shared_ptr when it runs.
  impl->Start();
  return std::unique_ptr<Membership>(new Membership(std::move(impl)));
}

Result<std::unique_ptr<Membership>> Membership::Create(Config cfg) {
  if (cfg.transport == nullptr || cfg.clock == nullptr) {
    return Fail("a membership without a runtime needs a transport and a clock");
  }
  return build(std::move(cfg), nullptr, nullptr);
}

Result<std::unique_ptr<Membership>> Membership::Create(net::Runtime& rt, Config cfg) {
  // With both parts supplied by the caller the runtime is not used at all.
  if (cfg.transport != nullptr && cfg.clock != nullptr) return Create(std::move(cfg));
  std::unique_ptr<Transport> transport;
  if (cfg.transport == nullptr) {
    auto t = BindAsioTransport(rt, cfg.bind_addr, cfg.bind_port, cfg.log);
    if (!t) return Fail(t.error());
    transport = std::move(*t);
  }
  std::unique_ptr<Clock> clock;
  if (cfg.clock == nullptr) clock = NewAsioClock(rt);
  return build(std::move(cfg), std::move(transport), std::move(clock));
}

void Membership::JoinAsync(const std::vector<std::string>& host_ports,
                           std::function<void(Result<int>)> done) {
  std::vector<Endpoint> peers;
  std::vector<std::string> errors;
  Endpoint self = impl_->Advertised();
  for (const std::string& hp : host_ports) {
    auto hostPort = splitHostPort(hp);
    boost::system::error_code ec;
    auto ip =
        hostPort ? boost::asio::ip::make_address(hostPort->first, ec) : boost::asio::ip::address();
    // When splitting failed, make_address was not called and ec is still clear, so both conditions
    // have to be tested.
    if (!hostPort || ec) {
      errors.push_back(
          fmt::format("{}: {}", hp, hostPort ? "not an IP address" : hostPort.error().Message()));
      continue;
    }
    Endpoint ep{ip, hostPort->second};
    // The node's own address is skipped without an error, so the same host list can be given to
    // every node. Only when nothing else remains is it reported below.
    if (ep == self) continue;
    peers.push_back(ep);
  }
  if (peers.empty() && errors.empty())
    errors.push_back(fmt::format("{}: that is this node", self.ToString()));
  impl_->JoinAsync(std::move(peers), std::move(errors), std::move(done));
}

Result<int> Membership::Join(const std::vector<std::string>& host_ports,
                             std::optional<std::chrono::milliseconds> deadline) {
  // Names are looked up here, on the caller's thread; JoinAsync takes
  // numeric addresses only.
  std::vector<std::string> numeric;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  for (const std::string& hp : host_ports) {
    auto hostPort = splitHostPort(hp);
    boost::system::error_code ec;
    // The comma expression runs make_address for its effect on ec and then tests ec. Numeric
    // entries pass unchanged, and so do malformed ones, which JoinAsync then reports with its own
    // message.
    if (!hostPort || (boost::asio::ip::make_address(hostPort->first, ec), !ec)) {
      numeric.push_back(hp);
      continue;
    }
    auto found = resolver.resolve(hostPort->first, std::to_string(hostPort->second), ec);
    if (ec || found.empty()) {
      numeric.push_back(hp);  // reported as not an IP address
      continue;
    }
    // Only the first address found is used; further ones for the same name are not tried.
    numeric.push_back(Endpoint{found.begin()->endpoint().address(), hostPort->second}.ToString());
  }
  // Shared with the join, which may report after a deadline gave it up.
  auto p = std::make_shared<std::promise<Result<int>>>();
  std::future<Result<int>> reached = p->get_future();
  JoinAsync(numeric, [p](Result<int> r) { p->set_value(std::move(r)); });
  if (!deadline || reached.wait_for(*deadline) == std::future_status::ready) return reached.get();
  // Every push-pull that succeeded merged its peer's members already.
  if (int others = NumMembers() - 1; others > 0) return others;
  return Fail(fmt::format("failed to join any peer within {} ms", deadline->count()));
}

Status Membership::Leave(std::chrono::milliseconds limit) {
  std::promise<Status> p;
  LeaveAsync(limit, [&p](Status st) { p.set_value(std::move(st)); });
  // The promise keeps its result, so asking for the future after the callback has already run
  // still works.
  return p.get_future().get();
}

}  // namespace nvr::gossip
