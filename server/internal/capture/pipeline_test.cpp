/*
 * Runs the pipeline against scripted sources and checks what the sinks saw. A scriptSource plays a
 * list of video and audio items into the pipeline's callbacks, and journalSinks write each call
 * they get as a line of text into one shared vector, so a test compares a single list that shows
 * content, order and the interleaving between sinks. Most tests go through runPipeline, which ends
 * the source with "connection reset"; those that need a failing sink, a cancelled context or a
 * stall watch build the pipeline themselves. The stall test runs it on a second thread and moves a
 * fake clock by hand.
 */
#include "server/internal/capture/pipeline.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/internal/capture/session_test_util.h"

#include <atomic>
#include <string>
#include <vector>

#include "server/platform/codec/aac.h"
#include "test/support/eventually.h"
#include "test/support/log_capture.h"

namespace nvr::capture {
namespace {

// The last byte of each SPS serves as its label: journalSink prints it, so kSPS shows up as "sps1"
// and kSPS2 as "sps2".
const Bytes kSPS{0x67, 0x42, 0x00, 0x1e, 0x01};
const Bytes kSPS2{0x67, 0x42, 0x00, 0x28, 0x02};  // another resolution
const Bytes kPPS{0x68, 0xce, 0x38, 0x80};
const Bytes kIDR{0x65, 0x88, 0x84};
const Bytes kP{0x41, 0x9a};
// The journal shows a config by its first byte in decimal: 0x11 reads "audioconfig 17" and 0x12
// "audioconfig 18". A further config needs a different first byte to be told apart.
const Bytes kASC{0x11, 0x90};
const Bytes kASC2{0x12, 0x10};

// `t` is passed for both times, and the journal prints the frame's PTS, so a picture is recognised
// by its number. Units that carry only parameter sets keep the default 0, which appears in no
// expected journal.
FramePtr video(std::vector<Bytes> au, int64_t t = 0) {
  return NewFrame(VideoCodec::H264, au, t, t);
}
AudioFrame audio(Bytes data) { return AudioFrame{AudioCodec::AAC, {data}, 0, false}; }
// A config travels as an ordinary audio frame whose last field is true; the pipeline has to tell
// the two apart by that flag.
AudioFrame audioConfig(Bytes asc) { return AudioFrame{AudioCodec::AAC, {asc}, 0, true}; }

using Item = std::variant<FramePtr, AudioFrame>;

// Delivers its items in order, then returns `end`, or waits for the attempt's
// end when `end` is empty.
class scriptSource final : public Source {
 public:
  explicit scriptSource(std::vector<Item> items) : items_(std::move(items)) {}
  scriptSource(std::vector<Item> items, Error end)
      : items_(std::move(items)), end_(std::move(end)) {}
  // Calls the callbacks on the caller's own thread and does not look at `ctx` between items, so
  // the whole list is delivered even after a sink has failed. Holding back what comes after a
  // failure is thus left to the pipeline, which the sink error test depends on.
  Status Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) override {
    for (Item& it : items_) {
      if (auto* f = std::get_if<FramePtr>(&it)) onFrame(*f);
      if (auto* a = std::get_if<AudioFrame>(&it)) onAudio(*a);
    }
    if (end_) return Fail(*end_);
    ctx.Wait();
    return Fail(*ctx.Err());
  }

 private:
  std::vector<Item> items_;
  std::optional<Error> end_;
};

// Writes every call as text into a shared journal.
class journalSink final : public Sink {
 public:
  // `failFrameAt` counts OnFrame calls from zero; with -1 the sink does not fail, since the
  // counter starts at 0 and goes up.
  journalSink(std::string name, std::vector<std::string>& journal, int failFrameAt = -1)
      : name_(std::move(name)), journal_(journal), failFrameAt_(failFrameAt) {}
  void Close(const Context&) override { note("close"); }
  // Reads c[0], so a config without bytes must not get here.
  void OnAudioConfig(AudioCodec, std::span<const uint8_t> c) override {
    note("audioconfig " + std::to_string(c[0]));
  }
  Status OnAudioFrame(const AudioFramePtr&) override {
    note("audio");
    return Ok();
  }
  Status OnFrame(const FramePtr& f) override {
    note(std::string(f->Keyframe ? "key " : "frame ") + std::to_string(f->PTS));
    // The call is noted before it fails, so the failing frame is still in the journal. With
    // failFrameAt 1 the first frame passes (0 == 1 is false) and the second fails.
    if (frames_++ == failFrameAt_) return Fail("disk on fire");
    return Ok();
  }
  void OnVideoParams(const VideoParams& p) override {
    note("params sps" + std::to_string(p.SPS.back()));
  }

