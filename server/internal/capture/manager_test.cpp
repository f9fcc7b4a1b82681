/*
 * Checks the manager's start, stop, subscription and purge rules with sources that open no
 * connection. The fixture hands newManager a source factory whose sources count themselves per URL
 * and then block until their context ends. Tests drive the manager through the Capturer face and
 * read those counts to see which sessions run. Sessions run on their own tasks, so a test waits
 * for a count before relying on it, and reads it directly only where the call before must already
 * have settled it.
 */
#include "server/internal/capture/manager.h"

#include <gtest/gtest.h>

#include "server/internal/capture/session_test_util.h"

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;
using testing::fnSource;

models::Camera camera(std::string mainURL, std::string subURL = "") {
  models::Camera cam{.ID = models::UUID::New(), .Name = "yard"};
  cam.Streams.emplace();
  if (!mainURL.empty())
    cam.Streams->push_back({.ID = 1, .URL = std::move(mainURL), .Role = "main"});
  if (!subURL.empty()) cam.Streams->push_back({.ID = 2, .URL = std::move(subURL), .Role = "sub"});
  return cam;
}

// Every source blocks until its attempt ends and notes its URL while it runs.
struct managerFixture {
  testing::noFiles files;
  testing::noRows rows;
  // Guards both maps: sources change them from the sessions' tasks while the test reads them.
  std::mutex mu;
  std::map<std::string, int> running;  // URL -> sources running
  std::map<std::string, int> started;  // URL -> sources started
  std::shared_ptr<testing::recordingHandler> logs = std::make_shared<testing::recordingHandler>();
  Context root;
  // Declared last so that it is destroyed first: the sources capture this fixture and still use
  // the mutex and the maps while they end.
  std::unique_ptr<Capturer> m;

