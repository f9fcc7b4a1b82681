// Recording cost: a 4 Mbit/s H.264 + 128 kbit/s AAC stream from memory
// through the recording sink into 10-second segment files. Reports CPU time
// per stream-hour (process CPU, the registration task included) and the rate
// of bytes written.

#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>
#include <random>

#include "server/cmd/node/wiring.h"
#include "server/internal/capture/mp4_writer_test_util.h"
#include "server/internal/capture/recording_sink.h"

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;

constexpr int kFps = 25;
// 4 Mbit/s is 500,000 bytes a second, the keyframe's 100,000 included.
constexpr size_t kVideoBytesPerSecond = 4'000'000 / 8;
constexpr size_t kKeyframeBytes = 100'000;
constexpr int kAudioFramesPerSecond = 47;  // 48 kHz / 1024, rounded
// 16,000 bytes a second over 47 frames gives 340 bytes a frame.
constexpr size_t kAudioFrameBytes = 128'000 / 8 / kAudioFramesPerSecond;

struct Sequence {
  VideoParams params;
  Bytes asc{0x11, 0x90};                // AAC-LC 48 kHz stereo
  std::vector<std::vector<Bytes>> aus;  // one second of video: a keyframe, then P frames
  std::vector<Bytes> audio;
};

// Fills one second of media with pseudo-random bytes from a fixed seed, so that each run records
// the same data. The keyframe's size is taken off the second's budget first and the other 24
// pictures share the rest: (500,000 - 100,000) / 24 = 16,666 bytes each.
Sequence makeSequence() {
  Sequence s;
  s.params = testing::LoadVideo(false).params;
  std::mt19937 rng(1);
  auto slice = [&](uint8_t header, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    b[0] = header;
    return b;
  };
  // The parameter sets travel in the keyframe's access unit, so they come round again each time
  // the second is repeated.
  s.aus.push_back({s.params.SPS, s.params.PPS, slice(0x65, kKeyframeBytes)});
  size_t pBytes = (kVideoBytesPerSecond - kKeyframeBytes) / (kFps - 1);
  for (int i = 1; i < kFps; ++i) s.aus.push_back({slice(0x41, pBytes)});
  for (int i = 0; i < kAudioFramesPerSecond; ++i) s.audio.push_back(slice(0x21, kAudioFrameBytes));
  return s;
}

const Sequence& sequence() {
  static Sequence s = makeSequence();
  return s;
}

// Drops the data and keeps only its length. A file's size reaches the shared total on Close, so a
// file still open is not in it. The total is held by reference and must outlive the writer.
class countingWriter final : public SegmentFile {
 public:
  explicit countingWriter(std::atomic<int64_t>& total) : total_(total) {}
  Result<size_t> Write(std::span<const uint8_t> d) override {
    size_ += int64_t(d.size());
    benchmark::DoNotOptimize(d.data());
    return d.size();
  }
  // Write cannot fail here, so taking its value unchecked is sound.
  Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    size_t n = 0;
    for (auto piece : pieces) n += Write(piece).value();
    return n;
  }
  Result<int64_t> Close() override {
    total_ += size_;
    return size_;
  }
  void Remove() override {}

 private:
  std::atomic<int64_t>& total_;
  int64_t size_ = 0;
};

class memoryFiles final : public SegmentFileStore {
 public:
  Result<CreatedSegmentFile> Create(const models::UUID&, std::string_view) override {
    return CreatedSegmentFile{std::make_unique<countingWriter>(bytes), "/mem"};
  }
  Status DeleteAll(std::string_view) override { return Ok(); }
  std::atomic<int64_t> bytes{0};
};

class diskFiles final : public SegmentFileStore {
 public:
  diskFiles() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/nvr-fmp4-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_.SetPaths({dir_});
  }
  ~diskFiles() override { std::filesystem::remove_all(dir_); }
  Result<CreatedSegmentFile> Create(const models::UUID& id, std::string_view key) override {
    return files_.Create(id, key);
  }
  Status DeleteAll(std::string_view prefix) override { return files_.DeleteAll(prefix); }

 private:
  std::string dir_;
  storage::LocalFileStore store_{log::Logger()};
  // Holds on to store_, so it must stay declared after it: members are built in this order and
  // destroyed in reverse.
  node::SegmentFiles files_{store_};
};

// Sums the file sizes reported in the segment rows, which gives the byte rate for both kinds of
// store.
class rowSizes final : public SegmentStore {
 public:
  Status CreateSegment(const Context&, const models::Segment& s) override {
    bytes += s.FileSize;
    return Ok();
  }
  std::atomic<int64_t> bytes{0};
};

// CPU time of all the process's threads together, so work done off the benchmark thread counts
// too.
double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One iteration records one 10-second segment of one stream.
template <class Files>
void BM_RecordSegments(benchmark::State& state) {
  const Sequence& seq = sequence();
  // Declared before the sink, as are the index and the clock, so that all three outlive it.
  Files files;
  rowSizes index;
  FakeClock clock;
  auto sink = newRecordingSink(models::Camera{.ID = models::UUID::New()},
                               Config{.SegmentDuration = std::chrono::seconds(10)}, index, files,
                               nullptr, nullptr, log::Logger(), clock);
  sink->OnVideoParams(seq.params);
  sink->OnAudioConfig(AudioCodec::AAC, seq.asc);
  // Both counters run on across iterations, so timestamps keep rising and the sink sees one
  // unbroken recording.
  int64_t frame = 0, audioFrame = 0;
  double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    for (int i = 0; i < 10 * kFps; ++i, ++frame) {
      // 90 kHz ticks: 3600 a picture, the same 40 ms by which the clock advances.
      int64_t t = frame * (90000 / kFps);
      clock.Advance(40ms);
      const auto& au = seq.aus[size_t(frame % kFps)];
      if (!sink->OnFrame(NewFrame(VideoCodec::H264, au, t, t))) {
        state.SkipWithError("OnFrame failed");
        return;
      }
      // An audio frame lasts 1024 samples at 48 kHz, or 1920 ticks. Each picture is followed by
      // the audio that starts before the picture ends: at t = 0 the limit is 3600, so frames at 0
      // and 1920 go out and the one at 3840 waits for the next picture.
      for (; audioFrame * 1920 < t + 90000 / kFps; ++audioFrame) {
        (void)sink->OnAudioFrame(std::make_shared<const AudioFrame>(
            AudioFrame{AudioCodec::AAC,
                       {seq.audio[size_t(audioFrame % kAudioFramesPerSecond)]},
                       audioFrame * 1920}));
      }
    }
  }
  // Closing comes before the CPU reading and the byte count, so that the cost of ending the
  // recording is included.
  sink->Close(Context::Background());
  double cpu = processCPUSeconds() - cpu0;
  double streamSeconds = 10.0 * double(state.iterations());
  state.SetBytesProcessed(index.bytes.load());
  // For example, 0.05 CPU seconds for one 10-second iteration makes 18 s per stream-hour and 200
  // streams per core.
  state.counters["cpu_s_per_stream_hour"] = cpu / streamSeconds * 3600;
  state.counters["streams_per_core"] = streamSeconds / cpu;
}

BENCHMARK(BM_RecordSegments<memoryFiles>)
    ->Name("RecordSegments/memory")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(3);
// Wall time decides how many iterations run here, since waiting for the disk uses no CPU time.
BENCHMARK(BM_RecordSegments<diskFiles>)
    ->Name("RecordSegments/disk")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
}  // namespace nvr::capture

BENCHMARK_MAIN();
