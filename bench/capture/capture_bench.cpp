// CPU and memory per camera of the capture manager recording many cameras into
// 10 s segments (database and files for real), side by side with one ffmpeg
// segmenter per camera reading the same cameras at the same time:
//   ffmpeg -rtsp_transport tcp -i URL -c copy -f segment -segment_time 10
//          -segment_format mp4 -reset_timestamps 1 OUT%03d.mp4
//
//   nvr_capture_bench [cameras] [seconds] [kbps] [source] [ffmpeg cameras]
//   (default 64 60 1000 generated, ffmpeg beside every camera)
//
// source "generated" (the default): our own RTSP server in a process of its
// own, one stream per camera, fed by a pacing thread with clips that ffmpeg
// encodes at the start (640x480, 25 fps, one keyframe a second; AAC-LC mono
// 16 kHz 32 kbit/s). "generated-video": the same without the audio track.
// source "gst:<encoders>:<per-server>": fake-camera processes (GStreamer),
// `per-server` cameras each sharing `encoders` encoders, with AAC. Before the
// run, and again in its middle, ffmpeg readers of a sample of cameras (-c copy
// -f null) measure the frame rate they get: below the cameras' rate, the
// source and not the recorder is the limit. Lost segments: files without an
// index row, and segments a camera did not close though the run's length
// allowed them: after its first segment (which holds the dial, however long
// that took) one per 10 s up to the stop, which closes the last; each
// camera's expected / recorded count is printed.
// `ffmpeg cameras` runs the segmenters beside the first cameras only (each
// ffmpeg holds about 55 MiB: 256 of them may not fit a shared machine). At the
// end ffprobe names the streams of one segment of each recorder, and the CPU
// ratio is given minute by minute besides the whole run's.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/capture/generated_source.h"
#include "server/cmd/node/wiring.h"
#include "server/internal/capture/load_marks.h"
#include "server/internal/capture/manager.h"
#include "server/internal/storage/db.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"
#include "server/platform/core/guard.h"
#include "test/peers/fake_camera.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double cpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

// A figure of this process's /proc status ("VmRSS:" in KiB, "Threads:").
long procStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

long rssKiB() { return procStatus("VmRSS:"); }

size_t countFiles(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

struct Figures {
  double cpuPerCamera = 0;                            // CPU seconds per camera per wall second
  double mibPerCamera = 0;                            // at the end (ffmpeg: peak)
  double meanMiBPerCamera = 0, peakMiBPerCamera = 0;  // capture, after the first segment
  size_t segments = 0, lost = 0;
  std::vector<std::pair<size_t, size_t>> perCamera;  // expected, recorded
  double threadsPerCamera = 0;                       // midway
  double tasksStartedPerCamera = 0;                  // over the run, reconnects included
};

constexpr auto kSegmentLength = std::chrono::seconds(10);

// The segments a camera's run allows: the first, ended whenever the dial let
// it, then one per segment length up to the stop, the last closed by the stop
// once it holds a keyframe interval (a second). A camera without any row is
// allowed what the run's length less a segment for the dial holds.
size_t allowedSegments(const std::vector<nvr::models::Segment>& rows, nvr::Time stop, int seconds) {
  if (rows.empty()) return size_t(std::max(seconds / 10 - 1, 1));
  auto rest = stop - rows.front().EndTime - std::chrono::seconds(1);
  if (rest <= rest.zero()) return 1;
  return 1 + size_t((rest + kSegmentLength - std::chrono::nanoseconds(1)) / kSegmentLength);
}

// Samples this process's resident set four times a second from `from` on:
// a snapshot at the end alone lands anywhere in the segments' cycle.
class RssSampler {
 public:
  explicit RssSampler(Steady::time_point from)
      : thread_([this, from](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (Steady::now() < from) continue;
            long kib = rssKiB();
            std::lock_guard l(mu_);
            sum_ += double(kib), ++n_, peak_ = std::max(peak_, kib);
          }
        }) {}
  // Mean and peak in KiB.
  std::pair<double, long> Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard l(mu_);
    return {n_ ? sum_ / double(n_) : 0, peak_};
  }

 private:
  std::mutex mu_;
  double sum_ = 0;
  long n_ = 0, peak_ = 0;
  std::jthread thread_;
};

