#include "server/internal/capture/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/internal/capture/mp4_writer_test_util.h"
#include "server/internal/capture/session_test_util.h"
#include "server/platform/core/guard.h"

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::eventLog;
using testing::fnSource;
using testing::recordingHandler;

TEST(ReconnectBackoff, DoublesWithoutFramesUpToTheCap) {
  struct Case {
    std::string_view name;
    nanoseconds current;
    bool gotFrame, failed;
    nanoseconds next;
  };
  for (const Case& c :
       {Case{"first failure", 5s, false, true, 10s}, Case{"doubling", 20s, false, true, 40s},
        Case{"capped", 40s, false, true, 60s}, Case{"stays capped", 60s, false, true, 60s},
        Case{"frames reset it", 60s, true, true, 5s},
        Case{"a clean end resets it", 40s, false, false, 5s}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextReconnectBackoff(c.current, c.gotFrame, c.failed), c.next);
  }
}

TEST(ReconnectBackoff, JitterDrawsFromTheUpperHalf) {
  for (nanoseconds d : {nanoseconds(5s), nanoseconds(60s), nanoseconds(3)}) {
    SCOPED_TRACE(d.count());
    nanoseconds lo = d, hi{0};
    for (int i = 0; i < 2000; ++i) {
      nanoseconds w = jitteredDelay(d);
      ASSERT_GE(w, d / 2);
      ASSERT_LT(w, d);
      lo = std::min(lo, w), hi = std::max(hi, w);
    }
    if (d > 1s) {
      EXPECT_GT(hi - lo, d / 4);  // it really spreads
    }
  }
  EXPECT_EQ(jitteredDelay(nanoseconds(1)), nanoseconds(1));
  EXPECT_EQ(jitteredDelay(nanoseconds(0)), nanoseconds(0));
}

models::Camera camera(std::string mainURL, std::string subURL = "") {
  models::Camera cam{.ID = models::UUID::New(), .Name = "door"};
  cam.Streams.emplace();
  cam.Streams->push_back({.ID = 7,
                          .URL = std::move(mainURL),
                          .Role = "main",
                          .Username = "admin",
                          .Password = "s3cret"});
  if (!subURL.empty()) {
    cam.Streams->push_back(
        {.ID = 8, .URL = std::move(subURL), .Role = "sub", .Username = "viewer", .Password = "pw"});
  }
  return cam;
}

TEST(RedactError, ReplacesURLsWithCredentialsByTheStoredOnes) {
  models::Camera cam = camera("rtsp://10.0.0.5/main", "rtsp://10.0.0.5/sub");
  struct Case {
    std::string_view name, in, out;
  };
  for (const Case& c : {
           Case{"main stream", "connect rtsp://admin:s3cret@10.0.0.5/main: refused",
                "connect rtsp://10.0.0.5/main: refused"},
           Case{"both streams, twice",
                "rtsp://admin:s3cret@10.0.0.5/main rtsp://viewer:pw@10.0.0.5/sub "
                "rtsp://admin:s3cret@10.0.0.5/main",
                "rtsp://10.0.0.5/main rtsp://10.0.0.5/sub rtsp://10.0.0.5/main"},
           Case{"no URL", "context canceled", "context canceled"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactError(Error(std::string(c.in)), cam), c.out);
  }
}

TEST(DialGate, AnAttemptsSlotIsGivenBackExactlyOnce) {
  dialGate gate(2);
  Context ctx;
  ASSERT_TRUE(gate.Acquire(ctx));
  ASSERT_TRUE(gate.Acquire(ctx));
  dialGateReleaser release(&gate);
  release();  // the first frame
  release();  // the end of the attempt
  EXPECT_TRUE(gate.Acquire(ctx));
  Context ended = ctx.WithCancel();
  ended.Cancel();
  EXPECT_FALSE(gate.Acquire(ended)) << "the second call gave back another attempt's slot";
  dialGateReleaser none(nullptr);
  none();  // sub-stream sessions have no gate
}

// A session run on a thread of the test, stopped at the end.
struct runningSession {
  std::shared_ptr<session> s;
  std::thread t;
  explicit runningSession(std::shared_ptr<session> sess) : s(std::move(sess)) {
    t = std::thread([this] { s->run(); });
  }
  ~runningSession() {
    s->stop();
    t.join();
  }
};

struct sessionFixture {
  testing::noFiles files;
  testing::noRows rows;
  eventLog events;
  std::shared_ptr<recordingHandler> logs = std::make_shared<recordingHandler>();
  FakeClock clock;

  std::shared_ptr<session> main(models::Camera cam, fnSource::RunFunc run,
                                dialGate* gate = nullptr) {
    return newSession(Config{}.WithDefaults(), sessionStores{rows, files, rows}, events.Func(),
                      std::move(cam), log::Logger(logs), gate, Context(), env(std::move(run)));
  }
  sessionEnv env(fnSource::RunFunc run) {
    return sessionEnv{&clock,
                      [run](const std::string&) { return std::make_unique<fnSource>(run); }};
  }
  recordingHandler::Entry nextLog(std::string_view msg) {
    for (;;) {
      auto e = logs->entries->Recv(Context().WithTimeout(20s));
      if (!e) {
        ADD_FAILURE() << "no log " << msg;
        return {};
      }
      if (e->msg == msg) return *e;
    }
  }
  std::vector<std::string> eventTypes(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto e = events.events->Recv(Context().WithTimeout(20s));
      if (!e) break;
      out.push_back(e->type);
    }
    return out;
  }
};

