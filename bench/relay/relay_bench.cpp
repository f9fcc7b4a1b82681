// CPU of the RTSP relay per added reader of one 4 Mbit/s H.264 camera (the
// fake camera, captured by the real capture manager), side by side with
// GStreamer's RTSP server relaying the same camera to the same readers
// through one shared media (gst_relay.py: rtspsrc, depayloaded and payloaded
// again), and the packets the readers lost. The readers are a light
// RTP-over-RTSP reader of our own, in a child process so that their CPU is
// not counted as either server's; one epoll thread reads every socket and
// counts sequence-number gaps. Each count of readers runs against our relay,
// then against GStreamer's, one after the other, so that the machine's load
// weighs on both alike; one reader is the baseline of both (GStreamer's
// shared media runs only while somebody watches), and a count's cost per
// added reader is (CPU at n readers - CPU at one) / (n - 1).
//
//   nvr_relay_bench [seconds] [readers...]     (default 20 s; 100 300)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/capture/manager.h"
#include "server/internal/capture/session_test_util.h"
#include "server/internal/streaming/relay.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/rtsp/auth.h"
#include "test/peers/fake_camera.h"
#include "test/support/source_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

// ---- the reader process ----

struct readerConn {
  int fd = -1;
  std::string buf;
  bool started = false;
  uint16_t nextSeq = 0;
  uint64_t packets = 0, lost = 0;
};

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads one reply (head and body); bytes after it stay in buf.
bool readReply(readerConn& c, std::string* head, std::string* body = nullptr) {
  for (;;) {
    size_t end = c.buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      if (size_t cl = c.buf.find("Content-Length: "); cl != std::string::npos && cl < end) {
        len = std::stoul(c.buf.substr(cl + 16));
      }
      if (c.buf.size() >= end + 4 + len) {
        *head = c.buf.substr(0, end);
        if (body) *body = c.buf.substr(end + 4, len);
        c.buf.erase(0, end + 4 + len);
        return head->starts_with("RTSP/1.0 200");
      }
    }
    char chunk[4096];
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    c.buf.append(chunk, static_cast<size_t>(n));
  }
}

// The control URL of the description's first media.
std::string trackURL(const std::string& url, const std::string& sdp) {
  size_t m = sdp.find("m=");
  size_t at = sdp.find("a=control:", m == std::string::npos ? 0 : m);
  if (at == std::string::npos) return url;
  std::string control = sdp.substr(at + 10, sdp.find_first_of("\r\n", at) - at - 10);
  return control.starts_with("rtsp://") ? control : url + "/" + control;
}

bool play(readerConn& c, uint16_t port, const std::string& url, const std::string& authz) {
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  std::string head, sdp;
  auto ask = [&](const std::string& req, std::string* body = nullptr) {
    return sendAll(c.fd, req) && readReply(c, &head, body);
  };
  if (!ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAuthorization: " + authz +
               "\r\nAccept: application/sdp\r\n\r\n",
           &sdp)) {
    return false;
  }
  if (!ask("SETUP " + trackURL(url, sdp) + " RTSP/1.0\r\nCSeq: 2\r\nAuthorization: " + authz +
           "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")) {
    return false;
  }
  size_t at = head.find("Session: ");
  std::string session = head.substr(at + 9, head.find_first_of(";\r", at + 9) - at - 9);
  return ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nAuthorization: " + authz +
             "\r\nSession: " + session + "\r\n\r\n");
}

void consume(readerConn& c) {
  size_t pos = 0;
  while (c.buf.size() - pos >= 4) {
    auto* p = reinterpret_cast<const uint8_t*>(c.buf.data()) + pos;
    if (p[0] != '$') {  // a reply; the relay sends none after PLAY here
      size_t end = c.buf.find("\r\n\r\n", pos);
      if (end == std::string::npos) break;
      pos = end + 4;
      continue;
    }
    size_t len = (size_t{p[2]} << 8) | p[3];
    if (c.buf.size() - pos < 4 + len) break;
    if (p[1] == 0 && len >= 12) {
      uint16_t seq = static_cast<uint16_t>((p[6] << 8) | p[7]);
      if (c.started) c.lost += static_cast<uint16_t>(seq - c.nextSeq);
      c.started = true;
      c.nextSeq = static_cast<uint16_t>(seq + 1);
      c.packets++;
    }
    pos += 4 + len;
  }
  c.buf.erase(0, pos);
}

