#include "server/internal/capture/recording_sink.h"

#include <algorithm>
#include <atomic>

#include "server/internal/capture/load_marks.h"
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
// A frame's duration before two frames were seen (the segment writer's too).
constexpr int64_t kDefaultFrameTicks = 3000;

// Row ids are chosen here, before the first attempt, so that a retry after an
// attempt whose outcome is unknown finds its own row instead of adding another.
// Microseconds of the wall clock, rising strictly within the process: far above
// the ids the index numbered itself, and below 2^53 so that browsers read them
// exactly.
int64_t nextSegmentID(Time now) {
  static std::atomic<int64_t> last{0};
  int64_t want =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  int64_t prev = last.load();
  int64_t id = 0;
  do {
    id = std::max(want, prev + 1);
  } while (!last.compare_exchange_weak(prev, id));
  return id;
}

}  // namespace

std::unique_ptr<recordingSink> newRecordingSink(const Context& ctx, models::Camera cam,
                                                const Config& cfg, SegmentStore& store,
                                                SegmentFileStore& fileStore,
                                                ScheduleStore* scheduleStore, EventFunc onEvent,
                                                log::Logger log, Clock& clock) {
  std::unique_ptr<recordingSink> s(new recordingSink(ctx, std::move(cam), cfg, store, fileStore,
                                                     scheduleStore, std::move(onEvent),
                                                     std::move(log), clock));
  // A sink just built has never started, so Start cannot fail here.
  (void)s->Start();
  return s;
}

recordingSink::recordingSink(const Context& ctx, models::Camera cam, const Config& cfg,
                             SegmentStore& store, SegmentFileStore& fileStore,
                             ScheduleStore* scheduleStore, EventFunc onEvent, log::Logger log,
                             Clock& clock)
    : cam_(std::move(cam)),
      camID_(cam_.ID.String()),
      cfg_(cfg),
      store_(store),
      fileStore_(fileStore),
      scheduleStore_(scheduleStore),
      onEvent_(std::move(onEvent)),
      log_(std::move(log)),
      clock_(clock),
      schedCtx_(ctx.WithCancel()) {
  segDuration_ = int64_t(cfg_.SegmentDuration) * 90000;
  if (segDuration_ <= 0) segDuration_ = kDefaultSegmentDuration90k;
}

Status recordingSink::Start() {
  if (started_.exchange(true)) return Fail("recording sink already started");
  tasks_.Go(log_, "recording registration", [this] { registrationLoop(); });
  if (scheduleStore_ != nullptr) {
    tasks_.Go(log_, "recording schedule", [this] { scheduleLoop(schedCtx_); });
  }
  return Ok();
}

recordingSink::~recordingSink() { Close(Context::Background()); }

void recordingSink::Close(const Context&) {
  if (closed_.exchange(true)) return;
  handOver();
  schedCtx_.Cancel();
  regCh_.Close();
  tasks_.Join();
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
  if (keyframe && !scheduleActive_.load()) {
    handOver(arrival);
    return Ok();
  }
  if (keyframe && (!w_ || shouldCut(*frame))) {
    handOver(arrival);
    if (auto st = openSegment(*frame, arrival); !st) return st;
  }
  if (!w_ || frame->Samples.empty()) return Ok();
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
      reportNoSpace();
      writeErrors_ = 0;
      return Ok();
    }
    log_.Error("create segment file", {{"err", created.error()}, {"key", key}});
    emit("recording_error", "failed to create segment file");
    return countWriteError(created.error());
  }
  auto w = newMP4Writer(std::move(created->file), key, start, params_, audioASC_);
  if (!w) {
    log_.Error("new mp4 writer", {{"err", w.error()}});
    if (Is(w.error(), ErrNoSpace)) {
      reportNoSpace();
      writeErrors_ = 0;
      return Ok();
    }
    return countWriteError(w.error());
  }
  (*w)->setBasePath(std::move(created->storagePath));
  w_ = std::move(*w);
  writeErrors_ = 0;
  noSpaceFired_ = false;
  if (!recStartedFired_) {
    recStartedFired_ = true;
    emit("recording_started", "");
  }
  return Ok();
}