TEST(Session, ACameraThatNeverAnswersIsRetriedWithGrowingWaits) {
  sessionFixture f;
  models::Camera cam = camera("rtsp://10.0.0.5/main");
  runningSession run(f.main(cam, [](const Context&, FrameFunc, AudioFunc) -> Status {
    return Fail("connect rtsp://admin:s3cret@10.0.0.5/main: connection refused");
  }));
  struct Range {
    nanoseconds lo, hi;
  };
  for (Range r :
       {Range{5s, 10s}, Range{10s, 20s}, Range{20s, 40s}, Range{30s, 60s}, Range{30s, 60s}}) {
    auto e = f.nextLog("capture error, reconnecting");
    EXPECT_EQ(e.text["err"], "connect rtsp://10.0.0.5/main: connection refused");
    EXPECT_EQ(e.text["camera_id"], cam.ID.String());
    EXPECT_EQ(e.ints["stream_user_set"], 1);
    nanoseconds wait(e.ints["retry_in"]);
    EXPECT_GE(wait, r.lo);
    EXPECT_LT(wait, r.hi);
    EXPECT_EQ(run.s->status().State, kStateError);
    // The backoff and the recording schedule task, which sleeps on the same clock.
    f.clock.WaitForSleepers(2);
    f.clock.Advance(wait + 1ms);  // the log rounds to milliseconds
  }
  EXPECT_GE(run.s->metrics().Reconnects, 5);
  EXPECT_EQ(f.eventTypes(4), (std::vector<std::string>{"rtsp_connecting", "rtsp_error",
                                                       "rtsp_connecting", "rtsp_error"}));
  CameraStatus st = run.s->status();
  EXPECT_EQ(st.Error, "connect rtsp://10.0.0.5/main: connection refused");
  ASSERT_EQ(st.Streams.size(), 1u);
  EXPECT_EQ(st.Streams[0], (StreamStatus{7, "main", "error", st.Error, "rtsp://10.0.0.5/main"}));
}

TEST(Session, AStreamThatDropsIsRetriedSoonAndACleanEndAtOnce) {
  sessionFixture f;
  testing::Stream video = testing::LoadVideo(false);
  std::atomic<int> attempt{0};
  auto stream = [&](const Context&, FrameFunc onFrame, AudioFunc) -> Status {
    int n = attempt++;
    onFrame(
        NewFrame(VideoCodec::H264, std::vector<Bytes>{video.params.SPS, video.params.PPS}, 0, 0));
    onFrame(NewFrame(VideoCodec::H264, video.aus[0], 0, 0));
    if (n == 0) return Ok();  // a clean end: the next attempt follows at once
    return Fail("read: connection reset by peer");
  };
  runningSession run(f.main(camera("rtsp://10.0.0.5/main"), stream));
  auto e = f.nextLog("capture error, reconnecting");
  EXPECT_EQ(attempt.load(), 2);
  nanoseconds wait(e.ints["retry_in"]);
  EXPECT_GE(wait, 2500ms);
  EXPECT_LT(wait, 5s);
  EXPECT_EQ(f.eventTypes(5),
            (std::vector<std::string>{"rtsp_connecting", "rtsp_connected", "rtsp_connecting",
                                      "rtsp_connected", "rtsp_error"}));
  EXPECT_EQ(run.s->metrics().Reconnects, 1);
}