 private:
  void note(const std::string& what) { journal_.push_back(name_ + ": " + what); }
  std::string name_;
  // Shared by the sinks of one pipeline and written without a lock: this holds because the
  // pipeline lets one callback at a time into the sinks. The vector must outlive them.
  std::vector<std::string>& journal_;
  int failFrameAt_;
  int frames_ = 0;
};

struct Outcome {
  std::vector<std::string> journal;
  int firstFrames = 0;
  Status result;
};

// Sinks are named s0, s1 and so on in the order the pipeline gets them. `failFrameAt` applies only
// to the sink numbered `failSink`, and -1 there matches none.
Outcome runPipeline(std::vector<Item> items, int sinks = 1, int failSink = -1,
                    int failFrameAt = -1, log::Logger log = log::Logger()) {
  Outcome out;
  std::vector<std::unique_ptr<Sink>> list;
  for (int i = 0; i < sinks; ++i) {
    list.push_back(std::make_unique<journalSink>("s" + std::to_string(i), out.journal,
                                                 i == failSink ? failFrameAt : -1));
  }
  // Atomic because the function runs on a task of its own. The count copied after Run is final
  // only if that task has ended by the time Run returns.
  std::atomic<int> firstFrames{0};
  pipeline p(
      std::move(list), [&] { ++firstFrames; }, std::move(log));
  scriptSource src(std::move(items), Error("connection reset"));
  out.result = p.Run(Context::Background(), src);
  out.firstFrames = firstFrames;
  return out;
}

// Each case feeds its items to one sink. Parameters are announced once both SPS and PPS are known,
// and again only when they differ; pictures before that are dropped. The source's own error comes
// back as the result, as no sink fails.
TEST(Pipeline, ParameterSetsPrecedeTheFramesThatNeedThem) {
  struct Case {
    std::string_view name;
    std::vector<Item> items;
    std::vector<std::string> journal;
  };
  for (const Case& c : std::vector<Case>{
           {"parameter sets alone, then a picture",
            {video({kSPS, kPPS}), video({kIDR}, 1), video({kP}, 2)},
            {"s0: params sps1", "s0: key 1", "s0: frame 2", "s0: close"}},
           {"pictures before any parameter set are dropped",
            {video({kP}, 1), video({kSPS, kPPS, kIDR}, 2)},
            {"s0: params sps1", "s0: key 2", "s0: close"}},
           {"a repeat of the same sets reaches no sink",
            {video({kSPS, kPPS, kIDR}, 1), video({kSPS, kPPS}), video({kSPS, kPPS, kIDR}, 2)},
            {"s0: params sps1", "s0: key 1", "s0: key 2", "s0: close"}},
           {"a changed SPS comes before the next picture",
            {video({kSPS, kPPS, kIDR}, 1), video({kP}, 2), video({kSPS2, kPPS, kIDR}, 3)},
            {"s0: params sps1", "s0: key 1", "s0: frame 2", "s0: params sps2", "s0: key 3",
             "s0: close"}},
           {"an SPS without a PPS changes nothing",
            {video({kSPS}), video({kIDR}, 1)},
            {"s0: close"}},
           {"a codec without a profile is dropped",
            {NewFrame(VideoCodec(7), std::vector<Bytes>{kSPS, kPPS, kIDR}, 1, 1)},
            {"s0: close"}},
       }) {
    SCOPED_TRACE(c.name);
    Outcome out = runPipeline(c.items);
    EXPECT_EQ(out.journal, c.journal);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().Message(), "connection reset");
  }
}

