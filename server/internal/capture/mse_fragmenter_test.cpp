/*
 * Feeds recorded pictures and AAC frames with invented timestamps straight into an mseSink and
 * checks the messages a subscriber of its MSEHub receives. Parameter sets go in first, then a
 * viewer subscribes, then frames follow; drain() finally empties the viewer's queue and parses
 * each fragment with the init segment that preceded it. Pictures are normally 3600 ticks apart
 * with a keyframe at every 25th index, so most expected values are multiples of 25 pictures or
 * 90000 ticks. What is still pending at the end shows up only in tests that call Close.
 */
#include "server/internal/capture/mse_fragmenter.h"

#include <gtest/gtest.h>

#include "test/fixtures/fmp4/elementary.h"

namespace nvr::capture {
namespace {

struct Stream {
  VideoParams params;
  std::vector<std::vector<Bytes>> aus;  // picture access units, parameter sets removed
  std::vector<bool> keyframes;
};

// Collects the parameter sets of the entire file up front, the last non-empty one of each kind
// winning, so a test can announce them before it sends any picture.
Stream loadVideo(bool h265) {
  const VideoCodecProfile& prof = h265 ? kH265Profile : kH264Profile;
  auto all =
      testfixtures::AccessUnits(testfixtures::ReadFixture(h265 ? "h265.h265" : "h264.h264"), h265);
  Stream s;
  s.params.Codec = prof.Codec;
  s.params.Profile = &prof;
  for (auto& au : all) {
    ParamSets ps = prof.ExtractParams(testfixtures::Views(au));
    if (!ps.SPS.empty()) s.params.SPS.assign(ps.SPS.begin(), ps.SPS.end());
    if (!ps.PPS.empty()) s.params.PPS.assign(ps.PPS.begin(), ps.PPS.end());
    if (!ps.VPS.empty()) s.params.VPS.assign(ps.VPS.begin(), ps.VPS.end());
    // Units without a picture are left out, so an index into aus is also the picture's number and,
    // times 3600, its timestamp.
    if (!prof.HasVideoSlice(testfixtures::Views(au))) continue;
    s.keyframes.push_back(prof.IsKeyframe(testfixtures::Views(au)));
    s.aus.push_back(std::move(au));
  }
  return s;
}

// Loaded on first use and then shared by the tests, hence const: a test that needs a different
// picture or parameter set changes its own copy.
const Stream& h264() {
  static const Stream s = loadVideo(false);
  return s;
}
const Stream& h265() {
  static const Stream s = loadVideo(true);
  return s;
}

// A subscriber's view: every message parsed against the init segment before it.
struct Viewer {
  std::shared_ptr<MSEHub::Queue> q;
  std::vector<Bytes> inits;
  std::vector<fmp4::Fragment> frags;
  std::vector<Bytes> raw;  // fragments' bytes (payload spans point into these)
  std::optional<fmp4::Init> init;

  // Takes what is queued and returns without waiting. An init segment is told from a fragment by
  // the box type in bytes 4 to 7, after the four-byte box size. A failed ASSERT leaves only this
  // function, so the calling test runs on.
  void drain() {
    while (auto m = q->TryRecv()) {
      Bytes msg = **m;
      if (msg.size() >= 8 &&
          std::string_view(reinterpret_cast<const char*>(msg.data()) + 4, 4) == "ftyp") {
        auto parsed = fmp4::ParseInit(msg);
        ASSERT_TRUE(parsed) << parsed.error();
        init = *parsed;
        inits.push_back(std::move(msg));
        continue;
      }
      ASSERT_TRUE(init);
      // The bytes move into raw before they are parsed, so the payload spans refer to storage that
      // outlives this iteration.
      raw.push_back(std::move(msg));
      auto parsed = fmp4::ParseFragments(raw.back(), *init);
      ASSERT_TRUE(parsed) << parsed.error();
      ASSERT_EQ(parsed->size(), 1u);
      frags.push_back(std::move((*parsed)[0]));
    }
  }
  // Finds a track by its id, 1 for video and 2 for audio, and gives null if the fragment lacks it.
  // The pointer leads into frags, so a later drain() may invalidate it.
  const fmp4::TrackFragment* traf(size_t i, uint32_t track) const {
    for (const auto& t : frags[i].trafs) {
      if (t.track_id == track) return &t;
    }
    return nullptr;
  }
};

class MSEFragmenterTest : public ::testing::Test {
 protected:
  // The sink keeps a reference to the hub, so the hub has to be declared first: it is then built
  // before the sink and destroyed after it.
  MSEHub hub;
  mseSink sink{hub, log::Logger()};
  // Held by pointer so that the references subscribe() hands out stay valid when the vector grows.
  std::vector<std::unique_ptr<Viewer>> viewers;

