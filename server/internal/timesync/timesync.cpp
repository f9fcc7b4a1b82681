/*
 * Measures how far a camera's clock is from the node's and sets it when the drift reaches the
 * threshold. The periodic loop, the connect event and the direct request all end in SyncCamera,
 * which marks the camera as active, measures, sets if needed and stores the drift. The mark allows
 * one sync per camera at a time, while different cameras can be synced in parallel. A service can
 * be started once: the loop's context stays set after Stop.
 */
#include "server/internal/timesync/timesync.h"

#include <cstdlib>

#include "server/internal/onvif/onvif.h"
#include "server/internal/timesync/device_time.h"

namespace nvr::timesync {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The first stream with a user name decides, even if its password is empty; a password alone does
// not count. The result points at out, so out must live as long as the pointer is used.
const Credentials* streamCredentials(const models::Camera& cam, Credentials& out) {
  if (!cam.Streams) return nullptr;
  for (const auto& s : *cam.Streams) {
    if (s.Username.empty()) continue;
    out = {s.Username, s.Password};
    return &out;
  }
  return nullptr;
}

// The store's camera list may be absent; here it is a list.
class cameraStore final : public Store {
 public:
  explicit cameraStore(storage::CameraStore& s) : s_(s) {}
  Result<models::Camera> GetCamera(const Context& ctx, const models::UUID& id) override {
    return s_.GetCamera(ctx, id);
  }
  Result<std::vector<models::Camera>> ListCameras(const Context& ctx) override {
    auto l = s_.ListCameras(ctx);
    if (!l) return Fail(l.error());
    return l->value_or(std::vector<models::Camera>{});
  }
  Status UpdateTimeSyncStatus(const Context& ctx, const models::UUID& cameraID, Time at,
                              int64_t driftMs) override {
    return s_.UpdateTimeSyncStatus(ctx, cameraID, at, driftMs);
  }

 private:
  storage::CameraStore& s_;
};

}  // namespace

int64_t DriftMs(Time camera, Time t0, Time t1) {
  // The camera is taken to have read its clock halfway through the exchange. A request from 0 to 3
  // ms and a reading of 10 s give 10000 - 1.5 = 9998.5, so 9998.
  Time mid = t0 + (t1 - t0) / 2;
  return duration_cast<milliseconds>(camera - mid).count();  // truncates toward zero
}

DeviceOps RealDeviceOps(Clock& clock) {
  DeviceOps ops;
  ops.getDrift = [&clock](std::string_view addr, const Credentials* creds) -> Result<int64_t> {
    auto dev = onvif::NewDevice(onvif::NormalizeDevAddr(addr), creds);
    if (!dev) return Fail(Wrap("connect", dev.error()));
    GetSystemDateAndTimeResponse resp;
    Time t0 = clock.Now();
    if (auto st = onvif::CallMethod(*dev, GetSystemDateAndTime{}, resp); !st)
      return Fail(st.error());
    Time t1 = clock.Now();
    const DeviceUTC& u = resp.UTC;
    // Decode gives zeros for a missing date; caught here, it gets a message of its own. A zero
    // month or day alone goes on to FromDeviceUTC and fails there.
    if (u.Year == 0 && u.Month == 0 && u.Day == 0)
      return Fail("camera returned empty UTCDateTime (possibly NTP-configured)");
    auto cam = FromDeviceUTC(u);
    if (!cam) return Fail(cam.error());
    return DriftMs(*cam, t0, t1);
  };
  ops.setTime = [&clock](std::string_view addr, const Credentials* creds) -> Status {
    auto dev = onvif::NewDevice(onvif::NormalizeDevAddr(addr), creds);
    if (!dev) return Fail(Wrap("connect", dev.error()));
    SetSystemDateAndTimeResponse resp;
    return onvif::CallMethod(*dev, SetSystemDateAndTime{ToDeviceUTC(clock.Now())}, resp);
  };
  return ops;
}

void to_json(models::Json& j, const SyncResult& r) {
  j = models::Json::object();
  j["camera_id"] = r.CameraID.String();
  j["drift_ms"] = r.DriftMs;
  j["synced"] = r.Synced;
  if (!r.Error.empty()) j["error"] = r.Error;
}

Service::Service(Store& store, log::Logger log, models::UUID nodeID, DeviceOps dev, Clock& clock)
    : store_(store),
      log_(log.With({{"component", "timesync"}})),
      nodeID_(nodeID),
      dev_(std::move(dev)),
      clock_(clock) {}

Service::Service(std::unique_ptr<Store> store, log::Logger log, models::UUID nodeID, DeviceOps dev)
    : Service(*store, std::move(log), nodeID, std::move(dev)) {
  // Moved only now, after the delegated constructor has bound store_ to the object; moving the
  // pointer leaves the object where it is.
  owned_ = std::move(store);
}

Service::~Service() { Stop(); }

std::unique_ptr<Service> New(storage::CameraStore& store, log::Logger log, models::UUID nodeID) {
  return std::make_unique<Service>(std::make_unique<cameraStore>(store), std::move(log), nodeID,
                                   RealDeviceOps(Clock::Real()));
}

Status Service::Start(const Context& ctx) {
  std::lock_guard lock(lifeMu_);
  if (loopCtx_) return Fail("time sync already started");
  loopCtx_ = ctx.WithCancel();
  loop_.Go(log_, "timesync", [this, loop = *loopCtx_] { run(loop); });
  return Ok();
}

