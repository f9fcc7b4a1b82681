#include "server/internal/capture/recording_sink.h"

#include <algorithm>
#include <atomic>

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
      camID_(cam_.ID.String()),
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
    log_.Warn("received H.265 params without VPS, recording paused until VPS arrives",
              {{"camera_id", camID_}});
  }
  if (!params_.SPS.empty()) log_.Info("video params changed, rotating segment");
  params_ = params;
  handOver();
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

bool recordingSink::shouldCut(const Frame& frame) const {
  if (frame.DTS - segStartDTS_ >= segDuration_) return true;
  // A camera that went back in time: the file must not hold the same times twice.
  if (frame.DTS <= lastDTS_) return true;
  auto open = arrivalOf(frame) - segStart_;
  return open > std::chrono::microseconds(segDuration_ * kWallClockCutFactor * 1'000'000 / 90000);
}

// The frame comes classified: its units are not read here, and its sample
// (the units without parameter sets) is kept by the writer, not copied.
Status recordingSink::OnFrame(const FramePtr& frame) {
  if (params_.Profile == nullptr || !frame->HasVideoSlice || !params_.Ready()) return Ok();
  const bool keyframe = frame->Keyframe;
  const Time arrival = arrivalOf(*frame);
  if (keyframe && !tasks_.ScheduleActive()) {
    handOver(arrival);
    return Ok();
  }
  if (keyframe && (!w_ || shouldCut(*frame))) {
    handOver(arrival);
    if (auto st = openSegment(*frame, arrival); !st) return st;
  }
  if (!w_ || frame->Samples.empty()) return Ok();
  if (auto st = makeRoom(mp4Writer::videoSampleBytes(*frame), frame->DTS); !st || !w_) return st;
  w_->writeVideoAU(frame);
  if (frame->DTS > lastDTS_) frameTicks_ = frame->DTS - lastDTS_;
  lastDTS_ = frame->DTS;
  return applyBufferBound();
}

Status recordingSink::OnAudioFrame(const AudioFramePtr& frame) {
  if (!w_ || frame->IsConfig) return Ok();
  int64_t step = 0;
  if (frame->Data.size() >= 2 && audioSampleRate_ > 0) {
    step = kAacFrame90kTimesRate / audioSampleRate_;
  }
  for (size_t i = 0; i < frame->Data.size(); ++i) {
    if (auto st = makeRoom(frame->Data[i].size(), std::nullopt); !st || !w_) return st;
    w_->writeAudioAU(frame->Data[i], frame->PTS + int64_t(i) * step, frame);
  }
  return applyBufferBound();
}

Status recordingSink::openSegment(const Frame& frame, Time start) {
  // Within a connection one camera's segments never overlap.
  if (prevEnd_ && start < *prevEnd_) start = *prevEnd_;
  segStartDTS_ = frame.DTS;
  lastDTS_ = frame.DTS;
  segStart_ = start;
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
  Time mediaEnd =
      segStart_ + std::chrono::duration_cast<Time::duration>(ticks90k(lastDTS_ - segStartDTS_)) +
      frame;
  if (!next) return mediaEnd;
  if (*next >= mediaEnd - frame && *next <= mediaEnd + frame) return *next;
  return *next < mediaEnd ? mediaEnd - frame : mediaEnd;
}

void recordingSink::handOver(std::optional<Time> next) {
  if (!w_) return;
  prevEnd_ = segmentEnd(next);
  tasks_.HandOver({std::move(w_), *prevEnd_, connection_});
}

}  // namespace nvr::capture
