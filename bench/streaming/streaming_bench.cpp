// CPU and context switches per live viewer of one 4 Mbit/s camera (1280x720,
// 25 fps, one IDR a second, Opus audio), in the streamer's process only:
//
//   nvr_streaming_bench webrtc [viewers] [seconds]   (default 100 20)
//   nvr_streaming_bench mse [viewers] [seconds]
//
// The camera is 10 s of x264 output recorded once and replayed at its own
// pace into the hubs, so the encoder is not measured. WebRTC viewers are
// webrtcbin receivers without decoding in a child process (this program run
// as "receive"); MSE viewers are python3-websockets clients in a child
// process, reading 4 Mbit/s of fragments (25 a second; the session forwards
// them as they are). The baseline (no viewer, same replay) is subtracted.
// A GLib critical in either process (a GStreamer object misused, for one
// from two threads at once) fails the run.
#include <glib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/core/ids.h"
#include "server/platform/http/server.h"
#include "server/platform/webrtc/testing.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace st = nvr::streaming;
namespace wt = nvr::webrtc::testing;

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// GLib's criticals and errors in this process, counted as they are printed.
std::atomic<int> criticals{0};

void countCriticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) ++criticals;
  g_log_default_handler(domain, level, message, nullptr);
}

struct Recorded {
  Steady::duration at;
  std::vector<uint8_t> bytes;
};

// Ten seconds of a live encoder's packets with their offsets.
std::vector<Recorded> record(int kind, int kbps) {
  std::mutex mu;
  std::vector<Recorded> out;
  auto start = Steady::now();
  {
    wt::RtpSource src(
        kind,
        [&](std::span<const uint8_t> p) {
          std::lock_guard lock(mu);
          out.push_back({Steady::now() - start, {p.begin(), p.end()}});
        },
        kbps, "1280x720", "snow");
    std::this_thread::sleep_for(10s);
  }
  return out;
}

// Replays packets in a loop at their pace, with sequence numbers and
// timestamps running on.
class Replay {
 public:
  Replay(std::vector<Recorded> pkts, uint32_t clock,
         std::function<void(nvr::codec::SharedRtpPacket)> send)
      : thread_([this, pkts = std::move(pkts), clock, send = std::move(send)] {
          uint16_t seq = 0;
          uint32_t tsBase = 0;
          for (auto loopStart = Steady::now(); !stop_.load(); loopStart += 10s) {
            for (const Recorded& r : pkts) {
              if (stop_.load()) return;
              std::this_thread::sleep_until(loopStart + r.at);
              auto p = nvr::codec::ParseRtpPacket(r.bytes);
              if (!p) continue;
              send(nvr::codec::BuildRtpPacket({.marker = p->marker,
                                               .payload_type = p->payload_type,
                                               .sequence_number = seq++,
                                               .timestamp = p->timestamp + tsBase,
                                               .ssrc = p->ssrc},
                                              p->payload));
            }
            tsBase += 10 * clock;
          }
        }) {}
  ~Replay() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr int kCriticalsExit = 3;

// The child: viewers whose offers go to stdout (one line each, Base64) and
// whose answers come from stdin; runs until stdin closes.
int receive(int viewers) {
  std::vector<std::unique_ptr<wt::Receiver>> rs;
  for (int i = 0; i < viewers; ++i) {
    rs.push_back(std::make_unique<wt::Receiver>(false));
    std::cout << nvr::Base64Encode(rs.back()->Offer()) << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    auto sdp = nvr::Base64Decode(line);
    if (!sdp || !rs.back()->SetAnswer(*sdp)) return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    int64_t frames = 0;
    for (auto& r : rs) frames += r->VideoFrames() > 0;
    std::cout << frames << std::endl;  // viewers that receive video
  }
  rs.clear();
  return criticals.load() > 0 ? kCriticalsExit : 0;
}

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // its stdin
  FILE* out = nullptr;  // its stdout

  static Child Spawn(std::vector<std::string> args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    c.in = fdopen(toChild[1], "w");
    c.out = fdopen(fromChild[0], "r");
    return c;
  }
  std::string ReadLine() {
    std::string s;
    for (int ch; (ch = std::fgetc(out)) != EOF && ch != '\n';) s.push_back(char(ch));
    return s;
  }
  void WriteLine(const std::string& s) {
    std::fputs((s + "\n").c_str(), in);
    std::fflush(in);
  }
  // Closes its stdin and waits for it to end, at most 30 s; its exit code,
  // or -1 when it had to be killed.
  int End() {
    std::fclose(in);
    std::fclose(out);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
};

constexpr std::string_view kMSEClients = R"(
import asyncio, sys, websockets
async def one(url):
    async with websockets.connect(url, max_size=None) as ws:
        async for _ in ws:
            pass
async def main(url, n):
    tasks = []
    for _ in range(n):
        tasks.append(asyncio.create_task(one(url)))
        await asyncio.sleep(0.01)
    print('ready', flush=True)
    await asyncio.gather(*tasks, return_exceptions=True)
asyncio.run(main(sys.argv[1], int(sys.argv[2])))
)";

// Context switches of this process so far, voluntary or not: each is a
// thread going to sleep or being woken.
double switches() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_nvcsw + r.ru_nivcsw);
}

struct Load {
  double cores, switchesPerSecond;
};

