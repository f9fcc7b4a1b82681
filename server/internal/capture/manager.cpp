/*
 * Keeps the running capture sessions of all cameras in two maps, one for main streams and one for
 * sub streams, and routes subscriptions and queries to them. A main session lives from Start to
 * Stop whether or not it has viewers. A sub session is started by its first subscriber, needs the
 * main one to be present, and ends when its last video or audio viewer leaves. Every session runs
 * on its own task. One shared mutex guards both maps; Stop and StopAll take sessions out under it,
 * then shut them down and wait without it.
 */
#include "server/internal/capture/manager.h"

#include <mutex>

#include "server/internal/capture/debounce.h"

namespace nvr::capture {

namespace {

Error notCapturing(const models::UUID& cameraID) {
  return Errorf("camera {} is not capturing", cameraID.String());
}

class manager final : public Capturer {
 public:
  manager(const Context& rootCtx, SegmentStore& segments, storage::FileStore& files,
          ScheduleStore& schedules, log::Logger log, Config cfg, sessionEnv env)
      : cfg_(cfg.WithDefaults()),
        stores_{segments, files, schedules},
        log_(std::move(log)),
        rootCtx_(rootCtx),
        env_(std::move(env)),
        dialGate_(size_t(cfg_.MaxConcurrentConnects)) {
    // Without a callback onEvent_ stays empty. The clock comes from env_, since the env parameter
    // has been moved from by now.
    if (cfg_.OnEvent) onEvent_ = wrapEventDebounce(cfg_.OnEvent, *env_.clock);
  }

  // Tasks use members through pointers: sessions get the address of dialGate_, purges capture
  // this. Both groups are therefore joined before any member is destroyed.
  ~manager() override {
    StopAll();
    purges_.Join();
  }

  std::vector<CameraMetrics> AllMetrics() override {
    std::shared_lock lock(mu_);
    std::vector<CameraMetrics> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s->metrics());
    return out;
  }

  bool HasSubStream(const models::UUID& cameraID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    return s != nullptr && s->camera().SubStream() != nullptr;
  }

  bool IsCapturing(const models::UUID& cameraID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    if (s == nullptr) return false;
    std::string state = s->state();
    // A session in the error state still counts as capturing. One in a state not listed here does
    // not, even though it is in the map.
    return state == kStateConnecting || state == kStateRecording || state == kStateError;
  }

  std::string MSECodecs(const models::UUID& cameraID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    return s != nullptr ? s->mseHub.Codecs() : std::string();
  }

  // Stop waits for the sessions' tasks, so they have ended before their files are deleted. The
  // deletion runs on its own task: the returned status is that of Stop, and a failed deletion is
  // only logged.
  nvr::Status PurgeCamera(const models::UUID& cameraID) override {
    nvr::Status st = Stop(cameraID);
    purges_.Go(log_, "purge camera files", [this, cameraID] {
      if (nvr::Status del = stores_.files.DeleteAll(cameraID.String()); !del) {
        log_.Error("purge camera files", {{"err", del.error()}, {"camera_id", cameraID.String()}});
      }
    });
    return st;
  }

  nvr::Status Start(const Context& ctx, const models::Camera& cam) override {
    if (cam.MainStreamURL().empty()) {
      return Fail(Errorf("camera {} has no main stream URL", cam.ID.String()));
    }
    std::unique_lock lock(mu_);
    // A second Start is a success that changes nothing: the running session keeps the camera
    // settings it began with, and new ones need a Stop first. Check and insert share one exclusive
    // lock, so two racing calls cannot launch two sessions.
    if (sessions_.contains(cam.ID)) return Ok();
    auto s = newSession(cfg_, stores_, onEvent_, cam, log_, &dialGate_, ctx, env_);
    sessions_.emplace(cam.ID, s);
    launchSession(std::move(s));
    return Ok();
  }

  CameraStatus Status(const models::UUID& cameraID) override {
    std::shared_lock lock(mu_);
    if (auto s = find(sessions_, cameraID)) return s->status();
    // A camera without a session is reported as offline, not as an error.
    return CameraStatus{.CameraID = cameraID, .State = std::string(kStateOffline)};
  }

  std::vector<CameraStatus> StatusAll() override {
    std::shared_lock lock(mu_);
    std::vector<CameraStatus> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s->status());
    return out;
  }

  // Both sessions leave the maps together, so a sub-stream subscription that
  // races this cannot start a sub session for a camera whose main one is gone.
  nvr::Status Stop(const models::UUID& cameraID) override {
    // Both stay null for a camera that is not running, and Stop still returns Ok. A second Stop
    // racing this one finds nothing to take and returns without waiting.
    std::shared_ptr<session> sub, mainSession;
    {
      std::unique_lock lock(mu_);
      sub = take(subSessions_, cameraID);
      mainSession = take(sessions_, cameraID);
    }
    // Sub-stream viewers see their queues closed before the main ones.
    if (sub) sub->shutdown();
    // Both sessions are told to end before either is waited for, so they wind down side by side.
    // The lock is already released, so calls for other cameras go on meanwhile.
    if (mainSession) mainSession->shutdown();
    if (sub) sub->wait();
    if (mainSession) mainSession->wait();
    return Ok();
  }

