#include "server/internal/capture/recording_sink.h"

#include <gtest/gtest.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "server/internal/capture/arrival_clock.h"
#include "server/internal/capture/mp4_writer_test_util.h"
#include "server/platform/fmp4/fmp4.h"

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;
using testing::MemFile;
using testing::MemFileWriter;

const models::Camera kCam{.ID = *models::UUID::Parse("0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b")};

// Waits on a condition that another task makes true; never on time.
class Signal {
 public:
  template <class F>
  void Update(F&& f) {
    std::lock_guard l(mu_);
    f();
    cv_.notify_all();
  }
  template <class P>
  void WaitFor(P&& pred) {
    std::unique_lock l(mu_);
    cv_.wait(l, pred);
  }
  std::mutex& Mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class fakeFiles final : public SegmentFileStore {
 public:
  Result<CreatedSegmentFile> Create(const models::UUID&, std::string_view key) override {
    std::lock_guard l(mu);
    if (!failures.empty()) {
      Error e = failures.front();
      failures.pop_front();
      return Fail(e);
    }
    auto f = std::make_shared<MemFile>();
    f->failClose = failClose;
    f->failWritesFrom = failWritesFrom;
    f->noSpace = noSpace;
    files.emplace_back(std::string(key), f);
    return CreatedSegmentFile{std::make_unique<MemFileWriter>(f), "/store"};
  }
  Status DeleteAll(std::string_view) override { return Ok(); }
  size_t Count() {
    std::lock_guard l(mu);
    return files.size();
  }

  std::mutex mu;
  std::deque<Error> failures;
  bool failClose = false;
  int failWritesFrom = -1;  // given to every new file
  bool noSpace = false;
  std::vector<std::pair<std::string, std::shared_ptr<MemFile>>> files;
};

class fakeIndex final : public SegmentStore {
 public:
  Status CreateSegment(const Context&, const models::Segment& s) override {
    std::unique_lock l(sig.Mutex());
    ++calls;
    ids.push_back(s.ID);
    blocked = true;
    cv.notify_all();
    cv.wait(l, [&] { return !gateClosed; });
    blocked = false;
    if (failuresLeft > 0) {
      --failuresLeft;
      return Fail("database is locked");
    }
    rows.push_back(s);
    return Ok();
  }
  void Open() {
    std::lock_guard l(sig.Mutex());
    gateClosed = false;
    cv.notify_all();
  }
  std::vector<models::Segment> Rows() {
    std::lock_guard l(sig.Mutex());
    return rows;
  }
  void WaitCalls(int n) {
    std::unique_lock l(sig.Mutex());
    cv.wait(l, [&] { return calls >= n; });
  }

  Signal sig;
  std::condition_variable cv;
  bool gateClosed = false, blocked = false;
  int failuresLeft = 0, calls = 0;
  std::vector<int64_t> ids;  // of every attempt
  std::vector<models::Segment> rows;
};

class fakeSchedules final : public ScheduleStore {
 public:
  Result<std::vector<models::Schedule>> GetSchedulesForCamera(const Context&,
                                                              const models::UUID&) override {
    Result<std::vector<models::Schedule>> r;
    sig.Update([&] {
      r = next;
      ++calls;
    });
    return r;
  }
  void Set(Result<std::vector<models::Schedule>> r) {
    sig.Update([&] { next = std::move(r); });
  }
  void WaitCalls(int n) {
    sig.WaitFor([&] { return calls >= n; });
  }