  Viewer& subscribe(std::string id) {
    viewers.push_back(std::make_unique<Viewer>());
    viewers.back()->q = hub.Subscribe(id);
    return *viewers.back();
  }
  // Sends pictures from up to but not including to. Time follows from the index, so successive
  // calls such as 0 to 30 and 30 to 80 join without a gap; offset moves a replayed range to a
  // later time.
  void video(const Stream& s, size_t from, size_t to, int64_t step = 3600, int64_t offset = 0) {
    for (size_t i = from; i < to; ++i) {
      int64_t t = offset + int64_t(i) * step;
      ASSERT_TRUE(sink.OnFrame(NewFrame(s.params.Codec, s.aus[i], t, t)));
    }
  }
};

TEST_F(MSEFragmenterTest, CodecsTextForEachCodecWithAndWithoutAudio) {
  struct Case {
    std::string_view name;
    const Stream& video;
    Bytes asc;
    std::string wantAudio;
  };
  for (const Case& c : {Case{"h264", h264(), {}, ""},
                        Case{"h264 aac", h264(), testfixtures::AacFixture().asc, ",mp4a.40.2"},
                        Case{"h265", h265(), {}, ""},
                        Case{"h265 aac", h265(), testfixtures::AacFixture().asc, ",mp4a.40.2"},
                        Case{"unparsable config", h264(), {0xFF}, ""}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own hub and sink, since a sink would carry the audio config of one case
    // into the next.
    MSEHub h;
    mseSink s(h, log::Logger());
    // The config that cannot be parsed is ignored by OnAudioConfig, which leaves the sample rate
    // at zero, so that case ends up with a video track only.
    if (!c.asc.empty()) s.OnAudioConfig(AudioCodec::AAC, c.asc);
    s.OnVideoParams(c.video.params);
    std::string wantVideo = c.video.params.CodecString();
    EXPECT_TRUE(
        wantVideo.starts_with(c.video.params.Codec == VideoCodec::H264 ? "avc1.64" : "hev1.1.6.L"))
        << wantVideo;
    EXPECT_EQ(h.Codecs(), wantVideo + c.wantAudio);
    // This viewer subscribes after the init segment was set and must still receive it as its first
    // message.
    auto q = h.Subscribe("x");
    auto init = fmp4::ParseInit(**q->TryRecv());
    ASSERT_TRUE(init);
    EXPECT_EQ(init->tracks.size(), c.wantAudio.empty() ? 1u : 2u);
    EXPECT_EQ(init->tracks[0].timescale, 90000u);
    EXPECT_EQ(init->tracks[0].width, 320);
    if (!c.wantAudio.empty()) {
      EXPECT_EQ(init->tracks[1].timescale, 48000u);
    }
  }
}

TEST_F(MSEFragmenterTest, FragmentsStartAtKeyframesAndRunOn) {
  sink.OnVideoParams(h264().params);
  Viewer& v = subscribe("a");
  video(h264(), 0, 100);  // 4 s, a keyframe every second
  // Keyframes 25, 50 and 75 cut three fragments, and Close writes the fourth. Picture 99 has no
  // successor to end it, so its length comes from CompleteLast.
  sink.Close(Context());
  v.drain();
  ASSERT_EQ(v.inits.size(), 1u);
  ASSERT_EQ(v.frags.size(), 4u);
  for (size_t i = 0; i < v.frags.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.frags[i].seq, i + 1);
    const auto* t = v.traf(i, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->base_time, i * 90000);
    ASSERT_EQ(t->samples.size(), 25u);
    EXPECT_FALSE(t->samples[0].non_sync);
    for (size_t k = 1; k < t->samples.size(); ++k) EXPECT_TRUE(t->samples[k].non_sync);
    for (const auto& smp : t->samples) EXPECT_EQ(smp.duration, 3600u);
  }
}

TEST_F(MSEFragmenterTest, AllIntraStreamIsCutOnlyAfterTheMinimumSpacing) {
  sink.OnVideoParams(h264().params);
  Viewer& v = subscribe("a");
  const auto& idr = h264().aus[0];
  for (int i = 0; i < 100; ++i) {
    int64_t t = int64_t(i) * 900;  // a keyframe every 10 ms
    ASSERT_TRUE(sink.OnFrame(NewFrame(VideoCodec::H264, idr, t, t)));
  }
  // There is no Close here: the cuts fall at frames 34 and 68, and the 32 frames from 68 on stay
  // pending and unseen.
  v.drain();
  ASSERT_EQ(v.frags.size(), 2u);
  for (const auto& f : v.frags) {
    // 30000 ticks of 900 each: the 34th keyframe is the first one far enough away.
    EXPECT_EQ(f.trafs[0].samples.size(), 34u);
  }
  EXPECT_EQ(v.traf(1, 1)->base_time, 34u * 900);
}

TEST_F(MSEFragmenterTest, ALateViewerStartsAtTheNextKeyframeAtTimeZero) {
  sink.OnVideoParams(h264().params);
  video(h264(), 0, 30);  // nobody watches: nothing is built
  Viewer& v = subscribe("late");
  // Frames 30 to 49 are dropped while the sink waits for a keyframe. Frame 50 starts the timeline
  // and frame 75 cuts it.
  video(h264(), 30, 80);
  v.drain();
  ASSERT_EQ(v.inits.size(), 1u);
  ASSERT_EQ(v.frags.size(), 1u);  // frames 50..74; 75.. pending
  EXPECT_EQ(v.frags[0].seq, 1u);
  EXPECT_EQ(v.traf(0, 1)->base_time, 0u);
  EXPECT_EQ(v.traf(0, 1)->samples.size(), 25u);
  EXPECT_FALSE(v.traf(0, 1)->samples[0].non_sync);

  // The viewer leaves and another comes: again from a keyframe at time zero, with
  // the sequence numbers running on.
  hub.Unsubscribe("late");
  // The sink notices the departure only when a frame finds no subscriber. These frames make it
  // discard pending pictures 75 to 79 and wait for a keyframe again.
  video(h264(), 80, 100);
  Viewer& w = subscribe("again");
  video(h264(), 0, 30, 3600, 100 * 3600);
  sink.Close(Context());
  w.drain();
  ASSERT_EQ(w.frags.size(), 2u);
  // resetTimeline leaves the sequence number alone; only a new init segment sets it back to zero.
  EXPECT_EQ(w.frags[0].seq, 2u);
  EXPECT_EQ(w.traf(0, 1)->base_time, 0u);
  EXPECT_EQ(w.traf(0, 1)->samples.size(), 25u);
  EXPECT_EQ(w.traf(1, 1)->base_time, 90000u);
}

TEST_F(MSEFragmenterTest, NewParameterSetsSendANewInitAndRestartTheTimeline) {
  sink.OnVideoParams(h264().params);
  Viewer& v = subscribe("a");
  video(h264(), 0, 40);
  sink.OnVideoParams(h264().params);  // unchanged: ignored
  VideoParams changed = h264().params;
  // The extra byte only has to make the PPS differ from the stored one; no picture is decoded in
  // this test.
  changed.PPS.push_back(0x80);
  sink.OnVideoParams(changed);
  video(h264(), 40, 100);
  sink.Close(Context());
  v.drain();
  ASSERT_EQ(v.inits.size(), 2u);
  // 0..24 went out before the change, 25..39 were discarded, then from 50.
  ASSERT_EQ(v.frags.size(), 3u);
  // Numbering starts again at 1 because rebuildInit clears it along with the timeline.
  EXPECT_EQ(v.frags[1].seq, 1u);
  EXPECT_EQ(v.traf(1, 1)->base_time, 0u);
  EXPECT_EQ(v.frags[2].seq, 2u);
}

TEST_F(MSEFragmenterTest, AudioFollowsTheKeyframeAndIsRealignedPerFragment) {
  sink.OnAudioConfig(AudioCodec::AAC, testfixtures::AacFixture().asc);
  sink.OnVideoParams(h264().params);
  Viewer& v = subscribe("a");
  const auto& au = testfixtures::AacFixture().frames;
  // Interleave: audio every 1920 ticks (1024 samples at 48 kHz), video every 3600;
  // the first video frame is not a keyframe, so audio before frame 25 is dropped.
  size_t a = 0;
  for (size_t i = 1; i < 100; ++i) {
    int64_t t = int64_t(i) * 3600;
    // Keyframe 25 comes at 90000, after audio frames 0 to 46 were dropped. Frames 47 to 93 are due
    // by picture 50 at 180000, which gives the first fragment 47 samples. The last picture, at
    // 356400, stops the loop after audio frame 185, so the third fragment is a little shorter.
    while (a < au.size() && int64_t(a) * 1920 <= t) {
      ASSERT_TRUE(sink.OnAudioFrame(std::make_shared<const AudioFrame>(
          AudioFrame{AudioCodec::AAC, {au[a]}, int64_t(a) * 1920, false})));
      ++a;
    }
    ASSERT_TRUE(sink.OnFrame(NewFrame(VideoCodec::H264, h264().aus[i], t, t)));
  }
  sink.Close(Context());
  v.drain();
  ASSERT_EQ(v.frags.size(), 3u);
  for (size_t i = 0; i < v.frags.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* at = v.traf(i, 2);
    ASSERT_TRUE(at);
    // The audio start is derived from the video's, not from the audio sent so far: the second
    // fragment starts at 48000, although 47 samples of 1024 add up to 48128.
    EXPECT_EQ(at->base_time, v.traf(i, 1)->base_time * 48000 / 90000);
    // About one second of audio per fragment, never more than the fragment's span.
    EXPECT_GE(at->samples.size(), 45u);
    EXPECT_LE(at->samples.size(), 48u);
    for (const auto& s : at->samples) EXPECT_EQ(s.duration, 1024u);
  }
}

TEST_F(MSEFragmenterTest, SeveralAccessUnitsInOneAudioFrameAreSpacedByOneAACFrame) {
  sink.OnAudioConfig(AudioCodec::AAC, testfixtures::AacFixture().asc);
  sink.OnVideoParams(h264().params);
  Viewer& v = subscribe("a");
  // One keyframe starts the timeline; until then the sink would drop the audio.
  video(h264(), 0, 1);
  const auto& au = testfixtures::AacFixture().frames;
  // The units are placed at 900, 2820 and 4740, which is 480, 1504 and 2528 in 48 kHz ticks. The
  // next frame at 6660 becomes 3552, so the spacing of 1024 also holds across the two calls.
  ASSERT_TRUE(sink.OnAudioFrame(std::make_shared<const AudioFrame>(
      AudioFrame{AudioCodec::AAC, {au[0], au[1], au[2]}, 900, false})));
  ASSERT_TRUE(sink.OnAudioFrame(std::make_shared<const AudioFrame>(
      AudioFrame{AudioCodec::AAC, {au[3]}, 900 + 3 * 1920, false})));
  video(h264(), 1, 26);
  v.drain();
  ASSERT_EQ(v.frags.size(), 1u);
  const auto* at = v.traf(0, 2);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->samples.size(), 4u);
  for (const auto& s : at->samples) EXPECT_EQ(s.duration, 1024u);  // 1920 ticks at 90 kHz
}

TEST_F(MSEFragmenterTest, PendingAudioIsCappedWhileVideoStalls) {
  sink.OnAudioConfig(AudioCodec::AAC, testfixtures::AacFixture().asc);
  sink.OnVideoParams(h264().params);
  Viewer& v = subscribe("a");
  video(h264(), 0, 1);
  const auto& au = testfixtures::AacFixture().frames;
  // With a single picture pending the video span is zero, so the cap is 48000 audio ticks. Frame
  // 46 at 47104 still fits and frame 47 at 48128 does not, which leaves 47 samples.
  for (size_t a = 0; a < 150; ++a) {  // 3.2 s of audio, no video
    ASSERT_TRUE(sink.OnAudioFrame(std::make_shared<const AudioFrame>(
        AudioFrame{AudioCodec::AAC, {au[a % au.size()]}, int64_t(a) * 1920, false})));
  }
  video(h264(), 25, 26, 3600, 0);  // the next keyframe cuts the fragment
  v.drain();
  ASSERT_EQ(v.frags.size(), 1u);
  const auto* at = v.traf(0, 2);
  ASSERT_TRUE(at);
  // One second (47 frames of 1024 samples at 48 kHz) beyond the video span.
  EXPECT_LE(at->samples.size(), 48u);
  EXPECT_GE(at->samples.size(), 46u);
}

TEST_F(MSEFragmenterTest, PendingVideoIsCutAtTwoSecondsOrEightMiBWithoutAKeyframe) {
  sink.OnVideoParams(h264().params);
  const auto& key = h264().aus[0];
  const auto& delta = h264().aus[1];
  std::vector<Bytes> big = delta;
  // Only the size counts here, so the enlarged unit need not be a valid picture.
  big.back().resize(1 << 20);  // a 1 MiB picture
  struct Case {
    std::string_view name;
    const std::vector<Bytes>& au;
    int frames;
    std::vector<size_t> samples;  // per fragment, the keyframe first
  };
  for (const Case& c : {
           // 3600 ticks a frame: 50 frames are two seconds.
           Case{"a keyframe every 5 s", delta, 124, {50, 50, 25}},
           // The cut comes before the frame that finds 8 MiB pending.
           Case{"1 MiB pictures", big, 19, {9, 8, 3}},
       }) {
    SCOPED_TRACE(c.name);
    MSEHub h;
    mseSink s(h, log::Logger());
    s.OnVideoParams(h264().params);
    Viewer v;
    v.q = h.Subscribe("a");
    ASSERT_TRUE(s.OnFrame(NewFrame(VideoCodec::H264, key, 0, 0)));
    for (int i = 1; i <= c.frames; ++i) {
      ASSERT_TRUE(s.OnFrame(NewFrame(VideoCodec::H264, c.au, i * 3600, i * 3600)));
    }
    s.Close(Context());
    v.drain();
    std::vector<size_t> got;
    // Adding up the samples seen so far shows that a cut without a keyframe leaves no gap: after
    // 50 pictures the next fragment has to start at 180000.
    uint64_t base = 0;
    for (size_t i = 0; i < v.frags.size(); ++i) {
      const auto* t = v.traf(i, 1);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->base_time, base);
      base += t->samples.size() * 3600;
      got.push_back(t->samples.size());
    }
    EXPECT_EQ(got, c.samples);
  }
}

TEST_F(MSEFragmenterTest, NoKeyframeMeansOnlyTheInit) {
  sink.OnVideoParams(h264().params);
  Viewer& v = subscribe("a");
  video(h264(), 1, 25);
  // Pictures 1 to 24 were all dropped for want of a keyframe, so this flush finds nothing pending
  // and sends nothing.
  sink.Close(Context());
  v.drain();
  EXPECT_EQ(v.inits.size(), 1u);
  EXPECT_TRUE(v.frags.empty());
}

}  // namespace
}  // namespace nvr::capture
