/*
 * Checks the sync service and the time conversions without a network: device operations, store,
 * clock and log are fakes, held together by a harness. A test sets the drift or failure the device
 * is to report, calls the service, and compares the calls recorded, the results saved and the
 * lines logged. The clock moves when the test advances it, so waits of minutes take no real time.
 * Work on other threads is awaited before it is checked.
 */
#include "server/internal/timesync/timesync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "server/internal/timesync/device_time.h"
#include "server/internal/timesync/timesync_testing.h"
#include "server/platform/onvif/soap.h"
#include "test/support/log_capture.h"

namespace nvr::timesync {
namespace {

using models::UUID;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeStore;

// Cameras made here belong to kNode, the service's own id; kOther marks one that syncAll must pass
// over.
const UUID kNode = *UUID::Parse("0a000000-0000-4000-8000-000000000001");
const UUID kOther = *UUID::Parse("0a000000-0000-4000-8000-000000000002");

// Device operations that answer as told and record whose credentials came.
struct FakeDevice {
  std::mutex mu;
  Result<int64_t> drift = 0;
  Status set = Ok();
  // Runs before mu is taken, so a hook that blocks does not block Count or a second call.
  std::function<void()> duringGet;
  std::vector<std::string> calls;  // "get <user>" / "set <user>", "-" for anonymous

