// CPU and memory per camera of the capture manager recording many cameras of
// the fake camera server into 10 s segments (database and files for real),
// then the same cameras recorded by one ffmpeg segmenter process each:
//   ffmpeg -rtsp_transport tcp -i URL -c copy -f segment -segment_time 10
//          -segment_format mp4 -reset_timestamps 1 OUT%03d.mp4
//
//   nvr_capture_bench [cameras] [seconds] [mounts]     (default 64 60 8)
//
// Cameras share the server's mounts (one encoder per mount), so the server
// stays light. Lost segments: files without an index row, and cameras with
// fewer rows than the run's length allows.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/cmd/node/wiring.h"
#include "server/internal/capture/manager.h"
#include "server/internal/storage/db.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"
#include "test/peers/fake_camera.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double cpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

// Resident set of this process in KiB.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

size_t countFiles(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

struct Figures {
  double cpuPerCamera = 0;  // CPU seconds per camera per wall second
  double mibPerCamera = 0;
  size_t segments = 0, lost = 0;
};

Figures runCapture(const std::vector<std::string>& urls, int seconds, const fs::path& dir) {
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
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = Steady::now();
  for (const auto& cam : cams) (void)m->Start(root, cam);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long rssAfter = rssKiB();
  m->StopAll();
  ::getrusage(RUSAGE_SELF, &after);
  double wall = std::chrono::duration<double>(Steady::now() - start).count();

  fig.cpuPerCamera = (cpuSeconds(after) - cpuSeconds(before)) / wall / double(cams.size());
  fig.mibPerCamera = double(rssAfter - rssBefore) / 1024 / double(cams.size());
  std::set<std::string> indexed;
  for (const auto& cam : cams) {
    auto rows = store->ListSegments(nvr::Context(), cam.ID, nvr::Time(),
                                    nvr::Time(std::chrono::hours(24 * 365 * 100)), 10000);
    size_t n = rows ? rows->size() : 0;
    if (n + 1 < size_t(seconds / 10)) fig.lost += size_t(seconds / 10) - 1 - n;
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

Figures runFFmpeg(const std::vector<std::string>& urls, int seconds, const fs::path& dir) {
  Figures fig;
  std::vector<pid_t> pids;
  auto start = Steady::now();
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
    pids.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (pid_t pid : pids) ::kill(pid, SIGINT);  // ffmpeg finishes its open segment
  double cpu = 0, maxrssKiB = 0;
  for (pid_t pid : pids) {
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    cpu += cpuSeconds(u);
    maxrssKiB += double(u.ru_maxrss);
  }
  double wall = std::chrono::duration<double>(Steady::now() - start).count();
  fig.cpuPerCamera = cpu / wall / double(urls.size());
  fig.mibPerCamera = maxrssKiB / 1024 / double(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    size_t n = countFiles(dir / ("ffmpeg-" + std::to_string(i)));
    fig.segments += n;
    if (n + 1 < size_t(seconds / 10)) fig.lost += size_t(seconds / 10) - 1 - n;
  }
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  int cameras = argc > 1 ? std::stoi(argv[1]) : 64;
  int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
  int mounts = argc > 3 ? std::stoi(argv[3]) : 8;

  nvr::testpeers::FakeCameraOptions opts{
      .mounts = {}, .bitrate_kbps = 1000, .width = 640, .height = 480};
  for (int i = 0; i < mounts; ++i) opts.mounts.push_back({"/m" + std::to_string(i), "h264+aac"});
  nvr::testpeers::FakeCamera server(opts);
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "fake camera: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> urls;
  for (int i = 0; i < cameras; ++i) urls.push_back(server.URL("/m" + std::to_string(i % mounts)));

  char tmpl[] = "/tmp/nvr-capture-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  Figures ours = runCapture(urls, seconds, dir / "capture");
  Figures ffmpeg = runFFmpeg(urls, seconds, dir);
  server.Stop();
  fs::remove_all(dir);

  std::printf("%d cameras, %d s, 640x480 H.264 1 Mbit/s + AAC, %d encoder mounts\n", cameras,
              seconds, mounts);
  std::printf("capture: %.2f%% of a core per camera, %.2f MiB per camera, %zu segments, %zu lost\n",
              ours.cpuPerCamera * 100, ours.mibPerCamera, ours.segments, ours.lost);
  std::printf(
      "ffmpeg:  %.2f%% of a core per camera, %.2f MiB per camera (peak RSS), %zu segments, %zu "
      "lost\n",
      ffmpeg.cpuPerCamera * 100, ffmpeg.mibPerCamera, ffmpeg.segments, ffmpeg.lost);
  std::printf("CPU ratio capture/ffmpeg: %.2f (target <= 0.50); memory target < 8 MiB per camera\n",
              ours.cpuPerCamera / ffmpeg.cpuPerCamera);
  return 0;
}
