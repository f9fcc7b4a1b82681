/*
 * Drives the segment writer with fixture pictures and AAC units, then reads the resulting bytes
 * back to compare boxes, samples, durations and offsets. The file is in memory except in one test
 * that needs a real one. Failure cases set switches on the in-memory file, which the test shares
 * with the writer, and then check the error text and whether the file was removed. Steady streams
 * step by 3600 ticks of the 90 kHz clock for video and 1920 for audio, which is 1024 samples at 48
 * kHz.
 */
#include "server/internal/capture/mp4_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>

#include "server/internal/capture/local_files_test_util.h"
#include "server/internal/capture/mp4_writer_test_util.h"
#include "server/platform/fmp4/fmp4.h"
#include "test/support/files.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::capture {
namespace {

using testing::LoadVideo;
using testing::MemFile;
using testing::MemFileWriter;

const Time kStart = Time(std::chrono::seconds(1'700'000'000));

// The test holds the file together with the writer's MemFileWriter, so bytes and flags can still
// be read after a close. w stays null when creation failed.
struct Opened {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  std::unique_ptr<mp4Writer> w;
};

Opened open(const VideoParams& params, std::span<const uint8_t> asc) {
  Opened o;
  auto w = newMP4Writer(std::make_unique<MemFileWriter>(o.file), "cam/2023-11-14/1.mp4", kStart,
                        params, asc);
  // EXPECT, not ASSERT: gtest's fatal checks return without a value and do not compile in a
  // function that returns one. Callers test w themselves.
  EXPECT_TRUE(w) << w.error();
  if (w) o.w = std::move(*w);
  return o;
}

const testing::Stream& h264() {
  // Loaded on first use and then shared, so references into its access units hold for the whole
  // run.
  static testing::Stream s = LoadVideo(false);
  return s;
}

// The sample payloads in frags are views into data, which is why the two travel together. Moving a
// Parsed keeps the vector's buffer and the views; a copy's views would still point into the
// source's buffer.
struct Parsed {
  Bytes data;
  fmp4::Init init;
  std::vector<fmp4::Fragment> frags;
};

Parsed parse(MemFile& f) {
  Parsed p;
  p.data = f.Data();
  auto init = fmp4::ParseInit(p.data);
  EXPECT_TRUE(init) << init.error();
  // Returns with no fragments after a failure, so the callers' check of the fragment count stops
  // them before they index into it.
  if (!init) return p;
  p.init = *init;
  auto frags = fmp4::ParseFragments(p.data, p.init);
  EXPECT_TRUE(frags) << frags.error();
  if (frags) p.frags = std::move(*frags);
  return p;
}

// A recorded video sample: each unit after its 4-byte big-endian length.
template <class Units>
Bytes lengthPrefixed(const Units& units) {
  Bytes out;
  for (ByteView nal : units) {
    // A unit of 300 bytes is preceded by 00 00 01 2C.
    uint32_t len = uint32_t(nal.size());
    out.insert(out.end(),
               {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// One line per box: nesting, type, size, and the body of leaf boxes in hex.
void describe(std::span<const uint8_t> data, int depth, std::string& out) {
  static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "dinf",
                                                   "stbl", "mvex", "moof", "traf"};
  // Boxes with fields before their children, and how many bytes of them.
  static const std::map<std::string, size_t> prefixed = {
      {"stsd", 8}, {"dref", 8}, {"avc1", 78}, {"hvc1", 78}, {"mp4a", 28}};
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    uint32_t size = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) |
                    (uint32_t(data[pos + 2]) << 8) | data[pos + 3];
    std::string type(reinterpret_cast<const char*>(&data[pos + 4]), 4);
    // These two checks keep the walk in bounds: a size below 8 would make size - 8 wrap around,
    // and a size of 0 would never move pos on. A failed check leaves this level of the recursion
    // only, but the test is marked as failed.
    ASSERT_GE(size, 8u);
    ASSERT_LE(pos + size, data.size());
    auto body = data.subspan(pos + 8, size - 8);
    out += std::string(size_t(depth) * 2, ' ') + type + " " + std::to_string(size);
    auto hex = [&](std::span<const uint8_t> b) {
      out += ":";
      for (uint8_t x : b) out += fmt::format(" {:02x}", x);
    };
    if (containers.contains(type)) {
      out += "\n";
      describe(body, depth + 1, out);
    } else if (auto it = prefixed.find(type); it != prefixed.end()) {
      // The fields ahead of the children are printed on the box's own line, and the recursion
      // starts right behind them. Starting at the body itself would read those fields as a box
      // header.
      hex(body.first(it->second));
      out += "\n";
      describe(body.subspan(it->second), depth + 1, out);
    } else if (type == "mdat") {
      // The media bytes stay out of the description and only their size is compared; other tests
      // check the payloads.
      out += "\n";
    } else {
      hex(body);
      out += "\n";
    }
    pos += size;
  }
}

// The recorded layout, box by box, against the description checked in beside
// the fixtures (NVR_UPDATE_GOLDEN=1 rewrites it after a deliberate change).
TEST(MP4Writer, RecordedLayoutMatchesTheCheckedInDescription) {
  // Three fragments of different shape come out of this: video with audio, audio alone, and video
  // alone.
  Opened o = open(h264().params, testfixtures::AacFixture().asc);
  ASSERT_TRUE(o.w);
  auto writeVideo = [&](int i) {
    o.w->writeVideoAU(
        NewFrame(VideoCodec::H264, h264().aus[size_t(i)], int64_t(i) * 3600, int64_t(i) * 3600));
  };
  for (int i = 0; i < 3; ++i) writeVideo(i);
  for (int i = 0; i < 4; ++i)
    o.w->writeAudioAU(testfixtures::AacFixture().frames[size_t(i)], int64_t(i) * 1920);
  ASSERT_TRUE(o.w->flush());
  o.w->writeAudioAU(testfixtures::AacFixture().frames[4], 4 * 1920);  // an audio-only fragment
  ASSERT_TRUE(o.w->flush());
  for (int i = 3; i < 5; ++i) writeVideo(i);
  // Pictures 3 and 4 are still pending, so close writes them as the third fragment.
  auto size = o.w->close();
  ASSERT_TRUE(size) << size.error();

  std::string got;
  describe(o.file->Data(), 0, got);
  std::string path = testsupport::SourcePath("test/fixtures/fmp4/layout_h264_aac.txt").string();
  // The temporary stream is closed at the end of this statement, so the file is complete when it
  // is read below. In such a run the comparison matches what was just written.
  if (std::getenv("NVR_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  std::string want((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, want);
}

TEST(MP4Writer, KeyframesAreSyncSamplesAndPayloadsAreLengthPrefixed) {
  Opened o = open(h264().params, {});
  ASSERT_TRUE(o.w);
  EXPECT_FALSE(o.w->hasAudio());
  const size_t n = 30;  // a keyframe at 0 and 25
  for (size_t i = 0; i < n; ++i) {
    o.w->writeVideoAU(
        NewFrame(h264().params.Codec, h264().aus[i], int64_t(i) * 3600, int64_t(i) * 3600));
  }
  // Nothing was flushed before, so all 30 pictures land in the one fragment that is checked below.
  ASSERT_TRUE(o.w->close());
  Parsed p = parse(*o.file);
  ASSERT_EQ(p.init.tracks.size(), 1u);
  EXPECT_EQ(p.init.tracks[0].width, 320);
  EXPECT_EQ(p.init.tracks[0].height, 180);
  ASSERT_EQ(p.frags.size(), 1u);
  ASSERT_EQ(p.frags[0].trafs.size(), 1u);
  const auto& samples = p.frags[0].trafs[0].samples;
  ASSERT_EQ(samples.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].non_sync, !h264().keyframes[i]);
    // The recorded sample leaves out the parameter sets, which the init segment already has, so
    // the expected bytes go through the profile's filter as well.
    Bytes want =
        lengthPrefixed(h264().params.Profile->FilterNonVCL(testfixtures::Views(h264().aus[i])));
    EXPECT_TRUE(std::ranges::equal(samples[i].payload, want));
  }
  EXPECT_FALSE(samples[0].non_sync);
  EXPECT_FALSE(samples[25].non_sync);
}

// Video runs come first, audio after, in one moof; tfdt runs on per track.
TEST(MP4Writer, InterleavesAudioAfterVideoWithRunningDecodeTimes) {
  Opened o = open(h264().params, testfixtures::AacFixture().asc);
  ASSERT_TRUE(o.w);
  size_t a = 0;
  for (int frag = 0; frag < 3; ++frag) {
    for (int i = 0; i < 5; ++i) {
      int64_t t = int64_t(frag * 5 + i) * 3600;
      o.w->writeVideoAU(NewFrame(h264().params.Codec, h264().aus[size_t(frag * 5 + i)], t, t));
      // Audio catches up to the end of the current picture. The runs differ in length: the first
      // fragment ends at 18000 and takes units 0 to 9, the second ends at 36000 and takes 10 to
      // 18, since unit 19 would start at 36480.
      for (; int64_t(a) * 1920 < t + 3600; ++a)
        o.w->writeAudioAU(testfixtures::AacFixture().frames[a], int64_t(a) * 1920);
    }
    ASSERT_TRUE(o.w->flush());
  }
  // Nothing is pending any more, so close adds no fourth fragment.
  ASSERT_TRUE(o.w->close());
  Parsed p = parse(*o.file);
  ASSERT_EQ(p.init.tracks.size(), 2u);
  EXPECT_EQ(p.init.tracks[1].timescale, 48000u);
  ASSERT_EQ(p.frags.size(), 3u);
  // Sums of the durations read so far, each in its track's own timescale. A fragment has to start
  // where the one before ended, so the video base times are 0, 18000 and 36000.
  uint64_t videoTime = 0, audioTime = 0;
  for (size_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const auto& frag = p.frags[f];
    EXPECT_EQ(frag.seq, f + 1);
    ASSERT_EQ(frag.trafs.size(), 2u);
    EXPECT_EQ(frag.trafs[0].track_id, 1u);
    EXPECT_EQ(frag.trafs[1].track_id, 2u);
    EXPECT_EQ(frag.trafs[0].base_time, videoTime);
    EXPECT_EQ(frag.trafs[1].base_time, audioTime);
    // The last video payload of the run ends where the first audio payload begins.
    const auto& lastVideo = frag.trafs[0].samples.back().payload;
    EXPECT_EQ(lastVideo.data() + lastVideo.size(), frag.trafs[1].samples.front().payload.data());
    for (const auto& s : frag.trafs[0].samples) videoTime += s.duration;
    for (const auto& s : frag.trafs[1].samples) {
      EXPECT_EQ(s.duration, 1024u);
      audioTime += s.duration;
    }
  }
  EXPECT_EQ(videoTime, 15u * 3600);
}

// Writes the fixture's pictures over and over until the pending samples hold
// `bytes`; gives how many were written.
size_t writeAtLeast(mp4Writer& w, size_t bytes) {
  size_t n = 0;
  for (size_t pending = 0; pending < bytes; ++n) {
    // The pictures start over when the fixture runs out, while the times follow n and keep rising.
    const auto& au = h264().aus[n % h264().aus.size()];
    w.writeVideoAU(NewFrame(h264().params.Codec, au, int64_t(n) * 3600, int64_t(n) * 3600));
    for (const Bytes& nal : au) pending += nal.size();
  }
  return n;
}

// A fragment of more pieces than one writev takes reaches a real file as one
// moof + mdat, the same samples in the same order.
TEST(MP4Writer, AFragmentOfMorePiecesThanOneWriteTakesKeepsItsLayout) {
  testsupport::TempDir dir("nvr-mp4-writer");
  testing::localFiles files(dir.Path().string());
  const std::string key = "cam/2023-11-14/1.mp4";
  auto created = files.Create(models::UUID::New(), key);
  ASSERT_TRUE(created) << created.error();
  auto w = newMP4Writer(std::move(created->file), key, kStart, h264().params, {});
  ASSERT_TRUE(w) << w.error();
  // With Linux's IOV_MAX of 1024 this is 1536 samples, so at least 3072 pieces: three times what
  // one call takes.
  const size_t n = 3 * IOV_MAX / 2;  // two pieces a sample at least: its length and a unit
  for (size_t i = 0; i < n; ++i) {
    const auto& au = h264().aus[i % h264().aus.size()];
    (*w)->writeVideoAU(NewFrame(h264().params.Codec, au, int64_t(i) * 3600, int64_t(i) * 3600));
  }
  ASSERT_TRUE((*w)->close());
  // Serves as a holder for the bytes read from disk, because parse takes a MemFile.
  MemFile read;
  std::string text = testsupport::ReadFile(dir.Path() / key);
  read.data.assign(text.begin(), text.end());
  Parsed p = parse(read);
  ASSERT_EQ(p.frags.size(), 1u);
  const auto& samples = p.frags[0].trafs.at(0).samples;
  ASSERT_EQ(samples.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const auto& au = h264().aus[i % h264().aus.size()];
    Bytes want = lengthPrefixed(h264().params.Profile->FilterNonVCL(testfixtures::Views(au)));
    ASSERT_TRUE(std::ranges::equal(samples[i].payload, want)) << i;
  }
}

TEST(MP4Writer, KeepsDecodeTimesRising) {
  struct Case {
    std::string_view name;
    std::vector<int64_t> dts;
    std::vector<uint32_t> durations;
  };
  // Durations follow from the corrected decode times, and the last sample repeats the step before
  // it. The repeat case becomes 0, 3600, 7200, 9000, so its third step is 1800. Backwards becomes
  // 0, 3000, 6000, 9000. With no step known, 500, 500, 4000 becomes 500, 501, 4000. A single
  // sample has no step to repeat and gets the default of 3000.
  for (const Case& c : {
           Case{"steady", {0, 3600, 7200}, {3600, 3600, 3600}},
           Case{"repeat takes the last step", {0, 3600, 3600, 9000}, {3600, 3600, 1800, 1800}},
           Case{"backwards takes the last step", {0, 3000, 1000, 9000}, {3000, 3000, 3000, 3000}},
           Case{"no step yet: plus one", {500, 500, 4000}, {1, 3499, 3499}},
           Case{"single sample", {100}, {3000}},
       }) {
    SCOPED_TRACE(c.name);
    Opened o = open(h264().params, {});
    ASSERT_TRUE(o.w);
    for (size_t i = 0; i < c.dts.size(); ++i) {
      // Each PTS lies 7200 after its given DTS, so a corrected decode time shows up as a changed
      // offset.
      o.w->writeVideoAU(NewFrame(h264().params.Codec, h264().aus[i], c.dts[i] + 7200, c.dts[i]));
    }
    ASSERT_TRUE(o.w->close());
    Parsed p = parse(*o.file);
    ASSERT_EQ(p.frags.size(), 1u);
    std::vector<uint32_t> durations;
    for (const auto& s : p.frags[0].trafs[0].samples) durations.push_back(s.duration);
    EXPECT_EQ(durations, c.durations);
    // Composition offsets are taken against the corrected decode time.
    int64_t corrected = c.dts[0];
    // Adding up the durations rebuilds the decode times. In the backwards case the third picture
    // has 1000 + 7200 - 6000 = 2200.
    for (size_t i = 0; i < c.dts.size(); ++i) {
      EXPECT_EQ(p.frags[0].trafs[0].samples[i].pts_offset, c.dts[i] + 7200 - corrected);
      corrected += durations[i];
    }
  }
}

TEST(MP4Writer, AudioTimesAndDefaults) {
  Opened o = open(h264().params, testfixtures::AacFixture().asc);
  ASSERT_TRUE(o.w);
  o.w->writeAudioAU(testfixtures::AacFixture().frames[0], 90000);  // one sample only: 1024 ticks
  o.w->writeAudioAU({}, 91920);               // empty units are ignored
  ASSERT_TRUE(o.w->close());
  Parsed p = parse(*o.file);
  ASSERT_EQ(p.frags.size(), 1u);
  // The empty video timeline adds no run, so audio comes first in the fragment but keeps track id
  // 2.
  ASSERT_EQ(p.frags[0].trafs.size(), 1u);
  EXPECT_EQ(p.frags[0].trafs[0].track_id, 2u);
  ASSERT_EQ(p.frags[0].trafs[0].samples.size(), 1u);
  EXPECT_EQ(p.frags[0].trafs[0].samples[0].duration, 1024u);
}

TEST(MP4Writer, AudioConfigThatDoesNotParseOrPlayMeansNoAudioTrack) {
  // A reserved rate index, an explicit rate of 0, a truncated config; one
  // that parses but that players refuse (reserved channel configuration 15).
  for (Bytes asc :
       {Bytes{0x16, 0x88}, Bytes{0x17, 0x80, 0x00, 0x00, 0x08}, Bytes{0x12}, Bytes{0x11, 0xF8}}) {
    Opened o = open(h264().params, asc);
    // A refused audio config must not cost the recording: the writer is still created.
    ASSERT_TRUE(o.w);
    EXPECT_FALSE(o.w->hasAudio());
    o.w->writeAudioAU(testfixtures::AacFixture().frames[0], 0);
    // The unit was dropped rather than held back for a later fragment.
    EXPECT_EQ(o.w->pendingSamples(), 0u);
  }
}

TEST(MP4Writer, CloseLeavesOnlyCompleteDurableFiles) {
  auto writeOne = [](mp4Writer& w) {
    w.writeVideoAU(NewFrame(h264().params.Codec, h264().aus[0], 0, 0));
  };
  {
    SCOPED_TRACE("no samples");
    Opened o = open(h264().params, {});
    // The init segment is in the file by now, yet without a fragment it is not worth keeping.
    auto r = o.w->close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no samples written");
    EXPECT_TRUE(o.file->Removed());
    // A close that failed counts as closed too, so the second call does not touch the file.
    auto again = o.w->close();
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), errWriterClosed));
  }
  {
    SCOPED_TRACE("second close leaves the file alone");
    Opened o = open(h264().params, {});
    writeOne(*o.w);
    ASSERT_TRUE(o.w->close());
    EXPECT_TRUE(Is(o.w->close().error(), errWriterClosed));
    EXPECT_FALSE(o.file->Removed());
  }
  {
    SCOPED_TRACE("flush fails");
    Opened o = open(h264().params, {});
    // Writes are counted from 0, so index 1 is the first fragment.
    o.file->failWritesFrom = 1;  // the init went through
    writeOne(*o.w);
    auto st = o.w->flush();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "write part: disk on fire");
    // A later flush of the kept samples must not append to a torn file.
    o.file->failWritesFrom = -1;
    // The file would accept writes again, so this failure comes from the writer remembering the
    // earlier one.
    ASSERT_FALSE(o.w->close());
    EXPECT_TRUE(o.file->Removed());
  }
  {
    SCOPED_TRACE("the fragment's write fails partway through");
    Opened o = open(h264().params, {});
    o.file->failWritesFrom = 1;
    o.file->tornBytes = 1000;
    // 262144 bytes are far more than the 1000 that reach the file, so the fragment is really cut
    // off in the middle.
    writeAtLeast(*o.w, 256 << 10);
    auto r = o.w->close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "write part: disk on fire");
    EXPECT_TRUE(o.file->Removed());
  }
  {
    SCOPED_TRACE("the fragment's write takes less than it was given");
    Opened o = open(h264().params, {});
    // Set after open, because a shortened init write would already fail the creation.
    o.file->shortWrites = true;
    writeOne(*o.w);
    auto r = o.w->close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "write part: short write");
    EXPECT_TRUE(o.file->Removed());
  }
  {
    SCOPED_TRACE("fsync fails");
    Opened o = open(h264().params, {});
    // The fragment itself is written without trouble; it is the final close that reports the
    // error.
    o.file->failClose = true;
    writeOne(*o.w);
    ASSERT_FALSE(o.w->close());
    EXPECT_TRUE(o.file->Removed());
  }
  {
    SCOPED_TRACE("init fails");
    auto file = std::make_shared<MemFile>();
    file->failWritesFrom = 0;
    // Built by hand, since open expects the creation to succeed. No writer is handed out here, so
    // newMP4Writer has to remove the file itself.
    auto w = newMP4Writer(std::make_unique<MemFileWriter>(file), "k", kStart, h264().params, {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "write init: disk on fire");
    EXPECT_TRUE(file->Removed());
  }
}

}  // namespace
}  // namespace nvr::capture
