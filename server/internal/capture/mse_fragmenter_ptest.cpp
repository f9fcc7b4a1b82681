// The live fragmenter's output checked by independent players: ffprobe/ffmpeg for
// H.264 and H.265 with AAC, and Chromium's MediaSource for H.264 with AAC.

#include <gtest/gtest.h>

#include "server/internal/capture/mse_fragmenter.h"
#include "test/fixtures/fmp4/elementary.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;

// The outcome of one run: codecs is the text the hub publishes beside the init segment, which a
// player needs to open its source buffer, and file can be played as one fragmented MP4.
struct Made {
  std::string codecs;
  std::string file;  // init segment and fragments, concatenated
};

// Feeds 4 s of the checked-in elementary streams through the fragmenter as the
// pipeline would, with one viewer attached.
Made fragment(bool h265) {
  const VideoCodecProfile& prof = h265 ? kH265Profile : kH264Profile;
  auto aus =
      testfixtures::AccessUnits(testfixtures::ReadFixture(h265 ? "h265.h265" : "h264.h264"), h265);
  auto audio = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
  MSEHub hub;
  // The viewer is attached before the first frame, because OnFrame builds nothing while the hub
  // has no subscribers.
  auto q = hub.Subscribe("viewer");
  mseSink sink(hub, log::Logger());
  // The audio config goes in ahead of the video parameters. With no parameter sets yet it only
  // gets stored, so the first OnVideoParams writes one init segment with both tracks. In the other
  // order the file would hold a video-only init segment and then a second one.
  sink.OnAudioConfig(AudioCodec::AAC, audio.asc);
  VideoParams params{.Codec = prof.Codec, .Profile = &prof};
  size_t a = 0;
  int64_t frame = 0;
  for (const auto& au : aus) {
    ParamSets ps = prof.ExtractParams(testfixtures::Views(au));
    // Starting from a copy of the last known sets lets an access unit that carries only some of
    // them leave the others as they were.
    VideoParams next = params;
    if (!ps.VPS.empty()) next.VPS.assign(ps.VPS.begin(), ps.VPS.end());
    if (!ps.SPS.empty()) next.SPS.assign(ps.SPS.begin(), ps.SPS.end());
    if (!ps.PPS.empty()) next.PPS.assign(ps.PPS.begin(), ps.PPS.end());
    if (next.VPS != params.VPS || next.SPS != params.SPS || next.PPS != params.PPS) {
      params = next;
      sink.OnVideoParams(params);
    }
    // Units without a picture still deliver their parameter sets above, but take no time slot:
    // frame counts pictures only, so these stay exactly 3600 ticks (1/25 s) apart.
    if (!prof.HasVideoSlice(testfixtures::Views(au))) continue;
    int64_t t = frame++ * 3600;
    // Audio due at or before a picture is sent ahead of it. Picture 2 at 7200 is preceded by audio
    // frames 2 and 3, at 3840 and 5760. Audio frame 0 comes before the first keyframe, so the sink
    // drops it.
    while (a < audio.frames.size() && int64_t(a) * 1920 <= t) {
      EXPECT_TRUE(sink.OnAudioFrame(std::make_shared<const AudioFrame>(
          AudioFrame{AudioCodec::AAC, {audio.frames[a]}, int64_t(a) * 1920, false})));
      ++a;
    }
    EXPECT_TRUE(sink.OnFrame(NewFrame(prof.Codec, au, t, t)));
  }
  // A context that is not done makes Close flush the pending pictures. Without this the last
  // second would be missing and the count of 100 pictures could not be met.
  sink.Close(Context());
  Made m{hub.Codecs(), {}};
  while (auto msg = q->TryRecv()) m.file.append((*msg)->begin(), (*msg)->end());
  return m;
}

