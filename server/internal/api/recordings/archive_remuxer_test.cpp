/*
 * Runs segment files built in memory through the remuxer and the fragment reader, and compares
 * sequence numbers, decode times, durations and codec strings with expected values. A file goes in
 * through takeSegment, which hands its init part to the remuxer; RemuxParts then edits the parsed
 * fragments in place and serialises them, and readBack parses the result again. One remuxer
 * carries its state from file to file, so the order of calls within a test matters. Parsed
 * fragments borrow from the file's bytes, which have to outlive them.
 */
#include "server/internal/api/recordings/archive_remuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "server/internal/api/recordings/archive_testing.h"
#include "server/platform/codec/h265.h"

namespace nvr::api {
namespace {

using namespace std::chrono_literals;
using testing::makeSegmentFile;
using testing::segmentShape;

// The first base time of each track and the sequence number of each
// fragment, read back from serialised fragments.
struct remuxed {
  std::vector<uint32_t> seqs;
  std::map<uint32_t, std::vector<uint64_t>> bases;  // by track id
};

// The serialised parts hold no init of their own, so the tracks come from the source file, and the
// ids in the result are that file's numbering.
remuxed readBack(const fmp4::Bytes& file, const std::vector<fmp4::Bytes>& parts) {
  remuxed out;
  auto init = fmp4::ParseInit(file);
  EXPECT_TRUE(init) << init.error();
  for (const fmp4::Bytes& p : parts) {
    auto frags = fmp4::ParseFragments(p, *init);
    EXPECT_TRUE(frags && frags->size() == 1);
    out.seqs.push_back(frags->front().seq);
    for (const auto& tf : frags->front().trafs) out.bases[tf.track_id].push_back(tf.base_time);
  }
  return out;
}

// A whole segment file as the archive reads it: `rx` takes its init part;
// its fragments, their payloads borrowing from `file`.
std::vector<fmp4::Fragment> takeSegment(archiveRemuxer& rx, const fmp4::Bytes& file) {
  fmp4::FragmentReader reader(testing::memorySource{file}, kArchiveReadLimits);
  Status st = reader.ReadInit();
  EXPECT_TRUE(st) << st.error();
  rx.TakeInit(reader.InitBytes(), reader.Tracks());
  // Parsed from the whole file, not through the reader: the reader's fragments last only until its
  // next call, and these must outlive the reader itself.
  auto parts = fmp4::ParseFragments(file, reader.Tracks());
  EXPECT_TRUE(parts) << parts.error();
  return parts ? std::move(*parts) : std::vector<fmp4::Fragment>{};
}

// The returned buffers are RemuxParts' own, so `file` may be a temporary that dies after the call.
std::vector<fmp4::Bytes> remux(archiveRemuxer& rx, const fmp4::Bytes& file) {
  std::vector<fmp4::Fragment> seg = takeSegment(rx, file);
  auto parts = rx.RemuxParts(seg);
  EXPECT_TRUE(parts) << parts.error();
  return *parts;
}

TEST(ArchiveRemuxer, SegmentsFollowOnBackToBack) {
  // Tracks are known by codec: the second file numbers audio 1 and video 2.
  fmp4::Bytes a = makeSegmentFile({.seconds = 10, .fragmentSeconds = 5});
  fmp4::Bytes b =
      makeSegmentFile({.seconds = 10, .fragmentSeconds = 5, .videoTrackID = 2, .audioTrackID = 1});
  archiveRemuxer rx;
  remuxed first = readBack(a, remux(rx, a));
  remuxed second = readBack(b, remux(rx, b));
  EXPECT_EQ(first.seqs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(second.seqs, (std::vector<uint32_t>{3, 4}));
  // Video runs at 90 kHz: 5 s a fragment is 450000 ticks, and the second file starts at 10 s,
  // 900000.
  EXPECT_EQ(first.bases[1], (std::vector<uint64_t>{0, 450000}));
  EXPECT_EQ(second.bases[2], (std::vector<uint64_t>{900000, 1350000}));
  // Audio runs on by its own durations (whole AAC frames).
  const uint64_t audioRate = testing::elementaryStreams::get().aac.sample_rate;
  ASSERT_EQ(second.bases[1].size(), 2u);
  // Fragment 2 holds the whole frames of 10 s less those of 5 s. At 16 kHz that would be 156 - 78
  // = 78 frames, 79872 ticks; dividing before multiplying drops the part frames.
  EXPECT_EQ(second.bases[1][0],
            first.bases[2][1] + (10 * audioRate / 1024 - 5 * audioRate / 1024) * 1024);
  EXPECT_EQ(rx.CodecString(), "avc1.64000c,mp4a.40.2");
}

TEST(ArchiveRemuxer, SeekToPlacesTheTimelineAndOnlyRaisesTheSequence) {
  fmp4::Bytes file = makeSegmentFile({.seconds = 2, .audioTimescale = 16000});
  archiveRemuxer rx;
  // The segment is taken before the seek because SeekTo converts with the time scales from
  // TakeInit, which are 0 until then.
  std::vector<fmp4::Fragment> seg = takeSegment(rx, file);
  rx.SeekTo(2500ms);
  EXPECT_EQ(rx.VideoBaseTime(), 225000u);
  EXPECT_EQ(rx.AudioBaseTime(), 40000u);
  auto parts = rx.RemuxParts(seg);
  ASSERT_TRUE(parts);
  remuxed got = readBack(file, *parts);
  // 2500 ms in steps of 10 ms gives 250, and RemuxParts adds one before it numbers a fragment. The
  // file's second fragment takes 252.
  EXPECT_EQ(got.seqs.front(), 251u);
  EXPECT_EQ(got.bases[1].front(), 225000u);
  EXPECT_EQ(got.bases[2].front(), 40000u);

  rx.SeekTo(-5s);  // counts as 0; the sequence stays
  EXPECT_EQ(rx.VideoBaseTime(), 0u);
  EXPECT_EQ(rx.SeqNum(), 252u);
  // Far offsets do not overflow: 200 years at 90 kHz.
  rx.SeekTo(std::chrono::hours(24 * 365 * 200));
  // The offset is about 6.3e18 ns, which still fits 64 bits, but times 90000 it would not; ticksAt
  // multiplies the seconds and the remainder apart. The uint64_t here keeps the expected product
  // from overflowing an int.
  EXPECT_EQ(rx.VideoBaseTime(), uint64_t(24) * 365 * 200 * 3600 * 90000);
}

TEST(ArchiveRemuxer, AudioAppearingLateStartsAtTheVideoTime) {
  archiveRemuxer rx;
  // A video-only segment leaves hadVideo_ set and hadAudio_ clear, the state in which the next
  // TakeInit moves the audio base up to the video's.
  remux(rx, makeSegmentFile({.audio = false, .seconds = 4}));
  fmp4::Bytes withAudio = makeSegmentFile({.seconds = 2, .audioTimescale = 16000});
  remuxed got = readBack(withAudio, remux(rx, withAudio));
  EXPECT_EQ(got.bases[1].front(), 360000u);
  EXPECT_EQ(got.bases[2].front(), 64000u);  // 4 s at 16 kHz, not 0
}

// Segment files of every shape the recorder writes, read a fragment at a
// time in pieces of any size: the fragments a whole-file read finds, the
// complete ones of a file cut short, and a fragment over the bound refused.
TEST(SegmentFileReading, EveryShapeAFragmentAtATime) {
  const fmp4::Bytes plain = makeSegmentFile({.seconds = 4});
  // A file of no seconds is the init part alone, so its size is where the first moof of `plain`
  // begins.
  const size_t initEnd = makeSegmentFile({.seconds = 0}).size();
  // Takes `b` by value, so that `plain` stays whole for the other cases.
  auto with = [](fmp4::Bytes b, std::string_view more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
  };
  struct Case {
    std::string name;
    fmp4::Bytes file;
    size_t fragments;  // complete ones, read
    bool truncated = false;
    std::string error = "";  // the start of a refusal
  };
  // At 25 frames a second, 2 s with a frame a fragment makes 50, and audio apart doubles 4 to 8.
  // The frames over the bound are 33554432 / 50 + 1 = 671089 bytes, so 50 of them come to
  // 33554450, just past it. Strings with zero bytes are given their length, or they would end at
  // the first one.
  const Case cases[] = {
      {"init only", makeSegmentFile({.seconds = 0}), 0},
      {"1 s fragments", plain, 4},
      {"a fragment a frame", makeSegmentFile({.seconds = 2, .fragmentFrames = 1}), 50},
      {"audio in fragments of its own", makeSegmentFile({.seconds = 4, .audioApart = true}), 8},
      {"video only, h265", makeSegmentFile({.h265 = true, .audio = false, .seconds = 2}), 2},
      {"one fragment of 10 s", makeSegmentFile({.seconds = 10, .fragmentSeconds = 10}), 1},
      {"cut inside the last mdat", fmp4::Bytes(plain.begin(), plain.end() - 100), 3, true},
      {"cut inside the first moof", fmp4::Bytes(plain.begin(), plain.begin() + long(initEnd) + 40),
       0, true},
      {"cut inside the next box's header", with(plain, std::string(3, '\0')), 4, true},
      {"a box between fragments",
       with(plain, std::string("\0\0\0\x0c"
                               "free"
                               "abcd",
                               12)),
       4},
      {"a fragment over the bound",
       makeSegmentFile({.audio = false,
                        .seconds = 2,
                        .fragmentSeconds = 2,
                        .frameBytes = kArchiveReadLimits.fragment / 50 + 1}),
       0, false, "fragment over 33554432 bytes"},
      {"not a segment file", fmp4::Bytes(100, 0x42), 0, false, "parse init: "},
  };
  for (const Case& c : cases) {
    // The small odd size makes reads end at shifting places inside headers and payloads.
    for (size_t piece : {size_t(1) << 20, size_t(4093)}) {
      SCOPED_TRACE(fmt::format("{}, read {} bytes at a time", c.name, piece));
      fmp4::FragmentReader reader(testing::memorySource{c.file, piece}, kArchiveReadLimits);
      Status st = reader.ReadInit();
      // This refusal comes from ReadInit, so there are no fragments to go on to; the one for size
      // comes later, from nextFragment.
      if (c.error.starts_with("parse init")) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error();
        continue;
      }
      ASSERT_TRUE(st) << st.error();
      // Up to the end of the first moov, walking the top-level boxes.
      size_t moovEnd = 0;
      // The type is read first and the box stepped over after, so the loop leaves moovEnd just
      // past the moov. The size is the big-endian 32 bits at the head of the box.
      for (std::string type; type != "moov";) {
        type.assign(c.file.begin() + long(moovEnd) + 4, c.file.begin() + long(moovEnd) + 8);
        moovEnd += size_t(c.file[moovEnd]) << 24 | size_t(c.file[moovEnd + 1]) << 16 |
                   size_t(c.file[moovEnd + 2]) << 8 | c.file[moovEnd + 3];
      }
      EXPECT_TRUE(std::ranges::equal(reader.InitBytes(), std::span(c.file).first(moovEnd)));
      // Each fragment's track fragments and video samples, as a whole-file
      // read finds them (in the file it was cut from).
      auto whole = fmp4::ParseFragments(c.truncated ? plain : c.file, reader.Tracks());
      // For a refused file the whole-file read may succeed or fail; its outcome is not compared.
      ASSERT_TRUE(whole || !c.error.empty());
      std::vector<size_t> want, got;
      for (const auto& f : whole ? *whole : std::vector<fmp4::Fragment>{}) {
        // One number stands for a fragment: 2 track fragments with 25 samples in the first give
        // 252.
        want.push_back(f.trafs.size() + 10 * f.trafs[0].samples.size());
      }
      // Declared outside the loop because its last value tells how the reading ended: an error, or
      // an empty optional at the end of the file.
      Result<std::optional<fmp4::Fragment>> f;
      while ((f = nextFragment(reader)) && *f) {
        got.push_back((*f)->trafs.size() + 10 * (*f)->trafs[0].samples.size());
      }
      if (!c.error.empty()) {
        ASSERT_FALSE(f);
        EXPECT_TRUE(f.error().Message().starts_with(c.error)) << f.error();
        continue;
      }
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(got.size(), c.fragments);
      EXPECT_EQ(reader.Truncated(), c.truncated);
      // For a cut file `want` came from the uncut one, so it is shortened to the fragments that
      // are complete: 4 down to 3 or 0.
      want.resize(c.fragments);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ArchiveRemuxer, DropBeforeCutsAtTheLastKeyframe) {
  // 1 s fragments, keyframes every second: 2.5 s cuts at 2 s.
  fmp4::Bytes file = makeSegmentFile({.seconds = 4, .audioTimescale = 16000});
  archiveRemuxer rx;
  std::vector<fmp4::Fragment> seg = takeSegment(rx, file);
  rx.DropBefore(seg, 2500ms);
  // The limit is 225000 ticks and the keyframes lie at 0, 90000, 180000 and 270000, so the cut is
  // 180000. The first two fragments lose all their samples and are erased.
  ASSERT_EQ(seg.size(), 2u);
  EXPECT_FALSE(seg[0].trafs[0].samples[0].non_sync);
  EXPECT_EQ(seg[0].trafs[0].samples.size(), 25u);
  // Audio from 2 s: 64000 - 32000 ticks left of the 4 s.
  uint64_t audio = 0;
  for (const auto& f : seg) {
    for (const auto& s : f.trafs[1].samples) audio += s.duration;
  }
  // Samples go while their start is before 32000. The 32nd starts at 31744, so it goes too, and 62
  // - 32 = 30 frames, 30720 ticks, are left.
  EXPECT_EQ(audio, uint64_t(64000 / 1024) * 1024 - uint64_t(32000 / 1024 + 1) * 1024);
}

// Per track of a segment: how many samples, how long in all, the shortest.
struct trackTiming {
  size_t samples = 0;
  uint64_t ticks = 0;
  // Starts at the maximum so that the first sample always replaces it; a track without samples
  // keeps it.
  uint32_t shortest = UINT32_MAX;
  bool operator==(const trackTiming&) const = default;
};
std::map<uint32_t, trackTiming> timingOf(const std::vector<fmp4::Fragment>& parts) {
  std::map<uint32_t, trackTiming> out;
  for (const auto& f : parts) {
    for (const auto& tf : f.trafs) {
      trackTiming& t = out[tf.track_id];
      for (const auto& s : tf.samples) {
        ++t.samples;
        t.ticks += s.duration;
        t.shortest = std::min(t.shortest, s.duration);
      }
    }
  }
  return out;
}

TEST(ArchiveRemuxer, FitWithinShortensASegmentToItsSpanKeepingEverySample) {
  // 2 s: 50 frames of 3600 ticks, 31 AAC frames of 1024 at 16 kHz.
  fmp4::Bytes file = makeSegmentFile({.seconds = 2, .audioTimescale = 16000});
  struct Case {
    std::string name;
    std::chrono::nanoseconds span;
    uint64_t videoTicks, audioTicks;
  };
  // 1960 ms is 176400 video and 31360 audio ticks, both under the media. 1984 ms is 31744 audio
  // ticks, exactly what there is, so only video shrinks. 20 us is 1 video tick and 0 audio ticks,
  // fewer than the samples, so both tracks are left alone.
  const Case cases[] = {
      {"longer than the media", 3s, 180000, 31744},
      {"as long as the media", 2s, 180000, 31744},
      {"a frame short", 1960ms, 176400, 31360},
      {"short of the video only", 1984ms, 178560, 31744},
      {"less than a tick a sample", 20us, 180000, 31744},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    archiveRemuxer rx;
    // Parsed anew for each case, since FitWithin changes the durations in place.
    std::vector<fmp4::Fragment> seg = takeSegment(rx, file);
    rx.FitWithin(seg, c.span);
    auto got = timingOf(seg);
    EXPECT_EQ(got[1].samples, 50u);
    EXPECT_EQ(got[1].ticks, c.videoTicks);
    // Shows that the loss is spread: at 1960 ms a frame shrinks from 3600 to about 3528 ticks,
    // where taking it all from the last frame would leave that one with 0.
    EXPECT_GT(got[1].shortest, 3400u);
    EXPECT_EQ(got[2].samples, 31u);
    EXPECT_EQ(got[2].ticks, c.audioTicks);
    EXPECT_GT(got[2].shortest, 1000u);
  }
}

TEST(CodecStrings, FromInit) {
  const auto& es = testing::elementaryStreams::get();
  fmp4::Track video{.id = 1, .timescale = 90000, .codec = es.h264};
  fmp4::Track hevc{.id = 1, .timescale = 90000, .codec = es.h265};
  fmp4::Track shortVPS{.id = 1, .timescale = 90000, .codec = fmp4::H265{.vps = fmp4::Bytes(17, 1)}};
  fmp4::Track shortSPS{.id = 1, .timescale = 90000, .codec = fmp4::H264{.sps = {0x67, 0x64}}};
  // The object type is the top 5 bits of the first byte: 0x11 gives 2, 0x01 gives 0, which is
  // named as 2, and 0x2B gives 5.
  fmp4::Track aac{.id = 2, .timescale = 48000, .codec = fmp4::Aac{{0x11, 0x90}}};
  fmp4::Track aot0{.id = 2, .timescale = 48000, .codec = fmp4::Aac{{0x01, 0x90}}};
  fmp4::Track heAAC{.id = 2, .timescale = 48000, .codec = fmp4::Aac{{0x2B, 0x11}}};
  fmp4::Track other{.id = 3, .codec = fmp4::Unknown{.handler = fmp4::FourCC("text")}};
  struct Case {
    std::string name;
    std::vector<fmp4::Track> tracks;
    std::string want;
  };
  // Each video track overwrites the one before it, and an empty video string empties the whole
  // result, audio included; hence the blanks for the short SPS and for audio alone.
  const Case cases[] = {
      {"h264", {video}, "avc1.64000c"},
      {"h264 + aac", {video, aac}, "avc1.64000c,mp4a.40.2"},
      {"aac before video", {aac, video}, "avc1.64000c,mp4a.40.2"},
      {"object type 0", {video, aot0}, "avc1.64000c,mp4a.40.2"},
      {"object type 5", {video, heAAC}, "avc1.64000c,mp4a.40.5"},
      {"h265 archive form", {hevc}, codec::H265CodecString(es.h265.vps, false)},
      {"h265 short vps", {shortVPS, aac}, "hev1.1.6.L93.B0,mp4a.40.2"},
      {"short sps", {shortSPS, aac}, ""},
      {"audio only", {aac}, ""},
      {"unknown only", {other}, ""},
      {"later video wins", {hevc, video, other}, "avc1.64000c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codecStringFromInit({c.tracks}), c.want);
  }
  EXPECT_EQ(h265CodecStringFromVPS(es.h265.vps).find('.', 0), 4u);
}

}  // namespace
}  // namespace nvr::api