  DeviceOps Ops() {
    // User and password are joined, as in "get admin:pw", so that a test sees both come through.
    auto who = [](const Credentials* c) { return c ? c->Username + ":" + c->Password : "-"; };
    return {
        [this, who](std::string_view, const Credentials* c) -> Result<int64_t> {
          if (duringGet) duringGet();
          std::lock_guard l(mu);
          calls.push_back("get " + who(c));
          return drift;
        },
        [this, who](std::string_view, const Credentials* c) -> Status {
          std::lock_guard l(mu);
          calls.push_back("set " + who(c));
          return set;
        },
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

// Three streams, the first without a user: "admin:pw" in the recorded calls shows that
// streamCredentials skips the first and stops at the second.
models::Camera camera(std::string name, std::string addr = "127.0.0.10:8080") {
  models::Camera c;
  c.ID = UUID::New();
  c.Name = std::move(name);
  c.ONVIFAddress = std::move(addr);
  c.AssignedNodeID = kNode;
  models::CameraStream anon, withUser, second;
  withUser.Username = "admin";
  withUser.Password = "pw";
  second.Username = "other";
  c.Streams = std::vector{anon, withUser, second};
  return c;
}

struct Harness {
  std::shared_ptr<testsupport::LogCapture> logs = std::make_shared<testsupport::LogCapture>();
  FakeClock clock;
  FakeStore store;
  FakeDevice dev;
  // Declared last: it takes references to members above and is destroyed before them, so its tasks
  // are joined while the fakes still exist. The operations from dev.Ops() hold the address of dev,
  // so a harness must stay in place.
  Service svc{store, log::Logger(log::JsonLines(logs, "test")), kNode, dev.Ops(), clock};

  bool Logged(std::string_view msg) {
    for (auto& l : logs->Lines())
      if (l.find(msg) != std::string::npos) return true;
    return false;
  }
};

// Each row is one path through SyncCamera. Both signs of 1999 and 2000 pin the threshold, and
// calls shows how far the sync came: empty when refused before the device, one get when it stopped
// after measuring, get and set otherwise.
TEST(SyncCamera, Table) {
  struct Case {
    std::string name;
    Result<int64_t> drift;
    Status set = Ok();
    std::optional<Credentials> creds;
    bool noAddress = false;
    bool cancelBeforeSet = false;
    bool alreadyRunning = false;
    // expected
    int64_t driftMs = 0;
    bool synced = false;
    std::string error;
    std::vector<std::string> calls;
    bool saved = false;
  };
  const Error empty("camera returned empty UTCDateTime (possibly NTP-configured)");
  std::vector<Case> cases = {
      {.name = "1999 ahead",
       .drift = 1999,
       .driftMs = 1999,
       .calls = {"get admin:pw"},
       .saved = true},
      {.name = "1999 behind",
       .drift = -1999,
       .driftMs = -1999,
       .calls = {"get admin:pw"},
       .saved = true},
      {.name = "2000 ahead",
       .drift = 2000,
       .driftMs = 2000,
       .synced = true,
       .calls = {"get admin:pw", "set admin:pw"},
       .saved = true},
      {.name = "2000 behind",
       .drift = -2000,
       .driftMs = -2000,
       .synced = true,
       .calls = {"get admin:pw", "set admin:pw"},
       .saved = true},
      {.name = "given credentials",
       .drift = 5000,
       .creds = Credentials{"op", "x"},
       .driftMs = 5000,
       .synced = true,
       .calls = {"get op:x", "set op:x"},
       .saved = true},
      {.name = "empty date",
       .drift = Fail(empty),
       .error = "get time: camera returned empty UTCDateTime (possibly NTP-configured)",
       .calls = {"get admin:pw"}},
      {.name = "get fails",
       .drift = Fail(Wrap("connect", Error("refused"))),
       .error = "get time: connect: refused",
       .calls = {"get admin:pw"}},
      {.name = "set fails",
       .drift = 3000,
       .set = Fail("soap fault: Action failed"),
       .driftMs = 3000,
       .error = "set time: soap fault: Action failed",
       .calls = {"get admin:pw", "set admin:pw"}},
      {.name = "cancelled before set",
       .drift = 3000,
       .cancelBeforeSet = true,
       .driftMs = 3000,
       .error = "cancelled",
       .calls = {"get admin:pw"}},
      {.name = "in progress",
       .drift = 0,
       .alreadyRunning = true,
       .error = "sync already in progress"},
      {.name = "no address", .drift = 0, .noAddress = true, .error = "no ONVIF address"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.dev.drift = tc.drift;
    h.dev.set = tc.set;
    models::Camera cam = camera("door", tc.noAddress ? "" : "127.0.0.10:8080");
    Context ctx = Context().WithCancel();
    // The hook runs inside the measurement, so the drift is known, but the check before the set
    // finds the context ended.
    if (tc.cancelBeforeSet) h.dev.duringGet = [&] { ctx.Cancel(); };
    if (tc.alreadyRunning) {
      // A sync of the same camera is still measuring.
      std::atomic<bool> inside{false}, release{false};
      h.dev.duringGet = [&] {
        inside = true;
        while (!release) std::this_thread::yield();
      };
      std::thread first([&] { h.svc.SyncCamera(Context(), nullptr, cam); });
      while (!inside) std::this_thread::yield();
      h.dev.duringGet = nullptr;
      SyncResult r = h.svc.SyncCamera(ctx, nullptr, cam);
      release = true;
      first.join();
      EXPECT_EQ(r.Error, tc.error);
      // The mark went with the first sync.
      EXPECT_EQ(h.svc.SyncCamera(ctx, nullptr, cam).Error, "");
      // This case has made its checks; the first sync left a call in the log, which the row's
      // empty list would not match.
      continue;
    }
    const Credentials* creds = tc.creds ? &*tc.creds : nullptr;
    SyncResult r = h.svc.SyncCamera(ctx, creds, cam);
    EXPECT_EQ(r.CameraID, cam.ID);
    EXPECT_EQ(r.DriftMs, tc.driftMs);
    EXPECT_EQ(r.Synced, tc.synced);
    EXPECT_EQ(r.Error, tc.error);
    EXPECT_EQ(h.dev.calls, tc.calls);
    ASSERT_EQ(h.store.saved.size(), tc.saved ? 1u : 0u);
    if (tc.saved) {
      EXPECT_EQ(h.store.saved[0], std::make_pair(cam.ID, tc.driftMs));
    }
    // Every way out clears the mark: the next sync is not refused.
    h.dev.duringGet = nullptr;
    // Uses a fresh context, since ctx may be cancelled. Other errors are fine here: the row
    // without an address fails the same way again.
    EXPECT_NE(h.svc.SyncCamera(Context(), creds, cam).Error, "sync already in progress");
  }
}

TEST(SyncCamera, AnonymousWithoutAStreamUser) {
  Harness h;
  models::Camera cam = camera("door");
  // One stream with a password but no user name gives no credentials, so the device is asked
  // anonymously.
  cam.Streams = std::vector<models::CameraStream>(1);
  (*cam.Streams)[0].Password = "only-a-password";
  h.svc.SyncCamera(Context(), nullptr, cam);
  EXPECT_EQ(h.dev.calls, std::vector<std::string>{"get -"});
}

TEST(SyncResult, Json) {
  models::Json j = SyncResult{.CameraID = kNode, .DriftMs = -2500, .Synced = true};
  EXPECT_EQ(
      j.dump(),
      R"({"camera_id":"0a000000-0000-4000-8000-000000000001","drift_ms":-2500,"synced":true})");
  j = SyncResult{.CameraID = kNode, .Error = "cancelled"};
  EXPECT_EQ(j["error"], "cancelled");
}

TEST(DriftMs, MidpointTruncatedTowardZero) {
  Time t0 = Time(seconds(1'700'000'000));
  // Request took 3 ms: midpoint t0 + 1.5 ms.
  Time t1 = t0 + milliseconds(3);
  EXPECT_EQ(DriftMs(t0 + seconds(10), t0, t1), 9998);    // 9998.5 -> 9998
  // Rounding down would give -10002 here and -2 below; the cut toward zero gives -10001 and -1.
  EXPECT_EQ(DriftMs(t0 - seconds(10), t0, t1), -10001);  // -10001.5 -> -10001
  EXPECT_EQ(DriftMs(t0, t0, t1), -1);
}

TEST(DeviceTime, SetRequestCarriesWholeSecondsUTC) {
  // The 999 ms are cut off, not rounded: the request says 20 s, not 21, and the way back gives the
  // full second.
  Time t = Time(seconds(1'700'000'000)) + milliseconds(999);  // 2023-11-14 22:13:20.999
  SetSystemDateAndTime req{ToDeviceUTC(t)};
  std::string x = req.Xml();
  EXPECT_NE(x.find("<tds:DateTimeType>Manual</tds:DateTimeType>"), std::string::npos);
  EXPECT_NE(x.find("<tds:DaylightSavings>false</tds:DaylightSavings>"), std::string::npos);
  EXPECT_EQ(x.find("TimeZone"), std::string::npos);
  EXPECT_NE(x.find("<tt:Year>2023</tt:Year><tt:Month>11</tt:Month><tt:Day>14</tt:Day>"),
            std::string::npos);
  EXPECT_NE(x.find("<tt:Hour>22</tt:Hour><tt:Minute>13</tt:Minute><tt:Second>20</tt:Second>"),
            std::string::npos);
  auto back = FromDeviceUTC(req.UTC);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Time(seconds(1'700'000'000)));
  // Month and day are each in range; the calendar check in ok() refuses the 30th of February.
  EXPECT_FALSE(FromDeviceUTC({2023, 2, 30, 0, 0, 0}));
}

TEST(SyncAll, OnlyOwnCamerasWithAddressAndSummaryOnlyWhenSomethingHappened) {
  Harness h;
  models::Camera own = camera("own"), away = camera("away"), bare = camera("bare", "");
  away.AssignedNodeID = kOther;
  h.store.cams = {own, away, bare};

  h.dev.drift = 100;  // within the threshold: skipped, no summary
  h.svc.syncAll(Context());
  // One call for three cameras: the one of the other node and the one without an address do not
  // reach the device.
  EXPECT_EQ(h.dev.calls, std::vector<std::string>{"get admin:pw"});
  EXPECT_FALSE(h.Logged("time sync cycle complete"));

  h.dev.drift = 4000;
  h.svc.syncAll(Context());
  EXPECT_TRUE(h.Logged("time sync cycle complete"));
  EXPECT_TRUE(h.Logged(R"("synced":1,"skipped":0,"failed":0)"));

  // A failed list ends the cycle with an error line before a camera is tried.
  h.store.failList = true;
  h.svc.syncAll(Context());
  EXPECT_TRUE(h.Logged("list cameras"));
}

TEST(Start, FirstCycleAfter30sThenEvery20Minutes) {
  Harness h;
  h.store.cams = {camera("own")};
  ASSERT_TRUE(h.svc.Start(Context()));
  // The context from the first Start is still held, so the second is refused.
  EXPECT_FALSE(h.svc.Start(Context()));
  // The loop must be asleep before the clock moves; if it began its wait after an advance, the 30
  // s would count from the later time.
  h.clock.WaitForSleepers(1);
  EXPECT_EQ(h.dev.Count(), 0u);
  h.clock.Advance(seconds(29));
  EXPECT_EQ(h.dev.Count(), 0u);
  h.clock.Advance(seconds(1));
  while (h.dev.Count() < 1) std::this_thread::yield();
  h.clock.WaitForSleepers(1);  // the loop is back in its wait
  h.clock.Advance(std::chrono::minutes(20));
  while (h.dev.Count() < 2) std::this_thread::yield();
  h.svc.Stop();
  h.svc.Stop();
  EXPECT_EQ(h.dev.Count(), 2u);
}

TEST(OnCameraConnected, OneSyncPerCameraAnd60Seconds) {
  Harness h;
  models::Camera cam = camera("door");
  h.store.cams = {cam};
  struct Step {
    seconds after;  // since the previous connect
    size_t syncs;   // total after this connect
  };
  // A connect is measured against the last one accepted: at 59 s it is ignored, at 60 s it syncs,
  // since 60 is not below the 60 s limit. The next at 59 s is ignored again, and 60 s later, 119 s
  // after the second sync, the third runs. Ignored connects do not restart the wait.
  for (Step s : {Step{seconds(0), 1}, Step{seconds(59), 1}, Step{seconds(1), 2},
                 Step{seconds(59), 2}, Step{seconds(60), 3}}) {
    h.clock.Advance(s.after);
    h.svc.OnCameraConnected(Context(), cam.ID);
    h.svc.Wait();
    EXPECT_EQ(h.dev.Count(), s.syncs) << "after " << s.after.count() << " s";
  }
  // A camera that is not stored: logged, no device call.
  h.svc.OnCameraConnected(Context(), UUID::New());
  h.svc.Wait();
  EXPECT_EQ(h.dev.Count(), 3u);
  EXPECT_TRUE(h.Logged("timesync on connect: get camera"));
}

TEST(OnCameraConnected, ReturnsBeforeTheSyncAndStoresTheTimeFirst) {
  Harness h;
  models::Camera cam = camera("door");
  h.store.cams = {cam};
  std::atomic<bool> release{false};
  // If the connect call waited for the sync, the test would hang, as release is set after both
  // calls.
  h.dev.duringGet = [&] {
    while (!release) std::this_thread::yield();
  };
  h.svc.OnCameraConnected(Context(), cam.ID);  // returns while the device hangs
  h.svc.OnCameraConnected(Context(), cam.ID);  // within 60 s: ignored
  release = true;
  h.svc.Wait();
  EXPECT_EQ(h.dev.Count(), 1u);
}

TEST(OnCameraConnected, PrunesOnlyPastTheLimit) {
  Harness h;
  // 4096 cameras connected long ago, then one more now: the old ones go, so
  // each of them may sync again at once; the new one is remembered.
  for (size_t i = 0; i < kConnectMemoryLimit; ++i) h.svc.OnCameraConnected(Context(), UUID::New());
  h.svc.Wait();
  // At exactly the limit nothing is pruned; the check asks for more than 4096.
  EXPECT_EQ(h.svc.connectMemorySize(), kConnectMemoryLimit);
  // 60 s is just enough for an entry to expire. The next connect makes 4097 entries, over the
  // limit, and the 4096 old ones go.
  h.clock.Advance(seconds(60));
  models::Camera cam = camera("door");
  h.store.cams = {cam};
  h.svc.OnCameraConnected(Context(), cam.ID);
  h.svc.Wait();
  EXPECT_EQ(h.svc.connectMemorySize(), 1u);
}

}  // namespace
}  // namespace nvr::timesync