// Runs `n` readers for `seconds` once they all play; writes
// "<packets> <lost> <cpu seconds> <failed>" to `out`.
void runReaders(int n, uint16_t port, const std::string& url, const std::string& authz, int seconds,
                FILE* out, FILE* ready) {
  std::vector<readerConn> conns(n);
  int failed = 0;
  for (auto& c : conns) failed += play(c, port, url, authz) ? 0 : 1;
  int ep = ::epoll_create1(0);
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].fd < 0) continue;
    epoll_event ev{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::fprintf(ready, "ready\n");
  std::fflush(ready);
  // Only the measured span counts: forget what came before it.
  auto drainUntil = [&](Clock::time_point until, bool count) {
    std::vector<epoll_event> evs(256);
    char chunk[65536];
    while (Clock::now() < until) {
      int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int i = 0; i < k; ++i) {
        readerConn& c = conns[evs[i].data.u64];
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) continue;
        c.buf.append(chunk, static_cast<size_t>(got));
        consume(c);
      }
    }
    if (!count) {
      for (auto& c : conns) c.packets = c.lost = 0;
    }
  };
  drainUntil(Clock::now() + std::chrono::seconds(2), false);
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  drainUntil(Clock::now() + std::chrono::seconds(seconds), true);
  double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  uint64_t packets = 0, lost = 0;
  for (auto& c : conns) {
    packets += c.packets;
    lost += c.lost;
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
  std::fprintf(out, "%llu %llu %.3f %d\n", static_cast<unsigned long long>(packets),
               static_cast<unsigned long long>(lost), cpu, failed);
  std::fflush(out);
}

// Reads "<n> <port> <url> <authz...> <seconds>" lines until EOF.
int readerMain(FILE* in, FILE* out) {
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    int n = 0, port = 0, seconds = 0;
    char url[1024], user[256], pw[256];
    if (std::sscanf(line, "%d %d %1023s %255s %255s %d", &n, &port, url, user, pw, &seconds) != 6) {
      return 1;
    }
    runReaders(n, static_cast<uint16_t>(port), url, nvr::rtsp::auth::BasicAuthorization(user, pw),
               seconds, out, out);
  }
  return 0;
}

class fixedSecret final : public nvr::streaming::ClusterSecret {
 public:
  std::string Current() const override { return "bench-secret"; }
};

// CPU seconds of another process so far, all its threads.
double processCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// gst_relay.py relaying `camera`; its pid and port, or a pid of -1.
std::pair<pid_t, uint16_t> startGStreamer(const std::string& camera) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, 0};
  std::string script = nvr::testsupport::SourcePath("bench/relay/gst_relay.py").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    ::execl("/usr/bin/python3", "python3", script.c_str(), camera.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[128];
  int port = 0;
  bool ready = std::fgets(line, sizeof line, f) && std::sscanf(line, "READY %d", &port) == 1;
  std::fclose(f);
  if (!ready) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {-1, 0};
  }
  return {pid, static_cast<uint16_t>(port)};
}

struct Round {
  double cpu = 0;  // cores
  double packetsPerReader = 0;
  unsigned long long lost = 0;
  double readerCPU = 0;  // cores
  int failed = 0;        // readers that did not get to play
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
  if (counts.empty()) counts = {100, 300};
  counts.insert(counts.begin(), 1);

  // The reader process forks before any thread exists.
  int toChild[2], fromChild[2];
  // Close-on-exec: the fake camera's processes must not hold the reader's
  // stdin open, or it would never see its end.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::_exit(readerMain(::fdopen(toChild[0], "r"), ::fdopen(fromChild[1], "w")));
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  FILE* cmd = ::fdopen(toChild[1], "w");
  FILE* reply = ::fdopen(fromChild[0], "r");

