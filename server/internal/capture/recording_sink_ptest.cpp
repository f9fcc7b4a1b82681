// Segment files from real encoder output, checked by ffprobe and ffmpeg.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/internal/capture/local_files_test_util.h"
#include "server/internal/capture/mp4_writer_test_util.h"
#include "server/internal/capture/recording_sink.h"
#include "server/platform/fmp4/fmp4.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::capture {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Feeds H.264, H.265 and AAC fixtures into the recorder and has outside tools judge the MP4 files
// it leaves on disk. Two tests drive a whole recording sink under a fake clock, close it and read
// the finished segments from an in-memory index; the third drives the MP4 writer directly to
// control where fragments end. Each file then goes through probe(), which turns ffprobe's packet
// list into times per track, and expectDecodes(), which runs a full decode. Closing has to come
// before probing, since it finishes the file. Media times are in 90 kHz ticks, so a 40 ms picture
// is 3600.
constexpr int64_t kFrame90k = 3600;       // 25 fps
constexpr int64_t kAudioFrame90k = 1920;  // 1024 samples at 48 kHz

// Keeps registered rows in memory and accepts each one, so registration has no failure to retry.
// The mutex is needed because the sink may register from a task of its own while the test thread
// reads.
class rows final : public SegmentStore {
 public:
  Status CreateSegment(const Context&, const models::Segment& s) override {
    std::lock_guard l(mu_);
    rows_.push_back(s);
    return Ok();
  }
  // Returns a copy taken under the lock, so the caller can loop over it without holding the mutex.
  std::vector<models::Segment> All() {
    std::lock_guard l(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::vector<models::Segment> rows_;
};

struct Probe {
  Json streams = Json::array();
  std::map<std::string, std::vector<int64_t>> dts;  // per codec_type, in stream time base
  std::map<std::string, double> seconds;            // end of the last packet, per codec_type
};

// Failures are recorded without throwing, and unparsable output yields an empty Probe, so callers
// check sizes with ASSERT before they index into it. Because stderr is merged into the output, a
// stray ffprobe message also breaks the JSON and fails the test.
Probe probe(const fs::path& file) {
  testsupport::CommandResult r = testsupport::RunCommand(
      "ffprobe -v error -show_streams -show_packets -of json '" + file.string() + "' 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  Probe p;
  Json j = Json::parse(r.output, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "ffprobe output: " << r.output;
    return p;
  }
  p.streams = j["streams"];
  // Packets carry just a stream index, so the stream list is read first to map each index to
  // "video" or "audio".
  std::map<int, std::string> typeOf;
  for (auto& s : p.streams) typeOf[s["index"].get<int>()] = s["codec_type"];
  for (auto& pkt : j["packets"]) {
    std::string type = typeOf[pkt["stream_index"].get<int>()];
    p.dts[type].push_back(pkt["dts"].get<int64_t>());
    // ffprobe leaves the duration of a stream's first AAC packet out, for
    // ffmpeg's own fragmented files too.
    double end = std::stod(pkt["dts_time"].get<std::string>());
    // A packet without a duration counts as ending where it starts; later packets of the stream
    // then set the maximum.
    if (pkt.contains("duration_time")) end += std::stod(pkt["duration_time"].get<std::string>());
    p.seconds[type] = std::max(p.seconds[type], end);
  }
  return p;
}

// ffmpeg can report decode errors and still exit with 0, so the output, with stderr merged in,
// must be empty as well.
void expectDecodes(const fs::path& file) {
  testsupport::CommandResult r = testsupport::RunCommand(
      "ffmpeg -hide_banner -nostdin -v error -i '" + file.string() + "' -f null - 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "") << file;
}

// videoCodec is the name ffprobe reports, which differs from the test's own name for H.265:
// "hevc".
struct Case {
  std::string_view name;
  bool h265;
  std::string_view videoCodec;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class RecordedSegments : public ::testing::TestWithParam<Case> {};

// Four seconds of real encoder output with AAC, cut into one-second segments:
// every file is a valid MP4 for ffprobe and ffmpeg, and its length agrees
// with its index row.
TEST_P(RecordedSegments, PlayInStandardTools) {
  const Case& c = GetParam();
  testsupport::TempDir dir;
  testing::localFiles files(dir.Path().string());
  rows index;
  FakeClock clock;
  const Time start = clock.Now();
  models::Camera cam{.ID = models::UUID::New()};
  auto sink = newRecordingSink(cam, Config{.SegmentDuration = std::chrono::seconds(1)}, index,
                               files, nullptr, nullptr, log::Logger(), clock);

  testing::Stream video = testing::LoadVideo(c.h265);
  auto audio = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
  // Both descriptions go in ahead of the first frame, because a file's init segment, written when
  // it is opened, describes its tracks.
  sink->OnVideoParams(video.params);
  sink->OnAudioConfig(AudioCodec::AAC, audio.asc);
  size_t a = 0;
  for (size_t i = 0; i < video.aus.size(); ++i) {
    int64_t t = int64_t(i) * kFrame90k;
    // Ticks to microseconds, multiplying before dividing to stay exact: 3600 * 1000 / 90 = 40000,
    // or 40 ms.
    clock.Set(start + std::chrono::microseconds(t * 1000 / 90));
    ASSERT_TRUE(sink->OnFrame(NewFrame(video.params.Codec, video.aus[i], t, t)));
    // Interleaves audio by time: each picture is followed by the AAC frames that start before the
    // next picture. The first picture takes those at 0 and 1920; the eighth takes just the one at
    // 26880, as the next starts at 28800, exactly on the limit.
    for (; a < audio.frames.size() && int64_t(a) * kAudioFrame90k < t + kFrame90k; ++a) {
      ASSERT_TRUE(sink->OnAudioFrame(std::make_shared<const AudioFrame>(
          AudioFrame{AudioCodec::AAC, {audio.frames[a]}, int64_t(a) * kAudioFrame90k})));
    }
  }
  clock.Set(start + std::chrono::microseconds(int64_t(video.aus.size()) * kFrame90k * 1000 / 90));
  // Finishes and registers the last segment before returning, so the index is complete when it is
  // read below.
  sink->Close(Context::Background());

  auto segs = index.All();
  ASSERT_EQ(segs.size(), 4u);
  for (const auto& seg : segs) {
    SCOPED_TRACE(seg.StorageKey);
    fs::path file = fs::path(seg.StoragePath) / seg.StorageKey;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(int64_t(fs::file_size(file)), seg.FileSize);
    Probe p = probe(file);
    // Guards the indexing below and also stops on the empty Probe of a failed run.
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_EQ(p.streams[0]["codec_name"], c.videoCodec);
    EXPECT_EQ(p.streams[0]["width"], 320);
    EXPECT_EQ(p.streams[0]["height"], 180);
    EXPECT_EQ(p.streams[1]["codec_name"], "aac");
    EXPECT_EQ(p.streams[1]["sample_rate"], "48000");
    double rowSeconds = std::chrono::duration<double>(seg.EndTime - seg.StartTime).count();
    // Compares the end of the last packet, not a difference, so it also requires the file's own
    // timeline to start near zero. The tolerance is one picture: a 1 s row allows 0.96 to 1.04 s.
    EXPECT_NEAR(p.seconds["video"], rowSeconds, 0.04);
    for (auto& [type, dts] : p.dts) {
      SCOPED_TRACE(type);
      // Sorted with no equal neighbours means strictly increasing: 0, 3600, 3600 is sorted but
      // fails.
      EXPECT_TRUE(std::ranges::is_sorted(dts) && std::ranges::adjacent_find(dts) == dts.end());
    }
    expectDecodes(file);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecordedSegments,
                         ::testing::Values(Case{"h264", false, "h264"}, Case{"h265", true, "hevc"}),
                         [](const auto& c) { return std::string(c.param.name); });

// Several fragments in one file: players place them by tfdt, so packet times
// run on without gaps or restarts.
TEST(MultiFragmentFile, PlaysWithContinuousTimestamps) {
  testsupport::TempDir dir;
  testing::Stream video = testing::LoadVideo(false);
  auto audio = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
  fs::path file = dir.Path() / "multi.mp4";
  testing::localFiles files(dir.Path().string());
  auto created = files.Create(models::UUID::New(), "multi.mp4");
  ASSERT_TRUE(created) << created.error();
  auto w = newMP4Writer(std::move(created->file), "multi.mp4", Time(), video.params, audio.asc);
  ASSERT_TRUE(w) << w.error();
  size_t a = 0;
  for (size_t i = 0; i < video.aus.size(); ++i) {
    int64_t t = int64_t(i) * kFrame90k;
    (*w)->writeVideoAU(NewFrame(video.params.Codec, video.aus[i], t, t));
    for (; a < audio.frames.size() && int64_t(a) * kAudioFrame90k < t + kFrame90k; ++a) {
      (*w)->writeAudioAU(audio.frames[a], int64_t(a) * kAudioFrame90k);
    }
    // Ends a fragment after pictures 9, 19, 29 and so on, wherever the keyframes lie. The audio up
    // to that point is already in, so both tracks continue across the boundary.
    if (i % 10 == 9) {
      ASSERT_TRUE((*w)->flush());
    }
  }
  ASSERT_TRUE((*w)->close());

  Probe p = probe(file);
  ASSERT_EQ(p.dts["video"].size(), video.aus.size());
  for (size_t i = 0; i < p.dts["video"].size(); ++i) {
    ASSERT_EQ(p.dts["video"][i], int64_t(i) * kFrame90k) << "video packet " << i;
  }
  for (size_t i = 0; i < p.dts["audio"].size(); ++i) {
    // Audio comes back in 48 kHz units, not the 90 kHz it was written with: 1920 * 48000 / 90000 =
    // 1024 per packet.
    ASSERT_EQ(p.dts["audio"][i], int64_t(i) * 1024) << "audio packet " << i;
  }
  expectDecodes(file);
}

// A camera at hundreds of Mbit/s: its pending samples are written whenever
// they would pass the byte bound, so a fragment never holds more than the
// bound, or than one access unit that is larger on its own, and the file of
// many fragments reads in our reader and in ffprobe and ffmpeg.
TEST(HighBitrateSegment, FragmentsStayWithinTheByteBound) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kFrames = 16;
  testsupport::TempDir dir;
  testing::localFiles files(dir.Path().string());
  rows index;
  FakeClock clock;
  const Time start = clock.Now();
  // Sixteen pictures last 0.64 s, far below the 10 s duration, so every fragment lands in a single
  // file.
  auto sink = newRecordingSink(models::Camera{.ID = models::UUID::New()},
                               Config{.SegmentDuration = std::chrono::seconds(10)}, index, files,
                               nullptr, nullptr, log::Logger(), clock);
  testing::Stream video = testing::LoadVideo(false);
  auto audio = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
  ASSERT_GE(video.aus.size(), kFrames);
  sink->OnVideoParams(video.params);
  sink->OnAudioConfig(AudioCodec::AAC, audio.asc);
  for (size_t i = 0; i < kFrames; ++i) {
    // Filler data (NAL type 12) makes the picture as large as a camera's at
    // that rate; every fourth is larger than the bound by itself.
    testfixtures::AccessUnit au = video.aus[i];
    // Pictures 3, 7, 11 and 15 get 5 MiB and the others 1.5 MiB. The 0xFF bytes cannot form a
    // start code; the first byte becomes the NAL header and the last holds the stop bit.
    testfixtures::Nal filler(i % 4 == 3 ? 5 * kMiB : 3 * kMiB / 2, 0xFF);
    filler.front() = 0x0C;
    filler.back() = 0x80;
    au.push_back(std::move(filler));
    int64_t t = int64_t(i) * kFrame90k;
    clock.Set(start + std::chrono::microseconds(t * 1000 / 90));
    ASSERT_TRUE(sink->OnFrame(NewFrame(video.params.Codec, au, t, t)));
    // One AAC frame per picture, stamped at the picture's time, so audio is sparser than its real
    // 1920-tick spacing; the checks below compare video times only.
    ASSERT_TRUE(sink->OnAudioFrame(std::make_shared<const AudioFrame>(
        AudioFrame{AudioCodec::AAC, {audio.frames[i]}, int64_t(i) * kFrame90k})));
  }
  sink->Close(Context::Background());

  auto segs = index.All();
  ASSERT_EQ(segs.size(), 1u);
  fs::path file = fs::path(segs[0].StoragePath) / segs[0].StorageKey;
  std::string text = testsupport::ReadFile(file);
  Bytes data(text.begin(), text.end());
  auto init = fmp4::ParseInit(data);
  ASSERT_TRUE(init) << init.error();
  auto frags = fmp4::ParseFragments(data, *init);
  ASSERT_TRUE(frags) << frags.error();
  // Without splitting on bytes, these few pictures could sit in one fragment; more than eight
  // shows that the bound took effect.
  EXPECT_GT(frags->size(), kFrames / 2);
  size_t videoSamples = 0;
  for (size_t f = 0; f < frags->size(); ++f) {
    // Payload is summed over both tracks, as the bound covers them together. An oversized picture
    // passes only when alone: one audio sample beside it makes samples 2 and fails the check.
    size_t bytes = 0, samples = 0;
    for (const fmp4::TrackFragment& tf : (*frags)[f].trafs) {
      samples += tf.samples.size();
      if (tf.track_id == mp4Writer::kVideoTrackID) videoSamples += tf.samples.size();
      for (const fmp4::Sample& s : tf.samples) bytes += s.payload.size();
    }
    EXPECT_TRUE(bytes <= recordingSink::kMaxPendingBytes || samples == 1)
        << "fragment " << f << ": " << samples << " samples, " << bytes << " bytes";
  }
  // Splitting must not lose or repeat a picture.
  EXPECT_EQ(videoSamples, kFrames);

  Probe p = probe(file);
  ASSERT_EQ(p.dts["video"].size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(p.dts["video"][i], int64_t(i) * kFrame90k) << "video packet " << i;
  }
  expectDecodes(file);
}

}  // namespace
}  // namespace nvr::capture