  Signal sig;
  Result<std::vector<models::Schedule>> next = std::vector<models::Schedule>{};
  int calls = 0;
};

// Log records kept for assertions, with a wait for a message.
class captureHandler final : public log::Handler {
 public:
  struct State {
    Signal sig;
    std::vector<std::pair<log::Level, std::string>> records;
  };
  explicit captureHandler(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    s_->sig.Update([&] { s_->records.emplace_back(r.level, std::string(r.msg)); });
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<log::Attr>) override {
    return std::make_shared<captureHandler>(s_);
  }
  std::shared_ptr<Handler> WithGroup(std::string) override {
    return std::make_shared<captureHandler>(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

const testing::Stream& stream() {
  static testing::Stream s = testing::LoadVideo(false);
  return s;
}

// One sink over fakes, fed 25 frames a second with the clock moving along.
struct Harness {
  fakeFiles files;
  fakeIndex index;
  fakeSchedules schedules;
  FakeClock clock;
  Time start = clock.Now();
  std::shared_ptr<captureHandler::State> logs = std::make_shared<captureHandler::State>();
  log::Logger log{std::make_shared<captureHandler>(logs)};
  Config cfg;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> pauses;        // as the camera's status is told them; "" when over
  std::unique_ptr<recordingTasks> tasks;  // the harness's own, when it watches the pauses
  std::unique_ptr<recordingSink> sink;
  int64_t frames = 0;

  explicit Harness(int segmentSeconds = 10, bool withSchedules = false, bool watchPauses = false)
      : cfg{.SegmentDuration = std::chrono::seconds(segmentSeconds)} {
    ScheduleStore* scheduleStore = withSchedules ? &schedules : nullptr;
    EventFunc onEvent = [this](std::string_view, std::string_view type, std::string_view msg) {
      events.emplace_back(type, msg);
    };
    if (watchPauses) {
      tasks =
          std::make_unique<recordingTasks>(kCam.ID, index, scheduleStore, onEvent, log, clock,
                                           [this](std::string_view r) { pauses.emplace_back(r); });
      EXPECT_TRUE(tasks->Start());
      sink = newRecordingSink(kCam, cfg, files, *tasks, log, clock);
    } else {
      sink = newRecordingSink(kCam, cfg, index, files, scheduleStore, onEvent, log, clock);
    }
    sink->OnVideoParams(stream().params);
  }
  ~Harness() {
    index.Open();
    Close();
  }
  void Close() {
    sink->Close(Context::Background());
    if (tasks) tasks->Stop();
  }
  // The camera connects again: a new sink over the harness's recording tasks.
  void Reconnect() {
    sink->Close(Context::Background());
    sink = newRecordingSink(kCam, cfg, files, *tasks, log, clock);
    sink->OnVideoParams(stream().params);
  }

  // One frame at the next 40 ms step; `dts` overrides the running time.
  Status Feed(bool keyframe, std::optional<int64_t> dts = std::nullopt) {
    int64_t t = dts.value_or(frames * 3600);
    ++frames;
    clock.Advance(40ms);
    const auto& au = stream().aus[keyframe ? 0 : 1];
    return sink->OnFrame(NewFrame(VideoCodec::H264, au, t, t));
  }
  // `seconds` of video with a keyframe every `keyint` frames.
  void FeedSeconds(int seconds, int keyint) {
    for (int i = 0; i < seconds * 25; ++i) ASSERT_TRUE(Feed(frames % keyint == 0));
  }
  std::vector<models::Segment> CloseAndRows() {
    Close();
    return index.Rows();
  }
  bool Logged(std::string_view msg) {
    std::lock_guard l(logs->sig.Mutex());
    return loggedLocked(msg) > 0;
  }
  void WaitLogged(std::string_view msg, size_t times = 1) {
    logs->sig.WaitFor([&] { return loggedLocked(msg) >= times; });
  }
  size_t loggedLocked(std::string_view msg) const {
    return size_t(
        std::ranges::count_if(logs->records, [&](const auto& r) { return r.second == msg; }));
  }
};

// The pictures of a recorded file, which parses and begins with a keyframe; 0 when it does not.
size_t checkedPictures(const Bytes& data) {
  auto init = fmp4::ParseInit(data);
  if (!init) {
    ADD_FAILURE() << "no init segment";
    return 0;
  }
  auto frags = fmp4::ParseFragments(data, *init);
  if (!frags || frags->empty() || frags->front().trafs.at(0).samples.at(0).non_sync) {
    ADD_FAILURE() << "not a file of fragments from a keyframe on";
    return 0;
  }
  size_t n = 0;
  for (const auto& frag : *frags) n += frag.trafs.at(0).samples.size();
  return n;
}

std::vector<int64_t> segmentSeconds(const std::vector<models::Segment>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) {
    out.push_back(std::chrono::round<std::chrono::seconds>(r.EndTime - r.StartTime).count());
  }
  return out;
}

TEST(RecordingSink, CutsAtTheFirstKeyframeAfterTheDuration) {
  Harness h;
  // A stream that starts between keyframes: nothing until the first one.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.Feed(false));
  EXPECT_EQ(h.files.Count(), 0u);
  EXPECT_TRUE(h.events.empty());
  h.frames = 0;
  h.FeedSeconds(30, 100);  // keyframes every 4 s
  auto rows = h.CloseAndRows();
  EXPECT_EQ(segmentSeconds(rows), (std::vector<int64_t>{12, 12, 6}));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0], (std::pair<std::string, std::string>{"recording_started", ""}));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].CameraID, kCam.ID);
    EXPECT_EQ(rows[i].StoragePath, "/store");
    EXPECT_EQ(rows[i].StorageKey, models::BuildSegmentKey(kCam.ID, rows[i].StartTime));
    auto& file = *h.files.files[i].second;
    Bytes data = file.Data();
    EXPECT_EQ(rows[i].FileSize, int64_t(data.size()));
    EXPECT_GT(checkedPictures(data), 0u);
  }
}

// A reader that takes its packets in batches hands frames over late; the
// frames say when they arrived, and segments are timed by that.
TEST(RecordingSink, SegmentsAreTimedByWhenTheirFramesArrived) {
  Harness h;
  std::vector<Time> keyframeArrivals;
  Time lastArrival;
  for (int i = 0; i < 25 * 25; ++i) {
    Time arrival = h.start + i * 40ms + 3ms;
    // Twelve frames at a time, handed over half a second after the batch began.
    if (i % 12 == 0) h.clock.Set(arrival + 500ms);
    bool keyframe = i % 25 == 0;
    if (keyframe) keyframeArrivals.push_back(arrival);
    const auto& au = stream().aus[keyframe ? 0 : 1];
    ASSERT_TRUE(h.sink->OnFrame(
        NewFrame(VideoCodec::H264, codec::NalBuffer::Of(au), i * 3600, i * 3600, arrival)));
    lastArrival = arrival;
  }
  auto rows = h.CloseAndRows();
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].StartTime, keyframeArrivals[i * 10]);
    // The last ends a frame after its last frame began.
    EXPECT_EQ(rows[i].EndTime,
              i + 1 < rows.size() ? keyframeArrivals[(i + 1) * 10] : lastArrival + 40ms);
    EXPECT_EQ(rows[i].StorageKey, models::BuildSegmentKey(kCam.ID, rows[i].StartTime));
  }
}

