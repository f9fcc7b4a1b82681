#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/mp4_writer.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera_group.h"
#include "server/pkg/models/node.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::capture {

// The segment index, as recording uses it.
class SegmentStore {
 public:
  virtual ~SegmentStore() = default;
  virtual Status CreateSegment(const Context& ctx, const models::Segment& segment) = 0;
};

// The camera-group store, as recording uses it. No schedule: the camera is in
// no camera group.
class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  virtual Result<std::vector<models::Schedule>> GetSchedulesForCamera(
      const Context& ctx, const models::UUID& cameraID) = 0;
};

// Told that recording has paused for want of disk space (the reason, as the
// camera's error) and that it goes on again (empty). Called from the capture
// task and the registration task.
using RecordingPauseFunc = std::function<void(std::string_view reason)>;

// The part of a camera's recording that outlives its connections: the task
// that closes and registers the segments handed over, and the task that
// follows the camera's recording schedules. One per camera session, so a
// camera that reconnects starts neither again.
class recordingTasks {
 public:
  static constexpr size_t kRegistrationQueue = 16;
  static constexpr int kRegisterAttempts = 4;  // the first and three retries
  // Before each retry, on the tasks' clock.
  static constexpr std::array<std::chrono::seconds, kRegisterAttempts - 1> kRegisterRetryWaits{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
  static constexpr std::chrono::seconds kRegisterTimeout{5};
  static constexpr std::chrono::seconds kScheduleInterval{60};
  static constexpr std::chrono::seconds kScheduleTimeout{2};
  static constexpr std::chrono::seconds kDropWarnEvery{60};

  // A closed segment's writer, where the segment ends, and the connection that
  // cut it (as NewConnection numbered it).
  struct pendingSegment {
    std::unique_ptr<mp4Writer> w;
    Time endTime;
    uint64_t connection = 0;
  };

  // No schedule store: always inside the schedule. `clock` times the
  // schedule reads and the waits between registration attempts.
  recordingTasks(models::UUID cameraID, SegmentStore& store, ScheduleStore* schedules,
                 EventFunc onEvent, log::Logger log, Clock& clock = Clock::Real(),
                 RecordingPauseFunc onPause = nullptr);
  recordingTasks(const recordingTasks&) = delete;
  recordingTasks& operator=(const recordingTasks&) = delete;
  ~recordingTasks() { Stop(); }

  // Starts the registration task, and the schedule task when a schedule store
  // is given. Fails when started before.
  Status Start();
  // Registers what was handed over, then joins both tasks. Idempotent.
  void Stop();

  // From the capture task only: the segment is always registered or given up,
  // however the connection that cut it ends. Waits while the queue is full.
  void HandOver(pendingSegment seg);
  // Whether the camera's schedules allow recording now (true until read).
  bool ScheduleActive() const { return scheduleActive_.load(); }
  // Numbers a new connection's sink, in the order the camera connects. The
  // first of a connection's segments that is registered reports
  // "recording_started": not its first file opened, which a full disk may
  // take without ever saving it.
  uint64_t NewConnection() { return ++connections_; }

  // Where the camera's last segment handed over ends, over all its
  // connections, so that a connection's first segment starts after it. From
  // the capture task only.
  std::optional<Time> LastEnd() const { return lastEnd_; }
  // The wall clock was set back: what ended before bounds nothing that follows.
  void ForgetLastEnd() { lastEnd_.reset(); }

  // A frame of media that ran ahead of the wall clock was dropped: warned of,
  // and reported as a "recording_error", at most once every kDropWarnEvery per
  // camera, with the count since. The warning tells how far the frame's place
  // on the timeline lay `ahead` of its arrival, and how long before it was
  // handled it arrived (`waited`). From the capture task only.
  void NoteExcessDropped(std::chrono::nanoseconds ahead, std::chrono::nanoseconds waited);

  // A full disk is one episode however it shows (no path with room, a write
  // or a close that ran out of space): reported once, and over only when a
  // segment is closed and registered. From the capture task.
  void ReportNoSpace();

  void Emit(std::string_view eventType, std::string_view message);

 private:
  struct queuedSegment {
    pendingSegment seg;
    uint64_t captureNoSpace;  // the capture task's full-disk reports before the hand-over
  };

  void registrationLoop();
  void registerSegment(queuedSegment q);
  void reportNoSpace(bool byCapture);
  // A segment registered ends the episode, unless the capture task found no
  // room after handing it over: that is newer than the segment.
  void endNoSpace(uint64_t captureNoSpaceAtHandOver);
  void scheduleLoop();
  void checkSchedule();

  const models::UUID camID_;
  const std::string camText_;
  SegmentStore& store_;
  ScheduleStore* schedules_;
  EventFunc onEvent_;
  RecordingPauseFunc onPause_;
  log::Logger log_;
  Clock& clock_;

  Channel<queuedSegment> regCh_{kRegistrationQueue};
  std::atomic<bool> scheduleActive_{true};
  std::mutex noSpaceMu_;  // guards noSpace_ and captureNoSpace_
  bool noSpace_ = false;
  uint64_t captureNoSpace_ = 0;
  std::atomic<uint64_t> connections_{0};
  // The capture task's:
  std::optional<Time> lastEnd_;
  uint64_t dropped_ = 0;  // frames dropped since the last warning
  std::optional<Clock::Steady> lastDropWarn_;
  // The last connection that reported "recording_started"; the registration task's.
  uint64_t startedConnection_ = 0;
  std::mutex mu_;  // guards started_ and stopped_
  bool started_ = false, stopped_ = false;
  Context schedCtx_;  // cancelled to stop the schedule task
  TaskGroup tasks_;
};

}  // namespace nvr::capture
