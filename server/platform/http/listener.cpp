/*
 * Holds the shared state of a running server: the accept loop, the table of tracked connections,
 * and the counts that bound per-host slots and refusals. After Listen, Accept runs as a chain:
 * each completed accept makes a Conn, passes it through Admit and arms the next accept. The
 * acceptor and the backoff timer share one strand, so backoff needs no lock. conns is guarded by
 * mu, the per-host counts by anonymousMu.
 */
#include <boost/asio/post.hpp>
#include <cstdio>

#include "server/platform/http/conn.h"
#include "server/platform/http/server_state.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/listen.h"

namespace nvr::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

// The pool is sized from opts because o has been moved from by then.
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

// With a limit of 2, a host's third concurrent taker gets false and the count stays at 2. Each
// true needs one matching ReleaseAnonymousSlot.
bool Server::State::TakeAnonymousSlot(const std::string& host) {
  std::lock_guard lock(anonymousMu);
  size_t& n = anonymousInFlight[host];
  if (n >= opts.max_anonymous_per_client) return false;
  ++n;
  return true;
}

void Server::State::ReleaseAnonymousSlot(const std::string& host) {
  std::lock_guard lock(anonymousMu);
  auto it = anonymousInFlight.find(host);
  // Erasing at zero keeps finished hosts from piling up in the map.
  if (it != anonymousInFlight.end() && --it->second == 0) anonymousInFlight.erase(it);
}

bool Server::State::Admit(const std::shared_ptr<detail::Conn>& c) {
  bool room = true;
  if (opts.budget) {
    net::BudgetLease lease = opts.budget->Admit(c->Host(), c);
    room = static_cast<bool>(lease);
    c->Hold(std::move(lease));
  }
  std::lock_guard lock(mu);
  conns.emplace(c.get(), c);
  return room;
}

// fetch_add returns the earlier count: with a bound of 4, callers that see 0 to 3 pass, and one
// that sees 4 takes its count back. opts.budget is set here, since Admit returns false only with a
// budget.
bool Server::State::TakeRefusal() {
  // A refusal holds a descriptor outside the budget for a moment: no more of
  // them at once than strangers may hold connections.
  if (refusing.fetch_add(1) < opts.budget->Bounds().unproven) return true;
  --refusing;
  return false;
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
    // A connection may have expired since the copy was made; it is then left out.
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

Status Server::State::Listen() { return net::Listen(rt, acceptor, opts.addr); }

void Server::State::Accept() {
  acceptor.async_accept(
      asio::make_strand(rt.Io()),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
        // Returning without another Accept is what ends the loop.
        if (self->shuttingDown.load() || ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors and the like: back off and try again.
          self->backoff = self->backoff.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(self->backoff * 2, std::chrono::milliseconds(1000));
          // Successive failures wait 5, 10, 20 and so on up to 640, then 1000 ms.
          self->backoffTimer.expires_after(self->backoff);
          self->backoffTimer.async_wait([self](boost::system::error_code e) {
            if (!e) self->Accept();
          });
          return;
        }
        self->backoff = std::chrono::milliseconds(0);
        auto c = std::make_shared<detail::Conn>(self, std::move(sock));
        // Without room in the budget the client is told so and may retry;
        // past the refusals' bound it gets the answer without the linger.
        if (self->Admit(c)) {
          c->Start();
        } else {
          c->Refuse(self->TakeRefusal());
        }
        self->Accept();
      });
}

}  // namespace nvr::http
