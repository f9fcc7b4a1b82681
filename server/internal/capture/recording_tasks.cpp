#include "server/internal/capture/recording_tasks.h"

#include <algorithm>

#include "server/internal/capture/load_marks.h"
#include "server/internal/capture/segment_files.h"

namespace nvr::capture {

namespace {

constexpr std::string_view kNoSpaceMessage = "no free disk space";
constexpr std::string_view kExcessMessage = "media faster than real time, dropping the excess";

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

recordingTasks::recordingTasks(models::UUID cameraID, SegmentStore& store, ScheduleStore* schedules,
                               EventFunc onEvent, log::Logger log, Clock& clock,
                               RecordingPauseFunc onPause)
    : camID_(cameraID),
      camText_(cameraID.String()),
      store_(store),
      schedules_(schedules),
      onEvent_(std::move(onEvent)),
      onPause_(std::move(onPause)),
      log_(std::move(log)),
      clock_(clock),
      schedCtx_(Context::Background().WithCancel()) {}

Status recordingTasks::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return Fail("recording tasks already started");
  started_ = true;
  tasks_.Go(log_, "recording registration", [this] { registrationLoop(); });
  if (schedules_ != nullptr) tasks_.Go(log_, "recording schedule", [this] { scheduleLoop(); });
  return Ok();
}

void recordingTasks::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  schedCtx_.Cancel();
  regCh_.Close();
  tasks_.Join();
}

void recordingTasks::HandOver(pendingSegment seg) {
  lastEnd_ = seg.endTime;
  // The capture task is the only sender, so a queue with room stays so.
  if (regCh_.Len() >= regCh_.Cap()) {
    log_.Warn("segment registration queue full, capture blocked", {{"key", seg.w->key()}});
  }
  // Not the capture context: a segment handed over is always registered or given up.
  // Refused only after Stop, which the owner calls once no sink is left; the
  // writer then removes its file.
  uint64_t captureNoSpace = 0;
  {
    std::lock_guard lock(noSpaceMu_);
    captureNoSpace = captureNoSpace_;
  }
  if (regCh_.Send(Context::Background(), {std::move(seg), captureNoSpace}) != ChanStatus::Ok) {
    return;
  }
  noteRegistrationQueue(regCh_.Len());
}

void recordingTasks::NoteExcessDropped(std::chrono::nanoseconds ahead,
                                       std::chrono::nanoseconds waited) {
  ++dropped_;
  Clock::Steady now = clock_.SteadyNow();
  if (lastDropWarn_ && now - *lastDropWarn_ < kDropWarnEvery) return;
  log_.Warn("camera media runs ahead of the wall clock, dropping the excess",
            {{"dropped_frames", int64_t(dropped_)},
             {"ahead", std::chrono::round<std::chrono::milliseconds>(ahead)},
             {"waited", std::chrono::round<std::chrono::milliseconds>(waited)}});
  Emit("recording_error", kExcessMessage);
  dropped_ = 0;
  lastDropWarn_ = now;
}

void recordingTasks::ReportNoSpace() { reportNoSpace(true); }

void recordingTasks::reportNoSpace(bool byCapture) {
  {
    std::lock_guard lock(noSpaceMu_);
    if (byCapture) ++captureNoSpace_;
    if (noSpace_) return;
    noSpace_ = true;
    // Under the lock: the camera's status takes the episode's changes in their order.
    if (onPause_) onPause_(kNoSpaceMessage);
  }
  log_.Warn("recording paused: no free disk space");
  Emit("recording_error", kNoSpaceMessage);
}

void recordingTasks::endNoSpace(uint64_t captureNoSpaceAtHandOver) {
  std::lock_guard lock(noSpaceMu_);
  if (!noSpace_ || captureNoSpace_ != captureNoSpaceAtHandOver) return;
  noSpace_ = false;
  // Under the lock, as in reportNoSpace.
  if (onPause_) onPause_("");
}

void recordingTasks::Emit(std::string_view eventType, std::string_view message) {
  if (onEvent_) onEvent_(camText_, eventType, message);
}

void recordingTasks::registrationLoop() {
  while (auto q = regCh_.Recv(Context::Background())) registerSegment(std::move(*q));
}

void recordingTasks::registerSegment(queuedSegment q) {
  pendingSegment& seg = q.seg;
  auto size = seg.w->close();
  if (!size) {
    // The writer has removed its file already.
    if (!Is(size.error(), errWriterClosed)) {
      log_.Error("close segment", {{"err", size.error()}, {"key", seg.w->key()}});
    }
    // Older news than the segments queued behind it, which may still end the episode.
    if (Is(size.error(), ErrNoSpace)) reportNoSpace(false);
    return;
  }
  models::Segment row{.ID = nextSegmentID(clock_.Now()),
                      .CameraID = camID_,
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
      endNoSpace(q.captureNoSpace);
      // Segments are registered in the order they were cut, so a later connection's first
      // comes after every segment of the connections before it.
      if (seg.connection > startedConnection_) {
        startedConnection_ = seg.connection;
        Emit("recording_started", "");
      }
      log_.Debug("segment recorded", {{"key", row.StorageKey}, {"size", *size}});
      return;
    }
  }
  // The footage stays on its storage path without a row.
  log_.Error("register segment", {{"err", st.error()}, {"key", row.StorageKey}});
}

void recordingTasks::scheduleLoop() {
  checkSchedule();
  while (clock_.Sleep(schedCtx_, kScheduleInterval)) checkSchedule();
}

void recordingTasks::checkSchedule() {
  Context ctx = Context::Background().WithTimeout(kScheduleTimeout);
  auto schedules = schedules_->GetSchedulesForCamera(ctx, camID_);
  if (!schedules) {
    log_.Error("check recording schedule", {{"err", schedules.error()}});
    return;
  }
  Time now = clock_.Now();
  scheduleActive_ = schedules->empty() ||
                    std::ranges::any_of(*schedules, [&](const auto& s) { return s.IsActive(now); });
}

}  // namespace nvr::capture
