#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdio>

#include "server/platform/http/conn.h"
#include "server/platform/http/server_state.h"
#include "server/platform/net/errors.h"

namespace nvr::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ListenAddr {
  std::string host;
  uint16_t port = 0;
};

Result<ListenAddr> splitAddr(std::string_view addr) {
  ListenAddr out;
  if (addr.empty()) return out;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || p != port.data() + port.size()) return Fail("invalid port");
  }
  out.host = std::string(host);
  return out;
}

}  // namespace

Server::State::State(net::Runtime& r, ServerOptions o)
    : rt(r),
      opts(std::move(o)),
      pool(opts.max_handlers, detail::kHandlerStack),
      strand(asio::make_strand(rt.Io())),
      acceptor(strand),
      backoffTimer(strand) {}

void Server::State::LogError(std::string_view msg) {
  if (opts.errorLog) {
    opts.errorLog(msg);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  }
}

void Server::State::Track(detail::Conn* c, std::weak_ptr<detail::Conn> w) {
  std::lock_guard lock(mu);
  conns.emplace(c, std::move(w));
}

void Server::State::Untrack(detail::Conn* c) {
  std::lock_guard lock(mu);
  if (conns.erase(c) > 0 && conns.empty()) cv.notify_all();
}

std::vector<std::shared_ptr<detail::Conn>> Server::State::LiveConns() {
  std::vector<std::weak_ptr<detail::Conn>> weak;
  {
    std::lock_guard lock(mu);
    for (auto& [_, w] : conns) weak.push_back(w);
  }
  std::vector<std::shared_ptr<detail::Conn>> out;
  for (auto& w : weak) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

Status Server::State::Listen() {
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", opts.addr, step, net::ErrorText(ec)));
  };
  auto split = splitAddr(opts.addr);
  if (!split) return Fail(Wrap(fmt::format("listen tcp {}", opts.addr), split.error()));
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (split->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), split->port);
  } else if (split->host == "localhost") {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), split->port);
  } else {
    auto a = asio::ip::make_address(split->host, ec);
    if (ec) {
      tcp::resolver resolver(rt.Io());
      auto results = resolver.resolve(split->host, std::to_string(split->port), ec);
      if (ec || results.empty()) return fail("lookup", ec);
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, split->port);
    }
  }
  acceptor.open(ep.protocol(), ec);
  if (ec && split->host.empty() &&
      (ec == asio::error::address_family_not_supported ||
       ec == boost::system::errc::address_not_available)) {
    ep = tcp::endpoint(tcp::v4(), split->port);
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && split->host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec && split->host.empty() && ep.protocol() == tcp::v6() &&
      ec == boost::system::errc::address_not_available) {
    acceptor.close(ec);
    ep = tcp::endpoint(tcp::v4(), split->port);
    acceptor.open(ep.protocol(), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
  }
  if (ec) {
    boost::system::error_code ignored;  // the bind's error is the one to tell
    acceptor.close(ignored);
    return fail("bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return Ok();
}

void Server::State::Accept() {
  acceptor.async_accept(
      asio::make_strand(rt.Io()),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
        if (self->shuttingDown.load() || ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors and the like: back off and try again.
          self->backoff = self->backoff.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(self->backoff * 2, std::chrono::milliseconds(1000));
          self->backoffTimer.expires_after(self->backoff);
          self->backoffTimer.async_wait([self](boost::system::error_code e) {
            if (!e) self->Accept();
          });
          return;
        }
        self->backoff = std::chrono::milliseconds(0);
        auto c = std::make_shared<detail::Conn>(self, std::move(sock));
        self->Track(c.get(), c);
        c->Start();
        self->Accept();
      });
}

}  // namespace nvr::http