TEST(Session, CredentialsInTheStoredURLReachNoEventStatusOrLog) {
  sessionFixture f;
  testing::Stream video = testing::LoadVideo(false);
  models::Camera cam = camera("rtsp://admin:s3cret@10.0.0.5/main");
  (*cam.Streams)[0].Username.clear();
  (*cam.Streams)[0].Password.clear();
  auto stream = [&](const Context&, FrameFunc onFrame, AudioFunc) -> Status {
    onFrame(
        NewFrame(VideoCodec::H264, std::vector<Bytes>{video.params.SPS, video.params.PPS}, 0, 0));
    onFrame(NewFrame(VideoCodec::H264, video.aus[0], 0, 0));
    return Fail("read rtsp://admin:s3cret@10.0.0.5/main: connection reset by peer");
  };
  runningSession run(f.main(cam, stream));
  EXPECT_EQ(f.nextLog("capture error, reconnecting").text["err"],
            "read rtsp://10.0.0.5/main: connection reset by peer");
  using E = std::pair<std::string, std::string>;
  std::vector<E> got;
  for (int i = 0; i < 3; ++i) {
    auto e = f.events.events->Recv(Context().WithTimeout(20s));
    ASSERT_TRUE(e);
    got.emplace_back(e->type, e->message);
  }
  EXPECT_EQ(
      got, (std::vector<E>{{"rtsp_connecting", "rtsp://10.0.0.5/main"},
                           {"rtsp_connected", "rtsp://10.0.0.5/main"},
                           {"rtsp_error", "read rtsp://10.0.0.5/main: connection reset by peer"}}));
  CameraStatus st = run.s->status();
  EXPECT_EQ(st.Error, "read rtsp://10.0.0.5/main: connection reset by peer");
  ASSERT_EQ(st.Streams.size(), 1u);
  EXPECT_EQ(st.Streams[0].URL, "rtsp://10.0.0.5/main");
}

TEST(Session, AtMostTheGatesSlotsDialAtOnce) {
  sessionFixture f;
  testing::Stream video = testing::LoadVideo(false);
  dialGate gate(2);
  std::atomic<int> dialing{0}, maxDialing{0};
  Channel<std::shared_ptr<Channel<char>>> entered(8);  // one trigger per dialling source
  auto dial = [&](const Context& ctx, FrameFunc onFrame, AudioFunc) -> Status {
    int now = ++dialing;
    for (int m = maxDialing; now > m && !maxDialing.compare_exchange_weak(m, now);) {
    }
    auto go = std::make_shared<Channel<char>>(1);
    (void)entered.TrySend(go);
    if (go->Recv(ctx)) {
      --dialing;
      onFrame(
          NewFrame(VideoCodec::H264, std::vector<Bytes>{video.params.SPS, video.params.PPS}, 0, 0));
      onFrame(NewFrame(VideoCodec::H264, video.aus[0], 0, 0));
    } else {
      --dialing;
    }
    ctx.Wait();
    return Fail(*ctx.Err());
  };
  std::vector<std::unique_ptr<runningSession>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::make_unique<runningSession>(
        f.main(camera("rtsp://h/" + std::to_string(i)), dial, &gate)));
  }
  auto first = entered.Recv(Context().WithTimeout(20s));
  auto second = entered.Recv(Context().WithTimeout(20s));
  ASSERT_TRUE(first && second);
  (void)(*first)->TrySend(1);  // its first frame frees its slot for the third camera
  auto third = entered.Recv(Context().WithTimeout(20s));
  ASSERT_TRUE(third);
  EXPECT_LE(maxDialing.load(), 2);
  runs.clear();
}

