#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/mp4_writer.h"
#include "server/internal/capture/segment_files.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/camera_group.h"
#include "server/pkg/models/node.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::capture {

// The segment index, as the recording sink uses it.
class SegmentStore {
 public:
  virtual ~SegmentStore() = default;
  virtual Status CreateSegment(const Context& ctx, const models::Segment& segment) = 0;
};

// The camera-group store, as the recording sink uses it. No schedule: the
// camera is in no camera group.
class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  virtual Result<std::vector<models::Schedule>> GetSchedulesForCamera(
      const Context& ctx, const models::UUID& cameraID) = 0;
};

// Records a camera's main stream: segments of about SegmentDuration that
// begin at keyframes, written through the segment writer, closed and
// registered on a task of its own, and only while the camera's schedules
// allow. One sink per connection; the pipeline calls it from one task.
class recordingSink final : public Sink {
 public:
  static constexpr size_t kRegistrationQueue = 16;
  static constexpr size_t kMaxPendingSamples = 1024;
  static constexpr int kMaxWriteErrors = 5;
  static constexpr int kRegisterAttempts = 4;  // the first and three retries
  // Before each retry, on the sink's clock.
  static constexpr std::array<std::chrono::seconds, kRegisterAttempts - 1> kRegisterRetryWaits{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
  static constexpr std::chrono::seconds kRegisterTimeout{5};
  static constexpr std::chrono::seconds kScheduleInterval{60};
  static constexpr std::chrono::seconds kScheduleTimeout{2};

  // Calls Close.
  ~recordingSink() override;

  // Starts the registration task, and the schedule task when a schedule store is given;
  // newRecordingSink does. Fails when the sink was started before.
  Status Start();
  // Idempotent: the first call hands the open segment over and waits for both tasks.
  void Close(const Context& ctx) override;
  void OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) override;
  Status OnAudioFrame(const AudioFramePtr& frame) override;
  Status OnFrame(const FramePtr& frame) override;
  void OnVideoParams(const VideoParams& params) override;

 private:
  friend std::unique_ptr<recordingSink> newRecordingSink(const Context&, models::Camera,
                                                         const Config&, SegmentStore&,
                                                         SegmentFileStore&, ScheduleStore*,
                                                         EventFunc, log::Logger, Clock&);
  struct pendingSegment {
    std::unique_ptr<mp4Writer> w;
    Time endTime;
  };
  using ticks90k = std::chrono::duration<int64_t, std::ratio<1, 90000>>;

  recordingSink(const Context& ctx, models::Camera cam, const Config& cfg, SegmentStore& store,
                SegmentFileStore& fileStore, ScheduleStore* scheduleStore, EventFunc onEvent,
                log::Logger log, Clock& clock);
  bool shouldCut(const Frame& frame) const;
  // Opens a segment at this keyframe, starting at `start`; an error only at
  // the fifth failure in a row.
  Status openSegment(const Frame& frame, Time start);
  Status countWriteError(const Error& err);
  void reportNoSpace();
  Status applyBufferBound();
  // Hands the open segment over to the registration task, ending where its
  // media ends; `next` is the time of the keyframe that cuts it, if one does.
  void handOver(std::optional<Time> next = std::nullopt);
  // Where the open segment ends: its start plus its media's duration, but at
  // `next` when that is within a frame of it, and a frame early when `next`
  // is earlier still (so that the camera's clock running ahead of ours is
  // caught up with, a frame a segment, without the segments overlapping).
  Time segmentEnd(std::optional<Time> next) const;
  // The media duration of a frame: the last step between two frames.
  int64_t frameTicks() const;
  // When the frame was filmed: its source's stamp, else now.
  Time arrivalOf(const Frame& frame) const;
  void registrationLoop();
  void registerSegment(pendingSegment seg);
  void scheduleLoop(const Context& ctx);
  void checkSchedule();
  void emit(std::string_view eventType, std::string_view message);

  models::Camera cam_;
  std::string camID_;
  Config cfg_;
  SegmentStore& store_;
  SegmentFileStore& fileStore_;
  ScheduleStore* scheduleStore_;
  EventFunc onEvent_;
  log::Logger log_;
  Clock& clock_;

  std::unique_ptr<mp4Writer> w_;
  VideoParams params_;
  Bytes audioASC_;
  uint32_t audioSampleRate_ = 0;
  int64_t segStartDTS_ = 0;
  int64_t lastDTS_ = 0;       // of the last video sample written to the open segment
  int64_t frameTicks_ = 0;    // the last step between two frames' DTS, 90 kHz ticks
  Time segStart_{};           // of the open segment
  std::optional<Time> prevEnd_;  // of the last segment handed over: the next starts no earlier
  int64_t segDuration_ = 0;   // 90 kHz ticks
  int writeErrors_ = 0;
  bool recStartedFired_ = false;
  std::atomic<bool> noSpaceFired_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};

  Channel<pendingSegment> regCh_{kRegistrationQueue};
  std::atomic<bool> scheduleActive_{true};
  Context schedCtx_;  // cancelled to stop the schedule task
  TaskGroup tasks_;
};

// Builds the sink and starts its registration task, and its schedule task
// when a schedule store is given. `clock` times segments, hand-overs, schedule
// reads and the waits between registration attempts.
std::unique_ptr<recordingSink> newRecordingSink(const Context& ctx, models::Camera cam,
                                                const Config& cfg, SegmentStore& store,
                                                SegmentFileStore& fileStore,
                                                ScheduleStore* scheduleStore, EventFunc onEvent,
                                                log::Logger log, Clock& clock = Clock::Real());

}  // namespace nvr::capture
