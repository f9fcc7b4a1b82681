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
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/events_endpoint.h"
#include "server/platform/http/server.h"

namespace nvr::api {
namespace {

using Steady = std::chrono::steady_clock;

class noCameras final : public cameraStatusSource {
 public:
  std::vector<capture::CameraStatus> StatusAll() override { return {}; }
};

// One client socket: counts the text frames read so far.
struct client {
  int fd = -1;
  std::string buf;
  int64_t frames = 0;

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

// The server and N upgraded clients.
class rig {
 public:
  explicit rig(int n)
      : rt_(net::Runtime::DefaultThreads()),
        hub_(log::Logger()),
        srv_(rt_,
             {.addr = "127.0.0.1:0", .handler = [this](auto& w, auto& r) { h_.wsEvents(w, r); }}) {
    raiseFileLimit();
    h_.hub = &hub_;
    h_.capture = &cams_;
    serve_ = std::thread([this] { (void)srv_.ListenAndServe(); });
    auto port = srv_.WaitBound(std::chrono::seconds(5));
    if (!port) throw std::runtime_error("no port");
    ep_ = ::epoll_create1(0);
    clients_.resize(size_t(n));
    for (size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].fd = dialUpgraded(*port);
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, clients_[i].fd, &ev);
    }
    while (hub_.count() < size_t(n)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~rig() {
    for (client& c : clients_) ::close(c.fd);
    ::close(ep_);
    hub_.Close();
    (void)srv_.Shutdown(Steady::now() + std::chrono::seconds(2));
    serve_.join();
    rt_.Stop();
  }

  wsHub& hub() { return hub_; }

  // Reads until every client holds `want` frames.
  void waitAll(int64_t want) {
    size_t behind = 0;
    for (const client& c : clients_) behind += c.frames < want;
    epoll_event evs[256];
    char chunk[65536];
    while (behind > 0) {
      int k = ::epoll_wait(ep_, evs, 256, 10'000);
      if (k <= 0) throw std::runtime_error("clients stopped receiving");
      for (int e = 0; e < k; ++e) {
        client& c = clients_[evs[e].data.u64];
        // One read per wake-up: epoll reports the socket again if more is left.
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got > 0) c.buf.append(chunk, size_t(got));
        bool was = c.frames < want;
        c.parse();
        if (was && c.frames >= want) --behind;
      }
    }
  }

 private:
  net::Runtime rt_;
  wsHub hub_;
  noCameras cams_;
  eventsHandlers h_{base{log::Logger()}};
  http::Server srv_;
  std::thread serve_;
  int ep_ = -1;
  std::vector<client> clients_;
};

void BM_BroadcastToEventClients(benchmark::State& state) {
  rig r(int(state.range(0)));
  const models::UUID group = models::UUID::New();
  const models::Json status = {
      {"camera_id", models::UUID::New().String()},
      {"state", "recording"},
      {"streams", {{{"stream_id", 1}, {"role", "main"}, {"state", "recording"}}}}};
  std::vector<double> ms;
  int64_t sent = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    r.hub().broadcastCamera("camera_status", status, {group});
    r.waitAll(++sent);
    std::chrono::duration<double> took = Steady::now() - t0;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1e3);
  }
  std::ranges::sort(ms);
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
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