// CPU seconds so far of running child processes, from /proc.
double cpuSecondsOf(const std::vector<pid_t>& pids) {
  static const double tick = double(::sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');  // the command name may hold spaces
    if (at == std::string::npos) continue;
    std::istringstream fields(stat.substr(at + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    sum += (utime + stime) / tick;
  }
  return sum;
}

// The CPU ratio of the two recorders per camera, minute by minute: a figure
// over the whole run hides phases (the page cache filling up, say).
class RatioByMinute {
 public:
  RatioByMinute(int cameras, const std::vector<pid_t>& ffmpeg)
      : thread_([this, cameras, ffmpeg](std::stop_token stop) {
          double ours = selfSeconds(), theirs = cpuSecondsOf(ffmpeg);
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock l(m);
          for (;;) {
            cv.wait_for(l, stop, std::chrono::seconds(60), [] { return false; });
            if (stop.stop_requested()) return;
            double o = selfSeconds(), t = cpuSecondsOf(ffmpeg);
            double ratio = (o - ours) / cameras / ((t - theirs) / double(ffmpeg.size()));
            ours = o, theirs = t;
            ratios_.push_back(ratio);
          }
        }) {}
  // One figure per whole minute so far.
  std::vector<double> Stop() {
    thread_.request_stop();
    thread_.join();
    return ratios_;
  }

 private:
  static double selfSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
  }
  std::vector<double> ratios_;  // read once the thread has ended
  std::jthread thread_;
};

Figures runCapture(const std::vector<std::string>& urls, int seconds, const fs::path& dir,
                   const std::function<void()>& midway) {
  Figures fig;
  auto pool = nvr::storage::NewDB(dir / "nvr.db");
  if (!pool || !nvr::storage::Migrate(nvr::Context(), **pool)) {
    std::fprintf(stderr, "database failed\n");
    std::exit(1);
  }
  auto store = nvr::storage::New(*pool);
  nvr::node::StoreViews views(*store);
  nvr::storage::LocalFileStore localFiles{nvr::log::Logger()};
  fs::path media = dir / "media";
  localFiles.SetPaths({media.string()});
  nvr::node::SegmentFiles files(localFiles);
  nvr::Context root = nvr::Context().WithCancel();
  auto m = nvr::capture::New(root, views, files, views, nvr::log::Logger(), {});

  std::vector<nvr::models::Camera> cams;
  for (size_t i = 0; i < urls.size(); ++i) {
    nvr::models::Camera cam{.ID = nvr::models::UUID::New(), .Name = "bench-" + std::to_string(i)};
    cam.Streams.emplace();
    cam.Streams->push_back({.URL = urls[i], .Role = "main"});
    if (auto st = store->CreateCamera(nvr::Context(), cam); !st) {
      std::fprintf(stderr, "create camera: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    cams.push_back(cam);
  }

  long rssBefore = rssKiB();
  long threadsBefore = procStatus("Threads:");
  int64_t tasksBefore = nvr::TaskGroup::StartedTasks();
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = Steady::now();
  RssSampler sampler(start + std::chrono::seconds(12));
  for (const auto& cam : cams) (void)m->Start(root, cam);
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  fig.threadsPerCamera = double(procStatus("Threads:") - threadsBefore) / double(cams.size());
  midway();
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  long rssAfter = rssKiB();
  auto [rssMean, rssPeak] = sampler.Stop();
  nvr::Time stopped = std::chrono::system_clock::now();
  m->StopAll();
  fig.tasksStartedPerCamera =
      double(nvr::TaskGroup::StartedTasks() - tasksBefore) / double(cams.size());
  ::getrusage(RUSAGE_SELF, &after);
  double wall = std::chrono::duration<double>(Steady::now() - start).count();

  fig.cpuPerCamera = (cpuSeconds(after) - cpuSeconds(before)) / wall / double(cams.size());
  fig.mibPerCamera = double(rssAfter - rssBefore) / 1024 / double(cams.size());
  fig.meanMiBPerCamera = (rssMean - double(rssBefore)) / 1024 / double(cams.size());
  fig.peakMiBPerCamera = double(rssPeak - rssBefore) / 1024 / double(cams.size());
  std::set<std::string> indexed;
  for (const auto& cam : cams) {
    auto rows = store->ListSegments(nvr::Context(), cam.ID, nvr::Time(),
                                    nvr::Time(std::chrono::hours(24 * 365 * 100)), 10000);
    size_t n = rows ? rows->size() : 0;
    size_t allowed =
        allowedSegments(rows ? *rows : std::vector<nvr::models::Segment>{}, stopped, seconds);
    fig.perCamera.emplace_back(allowed, n);
    if (n < allowed) fig.lost += allowed - n;
    if (rows) {
      for (const auto& r : *rows) indexed.insert(r.StorageKey);
    }
  }
  fig.segments = indexed.size();
  size_t onDisk = countFiles(media);
  if (onDisk > indexed.size()) fig.lost += onDisk - indexed.size();
  root.Cancel();
  return fig;
}

struct Segmenters {
  std::vector<pid_t> pids;
  Steady::time_point start;
};

Segmenters startFFmpeg(const std::vector<std::string>& urls, const fs::path& dir) {
  Segmenters run{.pids = {}, .start = Steady::now()};
  for (size_t i = 0; i < urls.size(); ++i) {
    fs::path out = dir / ("ffmpeg-" + std::to_string(i));
    fs::create_directories(out);
    std::string pattern = (out / "OUT%03d.mp4").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "fatal", "-rtsp_transport", "tcp", "-i",
               urls[i].c_str(), "-c", "copy", "-f", "segment", "-segment_time", "10",
               "-segment_format", "mp4", "-reset_timestamps", "1", pattern.c_str(), nullptr);
      ::_exit(127);
    }
    run.pids.push_back(pid);
  }
  return run;
}

Figures finishFFmpeg(const Segmenters& run, int seconds, const fs::path& dir) {
  Figures fig;
  std::this_thread::sleep_until(run.start + std::chrono::seconds(seconds));
  for (pid_t pid : run.pids) ::kill(pid, SIGINT);  // ffmpeg finishes its open segment
  double cpu = 0, maxrssKiB = 0;
  for (pid_t pid : run.pids) {
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    cpu += cpuSeconds(u);
    maxrssKiB += double(u.ru_maxrss);
  }
  double wall = std::chrono::duration<double>(Steady::now() - run.start).count();
  size_t n = run.pids.size();
  fig.cpuPerCamera = cpu / wall / double(n);
  fig.mibPerCamera = maxrssKiB / 1024 / double(n);
  for (size_t i = 0; i < n; ++i) {
    size_t got = countFiles(dir / ("ffmpeg-" + std::to_string(i)));
    fig.segments += got;
    if (got + 1 < size_t(seconds / 10)) fig.lost += size_t(seconds / 10) - 1 - got;
  }
  return fig;
}

struct ReaderFigures {
  long frames = -1;  // the last "frame=" figure; -1 when it could not run
  double wall = 0;   // seconds, connecting included
};

// One `ffmpeg -c copy -f null` reader of the url for `seconds` of stream.
ReaderFigures readFor(const std::string& url, int seconds) {
  std::string cmd = "timeout " + std::to_string(seconds + 30) +
                    " ffmpeg -nostdin -hide_banner -rtsp_transport tcp -i '" + url + "' -t " +
                    std::to_string(seconds) + " -map 0:v -c copy -f null - 2>&1";
  ReaderFigures fig;
  auto t0 = Steady::now();
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return fig;
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, got);
  fig.wall = std::chrono::duration<double>(Steady::now() - t0).count();
  size_t at = out.rfind("frame=");
  if (at != std::string::npos) fig.frames = std::strtol(out.c_str() + at + 6, nullptr, 10);
  return fig;
}

