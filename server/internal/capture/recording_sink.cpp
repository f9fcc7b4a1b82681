#include "server/internal/capture/recording_sink.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "server/pkg/models/node.h"
#include "server/platform/codec/aac.h"

namespace nvr::capture {

namespace {

constexpr int64_t kDefaultSegmentDuration90k = 10 * 90000;
// 1024 samples of an AAC frame, in 90 kHz ticks, before dividing by the rate.
constexpr int64_t kAacFrame90kTimesRate = 1024 * 90000;
// A segment open longer than this many durations by the wall clock is cut at
// the next keyframe, whatever the stream's timestamps say.
constexpr int kWallClockCutFactor = 3;
// A parameter change within the codec cuts no segment shorter than its
// duration divided by this: a camera that changes its sets with every
// picture would cut one at every keyframe.
constexpr int64_t kMinParamsCutDivisor = 2;

int64_t ticksOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 90000>>>(d)
      .count();
}

}  // namespace

std::unique_ptr<recordingSink> newRecordingSink(models::Camera cam, const Config& cfg,
                                                SegmentFileStore& fileStore, recordingTasks& tasks,
                                                log::Logger log, Clock& clock) {
  return std::unique_ptr<recordingSink>(
      new recordingSink(std::move(cam), cfg, fileStore, tasks, std::move(log), clock));
}

std::unique_ptr<recordingSink> newRecordingSink(models::Camera cam, const Config& cfg,
                                                SegmentStore& store, SegmentFileStore& fileStore,
                                                ScheduleStore* scheduleStore, EventFunc onEvent,
                                                log::Logger log, Clock& clock) {
  auto tasks = std::make_unique<recordingTasks>(cam.ID, store, scheduleStore, std::move(onEvent),
                                                log, clock);
  // Tasks just built have never started, so Start cannot fail here.
  (void)tasks->Start();
  auto s = newRecordingSink(std::move(cam), cfg, fileStore, *tasks, std::move(log), clock);
  s->ownTasks_ = std::move(tasks);
  return s;
}

recordingSink::recordingSink(models::Camera cam, const Config& cfg, SegmentFileStore& fileStore,
                             recordingTasks& tasks, log::Logger log, Clock& clock)
    : cam_(std::move(cam)),
      cfg_(cfg),
      fileStore_(fileStore),
      tasks_(tasks),
      log_(std::move(log)),
      clock_(clock),
      connection_(tasks.NewConnection()) {
  segDuration_ = int64_t(cfg_.SegmentDuration.count()) * 90000;
  if (segDuration_ <= 0) segDuration_ = kDefaultSegmentDuration90k;
}

recordingSink::~recordingSink() { Close(Context::Background()); }

void recordingSink::Close(const Context&) {
  if (closed_.exchange(true)) return;
  handOver();
  if (ownTasks_) ownTasks_->Stop();
}

void recordingSink::OnVideoParams(const VideoParams& params) {
  if (params.Codec == params_.Codec && params.SPS == params_.SPS && params.PPS == params_.PPS &&
      params.VPS == params_.VPS) {
    return;
  }
  if (params.Codec == VideoCodec::H265 && params.VPS.empty()) {
    log_.Warn("received H.265 params without VPS, recording paused until VPS arrives");
  }
  // Sets that change within the codec go in band into the open segment
  // until it may be cut for them (shouldCut); another codec, or sets that
  // cannot be recorded yet, cut at once.
  const bool sameCodec = w_ && params.Ready() && params.Codec == segParams_.Codec;
  const bool hadParams = !params_.SPS.empty();
  params_ = params;
  if (sameCodec) return;
  if (hadParams) log_.Info("video params changed, rotating segment");
  handOver();
}

bool recordingSink::paramsPending() const {
  return params_.SPS != segParams_.SPS || params_.PPS != segParams_.PPS ||
         params_.VPS != segParams_.VPS;
}

void recordingSink::OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) {
  if (codec != AudioCodec::AAC || std::ranges::equal(config, audioASC_)) return;
  audioASC_.assign(config.begin(), config.end());
  if (auto cfg = codec::ParseAudioSpecificConfig(audioASC_); cfg && cfg->sample_rate > 0) {
    audioSampleRate_ = cfg->sample_rate;
  }
  if (w_) {
    log_.Info("audio config changed, rotating segment");
    handOver();
  }
}

bool recordingSink::shouldCut(int64_t dts, Time arrival) const {
  if (dts - segStartDTS_ >= segDuration_) return true;
  const auto duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ticks90k(segDuration_));
  if (paramsPending() && openFor(arrival) >= duration / kMinParamsCutDivisor) return true;
  return openFor(arrival) > duration * kWallClockCutFactor;
}

Time recordingSink::timeAt(int64_t dts) const {
  return segStart_ + std::chrono::duration_cast<Time::duration>(ticks90k(dts - segStartDTS_));
}

