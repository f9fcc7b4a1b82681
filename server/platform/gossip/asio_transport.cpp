/*
 * Implements the gossip clock, packet and stream interfaces on Asio. Work is posted to strands:
 * one for the clock, one for the transport's two listening sockets, and one for each TCP
 * connection, so handlers of one object do not overlap. Handlers hold shared state through
 * shared_ptr and can thus outlive the clock or transport that started them. Incoming packets and
 * connections run through the receive and accept loops, which start once Bind has both sockets
 * ready and end when Shutdown sets `down`.
 */
#include "server/platform/gossip/asio_transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>

#include "server/platform/net/blocking.h"
#include "server/platform/net/errors.h"
#include "server/platform/net/runtime.h"

namespace nvr::gossip {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using Udp = asio::ip::udp;
using Tcp = asio::ip::tcp;

namespace {

// Runs fn on the strand and waits for it; once the runtime has stopped no
// handler runs any more, so fn runs on the caller. An io thread cannot wait
// for another strand (it may be the one to run it): there fn is only posted.
void runAndWait(net::Runtime& rt, const Strand& strand, const std::function<void()>& fn) {
  // Already on the strand, waiting for it would deadlock, so fn runs inline.
  if (strand.running_in_this_thread()) return fn();
  // The strand gets its own copy of fn and the caller goes on at once, so fn must not refer to the
  // caller's locals.
  if (rt.InIoThread()) return asio::post(strand, fn);
  auto r = net::Blocking<void>(rt, strand, [&fn](auto done) {
    fn();
    done(Ok());
  });
  // The wait fails once the runtime has stopped, and the work still has to be done.
  if (!r) fn();
}

class AsioClock final : public Clock {
 public:
  explicit AsioClock(net::Runtime& rt)
      : rt_(rt), strand_(asio::make_strand(rt.Io())), state_(std::make_shared<State>()) {}
  // Emptying the map also silences timers that have expired but whose handlers are still queued:
  // those find their id gone and skip fn.
  ~AsioClock() override {
    std::lock_guard lock(state_->mu);
    for (auto& [id, t] : state_->timers) t->cancel();
    state_->timers.clear();
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  TimerId After(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<asio::steady_timer>(strand_, d);
    TimerId id;
    {
      std::lock_guard lock(state_->mu);
      id = state_->next++;
      // Registered before async_wait, since the handler takes a missing id to mean cancelled.
      state_->timers[id] = t;
    }
    t->async_wait([st = state_, id, fn = std::move(fn)](boost::system::error_code ec) {
      {
        std::lock_guard lock(st->mu);
        // cancel() cannot recall a handler that is already queued, so a missing entry counts as
        // cancelled even when ec is clear. The erase comes first in the test so that the entry
        // goes in either case.
        if (st->timers.erase(id) == 0 || ec) return;
      }
      // Called without the lock, so fn may itself call After or Cancel.
      fn();
    });
    return id;
  }

  // An id that has fired or was cancelled before is ignored.
  void Cancel(TimerId id) override {
    std::lock_guard lock(state_->mu);
    auto it = state_->timers.find(id);
    if (it == state_->timers.end()) return;
    it->second->cancel();
    state_->timers.erase(it);
  }

  void Post(std::function<void()> fn) override { asio::post(strand_, std::move(fn)); }
  void Run(std::function<void()> fn) override { runAndWait(rt_, strand_, fn); }

 private:
  // Shared with the pending handlers, which need the mutex and the map even after the clock is
  // gone.
  struct State {
    std::mutex mu;
    TimerId next = 1;
    std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers;
  };
  net::Runtime& rt_;
  Strand strand_;
  std::shared_ptr<State> state_;
};

// An IPv6 socket can report IPv4 peers in mapped form; unwrapping them gives a peer the same
// Endpoint whichever socket saw it.
Endpoint fromAsio(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), port};
  }
  return {a, port};
}

// Must be owned by a shared_ptr, since each operation keeps the stream alive through
// shared_from_this.
class AsioStream final : public Stream, public std::enable_shared_from_this<AsioStream> {
 public:
  explicit AsioStream(Tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ec;
    // Read once at the start, because a closed socket can no longer tell its peer. On error
    // remote_ keeps its default.
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = fromAsio(ep.address(), ep.port());
  }
  Endpoint Remote() const override { return remote_; }

