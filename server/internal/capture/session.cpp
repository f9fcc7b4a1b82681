#include "server/internal/capture/session.h"

#include "server/internal/capture/hls_source.h"
#include "server/internal/capture/mse_fragmenter.h"
#include "server/internal/capture/pipeline.h"
#include "server/internal/capture/rtsp_source.h"
#include "server/internal/capture/webrtc_sink.h"
#include "server/platform/core/guard.h"
#include "server/platform/core/ids.h"

namespace nvr::capture {

using std::chrono::nanoseconds;

nanoseconds nextReconnectBackoff(nanoseconds current, bool gotFrame, bool failed) {
  if (gotFrame || !failed) return kInitialReconnectBackoff;
  return std::min<nanoseconds>(current * 2, kMaxReconnectBackoff);
}

nanoseconds jitteredDelay(nanoseconds d) {
  nanoseconds half = d / 2;
  if (half.count() <= 0) return d;
  return half + nanoseconds(RandomBelow(uint64_t(half.count())));
}

std::string redactError(const Error& err, const models::Camera& cam) {
  std::string text = err.Message();
  auto replaceAll = [&text](const std::string& from, const std::string& to) {
    if (from == to || from.empty()) return;
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
  };
  for (const models::CameraStream* stream : {cam.MainStream(), cam.SubStream()}) {
    if (stream == nullptr) continue;
    // The dialled URL first: the stored one may be part of it.
    std::string redacted = models::RedactURL(stream->URL);
    replaceAll(stream->URLWithAuth(), redacted);
    replaceAll(stream->URL, redacted);
  }
  return text;
}

session::session(const Config& cfg, std::optional<sessionStores> stores, EventFunc onEvent,
                 models::Camera cam, log::Logger log, bool subStream, dialGate* gate,
                 const Context& parent, sessionEnv env)
    : cam_(std::move(cam)),
      camID_(cam_.ID.String()),
      cfg_(cfg),
      stores_(stores),
      onEvent_(std::move(onEvent)),
      log_(std::move(log)),
      stallWatch_(*env.clock),
      subStream_(subStream),
      gate_(gate),
      env_(std::move(env)),
      ctx_(parent.WithCancel()) {
  if (stores_) {
    recording_ = std::make_unique<recordingTasks>(
        cam_.ID, stores_->segments, &stores_->schedules, onEvent_, log_, *env_.clock,
        [this](std::string_view reason) { setRecordingPause(reason); });
  }
}

std::shared_ptr<session> newSession(const Config& cfg, sessionStores stores, EventFunc onEvent,
                                    models::Camera cam, log::Logger log, dialGate* gate,
                                    const Context& parent, sessionEnv env) {
  log = log.With({{"camera_id", cam.ID.String()}, {"camera", cam.Name}});
  return std::shared_ptr<session>(new session(cfg, stores, std::move(onEvent), std::move(cam),
                                              std::move(log), false, gate, parent, std::move(env)));
}

std::shared_ptr<session> newSubSession(const Config& cfg, log::Logger log, models::Camera cam,
                                       const Context& parent, sessionEnv env) {
  log = log.With({{"camera_id", cam.ID.String()}, {"camera", cam.Name}, {"stream", "sub"}});
  return std::shared_ptr<session>(new session(cfg, std::nullopt, nullptr, std::move(cam),
                                              std::move(log), true, nullptr, parent,
                                              std::move(env)));
}

void session::shutdown() {
  hub.CloseAll();
  audioHub.CloseAll();
  mseHub.CloseAll();
  ctx_.Cancel();
}

void session::stop() {
  shutdown();
  wait();
}

void session::run() {
  // A session runs once: its recording tasks cannot have started before.
  if (recording_) (void)recording_->Start();
  stallWatch_.Start(log_);
  Guarded(&log_, "capture session", [this] { reconnectLoop(ctx_); });
  stallWatch_.Stop();
  // Every sink has handed its last segment over.
  if (recording_) recording_->Stop();
  setState(kStateOffline);
  ctx_.Cancel();
  done_.Cancel();
}

void session::reconnectLoop(const Context& ctx) {
  setState(kStateConnecting);
  nanoseconds backoff = kInitialReconnectBackoff;
  while (!ctx.Done()) {
    emitEvent("rtsp_connecting", streamURL());
    if (gate_ != nullptr && !gate_->Acquire(ctx)) return;
    std::atomic<bool> gotFrame{false};
    dialGateReleaser release(gate_);
    Status st = guardedCaptureLoop(ctx, gotFrame, release);
    release();
    // The attempt ended because the session was stopped: that is no fault of the camera, so
    // neither its error nor a reconnection is reported.
    if (ctx.Done()) return;
    backoff = nextReconnectBackoff(backoff, gotFrame.load(), !st.has_value());
    if (st) continue;

    std::string msg = redactError(st.error(), cam_);
    setLastErr(msg);
    setState(kStateError);
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    emitEvent("rtsp_error", msg);
    nanoseconds wait = jitteredDelay(backoff);
    const models::CameraStream* stream = connectingStream();
    log_.Warn("capture error, reconnecting",
              {{"err", msg},
               {"stream_user_set", stream != nullptr && !stream->Username.empty()},
               {"stream_pass_set", stream != nullptr && !stream->Password.empty()},
               {"retry_in", std::chrono::round<std::chrono::milliseconds>(wait)}});
    if (!env_.clock->Sleep(ctx, wait)) return;
  }
}

Status session::guardedCaptureLoop(const Context& ctx, std::atomic<bool>& gotFrame,
                                   dialGateReleaser& release) {
  Status st = Ok();
  auto fault = CatchFault([&] { st = captureLoop(ctx, gotFrame, release); });
  if (!fault) return st;
  log_.Error("capture session panicked, restarting",
             {{"panic", fault->panic}, {"stack", fault->stack}});
  return Fail(Errorf("panic: {}", fault->panic));
}

Status session::captureLoop(const Context& ctx, std::atomic<bool>& gotFrame,
                            dialGateReleaser& release) {
  std::unique_ptr<Source> source = newSource();
  const Config cfg = cfg_.WithDefaults();
  const nanoseconds between = kStallSegments * cfg.SegmentDuration;
  pipeline p(
      newSinks(), [this, &gotFrame, &release] { onFirstFrame(gotFrame, release); }, log_,
      &stallWatch_, stallBounds{.first = between + cfg.RTSPTimeout, .between = between});
  return p.Run(ctx, *source);
}

std::unique_ptr<Source> session::newSource() const {
  const models::CameraStream* stream = connectingStream();
  std::string url = stream != nullptr ? stream->URLWithAuth() : std::string();
  if (env_.newSource) return env_.newSource(url);
  if (stream != nullptr && IsHLSURL(stream->URL)) {
    return std::make_unique<HLSSource>(url, log_);
  }
  auto rtsp = std::make_unique<RTSPSource>();
  rtsp->URL = url;
  rtsp->Timeout = cfg_.RTSPTimeout;
  rtsp->Log = log_;
  rtsp->WallClock = env_.clock;
  rtsp->Live = [this] {
    return hub.HasSubscribers() || audioHub.HasSubscribers() || mseHub.HasSubscribers();
  };
  return rtsp;
}

std::vector<std::unique_ptr<Sink>> session::newSinks() {
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<webRTCSink>(hub, audioHub, log_, camID_));
  if (subStream_) return sinks;
  sinks.push_back(newRecordingSink(cam_, cfg_, stores_->files, *recording_, log_, *env_.clock));
  sinks.push_back(std::make_unique<mseSink>(mseHub, log_, mseSink::kMinFragmentSpacing90k));
  return sinks;
}