// A camera filming 25 frames a second with a keyframe every second, whose
// frames reach a reader that wakes every 500 ms, timed by the arrival clock as
// the RTSP source does, into 10 s segments. Whatever the stall, clock or
// camera, every row lasts as long as its media (within a frame), the rows of
// the connection never overlap, and each starts within the case's bound of when
// its first frame was filmed.
TEST(RecordingSink, SegmentTimesFollowMediaTime) {
  using std::chrono::nanoseconds;
  const Time t0 = Time(std::chrono::seconds(1'700'000'000));
  static constexpr int kFrames = 25 * 600;  // ten minutes
  static constexpr nanoseconds kFrame = 40ms;
  // The wake of the reader after `t`: the next multiple of 40 ms while the
  // first frames come, of 500 ms from then on.
  auto wake = [t0](Time t) {
    auto every = t < t0 + 200ms ? nanoseconds(40ms) : nanoseconds(500ms);
    return t0 + ((t - t0) / every + 1) * every;
  };
  struct Case {
    std::string_view name;
    int frames = kFrames;
    // The camera's media time (90 kHz) of frame i.
    std::function<int64_t(int)> pts = [](int i) { return int64_t(i) * 3600; };
    // The wall clock's reading when frame i was filmed, and when it was handled.
    std::function<Time(int)> filmed;
    std::function<Time(int)> handled;
    nanoseconds maxDrift = 100ms;
    // How far a row may last longer or shorter than its frames at 25 a second.
    nanoseconds maxSpread = kFrame;
    // How far the wall clock was set back: the rows before it may overlap those after.
    nanoseconds setBack{0};
  };
  auto steady = [t0](int i) { return t0 + i * kFrame; };
  // Some frames wait on the network, up to 3 frames.
  auto jitter = [](int i) { return nanoseconds((i * 7919 % 13 == 0) ? (i % 3 + 1) * kFrame : 5ms); };
  const Case cases[] = {
      {.name = "steady stream with jitter",
       .filmed = steady,
       .handled = [&](int i) { return wake(steady(i) + jitter(i)); }},
      {.name = "a backlog of 60 s read in 0.6 s after a stall",
       .filmed = steady,
       .handled =
           [&](int i) {
             // Frames filmed from 120 s on wait for the process to resume at
             // 180 s and are read 25 to a batch, a batch every 10 ms.
             Time filmed = steady(i);
             if (filmed < t0 + 120s) return wake(filmed + 5ms);
             if (filmed >= t0 + 180s) return std::max(wake(filmed + 5ms), t0 + 180s + 600ms);
             return t0 + 180s + (i - 25 * 120) / 25 * 10ms;
           }},
      {.name = "the reader held up 2.5 s across a keyframe (a busy node)",
       .filmed = steady,
       .handled =
           [&](int i) {
             Time filmed = steady(i);
             if (filmed >= t0 + 38s && filmed < t0 + 40500ms) return t0 + 40500ms;
             return wake(filmed + 5ms);
           }},
      // A busy node reads its backlog back barely faster than real time;
      // where its reads stop catching up, the rows keep within a few frames.
      {.name = "a backlog of 3 s read back at 1.05 times real time",
       .filmed = steady,
       .handled =
           [&](int i) {
             Time filmed = steady(i);
             Time late = t0 + 123s + (filmed - t0 - 120s) * 100 / 105;
             return filmed < t0 + 120s ? wake(filmed + 5ms) : std::max(wake(filmed + 5ms), late);
           },
       .maxDrift = 200ms,
       .maxSpread = 3 * kFrame},
      {.name = "camera clock 0.1 % fast for an hour",
       .frames = 25 * 3600,
       .pts = [](int i) { return int64_t(i) * 3600 * 1001 / 1000; },
       .filmed = steady,
       .handled = [&](int i) { return wake(steady(i) + 5ms); }},
      {.name = "camera restarting its timestamps",
       .pts = [](int i) { return (i < 25 * 125 ? int64_t(i) : int64_t(i - 25 * 125)) * 3600; },
       .filmed = steady,
       .handled = [&](int i) { return wake(steady(i) + 5ms); }},
      {.name = "wall clock set back 2 s",
       .filmed = [&](int i) { return steady(i) - (i >= 25 * 125 ? 2s : 0s); },
       .handled = [&](int i) { return wake(steady(i) + 5ms) - (i >= 25 * 125 ? 2s : 0s); },
       // The batch after the step is placed no better than its wake, and the
       // step is told by the reads to within a frame.
       .maxDrift = 600ms,
       .setBack = 2s + kFrame},
  };
  // A case stops at its first fault; the next case runs.
  auto check = [&](const Case& c) {
    testing::SizeOnlyFiles files;
    fakeIndex index;
    FakeClock clock;
    auto sink = newRecordingSink(kCam, Config{.SegmentDuration = std::chrono::seconds(10)}, index,
                                 files, nullptr, nullptr, log::Logger(), clock);
    sink->OnVideoParams(stream().params);
    arrivalClock arrivals;
    // Per file: when its first frame was filmed, and how many frames it took.
    struct fileMedia {
      Time filmed;
      int frames;
    };
    std::vector<fileMedia> media;
    for (int i = 0; i < c.frames; ++i) {
      int64_t pts = c.pts(i);
      bool keyframe = i % 25 == 0;
      const auto& au = stream().aus[keyframe ? 0 : 1];
      Time at = arrivals.At(pts, c.handled(i));
      ASSERT_TRUE(sink->OnFrame(NewFrame(VideoCodec::H264, codec::NalBuffer::Of(au), pts, pts, at)));
      if (size_t(files.created) > media.size()) media.push_back({c.filmed(i), 0});
      ++media.back().frames;
    }
    sink->Close(Context::Background());
    auto rows = index.Rows();
    ASSERT_EQ(rows.size(), media.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      nanoseconds mediaDuration = media[i].frames * kFrame;
      ASSERT_LE(std::chrono::abs(rows[i].EndTime - rows[i].StartTime - mediaDuration), c.maxSpread)
          << rows[i].EndTime - rows[i].StartTime;
      ASSERT_LE(std::chrono::abs(rows[i].StartTime - media[i].filmed), c.maxDrift);
      if (i > 0) {
        ASSERT_LE(rows[i - 1].EndTime, rows[i].StartTime + c.setBack);
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The camera's clock places frames only while it keeps to their arrival:
// jumps either way are followed by arrival, without a cut, and a pause moves
// the timeline up to the frames after it.
TEST(RecordingSink, TimestampJumpsAndPausesAreFollowedByArrival) {
  struct Run {
    int frames;
    std::function<int64_t(int)> dts;  // of frame i, keyframes every second
    std::chrono::nanoseconds pauseBefore{0};
  };
  struct Case {
    std::string_view name;
    std::vector<Run> runs;
    std::vector<int64_t> seconds;
  };
  for (const Case& c : {
           Case{"camera resets its timestamps",
                {{75, [](int i) { return 900000 + int64_t(i) * 3600; }},
                 {50, [](int i) { return int64_t(i) * 3600; }}},
                {5}},
           Case{"a keyframe back at the segment's first DTS",
                {{50, [](int i) { return 900000 + int64_t(i) * 3600; }},
                 {50, [](int i) { return 900000 + int64_t(i) * 3600; }}},
                {4}},
           Case{"timestamps an hour ahead",
                {{50, [](int i) { return int64_t(i) * 3600; }},
                 {50, [](int i) { return 3600LL * 90000 + int64_t(i) * 3600; }}},
                {4}},
           Case{"timestamps stand still", {{75, [](int) { return int64_t(42); }}}, {3}},
           Case{"timestamps crawl: rows keep within the tolerance of the wall clock",
                {{30 * 25, [](int i) { return 42 + int64_t(i); }}},
                {10, 10, 10}},
           Case{"a pause of 5 s with the timestamps going on where they stopped",
                {{50, [](int i) { return int64_t(i) * 3600; }},
                 {50, [](int i) { return int64_t(50 + i) * 3600; }, 5s}},
                {9}},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const Run& r : c.runs) {
      h.clock.Advance(r.pauseBefore);
      for (int i = 0; i < r.frames; ++i) ASSERT_TRUE(h.Feed(i % 25 == 0, r.dts(i)));
    }
    const Time end = h.clock.Now();
    auto rows = h.CloseAndRows();
    EXPECT_EQ(segmentSeconds(rows), c.seconds);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(rows[i].EndTime, end + recordingSink::kArrivalTolerance) << i;
      if (i > 0) EXPECT_LE(rows[i - 1].EndTime, rows[i].StartTime) << i;
    }
  }
}

// The decode times of a recorded file's video samples (90 kHz), from its first on.
std::vector<int64_t> videoTimes(const Bytes& data) {
  std::vector<int64_t> out;
  auto init = fmp4::ParseInit(data);
  if (!init) return out;
  auto frags = fmp4::ParseFragments(data, *init);
  if (!frags) return out;
  for (const auto& frag : *frags) {
    for (const auto& tf : frag.trafs) {
      if (tf.track_id != mp4Writer::kVideoTrackID) continue;
      int64_t t = int64_t(tf.base_time);
      for (const auto& s : tf.samples) {
        out.push_back(t);
        t += s.duration;
      }
    }
  }
  return out;
}

// A camera filming 25 frames a second (a keyframe each second) that sends
// every frame on time, to a reader that wakes every 500 ms, timed by the
// arrival clock as the RTSP source does. Whatever its timestamps say, every
// frame is in the files, each sample lasts between a third of a frame and two, each
// frame lies on the wall clock where it could have been (not before it was
// filmed by more than the tolerance, not after it was handled by more), and
// the rows follow each other without overlap or gap. Only frames sent faster
// than real time for longer than a burst lose some, and the camera's events say so.
TEST(RecordingSink, FramesThatArriveAreKeptAndSpacedByArrivalWhateverTheirStamps) {
  using std::chrono::nanoseconds;
  using ticks90k = std::chrono::duration<int64_t, std::ratio<1, 90000>>;
  constexpr nanoseconds kFrame = 40ms;
  constexpr nanoseconds kTolerance = recordingSink::kArrivalTolerance;
  // Up to 30 ms either way, the same for every run.
  auto jitter = [](int i, int64_t most) { return (int64_t(i) * 7919 % 61 - 30) * most / 30; };
  struct Case {
    std::string_view name;
    std::function<int64_t(int)> pts;
    // How many times faster than real time the camera sends.
    int speed = 1;
    // The frames filmed from 20 s to 23 s are handled at once after them.
    bool heldUp = false;
    bool thinned = false;
  };
  const Case cases[] = {
      {.name = "ordinary", .pts = [](int i) { return int64_t(i) * 3600; }},
      {.name = "jitter of 15 ms",
       .pts = [&](int i) { return int64_t(i) * 3600 + jitter(i, 1350); }},
      {.name = "jitter of 30 ms, some steps going back",
       .pts = [&](int i) { return int64_t(i) * 3600 + jitter(i, 2700); }},
      {.name = "stamps four times fast", .pts = [](int i) { return int64_t(i) * 14400; }},
      {.name = "stamps four times slow", .pts = [](int i) { return int64_t(i) * 900; }},
      {.name = "2 frames a stamp", .pts = [](int i) { return int64_t(i / 2) * 7200; }},
      {.name = "5 frames a stamp", .pts = [](int i) { return int64_t(i / 5) * 18000; }},
      {.name = "25 frames a stamp", .pts = [](int i) { return int64_t(i / 25) * 90000; }},
      {.name = "one stamp for all", .pts = [](int) { return int64_t(42); }},
      {.name = "a jump back of 5 s",
       .pts = [](int i) { return int64_t(i) * 3600 - (i >= 700 ? 5 * 90000 : 0); }},
      {.name = "a jump forward of an hour",
       .pts = [](int i) { return int64_t(i) * 3600 + (i >= 700 ? 3600LL * 90000 : 0); }},
      {.name = "a burst: 3 s of frames held up and handed over at once",
       .pts = [](int i) { return int64_t(i) * 3600; },
       .heldUp = true},
      {.name = "sent four times faster than real time throughout",
       .pts = [](int i) { return int64_t(i) * 3600; },
       .speed = 4,
       .thinned = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const Time t0 = h.start;
    const Time heldUntil = t0 + 23s;
    // The next multiple of 40 ms while the first frames come, of 500 ms from then on.
    auto wake = [t0](Time t) {
      auto every = t < t0 + 200ms ? nanoseconds(40ms) : nanoseconds(500ms);
      return t0 + ((t - t0) / every + 1) * every;
    };
    auto handled = [&](Time filmed) {
      if (c.heldUp && filmed >= t0 + 20s && filmed < heldUntil) {
        return heldUntil + 5ms;
      }
      return wake(filmed + 5ms);
    };
    const int frames = 25 * 60 * c.speed;
    const nanoseconds interval = kFrame / c.speed;
    arrivalClock arrivals;
    struct fileFrames {
      int first = 0, count = 0;
    };
    std::vector<fileFrames> perFile;
    std::vector<Time> filmed, handledAt;
    for (int i = 0; i < frames; ++i) {
      filmed.push_back(t0 + i * interval);
      handledAt.push_back(handled(filmed.back()));
      h.clock.Set(handledAt.back());
      const bool keyframe = i % 25 == 0;
      const int64_t pts = c.pts(i);
      Time at = arrivals.At(pts, handledAt.back());
      ASSERT_TRUE(h.sink->OnFrame(NewFrame(
          VideoCodec::H264, codec::NalBuffer::Of(stream().aus[keyframe ? 0 : 1]), pts, pts, at)));
      if (h.files.Count() > perFile.size()) perFile.push_back({i, 0});
      ++perFile.back().count;
    }
    auto rows = h.CloseAndRows();
    ASSERT_EQ(rows.size(), perFile.size());
    ASSERT_FALSE(rows.empty());
    size_t kept = 0;
    for (size_t f = 0; f < rows.size(); ++f) {
      SCOPED_TRACE(f);
      const std::vector<int64_t> times = videoTimes(h.files.files[f].second->Data());
      kept += times.size();
      if (f > 0) {
        ASSERT_LE(rows[f - 1].EndTime, rows[f].StartTime);
        // The camera's clock is followed within two frames of arrival.
        ASSERT_LE(rows[f].StartTime - rows[f - 1].EndTime, 3 * kFrame);
      }
      if (c.thinned) continue;
      ASSERT_EQ(times.size(), size_t(perFile[f].count));
      for (size_t k = 0; k < times.size(); ++k) {
        const int i = perFile[f].first + int(k);
        const Time at = rows[f].StartTime + std::chrono::duration_cast<Time::duration>(
                                                ticks90k(times[k] - times.front()));
        ASSERT_GE(at, filmed[i] - kTolerance) << "frame " << i;
        ASSERT_LE(at, handledAt[i] + kTolerance) << "frame " << i;
        if (k == 0) continue;
        const auto held = std::chrono::duration_cast<nanoseconds>(ticks90k(times[k] - times[k - 1]));
        ASSERT_GE(held, kFrame / 3) << "frame " << i;
        ASSERT_LE(held, 2 * kFrame) << "frame " << i;
      }
    }
    using E = std::pair<std::string, std::string>;
    const E thinnedEvent{"recording_error", "media faster than real time, dropping the excess"};
    if (c.thinned) {
      EXPECT_LT(kept, size_t(frames) / 2);
      EXPECT_EQ(std::ranges::count(h.events, thinnedEvent), 1);
    } else {
      EXPECT_EQ(kept, size_t(frames));
      EXPECT_EQ(std::ranges::count(h.events, thinnedEvent), 0);
    }
  }
}

// A camera filming 25 frames a second (a keyframe each second) to a reader
// that gathers for `wake` once it has drained the socket, takes at most six
// frames a read and then handles them. Either may be held up for a while; the
// camera then sends what it filmed meanwhile, and the reader reads its backlog
// back, at `rate` times real time. For each frame: when the read that brought
// it returned, which is what the RTSP source times it by.
struct heldUp {
  std::chrono::milliseconds from, to;
  double rate;
};
struct heldUpStream {
  std::string_view name;
  std::chrono::milliseconds wake;
  std::vector<heldUp> camera, reader;
};

std::vector<Time> readTimes(const heldUpStream& s, Time t0, int frames) {
  using std::chrono::nanoseconds;
  constexpr int kPerRead = 6;
  // A side that keeps up passes a frame on in no time to speak of.
  constexpr double kKeepingUp = 1000;
  auto at = [](double rate) { return nanoseconds(int64_t(40e6 / rate)); };
  // Past the end of any hold-up that `t` falls in, taking on its rate.
  auto past = [t0](const std::vector<heldUp>& holds, Time t, double& rate) {
    for (const heldUp& h : holds) {
      if (t >= t0 + h.from && t < t0 + h.to) {
        t = t0 + h.to;
        rate = h.rate;
      }
    }
    return t;
  };
  std::vector<Time> sent(frames);
  double cameraRate = kKeepingUp;
  for (int i = 0; i < frames; ++i) {
    const Time filmed = t0 + i * 40ms;
    const bool behind = i > 0 && sent[i - 1] > filmed;
    Time t = past(s.camera, behind ? sent[i - 1] + at(cameraRate) : filmed, cameraRate);
    sent[i] = std::max(t, filmed) + 2ms;
  }
  std::vector<Time> read(frames);
  double readerRate = kKeepingUp;
  Time now = t0;
  bool drained = true;
  for (int i = 0; i < frames;) {
    Time r = past(s.reader, drained ? now + s.wake : now, readerRate);
    now = r;
    drained = sent[i] > r;
    if (drained) continue;
    for (int n = 0; i < frames && n < kPerRead && sent[i] <= r; ++n, ++i) {
      read[i] = r;
      now = past(s.reader, now + at(readerRate), readerRate);
    }
    drained = i < frames && sent[i] > now;
    if (drained) readerRate = kKeepingUp;
  }
  return read;
}

// Whatever held the stream up on its way, and however fast the backlog came
// after it, every frame is recorded, none is taken for media faster than
// real time, and the rows follow each other without a gap or an overlap.
TEST(RecordingSink, AStreamHeldUpOnItsWayKeepsEveryFrameWithoutAGap) {
  const heldUpStream cases[] = {
      {.name = "the reader held up 1.4 s, then reading at 5 times real time",
       .wake = 100ms,
       .reader = {{30'800ms, 32'200ms, 5}}},
      {.name = "the reader held up 2.1 s, then reading at 5 times real time",
       .wake = 40ms,
       .reader = {{28'533ms, 30'615ms, 5}}},
      {.name = "the reader held up 2.9 s, then for 1.8 s more as it began to catch up",
       .wake = 500ms,
       .reader = {{36'177ms, 39'071ms, 1.05}, {39'093ms, 40'919ms, 5}}},
      {.name = "the reader held up 4.3 s, catching up at 1.05, and again for 2.6 s while behind",
       .wake = 100ms,
       .reader = {{26'784ms, 31'096ms, 1.05}, {47'655ms, 50'299ms, 5}}},
      {.name = "the reader held up 4.6 s, and again for 3.8 s while catching up at 1.2",
       .wake = 40ms,
       .reader = {{22'600ms, 27'200ms, 1.2}, {35'700ms, 39'500ms, 5}}},
      {.name = "the camera held up 1.1 s, then sending at twice real time",
       .wake = 500ms,
       .camera = {{20'750ms, 21'900ms, 2}}},
  };
  constexpr int kFrames = 25 * 90;
  for (const heldUpStream& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::vector<Time> read = readTimes(c, h.start, kFrames);
    arrivalClock arrivals;
    for (int i = 0; i < kFrames; ++i) {
      h.clock.Set(read[i]);
      const int64_t pts = int64_t(i) * 3600;
      const bool keyframe = i % 25 == 0;
      ASSERT_TRUE(h.sink->OnFrame(NewFrame(VideoCodec::H264,
                                           codec::NalBuffer::Of(stream().aus[keyframe ? 0 : 1]),
                                           pts, pts, arrivals.At(pts, read[i]))));
    }
    auto rows = h.CloseAndRows();
    ASSERT_EQ(rows.size(), h.files.Count());
    size_t kept = 0;
    for (size_t f = 0; f < rows.size(); ++f) {
      kept += videoTimes(h.files.files[f].second->Data()).size();
      if (f == 0) continue;
      EXPECT_LE(rows[f - 1].EndTime, rows[f].StartTime) << "row " << f;
      EXPECT_LE(rows[f].StartTime - rows[f - 1].EndTime, 3 * 40ms) << "row " << f;
    }
    EXPECT_EQ(kept, size_t(kFrames));
    auto errors = [](const auto& e) { return e.first == "recording_error"; };
    EXPECT_EQ(std::ranges::count_if(h.events, errors), 0);
  }
}

// A camera that stamps 25 frames a second and sends them four times as fast:
// the wall clock's worth is kept, the rest is dropped with one warning a
// minute for the camera, and rows never run ahead of the clock or overlap, over a
// reconnection too.
TEST(RecordingSink, MediaFasterThanRealTimeLosesItsExcess) {
  Harness h(10, false, true);
  auto feedFast = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      int64_t t = h.frames * 3600;
      bool keyframe = h.frames % 25 == 0;
      ++h.frames;
      h.clock.Advance(10ms);
      const auto& au = stream().aus[keyframe ? 0 : 1];
      ASSERT_TRUE(h.sink->OnFrame(NewFrame(VideoCodec::H264, au, t, t)));
    }
  };
  const Time start = h.clock.Now();
  feedFast(100 * 25);  // 25 s of wall time, 100 s of media
  h.Reconnect();
  feedFast(60 * 25);  // 15 s more
  const Time end = h.clock.Now();
  auto rows = h.CloseAndRows();
  ASSERT_FALSE(rows.empty());
  std::chrono::nanoseconds recorded{0};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(rows[i].EndTime, end + recordingSink::kArrivalTolerance);
    if (i > 0) EXPECT_LE(rows[i - 1].EndTime, rows[i].StartTime);
    recorded += rows[i].EndTime - rows[i].StartTime;
  }
  EXPECT_LE(recorded, end - start + 2 * recordingSink::kArrivalTolerance);
  EXPECT_GE(recorded, (end - start) / 2);
  // What is kept is at most the wall clock's worth, every file from a keyframe on.
  size_t pictures = 0;
  for (auto& [key, file] : h.files.files) {
    SCOPED_TRACE(key);
    pictures += checkedPictures(file->Data());
  }
  EXPECT_LE(pictures, size_t(40 * 25 + 2 * 25));
  std::lock_guard l(h.logs->sig.Mutex());
  EXPECT_EQ(h.loggedLocked("camera media runs ahead of the wall clock, dropping the excess"), 1u);
}

// Parameter sets that change within the codec at every keyframe cut a
// segment only once it is half its duration long.
TEST(RecordingSink, ParameterChangesWithinTheCodecKeepAMinimumLength) {
  Harness h;
  VideoParams other = stream().params;
  other.PPS.push_back(0x80);
  for (int second = 0; second < 30; ++second) {
    h.sink->OnVideoParams(second % 2 == 0 ? stream().params : other);
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(h.Feed(i == 0));
  }
  EXPECT_EQ(segmentSeconds(h.CloseAndRows()), (std::vector<int64_t>{5, 5, 5, 5, 5, 5}));
}

// A schedule range for the local hour of t (or the hour after it).
models::Schedule customAt(Time t, bool sameHour) {
  time_t secs = std::chrono::system_clock::to_time_t(t) + (sameHour ? 0 : 3600);
  struct tm lt {};
  localtime_r(&secs, &lt);
  static const char* days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  return models::Schedule{
      .Mode = std::string(models::kScheduleCustom),
      .Days = {{days[lt.tm_wday],
                {{fmt::format("{:02}:00", lt.tm_hour), fmt::format("{:02}:00", lt.tm_hour + 1)}}}}};
}

TEST(RecordingSink, RecordsOnlyWhileAScheduleAllows) {
  struct Case {
    std::string_view name;
    std::vector<models::Schedule> schedules;
    size_t files;
  };
  Time now = FakeClock().Now();
  for (const Case& c : {
           Case{"in no camera group", {}, 1},
           Case{"always", {{.Mode = "always"}}, 1},
           Case{"never", {{.Mode = "never"}}, 0},
           Case{"never and always: one is enough", {{.Mode = "never"}, {.Mode = "always"}}, 1},
           Case{"custom range now", {customAt(now, true)}, 1},
           Case{"custom range later", {customAt(now, false)}, 0},
       }) {
    SCOPED_TRACE(c.name);
    Harness h(10, true);
    h.schedules.Set(c.schedules);
    h.schedules.WaitCalls(1);
    h.schedules.Set(c.schedules);  // the first read may have raced the Set above
    h.clock.WaitForSleepers(1);
    h.clock.Advance(recordingTasks::kScheduleInterval);
    h.schedules.WaitCalls(2);
    h.clock.WaitForSleepers(1);  // the answer is applied once the task sleeps again
    h.FeedSeconds(2, 25);
    EXPECT_EQ(h.files.Count(), c.files);
  }
}

TEST(RecordingSink, AScheduleThatEndsClosesTheSegmentAtTheNextKeyframe) {
  Harness h(10, true);
  int reads = 1;
  // The next schedule read: the task must be asleep before the clock moves.
  auto nextRead = [&] {
    h.clock.WaitForSleepers(1);
    h.clock.Advance(recordingTasks::kScheduleInterval);
    h.schedules.WaitCalls(++reads);
    h.clock.WaitForSleepers(1);  // the answer is applied once the task sleeps again
  };
  h.schedules.WaitCalls(reads);
  h.clock.WaitForSleepers(1);
  h.FeedSeconds(3, 25);
  h.schedules.Set(std::vector<models::Schedule>{{.Mode = "never"}});
  nextRead();
  h.FeedSeconds(3, 25);
  EXPECT_EQ(h.files.Count(), 1u);
  // A failed read keeps the schedule's last answer.
  h.schedules.Set(Fail("database is locked"));
  nextRead();
  h.FeedSeconds(2, 25);
  EXPECT_EQ(h.files.Count(), 1u);
  EXPECT_TRUE(h.Logged("check recording schedule"));

  h.schedules.Set(std::vector<models::Schedule>{});
  nextRead();
  h.FeedSeconds(1, 25);
  auto rows = h.CloseAndRows();
  ASSERT_EQ(rows.size(), 2u);
  // It holds the three seconds before that keyframe, though the clock moved a
  // minute on while the schedule was read.
  EXPECT_EQ(rows[0].EndTime, rows[0].StartTime + 3s);
}

TEST(RecordingSink, RegistrationRetriesAfterWaitsAndNeverDeletesFinishedFootage) {
  using std::chrono::nanoseconds;
  const std::vector<nanoseconds> backoff{1s, 2s, 4s};
  struct Case {
    std::string_view name;
    int storeFailures;
    bool failClose;
    size_t rows;
    std::vector<nanoseconds> waits;
    bool removed;
    std::string_view log;
  };
  for (const Case& c : {
           Case{"first try", 0, false, 1, {}, false, "segment recorded"},
           Case{"three retries", 3, false, 1, backoff, false, "segment recorded"},
           Case{"every try fails: the file stays", 4, false, 0, backoff, false, "register segment"},
           Case{"fsync fails", 0, true, 0, {}, true, "close segment"},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.index.failuresLeft = c.storeFailures;
    h.files.failClose = c.failClose;
    h.FeedSeconds(2, 25);
    std::thread closer([&] { h.sink->Close(Context::Background()); });
    for (size_t i = 0; i < c.waits.size(); ++i) {
      h.index.WaitCalls(int(i) + 1);
      bool asleep = h.clock.WaitForSleepers(1, 10s);
      EXPECT_TRUE(asleep) << "attempt " << i + 2 << " came without a wait";
      if (!asleep) break;
      h.clock.Advance(c.waits[i]);
    }
    closer.join();
    EXPECT_EQ(h.clock.Sleeps(), c.waits);
    EXPECT_EQ(h.index.Rows().size(), c.rows);
    ASSERT_EQ(h.files.files.size(), 1u);
    EXPECT_EQ(h.files.files[0].second->Removed(), c.removed);
    EXPECT_TRUE(h.Logged(c.log));
    // Every attempt names the same row, so one whose outcome was unknown is found again.
    for (int64_t id : h.index.ids) EXPECT_EQ(id, h.index.ids.front());
    if (!h.index.ids.empty()) {
      EXPECT_NE(h.index.ids.front(), 0);
    }
  }
}

TEST(RecordingSink, AFullRegistrationQueueBlocksCaptureUntilItDrains) {
  Harness h(1);
  h.index.gateClosed = true;
  std::thread capture([&] { h.FeedSeconds(int(recordingTasks::kRegistrationQueue) + 4, 25); });
  h.logs->sig.WaitFor([&] {
    return std::ranges::any_of(h.logs->records, [](const auto& r) {
      return r.second == "segment registration queue full, capture blocked";
    });
  });
  h.index.Open();
  capture.join();
  auto rows = h.CloseAndRows();
  EXPECT_EQ(rows.size(), recordingTasks::kRegistrationQueue + 4);
}

TEST(RecordingSink, WriteFailuresEndTheConnectionAtTheFifth) {
  {
    SCOPED_TRACE("five failures in a row");
    Harness h(1);
    for (int i = 0; i < 5; ++i) h.files.failures.push_back(Error("permission denied"));
    Status last;
    for (int i = 0; i < 5; ++i) {
      last = h.Feed(true);
      if (i < 4) {
        EXPECT_TRUE(last);
      }
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Message(), "too many write errors: permission denied");
    EXPECT_EQ(h.events.size(), 5u);
    EXPECT_EQ(h.events[0].second, "failed to create segment file");
  }
  {
    SCOPED_TRACE("four failures, then a file");
    Harness h(1);
    for (int i = 0; i < 4; ++i) h.files.failures.push_back(Error("permission denied"));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(h.Feed(true));
    EXPECT_EQ(h.CloseAndRows().size(), 1u);
    EXPECT_EQ(h.events.back().first, "recording_started");
  }
  {
    SCOPED_TRACE("no storage path, then full storage twice");
    Harness h(1);
    for (int i = 0; i < 10; ++i) h.files.failures.push_back(ErrStorageNotConfigured);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(h.Feed(true));
    EXPECT_TRUE(h.events.empty());
    for (int i = 0; i < 3; ++i) h.files.failures.push_back(ErrNoFreeStoragePath);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(h.Feed(true));  // the fourth opens a file
    // A second on it is cut and registered, which ends the episode.
    for (int i = 0; i < 26; ++i) EXPECT_TRUE(h.Feed(i == 25));
    h.WaitLogged("segment recorded");
    for (int i = 0; i < 3; ++i) h.files.failures.push_back(ErrNoFreeStoragePath);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(h.Feed(i % 25 == 0));
    using E = std::pair<std::string, std::string>;
    EXPECT_EQ(h.events, (std::vector<E>{{"recording_error", "no free disk space"},
                                        {"recording_started", ""},
                                        {"recording_error", "no free disk space"}}));
  }
}

// A disk that fills up shows as writes or a close that fail for lack of space, not only as a
// path choice: the same event, once per episode, and recording waits instead of counting errors.
TEST(RecordingSink, RunningOutOfSpaceIsReportedOncePerEpisode) {
  using E = std::pair<std::string, std::string>;
  const E noSpace{"recording_error", "no free disk space"};
  struct Case {
    std::string_view name;
    int failWritesFrom;  // -1: writes succeed
    bool failClose;
    int keyframes, framesAfter;
    std::vector<E> want;
  };
  for (const Case& c : {
           Case{"the init segment of every file", 0, false, 8, 0, {noSpace}},
           Case{"a fragment at the buffer bound",
                1,
                false,
                1,
                int(recordingSink::kMaxPendingSamples) + 10,
                {noSpace}},
           Case{"the close of the segment", -1, true, 1, 10, {noSpace}},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.files.noSpace = true;
    h.files.failWritesFrom = c.failWritesFrom;
    h.files.failClose = c.failClose;
    for (int i = 0; i < c.keyframes; ++i) {
      ASSERT_TRUE(h.Feed(true));
      for (int j = 0; j < c.framesAfter; ++j) ASSERT_TRUE(h.Feed(false));
    }
    EXPECT_TRUE(h.CloseAndRows().empty());
    EXPECT_EQ(h.events, c.want);
    EXPECT_TRUE(h.Logged("recording paused: no free disk space"));
    for (const auto& [key, file] : h.files.files) EXPECT_TRUE(file->Removed()) << key;
  }
}

// Opening a segment writes only its init segment, which a full disk can still take: the
// episode lasts, one event and one pause, until a segment is written and registered, and
// a camera that connects again meanwhile is still in it. Recording starts, for each
// connection, with its first segment registered.
TEST(RecordingSink, AFullDiskThatTakesInitSegmentsStaysFullUntilASegmentIsRecorded) {
  using E = std::pair<std::string, std::string>;
  const E noSpace{"recording_error", "no free disk space"}, started{"recording_started", ""};
  Harness h(1, false, true);
  h.files.noSpace = true;
  h.files.failWritesFrom = 1;  // the init segment goes in, the media never does
  h.FeedSeconds(3, 25);
  h.WaitLogged("close segment", 2);  // the first reported, the second not
  h.Reconnect();
  h.FeedSeconds(2, 25);
  h.WaitLogged("close segment", 4);  // the last of the first connection, the first of this one
  EXPECT_EQ(h.events, (std::vector<E>{noSpace})) << "files opened, nothing saved";
  EXPECT_EQ(h.files.Count(), 5u);
  h.files.failWritesFrom = -1;  // from the next file on, the disk has room
  h.FeedSeconds(2, 25);
  h.WaitLogged("segment recorded");
  EXPECT_EQ(h.pauses, (std::vector<std::string>{"no free disk space", ""}));
  EXPECT_EQ(h.events, (std::vector<E>{noSpace, started}));
  EXPECT_EQ(h.CloseAndRows().size(), 2u);
  for (size_t i = 0; i < h.files.files.size(); ++i) {
    EXPECT_EQ(h.files.files[i].second->Removed(), i < 5) << h.files.files[i].first;
  }
}

}  // namespace
}  // namespace nvr::capture