  // Completes with exactly n bytes or with an error; bytes that arrived before an error are
  // dropped.
  void ReadExactly(size_t n, std::function<void(Result<Bytes>)> done) override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), n, done = std::move(done)] {
      // The buffer is shared with the handler because it must stay in place until the read
      // completes.
      auto buf = std::make_shared<Bytes>(n);
      asio::async_read(self->socket_, asio::buffer(*buf),
                       [self, buf, done](boost::system::error_code ec, size_t) {
                         if (ec) return done(Fail(net::ErrorText(ec)));
                         done(std::move(*buf));
                       });
    });
  }

  // Writes are not queued here: start the next one only after `done`, or the bytes of the two may
  // interleave.
  void Write(Bytes data, std::function<void(Status)> done) override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), data = std::move(data),
                                        done = std::move(done)]() mutable {
      auto buf = std::make_shared<Bytes>(std::move(data));
      asio::async_write(self->socket_, asio::buffer(*buf),
                        [self, buf, done](boost::system::error_code ec, size_t) {
                          if (ec) return done(Fail(net::ErrorText(ec)));
                          done(Ok());
                        });
    });
  }

  // A read or write still pending completes with an error, so its `done` is called as well.
  void Close() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.shutdown(Tcp::socket::shutdown_both, ec);
      self->socket_.close(ec);  // a socket already gone is the normal end
    });
  }

 private:
  Tcp::socket socket_;
  Endpoint remote_;
};

class AsioTransport final : public Transport {
 public:
  AsioTransport(net::Runtime& rt, LogFn log)
      : rt_(rt),
        strand_(asio::make_strand(rt.Io())),
        shared_(std::make_shared<Shared>(strand_)),
        log_(std::move(log)) {}
  ~AsioTransport() override { Shutdown(); }