  nvr::testpeers::FakeCamera cam({.mounts = {{"/bench", "h264"}},
                                  .bitrate_kbps = 4000,
                                  .width = 640,
                                  .height = 480,
                                  .pattern = "snow"});
  if (auto st = cam.Start(); !st) {
    std::fprintf(stderr, "fake camera: %s\n", st.error().Message().c_str());
    return 1;
  }
  nvr::capture::testing::noRows rows;
  nvr::capture::testing::noFiles files;
  auto cap = nvr::capture::New(nvr::Context(), rows, files, rows, nvr::log::Logger(),
                               nvr::capture::Config{});
  auto relayCap = nvr::streaming::CaptureForRelay(*cap);
  fixedSecret secret;
  nvr::net::Runtime rt(nvr::net::Runtime::DefaultThreads());
  nvr::rtsp::ServerLimits limits;
  limits.max_conns = 1024;
  nvr::streaming::RTSPRelay relay(rt, *relayCap, secret, nvr::log::Logger(), "127.0.0.1:0",
                                  {.limits = limits});
  if (auto st = relay.Start(); !st) {
    std::fprintf(stderr, "relay: %s\n", st.error().Message().c_str());
    return 1;
  }
  nvr::models::Camera camera{.ID = nvr::models::UUID::New(), .Name = "bench", .Enabled = true};
  camera.Streams.emplace();
  camera.Streams->push_back({.URL = cam.URL("/bench"), .Role = "main"});
  if (auto st = cap->Start(nvr::Context(), camera); !st) return 1;
  for (int i = 0; i < 300 && std::get<2>(cap->VideoParamsRaw(camera.ID)).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto [gst, gstPort] = startGStreamer(cam.URL("/bench"));
  if (gst < 0) {
    std::fprintf(stderr, "gst_relay.py did not start\n");
    return 1;
  }
  std::string ours =
      "rtsp://127.0.0.1:" + std::to_string(relay.Port()) + "/cameras/" + camera.ID.String();
  std::string pw = nvr::media::RelayPassword(secret.Current(), camera.ID.String());
  std::string theirs = "rtsp://127.0.0.1:" + std::to_string(gstPort) + "/relay";

  // One round: n readers of a server for `seconds`, its CPU from `cpu`.
  auto round = [&](int n, uint16_t port, const std::string& url, auto cpu) {
    Round r;
    std::fprintf(cmd, "%d %d %s nvr %s %d\n", n, port, url.c_str(), pw.c_str(), seconds);
    std::fflush(cmd);
    char line[256];
    if (!std::fgets(line, sizeof line, reply)) std::exit(1);  // "ready"
    std::this_thread::sleep_for(std::chrono::seconds(2));     // the reader's warm-up
    double cpu0 = cpu();
    if (!std::fgets(line, sizeof line, reply)) std::exit(1);
    r.cpu = (cpu() - cpu0) / seconds;
    unsigned long long packets = 0;
    std::sscanf(line, "%llu %llu %lf %d", &packets, &r.lost, &r.readerCPU, &r.failed);
    r.readerCPU /= seconds;
    r.packetsPerReader = static_cast<double>(packets) / seconds / n;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // sessions end
    return r;
  };
  auto oursCPU = [] { return cpuSeconds(RUSAGE_SELF); };
  auto gstCPU = [pid = gst] { return processCPU(pid); };

  std::printf("load average %s",
              [] {
                std::ifstream f("/proc/loadavg");
                std::string l;
                std::getline(f, l);
                return l;
              }()
                  .c_str());
  std::printf("\n%8s %10s %10s %12s %12s %7s %10s %10s %10s %10s\n", "readers", "ours_cpu%",
              "gst_cpu%", "ours/add%", "gst/add%", "ratio", "ours_pkt/s", "gst_pkt/s", "ours_lost",
              "gst_lost");
  Round ours1, gst1;
  for (int n : counts) {
    Round o = round(n, relay.Port(), ours, oursCPU);
    Round g = round(n, gstPort, theirs, gstCPU);
    if (n == 1) {
      ours1 = o;
      gst1 = g;
    }
    double oursAdded = n > 1 ? (o.cpu - ours1.cpu) / (n - 1) : 0;
    double gstAdded = n > 1 ? (g.cpu - gst1.cpu) / (n - 1) : 0;
    std::printf("%8d %10.1f %10.1f %12.3f %12.3f %7.2f %10.0f %10.0f %10llu %10llu", n, o.cpu * 100,
                g.cpu * 100, oursAdded * 100, gstAdded * 100,
                gstAdded > 0 ? oursAdded / gstAdded : 0, o.packetsPerReader, g.packetsPerReader,
                o.lost, g.lost);
    if (o.failed || g.failed) {
      std::printf(" (readers that failed to play: ours %d, GStreamer's %d)", o.failed, g.failed);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::fclose(cmd);
  ::waitpid(child, nullptr, 0);
  ::kill(gst, SIGKILL);
  ::waitpid(gst, nullptr, 0);
  relay.Close();
  cap->StopAll();
  return 0;
}
