// Memory of recording high-bitrate cameras: the recording sink of each camera
// fed pictures as large as a camera's at the given rate (the checked-in H.264
// clip, each picture padded with filler data), 25 fps with AAC, into 10 s
// segments whose files keep only their size, so that what the process
// holds is what recording keeps in memory. Prints the peak RSS above the start.
//
//   nvr_capture_highrate_bench [mbps] [seconds of media] [cameras]
//   (default 600 30 1)
//
// Under the sanitizers, run with ASAN_OPTIONS=quarantine_size_mb=0 so that
// freed pictures are not counted.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/capture/mp4_writer_test_util.h"
#include "server/internal/capture/recording_sink.h"

namespace {

using namespace nvr;
using namespace nvr::capture;

constexpr int kFps = 25;
constexpr int64_t kFrame90k = 90000 / kFps;

long statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

class countedRows final : public SegmentStore {
 public:
  Status CreateSegment(const Context&, const models::Segment&) override {
    ++rows;
    return Ok();
  }
  std::atomic<int> rows{0};
};

}  // namespace

int main(int argc, char** argv) {
  const double mbps = argc > 1 ? std::atof(argv[1]) : 600;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int cameras = argc > 3 ? std::atoi(argv[3]) : 1;
  const size_t pictureBytes = size_t(mbps * 1e6 / 8 / kFps);

  testing::Stream video = testing::LoadVideo(false);
  auto audio = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
  FakeClock clock;
  const Time start = clock.Now();
  testing::SizeOnlyFiles files;
  countedRows rows;
  std::vector<std::unique_ptr<recordingSink>> sinks;
  for (int c = 0; c < cameras; ++c) {
    sinks.push_back(newRecordingSink(models::Camera{.ID = models::UUID::New()},
                                     Config{.SegmentDuration = std::chrono::seconds(10)}, rows,
                                     files, nullptr, nullptr, log::Logger(), clock));
    sinks.back()->OnVideoParams(video.params);
    sinks.back()->OnAudioConfig(AudioCodec::AAC, audio.asc);
  }
  const long baseKiB = statusKiB("VmRSS:");
  const int frames = seconds * kFps;
  for (int i = 0; i < frames; ++i) {
    int64_t t = int64_t(i) * kFrame90k;
    clock.Set(start + std::chrono::microseconds(t * 1000 / 90));
    testfixtures::AccessUnit au = video.aus[size_t(i) % video.aus.size()];
    testfixtures::Nal filler(pictureBytes, 0xFF);
    filler.front() = 0x0C;
    filler.back() = 0x80;
    au.push_back(std::move(filler));
    for (auto& sink : sinks) {
      if (!sink->OnFrame(NewFrame(video.params.Codec, au, t, t))) return 1;
      auto a = std::make_shared<const AudioFrame>(AudioFrame{
          AudioCodec::AAC, {audio.frames[size_t(i) % audio.frames.size()]}, t});
      if (!sink->OnAudioFrame(a)) return 1;
    }
  }
  for (auto& sink : sinks) sink->Close(Context::Background());
  const double peakMiB = double(statusKiB("VmHWM:") - baseKiB) / 1024;
  std::printf("%.0f Mbit/s, %d camera(s), %d s of media: %d segments, peak RSS +%.1f MiB (%.1f MiB a camera)\n",
              mbps, cameras, seconds, rows.rows.load(), peakMiB, peakMiB / cameras);
  return 0;
}