TEST(Session, SubStreamSessionsEmitNothingAndBypassTheGate) {
  sessionFixture f;
  Channel<char> ran(4);
  auto sub = newSubSession(Config{}.WithDefaults(), log::Logger(f.logs),
                           camera("rtsp://h/main", "rtsp://h/sub"), Context(),
                           f.env([&](const Context& ctx, FrameFunc, AudioFunc) -> Status {
                             (void)ran.TrySend(1);
                             ctx.Wait();
                             return Fail(*ctx.Err());
                           }));
  {
    runningSession run(sub);
    EXPECT_TRUE(ran.Recv(Context().WithTimeout(20s)));
  }
  EXPECT_EQ(sub->state(), kStateOffline);
  EXPECT_FALSE(f.events.events->TryRecv());
}

// Files that take their init segment but, while `full` is set, no media for want of space: a
// segment opens on the full disk and fails only when its media is written, at its close. That
// write waits until the capture task has looked at the camera's status once more (Looked), so
// that the segment opened along with the hand-over is seen open before the close fails.
class fillingFiles final : public SegmentFileStore {
 public:
  Result<CreatedSegmentFile> Create(const models::UUID&, std::string_view) override {
    auto file = std::make_shared<testing::MemFile>();
    std::unique_ptr<SegmentFile> w = std::make_unique<testing::MemFileWriter>(file);
    if (full) {
      file->failWritesFrom = 1;
      file->noSpace = true;
      w = std::make_unique<lateMedia>(std::move(w), *this);
    }
    ++created;
    return CreatedSegmentFile{std::move(w), "/store"};
  }
  Status DeleteAll(std::string_view) override { return Ok(); }

  void Looked() {
    std::lock_guard l(mu_);
    ++looks_;
    cv_.notify_all();
  }
  // The stream has ended: no look follows.
  void Ended() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::atomic<bool> full{true};
  std::atomic<int> created{0};

 private:
  class lateMedia final : public SegmentFile {
   public:
    lateMedia(std::unique_ptr<SegmentFile> w, fillingFiles& files)
        : w_(std::move(w)), files_(files) {}
    Result<size_t> Write(std::span<const uint8_t> data) override {
      const std::span<const uint8_t> pieces[] = {data};
      return WriteGather(pieces);
    }
    Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
      if (writes_++ == 1) files_.awaitLook();
      return w_->WriteGather(pieces);
    }
    Result<int64_t> Close() override { return w_->Close(); }
    void Remove() override { w_->Remove(); }