TEST(MSEFragmenterPeer, FfprobeAndFfmpegReadTheStream) {
  struct Case {
    std::string_view name;
    bool h265;
    std::string videoCodec;
  };
  for (const Case& c : {Case{"h264", false, "h264"}, Case{"h265", true, "hevc"}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    Made m = fragment(c.h265);
    auto path = (tmp.Path() / "stream.mp4").string();
    testsupport::WriteFile(path, m.file);
    // ffprobe prints one line per stream in track order, video before audio, and calls H.265
    // "hevc".
    EXPECT_EQ(testfix::Output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                              path + "'"),
              c.videoCodec + "\naac\n");
    // Every picture decodes, without a single complaint.
    EXPECT_EQ(testfix::Output("ffprobe -v error -count_frames -select_streams v "
                              "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                              path + "' 2>&1"),
              "100\n");
    // At this log level ffmpeg prints errors only, and stderr is merged into the output, so an
    // empty string means that both tracks decoded to the end without an error.
    EXPECT_EQ(testfix::Output("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
    // Fragments continue one another: decode times run on without a gap.
    std::string dts = testfix::Output(
        "ffprobe -v error -select_streams v -show_entries packet=dts "
        "-of csv=p=0 '" +
        path + "'");
    std::istringstream lines(dts);
    std::vector<long> values;
    for (std::string l; std::getline(lines, l);) values.push_back(std::stol(l));
    ASSERT_EQ(values.size(), 100u);
    // The pairs that straddle a cut matter most, such as packets 24 and 25: the last sample of a
    // fragment gets its length from the frame that triggers the cut.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i] - values[i - 1], 3600) << i;
  }
}

// The page appends the whole stream in one go, ends it and plays it. It reports by requesting
// /result, which needs no handler because the test reads the request from the server's log.
// Success takes readyState 4 and a position past 0.5 s, so a stream that loads but does not
// advance runs into the timeout instead.
constexpr std::string_view kPage = R"(<!doctype html>
<html><body><script>
const codecs = new URLSearchParams(location.search).get('codecs');
const report = (q) => fetch('/result?' + q);
const type = 'video/mp4; codecs="' + codecs + '"';
const v = document.createElement('video');
v.muted = true;
document.body.appendChild(v);
if (!MediaSource.isTypeSupported(type)) report('ok=0&why=unsupported');
const ms = new MediaSource();
v.src = URL.createObjectURL(ms);
ms.addEventListener('sourceopen', async () => {
  const sb = ms.addSourceBuffer(type);
  sb.addEventListener('error', () => report('ok=0&why=sourcebuffer'));
  sb.addEventListener('updateend', () => { ms.endOfStream(); v.play(); }, {once: true});
  sb.appendBuffer(await (await fetch('stream.mp4')).arrayBuffer());
});
v.addEventListener('error', () => report('ok=0&why=media' + (v.error && v.error.code)));
const start = Date.now();
const poll = setInterval(() => {
  if (v.readyState === 4 && v.currentTime > 0.5) {
    clearInterval(poll);
    report('ok=1&state=' + v.readyState + '&t=' + v.currentTime.toFixed(2));
  } else if (Date.now() - start > 45000) {
    clearInterval(poll);
    report('ok=0&why=timeout&state=' + v.readyState + '&t=' + v.currentTime);
  }
}, 100);
</script></body></html>
)";

TEST(MSEFragmenterPeer, ChromiumPlaysH264WithAAC) {
  testsupport::TempDir tmp;
  auto site = tmp.Path() / "site";
  std::filesystem::create_directories(site);
  Made m = fragment(false);
  // The text is checked before it goes into the page's address, so a wrong codec string fails here
  // with its value and not later as an unsupported type.
  ASSERT_TRUE(m.codecs.starts_with("avc1.") && m.codecs.ends_with(",mp4a.40.2")) << m.codecs;
  testsupport::WriteFile(site / "stream.mp4", m.file);
  testsupport::WriteFile(site / "index.html", kPage);
  testfix::HTTPDirServer server(site);
  ASSERT_NE(server.Port(), 0);

  // The autoplay flag lets the page call play() without a user's click, and the profile lives in
  // the test's temporary directory, so no state carries over between runs.
  testsupport::Process chromium({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                 "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                                 "--user-data-dir=" + (tmp.Path() / "profile").string(),
                                 server.URL("index.html?codecs=" + m.codecs)},
                                tmp.Path() / "chromium.log");
  ASSERT_TRUE(chromium.Started());
  // Past the page's own 45 s, as the live players' pages: a loaded machine's
  // headless Chromium can take tens of seconds to play its first frame.
  std::string log;
  // 1800 rounds of 50 ms make 90 s, twice the page's own limit, so the page normally gets to
  // report its timeout before the test gives up.
  for (int i = 0; i < 1800 && log.find("GET /result?") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = server.Log();
  }
  chromium.Stop();
  size_t at = log.find("GET /result?");
  ASSERT_NE(at, std::string::npos) << log << testsupport::ReadFile(tmp.Path() / "chromium.log");
  // The search for a space starts after "GET ", so it finds the one that ends the request target:
  // "GET /result?ok=1&state=4&t=0.61 HTTP/1.1" is cut to "GET /result?ok=1&state=4&t=0.61".
  std::string result = log.substr(at, log.find(' ', at + 4) - at);
  EXPECT_NE(result.find("ok=1&state=4"), std::string::npos) << result;
}

}  // namespace
}  // namespace nvr::capture