// The repeated kASC adds no line, while kASC2 adds "audioconfig 18". The last item is flagged as a
// config but holds no data: it arrives as a plain "audio" line, the third one, and not through
// OnAudioConfig.
TEST(Pipeline, AudioConfigReachesTheSinksOnlyWhenItChanges) {
  Outcome out = runPipeline({audioConfig(kASC), audio({1}), audioConfig(kASC), audio({2}),
                             audioConfig(kASC2), AudioFrame{AudioCodec::AAC, {}, 0, true}});
  EXPECT_EQ(out.journal,
            (std::vector<std::string>{"s0: audioconfig 17", "s0: audio", "s0: audio",
                                      "s0: audioconfig 18", "s0: audio", "s0: close"}));
}

// A config that no player decodes reaches no sink, nor does the audio under
// it: the camera is recorded and shown without sound, with one warning however
// much audio comes, until a playable config returns.
TEST(Pipeline, UnplayableAudioConfigLeavesTheAudioOut) {
  struct Case {
    std::string_view name;
    Bytes asc;
    std::string_view err;
  };
  for (const Case& c : {
           Case{"reserved channel configuration", {0x11, 0xF8}, "channel configuration 15"},
           Case{"reserved sampling frequency index",
                {0x16, 0x88},
                "parse audio specific config: bad sample rate index 13"},
           Case{"explicit rate", codec::WriteAudioSpecificConfig(12345, 1),
                "explicit sampling frequency 12345 Hz"},
           Case{"object type without a decoder", {0x31, 0x88}, "audio object type 6"},
       }) {
    SCOPED_TRACE(c.name);
    auto logs = std::make_shared<testsupport::LogCapture>();
    // Audio 1, 2 and 3 fall under the refused config, which is also sent twice, and leave no trace
    // but the single warning. kASC then lifts the refusal, so only audio 4 is journaled.
    Outcome out = runPipeline({audioConfig(c.asc), audio({1}), audio({2}), audioConfig(c.asc),
                               audio({3}), audioConfig(kASC), audio({4})},
                              1, -1, -1, testsupport::LoggerTo(logs));
    EXPECT_EQ(out.journal, (std::vector<std::string>{"s0: audioconfig 17", "s0: audio",
                                                     "s0: close"}));
    auto warned = logs->WithMsg("audio config not playable, recording video only");
    // Must stop the test on a mismatch, since the next line indexes the first entry.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["err"], c.err);
  }
}

// Parameter sets alone do not count as a picture, hence 0; three pictures, two of them keyframes,
// still give 1.
TEST(Pipeline, FirstFrameFunctionRunsOncePerAttempt) {
  Outcome none = runPipeline({video({kSPS, kPPS})});
  EXPECT_EQ(none.firstFrames, 0);
  Outcome some = runPipeline({video({kSPS, kPPS, kIDR}, 1), video({kP}, 2), video({kIDR}, 3)});
  EXPECT_EQ(some.firstFrames, 1);
}

// s1 fails on its second frame, so "frame 2" is noted by s0 and s1 but no longer reaches s2. The
// source still delivers frame 3, the audio and the config; none of them may appear. All three
// sinks are closed, the failed one included.
TEST(Pipeline, FirstSinkErrorEndsTheAttemptAndEverySinkIsClosed) {
  // The source would wait forever after its frames: the sink error ends it.
  std::vector<std::string> journal;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<journalSink>("s0", journal));
  sinks.push_back(std::make_unique<journalSink>("s1", journal, 1));
  sinks.push_back(std::make_unique<journalSink>("s2", journal));
  pipeline p(std::move(sinks), nullptr, log::Logger());
  scriptSource src({video({kSPS, kPPS, kIDR}, 1), video({kP}, 2), video({kP}, 3), audio({1}),
                    audioConfig(kASC)});
  Status st = p.Run(Context::Background(), src);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk on fire");
  EXPECT_EQ(journal,
            (std::vector<std::string>{"s0: params sps1", "s1: params sps1", "s2: params sps1",
                                      "s0: key 1", "s1: key 1", "s2: key 1", "s0: frame 2",
                                      "s1: frame 2", "s0: close", "s1: close", "s2: close"}));
}