   private:
    std::unique_ptr<SegmentFile> w_;
    fillingFiles& files_;
    int writes_ = 0;
  };

  void awaitLook() {
    std::unique_lock l(mu_);
    const uint64_t seen = looks_;
    cv_.wait(l, [&] { return looks_ > seen || ended_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t looks_ = 0;
  bool ended_ = false;
};

// Polls the status until `want` accepts it.
CameraStatus awaitStatus(session& s, const std::function<bool(const CameraStatus&)>& want) {
  for (Context ctx = Context().WithTimeout(20s); !ctx.Done();) {
    CameraStatus st = s.status();
    if (want(st)) return st;
    std::this_thread::sleep_for(5ms);
  }
  return s.status();
}

TEST(Session, RecordingThatRunsOutOfSpaceShowsAsAnErrorUntilASegmentIsRecorded) {
  sessionFixture f;
  fillingFiles files;
  testing::Stream video = testing::LoadVideo(false);
  // Read on the capture task after each frame, so that a segment opened on the full disk is
  // seen open: once the error shows, the camera must not show as recording again while the
  // disk is full.
  std::atomic<session*> watched{nullptr};
  std::atomic<bool> sawError{false};
  std::atomic<int> recordingWhileFull{0};
  auto stream = [&](const Context& ctx, FrameFunc onFrame, AudioFunc) -> Status {
    onFrame(
        NewFrame(VideoCodec::H264, std::vector<Bytes>{video.params.SPS, video.params.PPS}, 0, 0));
    // A frame every 40 ms by its arrival too, as a camera at real time sends them.
    const Time start = f.clock.Now();
    for (int64_t dts = 0; !ctx.Done(); dts += 3600) {
      onFrame(NewFrame(VideoCodec::H264, codec::NalBuffer::Of(video.aus[0]), dts, dts,
                       start + dts / 90 * 1ms));
      if (session* s = watched.load()) {
        // The status first, then the disk: a recording seen after the disk had room is fine.
        std::string state = s->status().State;
        if (state == kStateError) {
          sawError = true;
        } else if (state == kStateRecording && sawError && files.full) {
          ++recordingWhileFull;
        }
      }
      files.Looked();
      std::this_thread::sleep_for(2ms);
    }
    files.Ended();
    return Fail(*ctx.Err());
  };
  runningSession run(newSession(Config{}.WithDefaults(), sessionStores{f.rows, files, f.rows},
                                f.events.Func(), camera("rtsp://h/main"), log::Logger(f.logs),
                                nullptr, Context(), f.env(stream)));
  watched = run.s.get();

  CameraStatus st =
      awaitStatus(*run.s, [](const CameraStatus& s) { return s.State == kStateError; });
  EXPECT_EQ(st.State, kStateError);
  EXPECT_EQ(st.Error, "no free disk space");
  ASSERT_EQ(st.Streams.size(), 1u);
  EXPECT_EQ(st.Streams[0],
            (StreamStatus{7, "main", "error", "no free disk space", "rtsp://h/main"}));
  // Two more segments open on the full disk: the first of them opened after the error showed,
  // and the frames after it were read.
  const int openedAtError = files.created.load();
  for (Context ctx = Context().WithTimeout(20s);
       !ctx.Done() && files.created < openedAtError + 2;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(files.created.load(), openedAtError + 2);
  EXPECT_TRUE(sawError.load());
  EXPECT_EQ(recordingWhileFull.load(), 0) << "a segment that opened ended the episode";

  files.full = false;
  st = awaitStatus(*run.s, [](const CameraStatus& s) { return s.State == kStateRecording; });
  EXPECT_EQ(st.State, kStateRecording);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(run.s->metrics().Reconnects, 0) << "the connection itself never failed";
}

TEST(Session, StoppingAStreamingCameraIsNotAnError) {
  sessionFixture f;
  Channel<char> running(1);
  auto s = f.main(camera("rtsp://h/main"), [&](const Context& ctx, FrameFunc, AudioFunc) -> Status {
    (void)running.TrySend(1);
    ctx.Wait();
    return Fail(*ctx.Err());
  });
  {
    runningSession run(s);
    ASSERT_TRUE(running.Recv(Context().WithTimeout(20s)));
  }
  EXPECT_EQ(f.eventTypes(1), (std::vector<std::string>{"rtsp_connecting"}));
  EXPECT_FALSE(f.events.events->TryRecv()) << "an event after the stop";
  while (auto e = f.logs->entries->TryRecv()) {
    EXPECT_NE(e->msg, "capture error, reconnecting") << e->text["err"];
  }
  EXPECT_EQ(s->status().Error, "");
  EXPECT_EQ(s->status().State, kStateOffline);
  EXPECT_EQ(s->metrics().Reconnects, 0);
}

// A camera whose stream ends again and again keeps the registration and
// schedule tasks it started with: connections come and go, they stay.
TEST(Session, ACameraReconnecting100TimesStartsNoNewRecordingTask) {
  sessionFixture f;
  constexpr int kReconnects = 100;
  std::atomic<int> attempt{0};
  int64_t startedAtFirst = 0, startedAtLast = 0;
  Channel<char> last(1);
  auto s = f.main(camera("rtsp://h/main"), [&](const Context& ctx, FrameFunc, AudioFunc) -> Status {
    int n = attempt++;
    if (n == 0) startedAtFirst = TaskGroup::StartedTasks();
    if (n < kReconnects) return Ok();  // a clean end: the next attempt follows at once
    startedAtLast = TaskGroup::StartedTasks();
    (void)last.TrySend(1);
    ctx.Wait();
    return Ok();
  });
  // Made before the session runs: the first deadline starts the process's
  // deadline task, which is no task of the session's.
  const Context wait = Context().WithTimeout(60s);
  {
    runningSession run(s);
    ASSERT_TRUE(last.Recv(wait));
  }
  EXPECT_EQ(attempt.load(), kReconnects + 1);
  EXPECT_EQ(startedAtLast - startedAtFirst, 0);
  EXPECT_LE(f.rows.scheduleReads.load(), 1);
}

}  // namespace
}  // namespace nvr::capture