Status recordingSink::countWriteError(const Error& err) {
  if (++writeErrors_ >= kMaxWriteErrors) return Fail(Wrap("too many write errors", err));
  return Ok();
}

Status recordingSink::applyBufferBound() {
  if (!w_ || w_->pendingSamples() < kMaxPendingSamples) return Ok();
  auto st = w_->flush();
  if (st) return Ok();
  log_.Error("flush buffered samples", {{"err", st.error()}, {"key", w_->key()}});
  handOver();
  if (Is(st.error(), ErrNoSpace)) {
    reportNoSpace();
    writeErrors_ = 0;
    return Ok();
  }
  return countWriteError(st.error());
}

// A full disk is one episode however it shows (no path with room, a write or a close that ran
// out of space), reported once until a segment opens again. Also called by the registration task.
void recordingSink::reportNoSpace() {
  if (noSpaceFired_.exchange(true)) return;
  log_.Warn("recording paused: no free disk space", {{"camera_id", camID_}});
  emit("recording_error", "no free disk space");
}

Time recordingSink::arrivalOf(const Frame& frame) const {
  return frame.Arrival != Time{} ? frame.Arrival : clock_.Now();
}

int64_t recordingSink::frameTicks() const {
  return frameTicks_ > 0 ? frameTicks_ : kDefaultFrameTicks;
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
  pendingSegment seg{std::move(w_), *prevEnd_};
  // The capture task is the only sender, so a queue with room stays so.
  if (regCh_.Len() >= regCh_.Cap()) {
    log_.Warn("segment registration queue full, capture blocked",
              {{"camera_id", camID_}, {"key", seg.w->key()}});
  }
  // Not the capture context: a segment handed over is always registered or given up.
  regCh_.Send(Context::Background(), std::move(seg));
  noteRegistrationQueue(regCh_.Len());
}

void recordingSink::registrationLoop() {
  while (auto seg = regCh_.Recv(Context::Background())) registerSegment(std::move(*seg));
}

void recordingSink::registerSegment(pendingSegment seg) {
  auto size = seg.w->close();
  if (!size) {
    // The writer has removed its file already.
    if (!Is(size.error(), errWriterClosed)) {
      log_.Error("close segment", {{"err", size.error()}, {"key", seg.w->key()}});
    }
    if (Is(size.error(), ErrNoSpace)) reportNoSpace();
    return;
  }
  models::Segment row{.ID = nextSegmentID(clock_.Now()),
                      .CameraID = cam_.ID,
                      .StartTime = seg.w->startTime(),
                      .EndTime = seg.endTime,
                      .StorageKey = seg.w->key(),
                      .FileSize = *size,
                      .StoragePath = seg.w->basePath()};
  Status st;
  for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
    // A database that fails at once (busy, closed, its disk full) gets time to recover.
    // The background context never ends: the wait always runs out.
    if (attempt > 0) clock_.Sleep(Context::Background(), kRegisterRetryWaits[attempt - 1]);
    // Not the capture context: a closing session still registers its last segments.
    Context ctx = Context::Background().WithTimeout(kRegisterTimeout);
    st = store_.CreateSegment(ctx, row);
    if (st) {
      log_.Debug("segment recorded", {{"key", row.StorageKey}, {"size", *size}});
      return;
    }
  }
  // The footage stays on its storage path without a row.
  log_.Error("register segment", {{"err", st.error()}, {"key", row.StorageKey}});
}

void recordingSink::scheduleLoop(const Context& ctx) {
  checkSchedule();
  while (clock_.Sleep(ctx, kScheduleInterval)) checkSchedule();
}

void recordingSink::checkSchedule() {
  Context ctx = Context::Background().WithTimeout(kScheduleTimeout);
  auto schedules = scheduleStore_->GetSchedulesForCamera(ctx, cam_.ID);
  if (!schedules) {
    log_.Error("check recording schedule", {{"err", schedules.error()}});
    return;
  }
  Time now = clock_.Now();
  scheduleActive_ = schedules->empty() ||
                    std::ranges::any_of(*schedules, [&](const auto& s) { return s.IsActive(now); });
}

void recordingSink::emit(std::string_view eventType, std::string_view message) {
  if (onEvent_) onEvent_(camID_, eventType, message);
}

}  // namespace nvr::capture
