// A burst of WebSocket clients: N plain sockets connect and ask for the
// upgrade at once; the figure is the time until every one has read its 101
// and the server holds all N connections. The server is the real HTTP server
// and upgrade; each upgraded connection registers with the network runtime.
// BM_Register isolates that registration with N live connections.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/http/server.h"
#include "server/platform/http/ws.h"

namespace {

using Steady = std::chrono::steady_clock;

// Two descriptors per client (ours and the server's).
void raiseFileLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

class upgrades {
 public:
  void add(std::shared_ptr<nvr::ws::Conn> c) {
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(c));
    held_.store(conns_.size());
  }
  size_t held() const { return held_.load(); }
  void closeAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    conns_.clear();
    held_.store(0);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<nvr::ws::Conn>> conns_;
  std::atomic<size_t> held_{0};
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

// Connects n sockets and sends every upgrade request before reading any
// answer, then reads the n answers as they come.
void burst(uint16_t port, int n) {
  static const std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    fds.push_back(connectTo(port));
    if (::send(fds.back(), req.data(), req.size(), 0) != ssize_t(req.size()))
      throw std::runtime_error("send failed");
  }
  int ep = ::epoll_create1(0);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<std::string> heads(fds.size());
  size_t done = 0;
  epoll_event evs[256];
  char chunk[4096];
  while (done < fds.size()) {
    int k = ::epoll_wait(ep, evs, 256, 10'000);
    if (k <= 0) throw std::runtime_error("answers stopped coming");
    for (int e = 0; e < k; ++e) {
      size_t i = evs[e].data.u64;
      ssize_t got = ::recv(fds[i], chunk, sizeof chunk, 0);
      if (got <= 0) throw std::runtime_error("connection closed before the upgrade");
      heads[i].append(chunk, size_t(got));
      if (heads[i].ends_with("\r\n\r\n")) {
        if (!heads[i].starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused");
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        ++done;
      }
    }
  }
  ::close(ep);
  for (int fd : fds) ::close(fd);
}

void BM_WebSocketBurst(benchmark::State& state) {
  raiseFileLimit();
  const int n = int(state.range(0));
  nvr::net::Runtime rt(nvr::net::Runtime::DefaultThreads());
  upgrades held;
  nvr::http::Server srv(rt, {.addr = "127.0.0.1:0",
                             .handler = [&](nvr::http::ResponseWriter& w, nvr::http::Request& r) {
                               auto c = nvr::ws::Upgrade(w, r);
                               if (c) held.add(std::move(*c));
                             }});
  std::thread serve([&] { (void)srv.ListenAndServe(); });
  auto port = srv.WaitBound(std::chrono::seconds(5));
  if (!port) throw std::runtime_error("no port");
  for (auto _ : state) {
    auto t0 = Steady::now();
    burst(*port, n);
    while (held.held() < size_t(n)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
    state.PauseTiming();
    held.closeAll();
    state.ResumeTiming();
  }
  state.counters["clients_per_s"] =
      benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
  (void)srv.Shutdown(Steady::now() + std::chrono::seconds(2));
  serve.join();
  rt.Stop();
}
BENCHMARK(BM_WebSocketBurst)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

class idle final : public nvr::net::Closable {
 public:
  void Close() override {}
};

// One registration with range(0) connections already registered and alive.
void BM_Register(benchmark::State& state) {
  nvr::net::Runtime rt(1);
  std::vector<std::shared_ptr<idle>> live;
  for (int64_t i = 0; i < state.range(0); ++i) {
    live.push_back(std::make_shared<idle>());
    rt.Register(live.back());
  }
  for (auto _ : state) {
    auto c = std::make_shared<idle>();
    rt.Register(c);
  }
  rt.Stop();
}
BENCHMARK(BM_Register)->Arg(100)->Arg(5000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