  managerFixture() {
    sessionEnv env{&Clock::Real(), [this](const std::string& url) {
                     // The frame and audio callbacks are ignored, so no picture ever arrives and a
                     // session stays in the connecting state.
                     return std::make_unique<fnSource>(
                         [this, url](const Context& ctx, FrameFunc, AudioFunc) -> Status {
                           {
                             // The inner scope releases the lock before the wait; held across it,
                             // Running and Started would block until the attempt ended.
                             std::lock_guard l(mu);
                             ++running[url], ++started[url];
                           }
                           ctx.Wait();
                           // The count falls before the source returns, so a zero after a start
                           // means the source has been told to end and is on its way out.
                           std::lock_guard l(mu);
                           --running[url];
                           return Fail(*ctx.Err());
                         });
                   }};
    m = newManager(root, rows, files, rows, log::Logger(logs), Config{}, env);
  }
  int Running(const std::string& url) {
    std::lock_guard l(mu);
    // Indexing adds a missing URL with count 0, so a URL never started reads as 0 and even this
    // read needs the lock.
    return running[url];
  }
  int Started(const std::string& url) {
    std::lock_guard l(mu);
    return started[url];
  }
  // Waits until `url` has `n` running sources.
  bool WaitRunning(const std::string& url, int n) {
    // 2000 polls 5 ms apart give at least 10 s before failure. Waiting for 0 succeeds at once if
    // the source has not started yet.
    for (int i = 0; i < 2000; ++i) {
      if (Running(url) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(Manager, StartNeedsAMainStreamURL) {
  managerFixture f;
  // Covers a camera without streams and one with only a sub stream, which does not stand in for
  // the main one.
  for (const models::Camera& cam : {camera(""), camera("", "rtsp://h/sub")}) {
    Status st = f.m->Start(Context(), cam);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "camera " + cam.ID.String() + " has no main stream URL");
  }
  EXPECT_TRUE(f.m->StatusAll().empty());
  EXPECT_TRUE(f.m->AllMetrics().empty());
}

TEST(Manager, StartTwiceKeepsTheFirstSession) {
  managerFixture f;
  models::Camera cam = camera("rtsp://h/a");
  ASSERT_TRUE(f.m->Start(Context(), cam));
  models::Camera changed = cam;
  (*changed.Streams)[0].URL = "rtsp://h/b";
  // The second Start succeeds but ignores the changed URL; changing a camera's stream takes a Stop
  // first.
  ASSERT_TRUE(f.m->Start(Context(), changed));
  ASSERT_TRUE(f.WaitRunning("rtsp://h/a", 1));
  EXPECT_EQ(f.Started("rtsp://h/b"), 0);
  EXPECT_EQ(f.m->StatusAll().size(), 1u);
  EXPECT_TRUE(f.m->IsCapturing(cam.ID));
  CameraStatus st = f.m->Status(cam.ID);
  EXPECT_EQ(st.State, kStateConnecting);
  ASSERT_EQ(st.Streams.size(), 1u);
  EXPECT_EQ(st.Streams[0].URL, "rtsp://h/a");
  std::vector<CameraMetrics> metrics = f.m->AllMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].CameraName, "yard");

  ASSERT_TRUE(f.m->Stop(cam.ID));
  // Read without waiting: Stop has to return only after the source has ended.
  EXPECT_EQ(f.Running("rtsp://h/a"), 0) << "Stop returned before the session ended";
  EXPECT_FALSE(f.m->IsCapturing(cam.ID));
  EXPECT_EQ(f.m->Status(cam.ID), (CameraStatus{cam.ID, "offline", "", {}}));
}

TEST(Manager, SubscriptionsNeedACapturingCamera) {
  managerFixture f;
  models::Camera cam = camera("rtsp://h/main");
  std::string notCapturing = "camera " + cam.ID.String() + " is not capturing";
  EXPECT_EQ(f.m->Subscribe(cam.ID, "v").error().Message(), notCapturing);
  EXPECT_EQ(f.m->SubscribeAudio(cam.ID, "v").error().Message(), notCapturing);
  EXPECT_EQ(f.m->SubscribeMSE(cam.ID, "v").error().Message(), notCapturing);
  EXPECT_EQ(f.m->SubscribeSub(cam.ID, "v").error().Message(), notCapturing);
  f.m->Unsubscribe(cam.ID, "v");  // nothing to do
  f.m->UnsubscribeSub(cam.ID, "v");
  // Without a session the getters answer with defaults, H264 and empty parameters, instead of an
  // error.
  EXPECT_EQ(f.m->VideoCodec(cam.ID), VideoCodec::H264);
  EXPECT_EQ(f.m->VideoParamsRaw(cam.ID), RawVideoParams{});

  ASSERT_TRUE(f.m->Start(Context(), cam));
  EXPECT_FALSE(f.m->HasSubStream(cam.ID));
  EXPECT_EQ(f.m->SubscribeSub(cam.ID, "v").error().Message(),
            "camera " + cam.ID.String() + " has no sub stream");
  auto q = f.m->Subscribe(cam.ID, "v");
  ASSERT_TRUE(q);
  // The subscriber still holds its queue, and closing it is how it learns that capture ended.
  f.m->StopAll();
  EXPECT_TRUE((*q)->Closed());
}

TEST(Manager, SubStreamSessionRunsWhileItHasSubscribers) {
  managerFixture f;
  models::Camera cam = camera("rtsp://h/main", "rtsp://h/sub");
  ASSERT_TRUE(f.m->Start(Context(), cam));
  EXPECT_TRUE(f.m->HasSubStream(cam.ID));
  auto video = f.m->SubscribeSub(cam.ID, "viewer");
  auto audio = f.m->SubscribeSubAudio(cam.ID, "viewer");
  auto other = f.m->SubscribeSub(cam.ID, "other");
  ASSERT_TRUE(video && audio && other);
  ASSERT_TRUE(f.WaitRunning("rtsp://h/sub", 1));
  // Three subscriptions, two for video and one for audio, share one source.
  EXPECT_EQ(f.Started("rtsp://h/sub"), 1);

  f.m->UnsubscribeSub(cam.ID, "viewer");
  f.m->UnsubscribeSub(cam.ID, "other");
  EXPECT_TRUE((*video)->Closed());
  // Video and audio subscriptions count separately, even under the same viewer name: with both
  // video ones gone, one audio subscription remains.
  EXPECT_FALSE((*audio)->Closed()) << "the audio subscriber still holds the session";
  EXPECT_EQ(f.Running("rtsp://h/sub"), 1);
  f.m->UnsubscribeSubAudio(cam.ID, "viewer");
  // Unsubscribing need not wait for the session to end, so the count is polled here, unlike after
  // Stop.
  EXPECT_TRUE(f.WaitRunning("rtsp://h/sub", 0));
  EXPECT_TRUE(f.WaitRunning("rtsp://h/main", 1));  // the main session starts on its own task
}

TEST(Manager, StopEndsTheSubStreamAndTheMainSession) {
  managerFixture f;
  models::Camera cam = camera("rtsp://h/main", "rtsp://h/sub");
  ASSERT_TRUE(f.m->Start(Context(), cam));
  auto sub = f.m->SubscribeSub(cam.ID, "viewer");
  auto main = f.m->SubscribeMSE(cam.ID, "viewer");
  ASSERT_TRUE(sub && main);
  // Makes sure the sub source has started, so that the zero after Stop shows it ended.
  ASSERT_TRUE(f.WaitRunning("rtsp://h/sub", 1));
  ASSERT_TRUE(f.m->Stop(cam.ID));
  EXPECT_TRUE((*sub)->Closed());
  EXPECT_TRUE((*main)->Closed());
  EXPECT_EQ(f.Running("rtsp://h/sub"), 0);
  EXPECT_EQ(f.Running("rtsp://h/main"), 0);
  EXPECT_EQ(f.m->VideoParamsRawSub(cam.ID), RawVideoParams{});
  EXPECT_EQ(f.m->SubscribeSub(cam.ID, "viewer").error().Message(),
            "camera " + cam.ID.String() + " is not capturing");
}

TEST(Manager, PurgeStopsCaptureAndDeletesTheCamerasFilesInTheBackground) {
  managerFixture f;
  // Set before the purge, whose deletion runs in the background and meets this error.
  f.files.deleteErr = Error("permission denied");
  models::Camera cam = camera("rtsp://h/main");
  ASSERT_TRUE(f.m->Start(Context(), cam));
  ASSERT_TRUE(f.m->PurgeCamera(cam.ID));  // a failing deletion is only logged
  EXPECT_FALSE(f.m->IsCapturing(cam.ID));
  // Other log entries are skipped, and each receive gets a fresh 20 s limit. Waiting for this
  // entry also orders the test after the deletion attempt.
  for (;;) {
    auto e = f.logs->entries->Recv(Context().WithTimeout(20s));
    ASSERT_TRUE(e) << "no purge log";
    if (e->msg != "purge camera files") continue;
    EXPECT_EQ(e->text["err"], "permission denied");
    EXPECT_EQ(e->text["camera_id"], cam.ID.String());
    break;
  }
  // The attempt is noted even though it failed, once, under the camera's ID.
  EXPECT_EQ(f.files.Deleted(), std::vector<std::string>{cam.ID.String()});
}

}  // namespace
}  // namespace nvr::capture
