// CPU time per stream-minute of the RTSP source pulling a 4 Mbit/s H.264
// stream from the fake camera, side by side with
// `ffmpeg -rtsp_transport tcp -i URL -c copy -f null -` on the same stream.
//
//   nvr_rtsp_source_cpu [seconds]     (default 60)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "server/internal/capture/rtsp_source.h"
#include "test/peers/fake_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time in seconds: 1 s 500000 us of user and 250000 us of system time give 1.75.
double cpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  nvr::testpeers::FakeCamera cam({.mounts = {{"/bench", "h264"}},
                                  .bitrate_kbps = 4000,
                                  .width = 640,
                                  .height = 480,
                                  .pattern = "snow"});
  if (auto st = cam.Start(); !st) {
    std::fprintf(stderr, "fake camera: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::string url = cam.URL("/bench");

  // ffmpeg first, so that both read the one shared stream for the same span.
  std::string duration = std::to_string(seconds);
  pid_t ffmpeg = ::fork();
  // The child only execs or leaves. _exit skips the parent's exit handlers and stdio buffers, and
  // 127 turns up as a failure in the status check below.
  if (ffmpeg == 0) {
    ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "fatal", "-rtsp_transport", "tcp", "-i",
             url.c_str(), "-t", duration.c_str(), "-c", "copy", "-f", "null", "-", nullptr);
    ::_exit(127);
  }
  auto ffmpegStart = Clock::now();

  // Written on the thread that delivers frames and read here after the join.
  std::atomic<uint64_t> bytes{0}, frames{0};
  nvr::Context ctx = nvr::Context::Background().WithCancel();
  nvr::capture::RTSPSource src;
  src.URL = url;
  // RUSAGE_SELF covers all threads of this process but not its children, so ffmpeg's time stays
  // out. The difference of the two readings drops the setup cost.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto sourceStart = Clock::now();
  std::thread runner([&] {
    auto st = src.Run(
        ctx,
        [&](nvr::capture::FramePtr f) {
          bytes += f->AU.ByteCount();
          ++frames;
        },
        nullptr);
    // An error after the cancel is the expected end of the run and is not printed.
    if (!st && !ctx.Done()) std::fprintf(stderr, "source: %s\n", st.error().Message().c_str());
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Cancel comes before the join, which otherwise waits on a source still pulling the stream.
  ctx.Cancel();
  runner.join();
  double sourceWall = std::chrono::duration<double>(Clock::now() - sourceStart).count();
  ::getrusage(RUSAGE_SELF, &after);

  int status = 0;
  // wait4 reaps this one child and returns its own usage, apart from other children's.
  rusage ffmpegUsage{};
  ::wait4(ffmpeg, &status, 0, &ffmpegUsage);
  double ffmpegWall = std::chrono::duration<double>(Clock::now() - ffmpegStart).count();
  // The camera stops only once both readers have ended.
  cam.Stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
    return 1;
  }

  // Dividing by each reader's own wall time lets the spans differ: 0.6 s of CPU over 30 s is 1.2
  // s, printed as 1200 ms.
  double sourcePerMinute = (cpuSeconds(after) - cpuSeconds(before)) / sourceWall * 60;
  double ffmpegPerMinute = cpuSeconds(ffmpegUsage) / ffmpegWall * 60;
  std::printf("stream: %.2f Mbit/s of H.264 payload, %llu frames in %.1f s\n",
              bytes.load() * 8 / sourceWall / 1e6, static_cast<unsigned long long>(frames.load()),
              sourceWall);
  std::printf("source: %.0f ms CPU per stream-minute\n", sourcePerMinute * 1000);
  std::printf("ffmpeg: %.0f ms CPU per stream-minute (%.1f s run)\n", ffmpegPerMinute * 1000,
              ffmpegWall);
  // The target is only printed; the exit code does not depend on it.
  std::printf("ratio source/ffmpeg: %.2f (target <= 0.50)\n", sourcePerMinute / ffmpegPerMinute);
  return 0;
}
