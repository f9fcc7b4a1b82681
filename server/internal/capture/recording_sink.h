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
#include "server/internal/capture/recording_tasks.h"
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

// Records a camera's main stream: segments of about SegmentDuration that
// begin at keyframes, written through the segment writer, handed to the
// camera's recording tasks to be closed and registered, and only while the
// camera's schedules allow. One sink per connection; the pipeline calls it
// from one task.
//
// A segment's times are those of its frames' arrival (Frame::Arrival), and its
// media keeps to them: the camera's clock places the frames only while its
// steps agree with the steps of their arrival and it keeps within two frames
// of it. Elsewhere (timestamps that repeat, jitter, go back, jump, or run
// faster or slower than the frames come) the frames are spaced as they came,
// every frame kept. Only frames that come faster than any camera films them,
// their media running ahead of the wall clock (a stream sent faster than real
// time), lose their excess, a picture group at a time, and the camera's events
// say so; media that falls behind is moved up to its arrival.
class recordingSink final : public Sink {
 public:
  static constexpr size_t kMaxPendingSamples = 1024;
  // What the pending samples may hold before they are written as a fragment:
  // a camera's bitrate must not decide how much memory its recording takes.
  static constexpr size_t kMaxPendingBytes = 4 << 20;
  static constexpr int kMaxWriteErrors = 5;
  // How far a segment's media may run ahead of, or fall behind, its arrival.
  static constexpr std::chrono::seconds kArrivalTolerance{1};
  // A step between frames longer than this, or one that does not go forward,
  // is a jump of the camera's clock, not its frame rate.
  static constexpr std::chrono::seconds kMaxFrameStep{2};
  // Frames that come closer than this on average (60 a second) come faster
  // than any camera films them.
  static constexpr int64_t kMinFilmedStep90k = 90000 / 60;
  // The camera's step agrees with the average step between arrivals within
  // this share of it, and the camera's clock is followed while it places the
  // frame within kFollowFrames of those steps of its arrival.
  static constexpr int64_t kStepAgreementDivisor = 4;
  static constexpr int64_t kFollowFrames = 2;
  // A frame retimed by its arrival moves the timeline towards the arrival by
  // at most this share of a frame.
  static constexpr int64_t kPullDivisor = 16;
  // Over about how many frames the step between arrivals is averaged.
  static constexpr int64_t kArrivalStepSmoothing = 16;

  // Calls Close.
  ~recordingSink() override;

