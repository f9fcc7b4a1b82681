// Broadcast latency of the event stream: one "camera_status" pushed to N
// connected event clients, from the hub call until every client has read its
// frame. The server is the real one (HTTP server, events endpoint, hub, one
// writer per client); the clients are plain sockets read by one epoll thread,
// so the figure is the server's fan-out and not a client library's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/push/events_endpoint.h"
#include "server/platform/http/server.h"

namespace nvr::api {
namespace {

using Steady = std::chrono::steady_clock;

class noCameras final : public capture::StatusSource {
 public:
  capture::CameraStatus Status(const models::UUID& id) override {
    return {.CameraID = id, .State = "offline"};
  }
  std::vector<capture::CameraStatus> StatusAll() override { return {}; }
};

// One client socket: counts the text frames read so far.
struct client {
  int fd = -1;
  std::string buf;
  int64_t frames = 0;
  int64_t counted = 0;  // the last expected frame this client was counted for

  // Consumes the whole frames in buf.
  void parse() {
    size_t at = 0;
    for (;;) {
      if (buf.size() - at < 2) break;
      auto b = reinterpret_cast<const uint8_t*>(buf.data() + at);
      uint64_t len = b[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (buf.size() - at < 4) break;
        len = (uint64_t(b[2]) << 8) | b[3];
        head = 4;
      } else if (len == 127) {
        if (buf.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        head = 10;
      }
      if (buf.size() - at < head + len) break;
      if ((b[0] & 0x0f) == 1) ++frames;  // pings and the like are not counted
      at += head + len;
    }
    buf.erase(0, at);
  }
};

// Two descriptors per client (ours and the server's) exceed the usual soft
// limit of 1,024.
void raiseFileLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

int dialUpgraded(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect failed");
  }
  const std::string req =
      "GET /client-api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != ssize_t(req.size())) {
    throw std::runtime_error("send failed");
  }
  // Byte by byte up to the blank line, so no frame is read with the headers.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Client sockets are read by this many threads, each with its own epoll set,
// so that reading 1,000 sockets does not add up on one core.
constexpr int kReaders = 4;

// The server and N upgraded clients.
class rig {
 public:
  explicit rig(int n)
      : rt_(net::Runtime::DefaultThreads()),
        hub_(log::Logger()),
        srv_(rt_,
             {.addr = "127.0.0.1:0", .handler = [this](auto& w, auto& r) { h_.wsEvents(w, r); }}),
        clients_(size_t(n)) {
    raiseFileLimit();
    h_.hub = &hub_;
    h_.capture = &cams_;
    serve_ = std::thread([this] { (void)srv_.ListenAndServe(); });
    auto port = srv_.WaitBound(std::chrono::seconds(5));
    if (!port) throw std::runtime_error("no port");
    for (int& ep : eps_) ep = ::epoll_create1(0);
    for (size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].fd = dialUpgraded(*port);
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
      ::epoll_ctl(eps_[i % kReaders], EPOLL_CTL_ADD, clients_[i].fd, &ev);
    }
    while (hub_.count() < clients_.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int ep : eps_) readers_.emplace_back([this, ep] { read(ep); });
  }
  ~rig() {
    stop_ = true;
    for (std::thread& t : readers_) t.join();
    for (client& c : clients_) ::close(c.fd);
    for (int ep : eps_) ::close(ep);
    hub_.Close();
    (void)srv_.Shutdown(Steady::now() + std::chrono::seconds(2));
    serve_.join();
    rt_.Stop();
  }

  wsHub& hub() { return hub_; }

  // Call before the broadcast of frame number `n` (from 1).
  void expect(int64_t n) {
    reached_ = 0;
    want_ = n;
  }
  // Returns once every client holds the expected frame.
  void waitAll() {
    for (int64_t v = reached_; v < int64_t(clients_.size()); v = reached_) reached_.wait(v);
  }

 private:
  void read(int ep) {
    epoll_event evs[256];
    char chunk[65536];
    while (!stop_) {
      int k = ::epoll_wait(ep, evs, 256, 100);
      for (int e = 0; e < k; ++e) {
        client& c = clients_[evs[e].data.u64];
        // One read per wake-up: epoll reports the socket again if more is left.
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got > 0) c.buf.append(chunk, size_t(got));
        c.parse();
        int64_t want = want_;
        if (c.frames >= want && c.counted < want) {
          c.counted = want;
          if (reached_.fetch_add(1) + 1 == int64_t(clients_.size())) reached_.notify_all();
        }
      }
    }
  }

  net::Runtime rt_;
  wsHub hub_;
  noCameras cams_;
  eventsHandlers h_{base{log::Logger()}};
  http::Server srv_;
  std::thread serve_;
  std::vector<client> clients_;
  int eps_[kReaders] = {};
  std::vector<std::thread> readers_;
  std::atomic<int64_t> want_{0}, reached_{0};
  std::atomic<bool> stop_{false};
};

void BM_BroadcastToEventClients(benchmark::State& state) {
  rig r(int(state.range(0)));
  const models::UUID group = models::UUID::New();
  const models::Json status = {
      {"camera_id", models::UUID::New().String()},
      {"state", "recording"},
      {"streams", {{{"stream_id", 1}, {"role", "main"}, {"state", "recording"}}}}};
  std::vector<double> ms, calls;
  int64_t sent = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    r.expect(++sent);
    r.hub().broadcastCamera("camera_status", status, {group});
    calls.push_back(std::chrono::duration<double>(Steady::now() - t0).count() * 1e3);
    r.waitAll();
    std::chrono::duration<double> took = Steady::now() - t0;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1e3);
  }
  std::ranges::sort(ms);
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
  // The hub's own pass: encode once, queue for every client.
  std::ranges::sort(calls);
  state.counters["call_p50_ms"] = calls[calls.size() / 2];
}
BENCHMARK(BM_BroadcastToEventClients)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nvr::api

BENCHMARK_MAIN();