  void StopAll() override {
    std::map<models::UUID, std::shared_ptr<session>> subs, mains;
    {
      std::unique_lock lock(mu_);
      subs.swap(subSessions_);
      mains.swap(sessions_);
    }
    for (auto& [id, s] : subs) s->shutdown();
    for (auto& [id, s] : mains) s->shutdown();
    // Also waits for sub sessions that their last viewer stopped earlier: they have left the map,
    // but their tasks may still be running.
    sessionTasks_.Join();
  }

  Result<std::shared_ptr<RTPQueue>> Subscribe(const models::UUID& cameraID,
                                              const std::string& subscriberID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    if (s == nullptr) return Fail(notCapturing(cameraID));
    // Subscribed while the shared lock is held: Stop needs it exclusively to take the session out,
    // so its shutdown comes after this subscription.
    return s->hub.Subscribe(subscriberID);
  }

  Result<std::shared_ptr<RTPQueue>> SubscribeAudio(const models::UUID& cameraID,
                                                   const std::string& subscriberID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    if (s == nullptr) return Fail(notCapturing(cameraID));
    return s->audioHub.Subscribe(subscriberID);
  }

  Result<std::shared_ptr<MSEQueue>> SubscribeMSE(const models::UUID& cameraID,
                                                 const std::string& subscriberID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    if (s == nullptr) return Fail(notCapturing(cameraID));
    return s->mseHub.Subscribe(subscriberID);
  }

  Result<std::shared_ptr<RTPQueue>> SubscribeSub(const models::UUID& cameraID,
                                                 const std::string& subscriberID) override {
    // Exclusive, as this may add a session. It is held through the subscription too: otherwise
    // another viewer leaving in between could find no subscribers and stop the session just
    // returned.
    std::unique_lock lock(mu_);
    auto sub = ensureSubSessionLocked(cameraID);
    if (!sub) return Fail(sub.error());
    return (*sub)->hub.Subscribe(subscriberID);
  }

  Result<std::shared_ptr<RTPQueue>> SubscribeSubAudio(const models::UUID& cameraID,
                                                      const std::string& subscriberID) override {
    std::unique_lock lock(mu_);
    auto sub = ensureSubSessionLocked(cameraID);
    if (!sub) return Fail(sub.error());
    return (*sub)->audioHub.Subscribe(subscriberID);
  }

  void Unsubscribe(const models::UUID& cameraID, const std::string& subscriberID) override {
    std::shared_lock lock(mu_);
    // A shared lock is enough, because losing its last viewer does not end a main session.
    if (auto s = find(sessions_, cameraID)) s->hub.Unsubscribe(subscriberID);
  }

  void UnsubscribeAudio(const models::UUID& cameraID, const std::string& subscriberID) override {
    std::shared_lock lock(mu_);
    if (auto s = find(sessions_, cameraID)) s->audioHub.Unsubscribe(subscriberID);
  }

  void UnsubscribeMSE(const models::UUID& cameraID, const std::string& subscriberID) override {
    std::shared_lock lock(mu_);
    if (auto s = find(sessions_, cameraID)) s->mseHub.Unsubscribe(subscriberID);
  }

  void UnsubscribeSub(const models::UUID& cameraID, const std::string& subscriberID) override {
    // Exclusive, unlike the main-stream version, because the last viewer's leaving erases the
    // session from the map.
    std::unique_lock lock(mu_);
    auto s = find(subSessions_, cameraID);
    if (s == nullptr) return;
    s->hub.Unsubscribe(subscriberID);
    stopSubSessionLocked(cameraID, s);
  }

  void UnsubscribeSubAudio(const models::UUID& cameraID, const std::string& subscriberID) override {
    std::unique_lock lock(mu_);
    auto s = find(subSessions_, cameraID);
    if (s == nullptr) return;
    s->audioHub.Unsubscribe(subscriberID);
    stopSubSessionLocked(cameraID, s);
  }

  // The type is qualified because the method of the same name hides it inside the class, as Status
  // does with nvr::Status. An unknown camera yields H264.
  capture::VideoCodec VideoCodec(const models::UUID& cameraID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    return s != nullptr ? std::get<0>(s->hub.VideoParams()) : capture::VideoCodec::H264;
  }