void recordingSink::followWallClock(Time arrival) {
  // Arrival times only go back when the wall clock does (the sources keep
  // them rising otherwise); within the tolerance the next segment's start
  // absorbs it.
  if (lastSeen_ && arrival < *lastSeen_ - kArrivalTolerance / 2) {
    log_.Warn("wall clock set back, starting a new segment",
              {{"by", std::chrono::round<std::chrono::milliseconds>(*lastSeen_ - arrival)}});
    handOver();
    tasks_.ForgetLastEnd();
  }
  lastSeen_ = arrival;
}

void recordingSink::notePace(Time arrival) {
  // Frames handed over with one arrival tell nothing of the pace.
  if (!lastSeen_ || arrival <= *lastSeen_) return;
  arrivalStep_ += (ticksOf(arrival - *lastSeen_) - arrivalStep_) / kArrivalStepSmoothing;
}

int64_t recordingSink::timelineDTS(const Frame& frame, Time arrival) {
  int64_t dts = frame.DTS + shift_;
  const int64_t step = dts - lastDTS_;
  const bool forward = step > 0 && step <= ticksOf(kMaxFrameStep);
  if (fasterThanFilmed()) {
    const bool resume = dropping_ && frame.Keyframe;
    if (!resume && forward) return dts;
    // After dropped excess the timeline goes on a frame after what was written;
    // after a jump, by as long as the frame took to come.
    int64_t next = lastDTS_ + frameTicks();
    if (!resume) next = std::max(next, lastDTS_ + ticksOf(arrival - lastArrival_));
    shift_ += next - dts;
    return next;
  }
  const int64_t arrivalStep = std::max<int64_t>(ticksOf(arrival - lastArrival_), 0);
  // How far the frame before lies behind its arrival on the timeline.
  const int64_t lag = ticksOf(lastArrival_ - timeAt(lastDTS_));
  if (forward && std::abs(step - arrivalStep_) <= arrivalStep_ / kStepAgreementDivisor &&
      std::abs(step - arrivalStep - lag) <= kFollowFrames * arrivalStep_) {
    return dts;
  }
  // Spaced as the frames came, and drawn towards their arrival by a small
  // share of a step at a time, so that no frame is squeezed or held for it.
  const int64_t pull = arrivalStep_ / kPullDivisor;
  const int64_t next =
      std::max(lastDTS_ + arrivalStep + std::clamp(lag, -pull, pull), lastDTS_ + 1);
  shift_ += next - dts;
  return next;
}

bool recordingSink::keepsToArrival(const Frame& frame, int64_t& dts, Time arrival) {
  const Time at = timeAt(dts);
  if (dropping_ && !frame.Keyframe) {
    tasks_.NoteExcessDropped(at - arrival, clock_.Now() - arrival);
    return false;
  }
  // A picture group after dropped excess starts well within the tolerance,
  // so that a stream a few times faster than real time keeps whole groups
  // instead of the first frames of each.
  const auto ahead = dropping_ ? std::chrono::nanoseconds(kArrivalTolerance) / 4
                               : std::chrono::nanoseconds(kArrivalTolerance);
  if (at > arrival + ahead) {
    dropping_ = true;
    tasks_.NoteExcessDropped(at - arrival, clock_.Now() - arrival);
    return false;
  }
  dropping_ = false;
  if (at < arrival - kArrivalTolerance) {
    // Media slower than the wall clock (a pause, a camera clock running
    // slow): the timeline moves up to the frame's arrival, the frame before
    // it lasting until then.
    const int64_t up = ticksOf(arrival - at);
    shift_ += up;
    dts += up;
  }
  return true;
}

// The frame comes classified: its units are not read here, and its sample
// (the units without parameter sets) is kept by the writer, not copied.
Status recordingSink::OnFrame(const FramePtr& frame) {
  if (params_.Profile == nullptr || !frame->HasVideoSlice || !params_.Ready()) return Ok();
  const bool keyframe = frame->Keyframe;
  const Time arrival = arrivalOf(*frame);
  notePace(arrival);
  followWallClock(arrival);
  if (keyframe && !tasks_.ScheduleActive()) {
    handOver(arrival);
    return Ok();
  }
  int64_t dts = 0;
  if (w_) {
    dts = timelineDTS(*frame, arrival);
    if (keyframe && shouldCut(dts, arrival)) handOver(arrival);
  }
  if (!w_) {
    if (!keyframe) return Ok();
    if (auto st = openSegment(*frame, arrival); !st) return st;
    dts = segStartDTS_;
  } else if (!keepsToArrival(*frame, dts, arrival)) {
    return Ok();
  }
  if (!w_ || frame->Samples.empty()) return Ok();
  if (auto st = makeRoom(mp4Writer::videoSampleBytes(*frame), dts); !st || !w_) return st;
  const bool inBand = paramsPending() && (!frame->SPS.empty() || !frame->PPS.empty());
  w_->writeVideoAU(frame, dts - frame->DTS, inBand);
  if (dts > lastDTS_) frameTicks_ = dts - lastDTS_;
  lastDTS_ = dts;
  lastArrival_ = arrival;
  return applyBufferBound();
}