Load measure(std::chrono::seconds s) {
  double cpu0 = cpuSeconds(), sw0 = switches();
  std::this_thread::sleep_for(s);
  double secs = double(s.count());
  return {(cpuSeconds() - cpu0) / secs, (switches() - sw0) / secs};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "webrtc";
  int viewers = argc > 2 ? std::atoi(argv[2]) : 100;
  auto seconds = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 20);
  g_log_set_default_handler(countCriticals, nullptr);
  if (mode == "receive") return receive(viewers);
  if (!nvr::webrtc::InitGStreamer()) return 1;

  st::testing::fakeSubscriber cap;
  nvr::models::UUID camID = nvr::models::UUID::New();
  auto& cam = cap.Add(camID);
  auto streamer =
      st::New(nvr::Context(), cap, nvr::log::Logger(), {}, {.local_addresses = {"127.0.0.1"}});
  if (!streamer->Start()) return 1;

  std::fprintf(stderr, "recording 10 s of the camera...\n");
  std::unique_ptr<Replay> video, audio;
  std::vector<std::thread> mseFeed;
  std::atomic<bool> stopFeed{false};
  if (mode == "webrtc") {
    auto v = record(wt::RtpSource::kVideo, 4000);
    auto a = record(wt::RtpSource::kAudio, 0);
    size_t bytes = 0;
    for (auto& r : v) bytes += r.bytes.size();
    std::fprintf(stderr, "video: %zu packets, %.2f Mbit/s\n", v.size(), bytes * 8 / 10e6);
    video = std::make_unique<Replay>(std::move(v), 90000, [&](auto p) { cam.video.Send(p); });
    audio = std::make_unique<Replay>(std::move(a), 48000, [&](auto p) { cam.audio.Send(p); });
  } else {
    cam.mse.SetInit(std::make_shared<const nvr::media::Bytes>(800, 0), "avc1.640028,mp4a.40.2");
    mseFeed.emplace_back([&] {
      auto frag = std::make_shared<const nvr::media::Bytes>(20'000, 1);  // 25 a second: 4 Mbit/s
      for (auto next = Steady::now(); !stopFeed.load(); next += 40ms) {
        std::this_thread::sleep_until(next);
        cam.mse.Send(frag);
      }
    });
  }
  std::this_thread::sleep_for(2s);
  Load base = measure(seconds);
  std::fprintf(stderr, "baseline: %.3f cores\n", base.cores);

  nvr::net::Runtime rt(nvr::net::Runtime::DefaultThreads());
  std::unique_ptr<nvr::http::Server> srv;
  Child child;
  if (mode == "webrtc") {
    child = Child::Spawn({"/proc/self/exe", "receive", std::to_string(viewers)});
    for (int i = 0; i < viewers; ++i) {
      auto offer = nvr::Base64Decode(child.ReadLine());
      if (!offer) return 1;
      auto answer = streamer->StartSession(nvr::Context(), camID, {.SDP = *offer}, "bench", {});
      if (!answer) {
        std::fprintf(stderr, "viewer %d: %s\n", i, answer.error().Message().c_str());
        return 1;
      }
      child.WriteLine(nvr::Base64Encode(answer->SDP));
    }
  } else {
    srv = std::make_unique<nvr::http::Server>(
        rt, nvr::http::ServerOptions{
                .addr = "127.0.0.1:0",
                .handler = [&](nvr::http::ResponseWriter& w, nvr::http::Request& r) {
                  auto c = nvr::ws::Upgrade(w, r);
                  if (!c) return;
                  (void)streamer->StartMSESession(r.Ctx(), camID, **c, "bench");
                  (*c)->Close();
                }});
    if (!srv->Start()) return 1;
    auto port = srv->WaitBound(5s);
    if (!port) return 1;
    child =
        Child::Spawn({"/usr/bin/python3", "-c", std::string(kMSEClients),
                      "ws://127.0.0.1:" + std::to_string(*port) + "/mse", std::to_string(viewers)});
    if (child.ReadLine() != "ready") return 1;
  }
  std::this_thread::sleep_for(5s);
  Load loaded = measure(seconds);
  int active = streamer->Metrics().ActiveSessions;
  std::string receiving = "n/a";
  if (mode == "webrtc") {
    child.WriteLine("count");
    receiving = child.ReadLine();
  }
  double per = (loaded.cores - base.cores) / viewers;
  std::printf(
      "%s: %d viewers (%d sessions, %s receiving video): %.3f cores loaded, %.3f baseline, "
      "%.2f ms CPU per viewer per second = %.0f viewers per core, %.0f context switches per "
      "viewer per second\n",
      mode.c_str(), viewers, active, receiving.c_str(), loaded.cores, base.cores, per * 1000,
      per > 0 ? 1.0 / per : 0.0, (loaded.switchesPerSecond - base.switchesPerSecond) / viewers);
  streamer->Close();
  if (mode != "webrtc") kill(child.pid, SIGTERM);  // the clients do not read their stdin
  int childExit = child.End();
  if (srv) srv->Stop();
  stopFeed = true;
  for (auto& t : mseFeed) t.join();
  rt.Stop();
  if (mode == "webrtc" && childExit != 0) {
    std::fprintf(stderr, "FAIL: the viewers' process ended with %d%s\n", childExit,
                 childExit == kCriticalsExit ? " (GLib criticals)" : "");
    return 1;
  }
  if (criticals.load() > 0) {
    std::fprintf(stderr, "FAIL: %d GLib criticals in the streamer's process\n", criticals.load());
    return 1;
  }
  return 0;
}