void Service::Stop() {
  std::optional<Context> loop;
  {
    std::lock_guard lock(lifeMu_);
    loop = loopCtx_;
  }
  // Cancel comes before the join, or Join would wait for a loop that goes on cycling. Without a
  // Start there is nothing to cancel, but connect tasks may still have to be joined.
  if (loop) loop->Cancel();
  loop_.Join();
  tasks_.Join();
}

void Service::run(const Context& ctx) {
  if (!clock_.Sleep(ctx, kStartDelay)) return;
  syncAll(ctx);
  while (clock_.Sleep(ctx, kCycleInterval)) syncAll(ctx);
}

void Service::syncAll(const Context& ctx) {
  auto cams = store_.ListCameras(ctx);
  if (!cams) {
    log_.Error("list cameras", {{"err", cams.error()}});
    return;
  }
  int64_t synced = 0, skipped = 0, failed = 0;
  for (const auto& cam : *cams) {
    if (ctx.Done()) return;
    if (cam.AssignedNodeID != nodeID_ || cam.ONVIFAddress.empty()) continue;
    SyncResult r = SyncCamera(ctx, nullptr, cam);
    // Error is looked at first: a camera that another sync holds counts as failed, one within the
    // threshold as skipped.
    if (!r.Error.empty()) {
      ++failed;
    } else if (r.Synced) {
      ++synced;
    } else {
      ++skipped;
    }
  }
  if (synced > 0 || failed > 0)
    log_.Info("time sync cycle complete",
              {{"synced", synced}, {"skipped", skipped}, {"failed", failed}});
}

void Service::OnCameraConnected(const Context& ctx, const models::UUID& cameraID) {
  {
    std::lock_guard lock(mu_);
    Clock::Steady now = clock_.SteadyNow();
    auto it = lastConnect_.find(cameraID);
    if (it != lastConnect_.end() && now - it->second < kConnectDebounce) return;
    // Noted before the sync runs, so a failed one also uses up its 60 s and a second event
    // meanwhile starts no task.
    lastConnect_[cameraID] = now;
    // Entries younger than 60 s are kept, so the map can pass the limit when many cameras connect
    // within a minute; dropping them would let those cameras sync again too early.
    if (lastConnect_.size() > kConnectMemoryLimit)
      std::erase_if(lastConnect_,
                    [&](const auto& e) { return now - e.second >= kConnectDebounce; });
  }
  tasks_.Go(log_, "timesync on connect", [this, ctx, cameraID] {
    Context c = ctx.WithTimeout(std::chrono::seconds(30));
    auto cam = store_.GetCamera(c, cameraID);
    if (!cam) {
      log_.Warn("timesync on connect: get camera",
                {{"camera_id", cameraID.String()}, {"err", cam.error()}});
      return;
    }
    SyncCamera(c, nullptr, *cam);
  });
}

SyncResult Service::SyncCamera(const Context& ctx, const Credentials* creds,
                               const models::Camera& cam) {
  SyncResult r{.CameraID = cam.ID};
  if (cam.ONVIFAddress.empty()) {
    r.Error = "no ONVIF address";
    return r;
  }
  Credentials own;
  if (!creds) creds = streamCredentials(cam, own);
  if (!tryLock(cam.ID)) {
    r.Error = "sync already in progress";
    return r;
  }
  // Clears the mark on each return below. It stands after tryLock, so a refused call does not
  // clear the mark of the sync that is running.
  struct unmark {
    Service* s;
    models::UUID id;
    ~unmark() { s->unlock(id); }
  } guard{this, cam.ID};

  if (ctx.Done()) {
    r.Error = "cancelled";
    return r;
  }
  auto drift = dev_.getDrift(cam.ONVIFAddress, creds);
  if (!drift) {
    r.Error = "get time: " + drift.error().Message();
    log_.Warn("timesync get time", {{"camera", cam.Name}, {"err", drift.error()}});
    return r;
  }
  r.DriftMs = *drift;
  // 1999 and -1999 ms are left alone, 2000 and -2000 lead to a set. A small drift is stored as
  // well, with Synced false.
  if (std::llabs(r.DriftMs) < kDriftThresholdMs) {
    saveResult(ctx, cam, r);
    return r;
  }
  // The context may have ended during the measurement, and a cancelled sync must not change the
  // camera. DriftMs stays filled in.
  if (ctx.Done()) {
    r.Error = "cancelled";
    return r;
  }
  if (auto st = dev_.setTime(cam.ONVIFAddress, creds); !st) {
    r.Error = "set time: " + st.error().Message();
    log_.Warn("timesync set time", {{"camera", cam.Name}, {"err", st.error()}});
    return r;
  }
  r.Synced = true;
  log_.Info("time synced", {{"camera", cam.Name}, {"drift_ms", r.DriftMs}});
  saveResult(ctx, cam, r);
  return r;
}

void Service::saveResult(const Context& ctx, const models::Camera& cam, const SyncResult& r) {
  // A failed write is logged and the caller still gets the outcome of the sync.
  if (auto st = store_.UpdateTimeSyncStatus(ctx, cam.ID, clock_.Now(), r.DriftMs); !st)
    log_.Error("save timesync status", {{"camera", cam.Name}, {"err", st.error()}});
}

bool Service::tryLock(const models::UUID& id) {
  std::lock_guard lock(mu_);
  // insert reports false for an id already present, so check and mark are one step under mu_.
  return active_.insert(id).second;
}

void Service::unlock(const models::UUID& id) {
  std::lock_guard lock(mu_);
  active_.erase(id);
}

}  // namespace nvr::timesync