  // Touches the sockets directly on the caller's thread, which works because no handler is posted
  // until both are listening. A failure part way leaves the sockets to the destructor.
  Status Bind(const std::string& addr, uint16_t port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(addr, ec);
    if (ec) return Fail(fmt::format("bind address \"{}\" is not an IP address", addr));
    Udp::endpoint uep(ip, port);
    auto where = [&](std::string_view proto, uint16_t p) {
      return fmt::format("listen {} {}", proto, Endpoint{ip, p}.ToString());
    };
    Shared& s = *shared_;
    if (s.udp.open(uep.protocol(), ec); !ec) s.udp.bind(uep, ec);
    if (ec) return Fail(fmt::format("{}: {}", where("udp", port), net::ErrorText(ec)));
    // With port 0 the system picks the UDP port, and TCP must then get that same number: if UDP
    // receives 40123 and TCP 40123 is taken, Bind fails.
    uint16_t bound = s.udp.local_endpoint().port();
    // Bursts arrive while the strand is busy; the kernel caps the request at
    // net.core.rmem_max without an error, so the granted size is logged.
    s.udp.set_option(Udp::socket::receive_buffer_size(2 << 20), ec);
    Udp::socket::receive_buffer_size granted;
    s.udp.get_option(granted, ec);
    if (log_) {
      log_("info", "gossip: UDP receive buffer", {{"bytes", std::to_string(granted.value())}});
    }
    Tcp::endpoint tep(ip, bound);
    if (s.tcp.open(tep.protocol(), ec); !ec) {
      s.tcp.set_option(Tcp::acceptor::reuse_address(true), ec);
      s.tcp.bind(tep, ec);
    }
    if (!ec) s.tcp.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("{}: {}", where("tcp", bound), net::ErrorText(ec)));
    local_ = {ip, bound};
    // Packets and connections that arrive before OnPacket and OnStream have set a callback are
    // dropped by the loops.
    asio::post(strand_, [sh = shared_] { receive(sh); });
    asio::post(strand_, [sh = shared_, &io = rt_.Io()] { accept(sh, io); });
    return Ok();
  }

  Endpoint Local() const override { return local_; }

  void SendPacket(const Endpoint& to, Bytes datagram) override {
    // The datagram sits behind a shared_ptr so that its bytes stay put until the send handler,
    // which holds `d`, is finished.
    asio::post(strand_, [sh = shared_, to, d = std::make_shared<Bytes>(std::move(datagram))] {
      // The sockets may have been closed between the post and this point.
      if (sh->down) return;
      sh->udp.async_send_to(asio::buffer(*d), Udp::endpoint(to.ip, to.port),
                            [d](boost::system::error_code, size_t) {
                              // Best effort: a lost datagram is what the protocol expects.
                            });
    });
  }

  void OnPacket(std::function<void(const Endpoint&, Bytes, TimePoint)> fn) override {
    std::lock_guard lock(shared_->mu);
    shared_->onPacket = std::move(fn);
  }
  void OnStream(std::function<void(StreamPtr)> fn) override {
    std::lock_guard lock(shared_->mu);
    shared_->onStream = std::move(fn);
  }

  void DialStream(const Endpoint& to, Duration timeout,
                  std::function<void(Result<StreamPtr>)> done) override {
    // Timer and connect share one strand and this state, so their handlers cannot run at the same
    // time. No part of it belongs to Shared, so Shutdown does not end a running dial.
    struct Dial {
      Tcp::socket socket;
      asio::steady_timer timer;
      std::function<void(Result<StreamPtr>)> done;
      bool timedOut = false;
    };
    auto strand = asio::make_strand(rt_.Io());
    // The deadline counts from here, so time spent waiting for the strand is part of the timeout.
    auto d = std::make_shared<Dial>(
        Dial{Tcp::socket(strand), asio::steady_timer(strand, timeout), std::move(done)});
    asio::post(strand, [d, to] {
      d->timer.async_wait([d](boost::system::error_code ec) {
        if (ec) return;
        // `done` is not called here. Closing the socket ends the connect, whose handler sees
        // timedOut and reports the timeout, so `done` runs just once.
        d->timedOut = true;
        boost::system::error_code ignored;
        d->socket.close(ignored);
      });
      d->socket.async_connect(Tcp::endpoint(to.ip, to.port), [d](boost::system::error_code ec) {
        d->timer.cancel();
        if (d->timedOut) return d->done(Fail("i/o timeout"));
        if (ec) return d->done(Fail(net::ErrorText(ec)));
        // The socket moves into the stream, so a timer handler already queued closes only the
        // emptied one left in `d`.
        d->done(StreamPtr(std::make_shared<AsioStream>(std::move(d->socket))));
      });
    });
  }

  void Shutdown() override {
    {
      std::lock_guard lock(shared_->mu);
      // The destructor calls this again after an explicit Shutdown; the second call stops here.
      if (shared_->closing) return;
      shared_->closing = true;
      // Cleared before the sockets close, so handlers find no callback from now on. One that has
      // already copied its callback may still be running it.
      shared_->onPacket = nullptr;
      shared_->onStream = nullptr;
    }
    // Holds the state by shared_ptr because on an io thread this is only posted and may run after
    // the transport is gone.
    runAndWait(rt_, strand_, [sh = shared_] {
      sh->down = true;
      boost::system::error_code ec;
      sh->udp.close(ec);
      sh->tcp.close(ec);
    });
  }

 private:
  struct Shared {
    explicit Shared(const Strand& s) : udp(s), tcp(s) {}
    std::mutex mu;
    std::function<void(const Endpoint&, Bytes, TimePoint)> onPacket;
    std::function<void(StreamPtr)> onStream;
    bool closing = false;  // under mu
    bool down = false;     // on the strand
    Udp::socket udp;
    Tcp::acceptor tcp;
    // Larger than any UDP payload, so no datagram is cut. One buffer is enough because only one
    // receive is pending at a time.
    std::array<uint8_t, 65536> buf{};
    Udp::endpoint from;
  };

  static void receive(const std::shared_ptr<Shared>& sh) {
    if (sh->down) return;
    sh->udp.async_receive_from(asio::buffer(sh->buf), sh->from,
                               [sh](boost::system::error_code ec, size_t n) {
                                 // `down` is checked as well as the error, since a completion
                                 // queued before the close arrives without operation_aborted.
                                 if (sh->down || ec == asio::error::operation_aborted) return;
                                 if (!ec) {
                                   std::function<void(const Endpoint&, Bytes, TimePoint)> fn;
                                   {
                                     std::lock_guard lock(sh->mu);
                                     // Copied under the lock and called outside it, so the
                                     // callback may call OnPacket or Shutdown without deadlock.
                                     fn = sh->onPacket;
                                   }
                                   if (fn) {
                                     fn(fromAsio(sh->from.address(), sh->from.port()),
                                        Bytes(sh->buf.begin(), sh->buf.begin() + long(n)),
                                        std::chrono::steady_clock::now());
                                   }
                                 }
                                 // Other errors do not end the loop. The next receive starts only
                                 // after the callback has returned, as it overwrites `buf` and
                                 // `from`.
                                 receive(sh);
                               });
  }

  static void accept(const std::shared_ptr<Shared>& sh, asio::io_context& io) {
    if (sh->down) return;
    // Each accepted socket gets its own strand, so a busy stream does not hold up packets or
    // further accepts.
    sh->tcp.async_accept(asio::make_strand(io),
                         [sh, &io](boost::system::error_code ec, Tcp::socket s) {
                           if (sh->down || ec == asio::error::operation_aborted) return;
                           if (!ec) {
                             std::function<void(StreamPtr)> fn;
                             {
                               std::lock_guard lock(sh->mu);
                               fn = sh->onStream;
                             }
                             // With no callback set, `s` goes out of scope and the connection
                             // closes.
                             if (fn) fn(std::make_shared<AsioStream>(std::move(s)));
                           }
                           accept(sh, io);
                         });
  }

  net::Runtime& rt_;
  Strand strand_;
  std::shared_ptr<Shared> shared_;
  LogFn log_;
  Endpoint local_;
};

}  // namespace

std::unique_ptr<Clock> NewAsioClock(net::Runtime& rt) { return std::make_unique<AsioClock>(rt); }

Result<std::unique_ptr<Transport>> BindAsioTransport(net::Runtime& rt, const std::string& addr,
                                                     uint16_t port, const LogFn& log) {
  auto t = std::make_unique<AsioTransport>(rt, log);
  // On failure `t` is destroyed on return, and its Shutdown closes whatever Bind had opened.
  if (auto st = t->Bind(addr, port); !st) return Fail(st.error());
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace nvr::gossip