// Reads a sample of the cameras at once for `seconds` of stream each. A source
// that keeps up gives every reader all its frames in about that many seconds
// of wall time (plus the connection set-up).
void checkSource(const char* when, const std::vector<std::string>& sample, int seconds, int fps) {
  std::vector<std::future<ReaderFigures>> readers;
  for (const auto& url : sample)
    readers.push_back(std::async(std::launch::async, readFor, url, seconds));
  long least = -1;
  double slowest = 0;
  for (auto& r : readers) {
    ReaderFigures f = r.get();
    least = least < 0 || f.frames < least ? f.frames : least;
    slowest = std::max(slowest, f.wall);
  }
  std::printf(
      "source check %s: %zu readers, fewest frames %ld of %d, slowest %.1f s for %d s of stream\n",
      when, sample.size(), least, seconds * fps, slowest, seconds);
  std::fflush(stdout);
}

// The codecs of a file's streams and their lengths as ffprobe tells them
// ("h264 10.00 s + aac 10.05 s"); empty when it has none or cannot be read.
std::string streamsOf(const fs::path& file) {
  std::string cmd = "ffprobe -v error -show_entries stream=codec_name,duration -of csv=p=0 '" +
                    file.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char line[256];
  while (p && std::fgets(line, sizeof line, p.get())) {
    char name[64] = {};
    double seconds = 0;
    int got = std::sscanf(line, "%63[^,\n],%lf", name, &seconds);
    if (got < 1) continue;
    char stream[96];
    if (got == 2)
      std::snprintf(stream, sizeof stream, "%s %.2f s", name, seconds);
    else
      std::snprintf(stream, sizeof stream, "%s", name);
    out += (out.empty() ? "" : " + ") + std::string(stream);
  }
  return out;
}

