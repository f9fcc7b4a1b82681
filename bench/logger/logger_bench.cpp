// Records per second through the node's logger into a real rotating file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "server/pkg/logger/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One logger for all threads of a run, as in the node.
struct Shared {
  // The process id in the directory name keeps two runs at the same time out of each other's
  // files. A failed open throws, which leaves the static in shared() unbuilt.
  Shared() {
    dir = fs::temp_directory_path() / ("logger-bench-" + std::to_string(::getpid()));
    auto opened = nvr::log::New("node", dir);
    if (!opened) throw std::runtime_error(opened.error().Message());
    logging = std::move(*opened);
  }
  // The log is closed before its directory is removed, so nothing is still being written there.
  ~Shared() {
    (void)logging.closer->Close();
    fs::remove_all(dir);
  }
  fs::path dir;
  nvr::log::Opened logging;
};

Shared& shared() {
  // Built once, on the first call, even when eight threads arrive together: the others wait for
  // it.
  static Shared s;
  return s;
}

void BM_RecordWithFiveAttributes(benchmark::State& state) {
  const nvr::log::Logger& log = shared().logging.logger;
  const nvr::Error err("read tcp 127.0.0.1:554: connection reset by peer");
  // Local to each benchmark thread, so counting up needs no atomic and gives successive records
  // different values.
  int64_t bytes = 0;
  for (auto _ : state) {
    log.Info("segment written", {{"camera_id", "4f9c2d8e-1b7a-4e3f-9c6d-2a8b5e7f1c3d"},
                                 {"bytes", ++bytes},
                                 {"duration", 2500ms},
                                 {"keyframe", true},
                                 {"err", err}});
  }
  // Each thread reports its own iterations and the library adds them up.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWithFiveAttributes)->Threads(1)->Threads(8)->UseRealTime();

// The same record without the file: the cost of building and formatting it.
class Discard final : public nvr::logfile::LineWriter {
 public:
  // Reports the whole line as written, so the logger sees a complete write at no I/O cost.
  nvr::Result<size_t> Write(std::span<const char> line) override { return line.size(); }
  nvr::Status Close() override { return nvr::Ok(); }
};

void BM_FormatOnly(benchmark::State& state) {
  auto log = nvr::log::Logger(nvr::log::JsonLines(std::make_shared<Discard>(), "node"));
  const nvr::Error err("read tcp 127.0.0.1:554: connection reset by peer");
  int64_t bytes = 0;
  for (auto _ : state) {
    log.Info("segment written", {{"camera_id", "4f9c2d8e-1b7a-4e3f-9c6d-2a8b5e7f1c3d"},
                                 {"bytes", ++bytes},
                                 {"duration", 2500ms},
                                 {"keyframe", true},
                                 {"err", err}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatOnly);

void BM_DisabledLevel(benchmark::State& state) {
  // Debug lies below the Info threshold, so the loop measures a dropped record, including the
  // attribute list built for the call.
  auto log = nvr::log::Logger(
      nvr::log::JsonLines(nvr::logfile::FdWriter(STDERR_FILENO), "node", nvr::log::Level::Info));
  for (auto _ : state) log.Debug("skipped", {{"n", 1}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledLevel);

}  // namespace

BENCHMARK_MAIN();