void session::onFirstFrame(std::atomic<bool>& gotFrame, dialGateReleaser& release) {
  gotFrame.store(true);
  release();
  {
    std::lock_guard lock(textMu_);
    state_ = kStateRecording;
    lastErr_.clear();
  }
  emitEvent("rtsp_connected", streamURL());
}

const models::CameraStream* session::connectingStream() const {
  return subStream_ ? cam_.SubStream() : cam_.MainStream();
}

std::string session::streamURL() const {
  const models::CameraStream* stream = connectingStream();
  // Events are stored and replicated: never with the URL's own credentials.
  return stream != nullptr ? models::RedactURL(stream->URL) : std::string();
}

void session::emitEvent(std::string_view eventType, std::string_view message) {
  if (onEvent_) onEvent_(camID_, eventType, message);
}

void session::setRecordingPause(std::string_view reason) {
  std::lock_guard lock(textMu_);
  recordingPause_ = reason;
}

void session::setState(std::string_view state) {
  std::lock_guard lock(textMu_);
  state_ = state;
}

void session::setLastErr(std::string err) {
  std::lock_guard lock(textMu_);
  lastErr_ = std::move(err);
}

std::string session::state() const {
  std::lock_guard lock(textMu_);
  return state_.empty() ? std::string(kStateOffline) : state_;
}

std::vector<StreamStatus> session::streamStatuses(const std::string& state,
                                                  const std::string& lastErr) const {
  std::vector<StreamStatus> streams;
  if (const models::CameraStream* main = cam_.MainStream()) {
    streams.push_back(StreamStatus{.StreamID = main->ID,
                                   .Role = main->Role,
                                   .State = state,
                                   .Error = lastErr,
                                   .URL = models::RedactURL(main->URL)});
  }
  return streams;
}

CameraStatus session::status() const {
  std::string state, lastErr;
  {
    std::lock_guard lock(textMu_);
    state = state_.empty() ? std::string(kStateOffline) : state_;
    lastErr = lastErr_;
    // A camera that streams but whose footage cannot be written is not recording.
    if (state == kStateRecording && !recordingPause_.empty()) {
      state = kStateError;
      lastErr = recordingPause_;
    }
  }
  return CameraStatus{cam_.ID, state, lastErr, streamStatuses(state, lastErr)};
}

CameraMetrics session::metrics() const {
  CameraStatus st = status();
  return CameraMetrics{.CameraID = cam_.ID,
                       .CameraName = cam_.Name,
                       .State = st.State,
                       .Error = st.Error,
                       .Reconnects = reconnects_.load(std::memory_order_relaxed),
                       .BitrateBps = 0,
                       .RTPDropped = int64_t(hub.Dropped()),
                       .Streams = std::move(st.Streams)};
}

}  // namespace nvr::capture