// The first segment in name order under `dir`: the earliest of a camera, closed.
std::optional<fs::path> firstSegment(const fs::path& dir) {
  std::optional<fs::path> first;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".mp4" && (!first || e.path() < *first))
      first = e.path();
  }
  return first;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

// The generated source as a child process: its standard input is its life.
struct Generated {
  pid_t pid = -1;
  int stdinFd = -1;
  uint16_t port = 0;
};

// `audio` empty: video only.
Generated startGenerated(const fs::path& video, const fs::path& audio, int cameras, int fps) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  Generated g;
  g.pid = ::fork();
  if (g.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::string n = std::to_string(cameras), f = std::to_string(fps);
    std::string a = audio.empty() ? "-" : audio.string();
    ::execl("/proc/self/exe", "nvr_capture_bench", "serve", video.c_str(), a.c_str(), n.c_str(),
            f.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  g.stdinFd = in[1];
  ::fcntl(g.stdinFd, F_SETFD, FD_CLOEXEC);  // no ffmpeg child keeps the source alive
  FILE* r = ::fdopen(out[0], "r");
  unsigned port = 0;
  if (std::fscanf(r, "READY %u", &port) != 1) {
    std::fprintf(stderr, "generated source did not start\n");
    std::exit(1);
  }
  std::fclose(r);
  g.port = uint16_t(port);
  return g;
}

// Ends the source; its CPU seconds.
double stopGenerated(Generated& g) {
  ::close(g.stdinFd);
  int status = 0;
  rusage u{};
  ::wait4(g.pid, &status, 0, &u);
  return cpuSeconds(u);
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "serve") {
    std::string audio = argv[3] == std::string("-") ? "" : argv[3];
    return capturebench::RunGeneratedSource(argv[2], audio, std::stoi(argv[4]), std::stoi(argv[5]));
  }
  int cameras = argc > 1 ? std::stoi(argv[1]) : 64;
  int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
  int kbps = argc > 3 ? std::stoi(argv[3]) : 1000;
  std::string sourceKind = argc > 4 ? argv[4] : "generated";
  int ffmpegCameras = std::clamp(argc > 5 ? std::stoi(argv[5]) : cameras, 1, cameras);
  constexpr int kFps = 25, kCheckSeconds = 8;

  // Two sockets per reader and per recorder, ffmpeg's pipes besides.
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);

  char tmpl[] = "/tmp/nvr-capture-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::vector<std::unique_ptr<nvr::testpeers::FakeCamera>> servers;
  Generated generated;
  std::vector<std::string> urls;
  std::vector<std::string> sample;
  std::string describe;
  if (sourceKind == "generated" || sourceKind == "generated-video") {
    bool withAudio = sourceKind == "generated";
    fs::path clip = dir / "clip.h264", audioClip;
    std::string k = std::to_string(kbps) + "k";
    std::string enc =
        "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=640x480:rate=25 -t 10 -c:v libx264 "
        "-preset veryfast -b:v " +
        k + " -maxrate " + k + " -bufsize " + k + " -g 25 -bf 0 -x264-params aud=1 -f h264 " +
        clip.string();
    if (std::system(enc.c_str()) != 0) {
      std::fprintf(stderr, "encoding the clip failed\n");
      return 1;
    }
    // As long as the video clip; the source loops each at its own clock.
    if (withAudio) {
      audioClip = dir / "clip.aac";
      std::string encAudio =
          "ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 10 "
          "-ac 1 -c:a aac -b:a 32k -f adts " +
          audioClip.string();
      if (std::system(encAudio.c_str()) != 0) {
        std::fprintf(stderr, "encoding the audio clip failed\n");
        return 1;
      }
    }
    generated = startGenerated(clip, audioClip, cameras, kFps);
    for (int i = 0; i < cameras; ++i)
      urls.push_back("rtsp://127.0.0.1:" + std::to_string(generated.port) + "/g" +
                     std::to_string(i));
    for (size_t i = 0; i < urls.size(); i += std::max<size_t>(1, urls.size() / 16))
      sample.push_back(urls[i]);
    describe = withAudio ? "one generated source process (our RTSP server), H.264 + AAC (mono "
                           "16 kHz 32 kbit/s)"
                         : "one generated source process (our RTSP server), H.264 only";
  } else {
    int mounts = 2, perServer = 32;
    std::sscanf(sourceKind.c_str(), "gst:%d:%d", &mounts, &perServer);
    for (int i = 0; i < cameras; ++i) {
      if (i % perServer == 0) {
        nvr::testpeers::FakeCameraOptions opts{
            .mounts = {}, .bitrate_kbps = kbps, .width = 640, .height = 480, .fps = kFps};
        for (int m = 0; m < mounts; ++m)
          opts.mounts.push_back({"/m" + std::to_string(m), "h264+aac"});
        servers.push_back(std::make_unique<nvr::testpeers::FakeCamera>(opts));
        if (auto st = servers.back()->Start(); !st) {
          std::fprintf(stderr, "fake camera: %s\n", st.error().Message().c_str());
          return 1;
        }
      }
      urls.push_back(servers.back()->URL("/m" + std::to_string((i % perServer) % mounts)));
    }
    // One camera of every server and every encoder, at most 16.
    for (size_t i = 0; i < urls.size() && sample.size() < 16; i += size_t(perServer))
      for (int m = 0; m < mounts && i + size_t(m) < urls.size(); ++m)
        sample.push_back(urls[i + size_t(m)]);
    describe = std::to_string(servers.size()) + " fake-camera processes, " +
               std::to_string(mounts) + " encoders each, H.264 + AAC";
  }

  std::printf("%d cameras, %d s, 640x480 25 fps H.264 %d kbit/s; %s; load %s\n", cameras, seconds,
              kbps, describe.c_str(), loadAverage().c_str());
  checkSource("before", sample, kCheckSeconds, kFps);

  Segmenters segmenters =
      startFFmpeg(std::vector<std::string>(urls.begin(), urls.begin() + ffmpegCameras), dir);
  std::string loadMid;
  auto t0 = Steady::now();
  RatioByMinute byMinute(cameras, segmenters.pids);
  Figures ours = runCapture(urls, seconds, dir / "capture", [&] {
    loadMid = loadAverage();
    checkSource("midway, beside both recorders", sample, kCheckSeconds, kFps);
  });
  std::vector<double> ratios = byMinute.Stop();
  Figures ffmpeg = finishFFmpeg(segmenters, seconds, dir);
  double sourceCPU = 0;
  if (generated.pid > 0) sourceCPU = stopGenerated(generated);
  double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  for (auto& s : servers) s->Stop();
  auto ourSegment = firstSegment(dir / "capture" / "media");
  std::string ourStreams = ourSegment ? streamsOf(*ourSegment) : "";
  std::string ffmpegStreams = streamsOf(dir / "ffmpeg-0" / "OUT000.mp4");
  fs::remove_all(dir);

  size_t expected = size_t(cameras) * size_t(seconds / 10 > 0 ? seconds / 10 - 1 : 0);
  std::printf("load midway %s, at the end %s\n", loadMid.c_str(), loadAverage().c_str());
  if (generated.pid > 0)
    std::printf("source: %.0f%% of a core for %d cameras x 2 readers\n", sourceCPU / wall * 100,
                cameras);
  size_t ourExpected = 0;
  for (const auto& [allowed, _] : ours.perCamera) ourExpected += allowed;
  std::printf(
      "expected closed segments: capture %zu (per camera below), ffmpeg at least %zu (%d per "
      "camera)",
      ourExpected, expected, seconds / 10 - 1);
  if (ffmpegCameras < cameras) std::printf("; ffmpeg beside the first %d cameras", ffmpegCameras);
  std::printf("\n");
  std::printf(
      "capture: %.3f%% of a core per camera, %.2f MiB per camera (at the end; mean %.2f, peak %.2f "
      "from 12 s on), %zu segments, %zu lost\n",
      ours.cpuPerCamera * 100, ours.mibPerCamera, ours.meanMiBPerCamera, ours.peakMiBPerCamera,
      ours.segments, ours.lost);
  std::printf("capture: %.1f threads per camera midway, %.1f tasks started per camera\n",
              ours.threadsPerCamera, ours.tasksStartedPerCamera);
  std::printf(
      "ffmpeg:  %.3f%% of a core per camera, %.2f MiB per camera (peak RSS), %zu segments, %zu "
      "lost\n",
      ffmpeg.cpuPerCamera * 100, ffmpeg.mibPerCamera, ffmpeg.segments, ffmpeg.lost);
  std::printf("capture per camera, expected/recorded:");
  for (size_t i = 0; i < ours.perCamera.size(); ++i) {
    std::printf("%s%zu/%zu", i % 16 == 0 ? "\n " : " ", ours.perCamera[i].first,
                ours.perCamera[i].second);
  }
  std::printf("\n");
  std::printf("streams of a segment: capture %s, ffmpeg %s\n",
              ourStreams.empty() ? "(none)" : ourStreams.c_str(),
              ffmpegStreams.empty() ? "(none)" : ffmpegStreams.c_str());
  auto marks = nvr::capture::HighWaterMarks();
  std::printf("high-water marks: %zu dials at once (gate of 20), registration queue %zu (of %zu)\n",
              marks.dialsAtOnce, marks.registrationQueue,
              nvr::capture::recordingTasks::kRegistrationQueue);
  std::printf(
      "CPU ratio capture/ffmpeg: %.3f (target <= 0.15); memory target <= 8 MiB per camera\n",
      ours.cpuPerCamera / ffmpeg.cpuPerCamera);
  std::printf("CPU ratio minute by minute:");
  for (double r : ratios) std::printf(" %.3f", r);
  std::printf("\n");
  return 0;
}
