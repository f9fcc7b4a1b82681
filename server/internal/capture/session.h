#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/load_marks.h"
#include "server/internal/capture/recording_sink.h"
#include "server/internal/capture/stall_watch.h"
#include "server/internal/capture/status.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr::capture {

inline constexpr std::chrono::seconds kInitialReconnectBackoff{5};
// A connection that delivers no picture for this many segment durations is
// ended and dialled again; before its first picture it also gets the RTSP
// timeout to set up.
inline constexpr int kStallSegments = 2;
inline constexpr std::chrono::seconds kMaxReconnectBackoff{60};

// The backoff before the attempt after one that ended: reset after an attempt
// that delivered a frame or ended cleanly, else doubled up to the cap.
std::chrono::nanoseconds nextReconnectBackoff(std::chrono::nanoseconds current, bool gotFrame,
                                              bool failed);
// A uniform draw from [d/2, d), so that cameras failing together spread out.
std::chrono::nanoseconds jitteredDelay(std::chrono::nanoseconds d);

// The error text with every stream URL that carries credentials (the dialled
// form, or the stored one when it holds user information itself) replaced by
// its redacted form.
std::string redactError(const Error& err, const models::Camera& cam);

// Limits how many main sessions set up a connection at once: a slot is held
// from the start of an attempt until its first frame or its end.
class dialGate {
 public:
  explicit dialGate(size_t slots) : slots_(slots) {}
  // False when ctx ended first.
  bool Acquire(const Context& ctx) {
    if (slots_.Send(ctx, 0) != ChanStatus::Ok) return false;
    noteDialsAtOnce(slots_.Len());
    return true;
  }
  void Release() { (void)slots_.TryRecv(); }

 private:
  Channel<char> slots_;  // one token per taken slot
};

// Gives an attempt's slot back at most once, whoever comes first.
class dialGateReleaser {
 public:
  explicit dialGateReleaser(dialGate* gate) : gate_(gate) {}
  void operator()() {
    if (gate_ != nullptr && !released_.exchange(true)) gate_->Release();
  }

 private:
  dialGate* gate_;
  std::atomic<bool> released_{false};
};

// What a main session hands to its recording sinks.
struct sessionStores {
  SegmentStore& segments;
  SegmentFileStore& files;
  ScheduleStore& schedules;
};

// Where a session's time and sources come from; tests replace them.
struct sessionEnv {
  Clock* clock = &Clock::Real();
  // Builds the source for a URL with credentials; empty: RTSP or HLS by URL.
  std::function<std::unique_ptr<Source>(const std::string& url)> newSource;
};

// Keeps one camera stream flowing until it is shut down: dials, runs a
// pipeline per connection, reconnects with a jittered backoff. The hubs
// outlive reconnections so that live subscribers stay subscribed.
class session {
 public:
  // The task body; returns when the session's context ends.
  void run();
  // Closes the hubs (every subscriber's queue) and cancels the session.
  void shutdown();
  // shutdown, then waits for the task to end.
  void stop();
  void wait() { done_.Wait(); }

  CameraStatus status() const;
  CameraMetrics metrics() const;

  const models::Camera& camera() const { return cam_; }
  bool isSubStream() const { return subStream_; }
  // "offline" before the task begins.
  std::string state() const;

  PacketHub hub;
  AudioPacketHub audioHub;
  MSEHub mseHub;

 private:
  friend std::shared_ptr<session> newSession(const Config&, sessionStores, EventFunc,
                                             models::Camera, log::Logger, dialGate*, const Context&,
                                             sessionEnv);
  friend std::shared_ptr<session> newSubSession(const Config&, log::Logger, models::Camera,
                                                const Context&, sessionEnv);

  session(const Config& cfg, std::optional<sessionStores> stores, EventFunc onEvent,
          models::Camera cam, log::Logger log, bool subStream, dialGate* gate, const Context& ctx,
          sessionEnv env);

  void reconnectLoop(const Context& ctx);
  Status guardedCaptureLoop(const Context& ctx, std::atomic<bool>& gotFrame,
                            dialGateReleaser& release);
  Status captureLoop(const Context& ctx, std::atomic<bool>& gotFrame, dialGateReleaser& release);
  std::unique_ptr<Source> newSource() const;
  std::vector<std::unique_ptr<Sink>> newSinks();
  void onFirstFrame(std::atomic<bool>& gotFrame, dialGateReleaser& release);
  const models::CameraStream* connectingStream() const;
  std::string streamURL() const;  // redacted
  void emitEvent(std::string_view eventType, std::string_view message);
  // What the recording sink of the current attempt says of its pause; see status().
  void setRecordingPause(std::string_view reason);
  void setState(std::string_view state);
  void setLastErr(std::string err);
  std::vector<StreamStatus> streamStatuses(const std::string& state,
                                           const std::string& lastErr) const;

  const models::Camera cam_;
  const std::string camID_;
  const Config cfg_;
  std::optional<sessionStores> stores_;
  EventFunc onEvent_;
  log::Logger log_;
  // A main session's registration and schedule tasks, run while the session
  // runs: its connections come and go, they stay.
  std::unique_ptr<recordingTasks> recording_;
  stallWatch stallWatch_;  // of the session's connections, one at a time
  const bool subStream_;
  dialGate* const gate_;
  sessionEnv env_;

  Context ctx_;   // cancelled by shutdown
  Context done_;  // cancelled when the task has ended

  mutable std::mutex textMu_;  // guards state_, lastErr_ and recordingPause_ only
  std::string state_;
  std::string lastErr_;
  std::string
      recordingPause_;  // why recording is paused while the camera streams; empty: it is not
  std::atomic<int64_t> reconnects_{0};
};

// A main session: records and feeds every live consumer, emits camera events,
// dials through `gate`. Its context derives from `parent`.
std::shared_ptr<session> newSession(const Config& cfg, sessionStores stores, EventFunc onEvent,
                                    models::Camera cam, log::Logger log, dialGate* gate,
                                    const Context& parent, sessionEnv env = {});
// A sub-stream session: live video and Opus audio of the "sub" stream only; no
// events, no recording, no dial gate.
std::shared_ptr<session> newSubSession(const Config& cfg, log::Logger log, models::Camera cam,
                                       const Context& parent, sessionEnv env = {});

}  // namespace nvr::capture