Status recordingSink::OnAudioFrame(const AudioFramePtr& frame) {
  if (!w_ || frame->IsConfig) return Ok();
  int64_t step = 0;
  if (frame->Data.size() >= 2 && audioSampleRate_ > 0) {
    step = kAacFrame90kTimesRate / audioSampleRate_;
  }
  // Audio keeps to the video written: what runs ahead of it is excess too.
  const int64_t latest = lastDTS_ + ticksOf(kArrivalTolerance);
  for (size_t i = 0; i < frame->Data.size(); ++i) {
    int64_t pts = frame->PTS + shift_ + int64_t(i) * step;
    if (pts > latest) break;
    if (auto st = makeRoom(frame->Data[i].size(), std::nullopt); !st || !w_) return st;
    w_->writeAudioAU(frame->Data[i], pts, frame);
  }
  return applyBufferBound();
}

Status recordingSink::openSegment(const Frame& frame, Time start) {
  // One camera's segments never overlap, over its connections too, unless
  // the wall clock was set back (the last end then lies further ahead than
  // segments ever run).
  if (auto end = tasks_.LastEnd(); end && start < *end && *end - start <= 2 * kArrivalTolerance) {
    start = *end;
  }
  shift_ = 0;
  dropping_ = false;
  segStartDTS_ = frame.DTS;
  lastDTS_ = frame.DTS;
  lastArrival_ = start;
  segStart_ = start;
  segParams_ = params_;
  std::string key = models::BuildSegmentKey(cam_.ID, start);
  auto created = fileStore_.Create(cam_.ID, key);
  if (!created) {
    if (Is(created.error(), ErrStorageNotConfigured)) {
      writeErrors_ = 0;
      return Ok();
    }
    if (Is(created.error(), ErrNoFreeStoragePath)) {
      tasks_.ReportNoSpace();
      writeErrors_ = 0;
      return Ok();
    }
    log_.Error("create segment file", {{"err", created.error()}, {"key", key}});
    tasks_.Emit("recording_error", "failed to create segment file");
    return countWriteError(created.error());
  }
  auto w = newMP4Writer(std::move(created->file), key, start, params_, audioASC_);
  if (!w) {
    log_.Error("new mp4 writer", {{"err", w.error()}});
    if (Is(w.error(), ErrNoSpace)) {
      tasks_.ReportNoSpace();
      writeErrors_ = 0;
      return Ok();
    }
    return countWriteError(w.error());
  }
  (*w)->setBasePath(std::move(created->storagePath));
  w_ = std::move(*w);
  writeErrors_ = 0;
  return Ok();
}

Status recordingSink::countWriteError(const Error& err) {
  if (++writeErrors_ >= kMaxWriteErrors) return Fail(Wrap("too many write errors", err));
  return Ok();
}

Status recordingSink::applyBufferBound() {
  if (!w_ ||
      (w_->pendingSamples() < kMaxPendingSamples && w_->pendingBytes() < kMaxPendingBytes)) {
    return Ok();
  }
  return flushPending(std::nullopt);
}

Status recordingSink::makeRoom(size_t bytes, std::optional<int64_t> videoDTS) {
  if (!w_ || w_->pendingBytes() == 0 || w_->pendingBytes() + bytes <= kMaxPendingBytes) {
    return Ok();
  }
  return flushPending(videoDTS);
}

Status recordingSink::flushPending(std::optional<int64_t> videoDTS) {
  auto st = videoDTS ? w_->flushBefore(*videoDTS) : w_->flush();
  if (st) return Ok();
  log_.Error("flush buffered samples", {{"err", st.error()}, {"key", w_->key()}});
  handOver();
  if (Is(st.error(), ErrNoSpace)) {
    tasks_.ReportNoSpace();
    writeErrors_ = 0;
    return Ok();
  }
  return countWriteError(st.error());
}

Time recordingSink::arrivalOf(const Frame& frame) const {
  return frame.Arrival != Time{} ? frame.Arrival : clock_.Now();
}

int64_t recordingSink::frameTicks() const {
  return frameTicks_ > 0 ? frameTicks_ : int64_t{kDefaultVideoDuration90k};
}

Time recordingSink::segmentEnd(std::optional<Time> next) const {
  auto frame = std::chrono::duration_cast<Time::duration>(ticks90k(frameTicks()));
  Time mediaEnd = timeAt(lastDTS_) + frame;
  if (!next) return mediaEnd;
  if (*next >= mediaEnd - frame && *next <= mediaEnd + frame) return *next;
  return *next < mediaEnd ? mediaEnd - frame : mediaEnd;
}

void recordingSink::handOver(std::optional<Time> next) {
  if (!w_) return;
  Time end = segmentEnd(next);
  tasks_.HandOver({std::move(w_), end, connection_});
}

}  // namespace nvr::capture
