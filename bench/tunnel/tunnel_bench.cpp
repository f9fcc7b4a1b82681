// GET /health with 64 requests in flight (63 relayed), through the tunnel (a relay of our
// own on loopback, the client, the in-memory handler) and directly over HTTP
// keep-alive connections: requests/s and the latency percentiles, beside the
// WebSocket layer's own ceiling (a bare echo in place of the client). And the CPU
// the node spends bridging a 4 Mbit/s camera stream from its RTSP relay to the
// relay.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "server/internal/tunnel/client.h"
#include "server/internal/tunnel/tunnel_testing.h"

namespace nvr::tunnel {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kInFlight = 64;
// Through the relay one less: a slot comes back only after its response is
// written, so a relay that answers each response with a new request at once
// can find all 64 taken, and that request is dropped by design.
constexpr int kRelayedInFlight = kInFlight - 1;
constexpr int kRequests = 20000;
constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n";

void report(benchmark::State& state, std::vector<double>& latUs, Steady::duration total) {
  std::sort(latUs.begin(), latUs.end());
  state.counters["req_per_s"] = double(latUs.size()) / std::chrono::duration<double>(total).count();
  state.counters["p50_us"] = latUs[latUs.size() / 2];
  state.counters["p99_us"] = latUs[latUs.size() * 99 / 100];
}

// A relay on plain sockets: one thread reads the node's frames as many at a
// time as have arrived and each send is one write, so the relay side adds no
// thread hand-offs but the one to the benchmark's thread. testing::FakeRelay,
// built on ws::Conn like the client, pays the same per-message costs as the
// node and would otherwise set the pace.
class rawRelay {
 public:
  rawRelay() : serve_([this] { serve(); }) {}
  ~rawRelay() {
    listener_.Close();
    if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    serve_.join();
    if (int fd = fd_.load(); fd >= 0) ::close(fd);
  }
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(listener_.Port()) + "/tunnel";
  }
  bool Connected() const { return fd_.load() >= 0; }
  bool Send(const Frame& f) {
    std::string payload = EncodeFrame(f);
    std::string msg(1, '\x82');  // FIN, binary; a server's frames are not masked
    uint64_t n = payload.size();
    if (n < 126) {
      msg.push_back(static_cast<char>(n));
    } else {
      int bytes = n < 65536 ? 2 : 8;
      msg.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
      for (int i = bytes - 1; i >= 0; --i) msg.push_back(static_cast<char>(n >> (8 * i)));
    }
    msg += payload;
    std::lock_guard lock(writeMu_);
    for (size_t off = 0; off < msg.size();) {
      ssize_t w = ::write(fd_.load(), msg.data() + off, msg.size() - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  std::optional<Frame> Next() {
    auto f = frames_.RecvFor(Context(), std::chrono::seconds(30));
    if (!f) return std::nullopt;
    return *f;
  }

 private:
  static std::string acceptKey(std::string_view key) {
    std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int len = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  }

  void serve() {
    int fd = listener_.Accept();
    if (fd < 0) return;
    std::string in;
    char buf[1 << 16];
    auto more = [&] {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return (void)::close(fd);
    }
    std::string head = in.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](char c) { return std::tolower(c); });
    auto k = head.find("sec-websocket-key:");
    if (k == std::string::npos) return (void)::close(fd);
    k = in.find_first_not_of(' ', k + 18);
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(std::string_view(in).substr(k, in.find("\r\n", k) - k)) + "\r\n\r\n";
    if (::write(fd, reply.data(), reply.size()) != ssize_t(reply.size())) return (void)::close(fd);
    in.erase(0, end + 4);
    fd_ = fd;
    std::string message;  // fragments so far
    for (size_t at = 0;; at = 0) {
      // Every complete frame received so far.
      for (;;) {
        if (in.size() - at < 2) break;
        auto b = [&](size_t i) { return static_cast<uint8_t>(in[at + i]); };
        uint64_t len = b(1) & 0x7f;
        size_t off = 2;
        if (len >= 126) {
          size_t bytes = len == 126 ? 2 : 8;
          if (in.size() - at < 2 + bytes) break;
          len = 0;
          for (size_t i = 0; i < bytes; ++i) len = len << 8 | b(2 + i);
          off += bytes;
        }
        const bool masked = b(1) & 0x80;
        if (in.size() - at < off + (masked ? 4 : 0) + len) break;
        const size_t data = off + (masked ? 4 : 0);
        std::string payload = in.substr(at + data, len);
        if (masked) {
          for (size_t i = 0; i < len; ++i) payload[i] ^= in[at + off + i % 4];
        }
        const uint8_t opcode = b(0) & 0x0f, fin = b(0) & 0x80;
        at += data + len;
        if (opcode == 8) return;  // close: the destructor closes the socket
        if (opcode != 0 && opcode != 2) continue;
        message += payload;
        if (!fin) continue;
        if (auto f = DecodeFrame(message)) (void)frames_.TrySend(std::move(*f));
        message.clear();
      }
      in.erase(0, at);
      if (!more()) return;
    }
  }

  testsupport::LoopbackListener listener_;
  std::atomic<int> fd_ = -1;
  std::mutex writeMu_;
  Channel<Frame> frames_{1 << 16};
  std::thread serve_;  // last: it uses the members above
};

// `inFlight` requests kept in flight through `relay`, kRequests in all.
template <class Relay>
void relayedLoop(benchmark::State& state, Relay& relay, int inFlight) {
  std::map<uint32_t, Steady::time_point> sent;
  std::vector<double> lat;
  uint32_t next = 1;
  auto send = [&] {
    sent[next] = Steady::now();
    (void)relay.Send({FrameHTTPRequest, next++, std::string(kHealth)});
  };
  auto start = Steady::now();
  for (int i = 0; i < inFlight; ++i) send();
  while (lat.size() < kRequests) {
    auto f = relay.Next();
    if (!f) break;
    lat.push_back(
        std::chrono::duration<double, std::micro>(Steady::now() - sent[f->StreamID]).count());
    if (next <= kRequests) send();
  }
  report(state, lat, Steady::now() - start);
}

template <class Relay>
void BM_RelayedHealth(benchmark::State& state) {
  testing::LocalAPI api;
  Relay relay;
  net::Runtime rt(2);
  Client c(rt, {.RelayURL = relay.URL(), .LocalAddr = api.Addr()}, Handler(api.Chain(), {}), {});
  c.Start(Context());
  testing::WaitFor([&] { return c.Status() == "connected" && relay.Connected(); });
  for (auto _ : state) relayedLoop(state, relay, static_cast<int>(state.range(0)));
  c.Stop();
}

// The WebSocket layer's own ceiling: in place of the client, one thread reads
// the relay's frames and another answers each with a fixed response, over
// the same kind of connection and the same relay.
template <class Relay>
void BM_BareWebSocketEcho(benchmark::State& state) {
  Relay relay;
  net::Runtime rt(2);
  auto dialed = ws::Dial(rt, Context(), relay.URL(), {});
  if (!dialed) return state.SkipWithError("dial");
  std::shared_ptr<ws::Conn> conn = *dialed;
  Channel<uint32_t> ids(1 << 16);
  std::thread reader([&] {
    while (auto m = conn->Read()) {
      if (auto f = DecodeFrame(m->data)) (void)ids.TrySend(f->StreamID);
    }
    ids.Close();
  });
  std::thread writer([&] {
    while (auto id = ids.Recv(Context())) {
      std::string msg = EncodeFrame({FrameHTTPResponse, *id, "HTTP/1.1 200 OK\r\n\r\nok"});
      if (!conn->Write(ws::MessageType::Binary, std::as_bytes(std::span(msg)))) return;
    }
  });
  testing::WaitFor([&] { return relay.Connected(); });
  for (auto _ : state) relayedLoop(state, relay, kRelayedInFlight);
  conn->Close();
  reader.join();
  writer.join();
}

void BM_DirectHealth(benchmark::State& state) {
  testing::LocalAPI api;
  uint16_t port = static_cast<uint16_t>(std::stoi(api.Addr().substr(1)));
  for (auto _ : state) {
    std::vector<std::vector<double>> perThread(kInFlight);
    auto start = Steady::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&, t] {
        http::testing::RawConn conn(port);
        for (int i = 0; i < kRequests / kInFlight; ++i) {
          auto at = Steady::now();
          if (!conn.Send(kHealth)) return;
          conn.ReadUntil("\r\n\r\nok");
          conn.Clear();
          perThread[t].push_back(
              std::chrono::duration<double, std::micro>(Steady::now() - at).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    std::vector<double> lat;
    for (auto& v : perThread) lat.insert(lat.end(), v.begin(), v.end());
    report(state, lat, Steady::now() - start);
  }
}

// User and system CPU of process `pid` so far.
std::chrono::duration<double> cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command's closing parenthesis; utime and stime are 14 and 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return std::chrono::duration<double>((utime + stime) / double(sysconf(_SC_CLK_TCK)));
}

// The node side runs in a child process, so its CPU is counted apart from the
// relay's and the stream source's: the child reads "<relay url> <rtsp addr>"
// from `in`, bridges until `in` ends, then exits.
[[noreturn]] void bridgeNode(int in) {
  FILE* f = fdopen(in, "r");
  char url[256], addr[64];
  if (std::fscanf(f, "%255s %63s", url, addr) != 2) _exit(2);
  {
    net::Runtime rt(2);
    Client c(rt, {.RelayURL = url, .LocalAddr = ":1", .LocalRTSPAddr = addr},
             Handler([](http::ResponseWriter&, http::Request&) {}, {}), {});
    c.Start(Context());
    while (std::fgetc(f) != EOF) {
    }
    c.Stop();
  }
  _exit(0);
}

// A camera's stream as the RTSP relay writes it over TCP: one interleaved RTP
// packet of 1,404 bytes per write, 4 Mbit/s.
void BM_TCPBridgeCPU(benchmark::State& state) {
  int toChild[2];
  if (pipe(toChild) != 0) return state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    bridgeNode(toChild[0]);
  }
  close(toChild[0]);
  testing::FakeRelay relay;
  testsupport::LoopbackListener rtsp;
  std::string hello = relay.URL() + " 127.0.0.1:" + std::to_string(rtsp.Port()) + "\n";
  if (write(toChild[1], hello.data(), hello.size()) != ssize_t(hello.size())) {
    return state.SkipWithError("write to the node");
  }
  testing::WaitFor([&] { return relay.Connected(); });
  (void)relay.Send({FrameTCPOpen, 1, ""});
  int fd = rtsp.Accept();
  if (fd < 0 || !relay.NextOf(FrameTCPOpen, 1)) return state.SkipWithError("bridge not opened");

  constexpr size_t kPacket = 1404;
  constexpr double kBytesPerSecond = 4e6 / 8;
  std::atomic<bool> stop = false;
  std::thread source([&] {
    std::string packet(kPacket, 'v');
    auto start = Steady::now();
    for (uint64_t sent = 0; !stop;) {
      double due = std::chrono::duration<double>(Steady::now() - start).count() * kBytesPerSecond;
      while (sent + kPacket <= due) {
        if (write(fd, packet.data(), packet.size()) != ssize_t(packet.size())) return;
        sent += kPacket;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  uint64_t received = 0;
  auto drainFor = [&](std::chrono::seconds d) {
    for (auto until = Steady::now() + d; Steady::now() < until;) {
      if (auto f = relay.Next()) received += f->Payload.size();
    }
  };
  for (auto _ : state) {
    drainFor(std::chrono::seconds(1));  // warm-up
    received = 0;
    auto cpu0 = cpuOf(child);
    auto t0 = Steady::now();
    drainFor(std::chrono::seconds(state.range(0)));
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    state.counters["node_cpu_pct"] = 100 * (cpuOf(child) - cpu0).count() / secs;
    state.counters["mbit_per_s"] = double(received) * 8 / secs / 1e6;
  }
  stop = true;
  source.join();
  close(fd);
  close(toChild[1]);
  int status = 0;
  waitpid(child, &status, 0);
}

BENCHMARK_TEMPLATE(BM_RelayedHealth, testing::FakeRelay)
    ->Arg(1)
    ->Arg(kRelayedInFlight)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RelayedHealth, rawRelay)
    ->Arg(1)
    ->Arg(kRelayedInFlight)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_BareWebSocketEcho, testing::FakeRelay)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_BareWebSocketEcho, rawRelay)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DirectHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TCPBridgeCPU)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nvr::tunnel

BENCHMARK_MAIN();