  capture::VideoCodec VideoCodecSub(const models::UUID& cameraID) override {
    {
      std::shared_lock lock(mu_);
      if (auto sub = find(subSessions_, cameraID)) {
        auto [codec, vps, sps, pps] = sub->hub.VideoParams();
        // Until the sub stream's SPS is known its codec says nothing, so the main stream's is
        // used. The inner scope ends first because VideoCodec takes mu_ again, and a thread must
        // not lock a shared_mutex it already holds.
        if (!sps.empty()) return codec;
      }
    }
    return VideoCodec(cameraID);
  }

  RawVideoParams VideoParamsRaw(const models::UUID& cameraID) override {
    std::shared_lock lock(mu_);
    auto s = find(sessions_, cameraID);
    return s != nullptr ? s->hub.VideoParams() : RawVideoParams{};
  }

  RawVideoParams VideoParamsRawSub(const models::UUID& cameraID) override {
    std::shared_lock lock(mu_);
    auto s = find(subSessions_, cameraID);
    // No fall-back to the main stream here: parameter sets fit only their own stream, so the
    // result is empty without a sub session.
    return s != nullptr ? s->hub.VideoParams() : RawVideoParams{};
  }

 private:
  using sessionMap = std::map<models::UUID, std::shared_ptr<session>>;

  static std::shared_ptr<session> find(const sessionMap& m, const models::UUID& id) {
    auto it = m.find(id);
    return it != m.end() ? it->second : nullptr;
  }

  // Removes and returns in one step, null when the id is absent. The caller must hold mu_
  // exclusively.
  static std::shared_ptr<session> take(sessionMap& m, const models::UUID& id) {
    auto node = m.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  }

  // The task holds the session, so a session removed from the maps lives
  // until its task has ended.
  void launchSession(std::shared_ptr<session> s) {
    sessionTasks_.Go(log_, "capture session", [s] { s->run(); });
  }

  // The caller must hold mu_ exclusively. Fails when the camera has no main session or no sub
  // stream; an existing sub session is returned as it is.
  Result<std::shared_ptr<session>> ensureSubSessionLocked(const models::UUID& cameraID) {
    if (auto sub = find(subSessions_, cameraID)) return sub;
    auto mainSession = find(sessions_, cameraID);
    if (mainSession == nullptr) return Fail(notCapturing(cameraID));
    if (mainSession->camera().SubStream() == nullptr) {
      return Fail(Errorf("camera {} has no sub stream", cameraID.String()));
    }
    // Built on rootCtx_, not on a subscriber's context, since later viewers share the session.
    // Unlike a main session it is given no stores, event callback or dial gate.
    auto sub = newSubSession(cfg_, log_, mainSession->camera(), rootCtx_, env_);
    subSessions_.emplace(cameraID, sub);
    launchSession(sub);
    log_.Info("sub-stream session started",
              {{"camera_id", cameraID.String()}, {"camera", mainSession->camera().Name}});
    return sub;
  }

  // Does not wait for the session's task: viewers leave on their own tasks.
  void stopSubSessionLocked(const models::UUID& cameraID, const std::shared_ptr<session>& s) {
    // Video and audio viewers count together: with one of each, the first to leave changes nothing
    // and the second ends the session.
    if (s->hub.HasSubscribers() || s->audioHub.HasSubscribers()) return;
    s->shutdown();
    // Erased under the same lock as the check, so the next subscriber starts a fresh session and
    // never joins one that is shutting down.
    subSessions_.erase(cameraID);
    log_.Info("sub-stream session stopped (no subscribers)", {{"camera_id", cameraID.String()}});
  }

  const Config cfg_;
  sessionStores stores_;
  log::Logger log_;
  EventFunc onEvent_;
  const Context rootCtx_;
  const sessionEnv env_;
  // Main sessions share this one gate by address, so it must outlive their tasks.
  dialGate dialGate_;

  std::shared_mutex mu_;  // guards the two maps
  sessionMap sessions_;
  sessionMap subSessions_;

  TaskGroup sessionTasks_;
  TaskGroup purges_;
};

}  // namespace

std::unique_ptr<Capturer> newManager(const Context& rootCtx, SegmentStore& segments,
                                     storage::FileStore& files, ScheduleStore& schedules,
                                     log::Logger log, Config cfg, sessionEnv env) {
  return std::make_unique<manager>(rootCtx, segments, files, schedules, std::move(log), cfg,
                                   std::move(env));
}

std::unique_ptr<Capturer> New(const Context& rootCtx, SegmentStore& segments,
                              storage::FileStore& files, ScheduleStore& schedules, log::Logger log,
                              Config cfg) {
  // A default sessionEnv is used here; newManager lets the caller supply another, such as one with
  // a different clock.
  return newManager(rootCtx, segments, files, schedules, std::move(log), cfg, sessionEnv{});
}

}  // namespace nvr::capture