TEST(Pipeline, SessionCancellationEndsTheAttempt) {
  std::vector<std::string> journal;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<journalSink>("s0", journal));
  pipeline p(std::move(sinks), nullptr, log::Logger());
  scriptSource src({});
  Context ctx = Context::Background().WithCancel();
  // Cancelled before Run, so the source's wait returns at once and the journal holds nothing but
  // the close.
  ctx.Cancel();
  Status st = p.Run(ctx, src);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(journal, std::vector<std::string>{"s0: close"});
}

// Bytes that come without ever completing a picture, or pictures that stop
// while the connection stays up: the stall watch ends the attempt once the
// bound passes without a picture, on the session's clock, and every sink is
// closed, so that what came before is written.
TEST(Pipeline, AnAttemptWithoutAPictureForTheBoundEnds) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view name;
    std::vector<Item> items;
    std::chrono::nanoseconds bound;
    std::vector<std::string> journal;
  };
  // The two bounds differ so that a case shows which one was applied: `first` until a picture has
  // come, `between` after it.
  const stallBounds bounds{.first = 5s, .between = 2s};
  for (const Case& c : std::vector<Case>{
           {"nothing at all", {}, bounds.first, {"s0: close"}},
           {"parameter sets without a picture",
            {video({kSPS, kPPS}), audio({1})},
            bounds.first,
            {"s0: params sps1", "s0: audio", "s0: close"}},
           {"pictures, then only audio",
            {video({kSPS, kPPS, kIDR}, 1), video({kP}, 2), audio({1})},
            bounds.between,
            {"s0: params sps1", "s0: key 1", "s0: frame 2", "s0: audio", "s0: close"}},
       }) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    stallWatch watch(clock);
    watch.Start(log::Logger());
    std::vector<std::string> journal;
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<journalSink>("s0", journal));
    pipeline p(std::move(sinks), nullptr, log::Logger(), &watch, bounds);
    // Tells the test that the items have gone through the callbacks, so the clock is not moved
    // while they are still on their way.
    Channel<char> delivered(1);
    testing::fnSource src([&](const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) -> Status {
      for (const Item& it : c.items) {
        if (auto* f = std::get_if<FramePtr>(&it)) onFrame(*f);
        if (auto* a = std::get_if<AudioFrame>(&it)) onAudio(*a);
      }
      (void)delivered.TrySend(1);
      ctx.Wait();
      return Fail(*ctx.Err());
    });
    // Room for one result lets the thread finish without waiting for a receiver.
    Channel<Status> ended(1);
    Context runCtx = Context().WithCancel();
    std::thread run([&] { (void)ended.TrySend(p.Run(runCtx, src)); });
    ASSERT_TRUE(delivered.Recv(Context().WithTimeout(10s)));
    // The watch's task asleep for the whole bound first: a clock moved on
    // before its sleep began would leave it a bound from then.
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::vector<std::chrono::nanoseconds> asked = clock.Sleeps();
      return !asked.empty() && asked.back() == c.bound && clock.WaitForSleepers(1, 0ns);
    })) << "the watch never slept for its bound";
    // Stops a millisecond short, at 4.999 s for the 5 s bound, where the attempt must still be
    // running; the next millisecond completes the bound.
    clock.Advance(c.bound - 1ms);
    EXPECT_FALSE(ended.TryRecv()) << "ended before the bound";
    clock.Advance(1ms);
    auto st = ended.Recv(Context().WithTimeout(10s));
    // Cancelling releases the source if the watch did not, so the join can return. Both come
    // before the next ASSERT, because leaving the scope with a joinable std::thread terminates the
    // program, and the join also makes the journal complete before it is read.
    runCtx.Cancel();
    run.join();
    ASSERT_TRUE(st) << "the attempt did not end";
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().Message(),
              fmt::format("no complete frame in {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(c.bound).count()));
    EXPECT_EQ(journal, c.journal);
  }
}

}  // namespace
}  // namespace nvr::capture