  // Idempotent: the first call hands the open segment over; a sink that owns
  // its recording tasks also stops them, so that everything is registered.
  void Close(const Context& ctx) override;
  void OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) override;
  Status OnAudioFrame(const AudioFramePtr& frame) override;
  Status OnFrame(const FramePtr& frame) override;
  void OnVideoParams(const VideoParams& params) override;

 private:
  friend std::unique_ptr<recordingSink> newRecordingSink(models::Camera, const Config&,
                                                         SegmentFileStore&, recordingTasks&,
                                                         log::Logger, Clock&);
  friend std::unique_ptr<recordingSink> newRecordingSink(models::Camera, const Config&,
                                                         SegmentStore&, SegmentFileStore&,
                                                         ScheduleStore*, EventFunc, log::Logger,
                                                         Clock&);
  using ticks90k = std::chrono::duration<int64_t, std::ratio<1, 90000>>;

  recordingSink(models::Camera cam, const Config& cfg, SegmentFileStore& fileStore,
                recordingTasks& tasks, log::Logger log, Clock& clock);
  bool shouldCut(int64_t dts, Time arrival) const;
  // The frame's DTS on the open segment's timeline: the camera's own, moved
  // by shift_, while the camera's step agrees with its arrival's; else a step
  // of arrival, which sets shift_ afresh. Frames that come faster than
  // filmed follow the camera's steps, and a jump (or the resumption after
  // dropped excess) goes on from the last frame.
  int64_t timelineDTS(const Frame& frame, Time arrival);
  // Averages the step between the video frames' arrivals.
  void notePace(Time arrival);
  bool fasterThanFilmed() const { return arrivalStep_ < kMinFilmedStep90k; }
  // Whether a frame at `dts` of the open segment keeps to its arrival; a
  // frame ahead of it is dropped with the rest of its picture group, a frame
  // behind it moves the timeline up.
  bool keepsToArrival(const Frame& frame, int64_t& dts, Time arrival);
  // A wall clock set back: the open segment ends, and no earlier end bounds the next.
  void followWallClock(Time arrival);
  // The open segment's length by the wall clock.
  std::chrono::nanoseconds openFor(Time arrival) const { return arrival - segStart_; }
  // Where a segment's timeline is at `dts`, on the wall clock.
  Time timeAt(int64_t dts) const;
  // Opens a segment at this keyframe, starting at `start`; an error only at
  // the fifth failure in a row.
  Status openSegment(const Frame& frame, Time start);
  Status countWriteError(const Error& err);
  // After a write: a fragment once the pending samples reach either bound.
  Status applyBufferBound();
  // Before a write of `bytes`: the pending samples are written first when the
  // write would take them past the byte bound, so that they never hold more
  // than the bound or one access unit. `videoDTS` is the time of the video
  // frame to be written, if it is one.
  Status makeRoom(size_t bytes, std::optional<int64_t> videoDTS);
  // Writes the pending samples as a fragment; a failure hands the segment over.
  Status flushPending(std::optional<int64_t> videoDTS);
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
  // Parameter sets that differ from the open segment's, of the same codec:
  // written in band until the segment is long enough to be cut for them.
  bool paramsPending() const;
  // When the frame was filmed: its source's stamp, else now.
  Time arrivalOf(const Frame& frame) const;

  models::Camera cam_;
  Config cfg_;
  SegmentFileStore& fileStore_;
  std::unique_ptr<recordingTasks> ownTasks_;  // when the sink was built with stores of its own
  recordingTasks& tasks_;
  log::Logger log_;
  Clock& clock_;

  std::unique_ptr<mp4Writer> w_;
  VideoParams params_;
  Bytes audioASC_;
  uint32_t audioSampleRate_ = 0;
  int64_t segStartDTS_ = 0;
  int64_t lastDTS_ = 0;           // of the last video sample written to the open segment
  int64_t frameTicks_ = 0;        // the last step between two frames' DTS, 90 kHz ticks
  Time segStart_{};               // of the open segment
  VideoParams segParams_;         // the open segment's init segment was written with these
  int64_t shift_ = 0;             // camera DTS to the open segment's timeline, 90 kHz ticks
  Time lastArrival_{};            // of the last video frame written
  std::optional<Time> lastSeen_;  // arrival of the last video frame handled
  bool dropping_ = false;         // the rest of a picture group that ran ahead is dropped
  int64_t arrivalStep_ = kDefaultVideoDuration90k;  // between video frames' arrivals, on average
  int64_t segDuration_ = 0;       // 90 kHz ticks
  int writeErrors_ = 0;
  const uint64_t connection_;  // this sink's number among the camera's connections
  std::atomic<bool> closed_{false};
};

// A connection's sink over the camera's recording tasks, which outlive it.
// `clock` times segments and hand-overs.
std::unique_ptr<recordingSink> newRecordingSink(models::Camera cam, const Config& cfg,
                                                SegmentFileStore& fileStore, recordingTasks& tasks,
                                                log::Logger log, Clock& clock = Clock::Real());
// A sink with recording tasks of its own, started here and stopped by its
// Close. `clock` also times schedule reads and the waits between registration
// attempts.
std::unique_ptr<recordingSink> newRecordingSink(models::Camera cam, const Config& cfg,
                                                SegmentStore& store, SegmentFileStore& fileStore,
                                                ScheduleStore* scheduleStore, EventFunc onEvent,
                                                log::Logger log, Clock& clock = Clock::Real());

}  // namespace nvr::capture
