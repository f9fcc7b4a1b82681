/*
 * Reads an HLS stream and hands its video and audio on at the pace of their timestamps, though
 * segments arrive in bursts. The client's callbacks convert times to 90 kHz and push into two
 * queues; a separate task runs the pace loop, which takes items out, asks the pacer when each is
 * due and sleeps until then. Video sets the timeline and audio follows it. At the end the client
 * is stopped first, then the queues are closed, and the loop delivers what is left before the
 * result is returned.
 */
#include "server/internal/capture/hls_source.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "server/platform/codec/rescale.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/guard.h"
#include "server/platform/hls/client.h"

namespace nvr::capture {

namespace {

constexpr int64_t kMaxPaceGap90k = 900000;  // 10 s
// A frame's step before the stream has shown one: 25 frames a second.
constexpr int64_t kDefaultFrameStep90k = 3600;

// Whole seconds are split off so that the multiplication stays small; one tick is 100000/9 ns. For
// example, 93600 ticks give 1 s plus 3600 * 100000 / 9 = 40,000,000 ns, or 1.04 s.
Clock::Steady after(Clock::Steady at, int64_t ticks90k) {
  return at + std::chrono::seconds(ticks90k / 90000) +
         std::chrono::nanoseconds((ticks90k % 90000) * 100000 / 9);
}

// The wall-clock reading of a steady-clock moment not after now.
Time wallTimeOf(Clock& clock, Clock::Steady at) {
  Clock::Steady now = clock.SteadyNow();
  Time wall = clock.Now();
  return at < now ? wall - std::chrono::duration_cast<Time::duration>(now - at) : wall;
}

// The pace loop holds the only reference to a frame it has not delivered yet:
// the frame is not shared, and its arrival can still be told.
void stampArrival(FramePtr& frame, Time at) {
  if (frame.use_count() == 1) std::const_pointer_cast<Frame>(frame)->Arrival = at;
}

}  // namespace

bool IsHLSURL(std::string_view text) {
  // A URL: scheme ":" then no blanks or control characters, and well-formed escapes.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(uint8_t(text[0])))
    return false;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(uint8_t(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = uint8_t(text[i]);
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(uint8_t(text[i + 1])) ||
                     !std::isxdigit(uint8_t(text[i + 2])))) {
      return false;
    }
  }
  std::string scheme = AsciiLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    size_t pathStart = rest.find('/', 2);
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  size_t slash = rest.rfind('/');
  size_t dot = rest.rfind('.');
  // A dot before the last slash belongs to a directory, as in /a.m3u8/b.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  std::string ext = AsciiLower(rest.substr(dot));
  return ext == ".m3u8" || ext == ".m3u";
}

// Makes this timestamp and moment the anchor from which later due times are measured. The last
// known frame step is kept, because the next restart needs it.
Clock::Steady HLSPacer::rebase(int64_t time90k, Clock::Steady at) {
  started_ = true;
  baseTime90k_ = lastVideo90k_ = time90k;
  baseAt_ = lastDue_ = at;
  return at;
}

// Must be called once per item, in queue order: a video call moves the pacer's state, and asking
// twice for the same frame would look like a restart.
Clock::Steady HLSPacer::Due(int64_t time90k, bool video) {
  Clock::Steady now = clock_.SteadyNow();
  if (!video) {
    int64_t d = time90k - baseTime90k_;
    // Audio goes out at once when there is no video timeline to place it on, when it precedes the
    // anchor, or when it is over 10 s from the last video timestamp. It leaves the anchor alone.
    if (!started_ || d < 0 || std::abs(time90k - lastVideo90k_) > kMaxPaceGap90k) return now;
    return after(baseAt_, d);
  }
  if (!started_) return rebase(time90k, now);
  int64_t step = time90k - lastVideo90k_;
  // A timestamp that stands still, goes back or leaps over 10 s starts a new timeline one frame
  // after the last due time. With steps of 3600, a fall from 176400 to 0 makes the frame due 40 ms
  // after its predecessor, or now if that has passed, so restarts cause neither a burst nor a long
  // gap.
  if (step <= 0 || step > kMaxPaceGap90k) {
    int64_t frame = lastStep90k_ > 0 ? lastStep90k_ : kDefaultFrameStep90k;
    return rebase(time90k, std::max(now, after(lastDue_, frame)));
  }
  Clock::Steady due = after(baseAt_, time90k - baseTime90k_);
  // Up to 10 s of lateness keeps the anchor, and overdue frames go out at once until they catch
  // up. Beyond that the timeline restarts from now.
  if (now - due > std::chrono::seconds(kMaxPaceGap90k / 90000)) return rebase(time90k, now);
  lastStep90k_ = step;
  lastVideo90k_ = time90k;
  lastDue_ = due;
  return due;
}

HLSPaceLoop::HLSPaceLoop(Clock& clock, FrameFunc onFrame, AudioFunc onAudio)
    : clock_(clock), pacer_(clock), onFrame_(std::move(onFrame)), onAudio_(std::move(onAudio)) {}

bool HLSPaceLoop::PushVideo(const Context& ctx, FramePtr frame, bool paced) {
  if (video_.Send(ctx, Item<FramePtr>{std::move(frame), paced}) != ChanStatus::Ok) return false;
  // The item must be queued before the wake: a waiter registers itself first and looks at the
  // queues second, so one of the two sides notices the other.
  wake(kWakeOnVideo);
  return true;
}

bool HLSPaceLoop::PushAudio(const Context& ctx, AudioFrame frame, bool paced) {
  if (audio_.Send(ctx, Item<AudioFrame>{std::move(frame), paced}) != ChanStatus::Ok) return false;
  wake(kWakeOnAudio);
  return true;
}

void HLSPaceLoop::Finish() {
  video_.Close();
  audio_.Close();
  wake(kWakeOnVideo | kWakeOnAudio);
}

bool HLSPaceLoop::drained() const {
  // Closed queues may still hold items that have to be delivered, so both must also be empty.
  return video_.Closed() && audio_.Closed() && video_.Len() == 0 && audio_.Len() == 0;
}

void HLSPaceLoop::wake(int kinds) {
  std::lock_guard lock(waitMu_);
  // Cancels only the wait's own child context, so the loop's context lives on. Without a
  // registered waiter there is nothing to do.
  if (waiting_ && (wakeOn_ & kinds) != 0) waiting_->Cancel();
}

bool HLSPaceLoop::waitForArrival(const Context& ctx) {
  Context w = ctx.WithCancel();
  {
    std::lock_guard lock(waitMu_);
    waiting_ = w;
    wakeOn_ = kWakeOnVideo | kWakeOnAudio;
  }
  if (video_.Len() == 0 && audio_.Len() == 0 && !drained()) w.Wait();
  std::lock_guard lock(waitMu_);
  waiting_.reset();
  return !ctx.Done() && !drained();
}

// Returns true only when the sleep ran its course; false tells the caller to look at the queues
// again. With both slots held, no arrival interrupts it, only the end of ctx.
bool HLSPaceLoop::sleepUntil(const Context& ctx, Clock::Steady due, bool videoHeld,
                             bool audioHeld) {
  // Only an arrival for an empty slot can be due earlier: each queue is in order,
  // so what queues up behind a held item waits for it anyway.
  int wakeOn = (videoHeld ? 0 : kWakeOnVideo) | (audioHeld ? 0 : kWakeOnAudio);
  Context w = ctx.WithCancel();
  {
    std::lock_guard lock(waitMu_);
    waiting_ = w;
    wakeOn_ = wakeOn;
  }
  bool slept = false;
  bool arrived = ((wakeOn & kWakeOnVideo) != 0 && video_.Len() > 0) ||
                 ((wakeOn & kWakeOnAudio) != 0 && audio_.Len() > 0);
  if (!arrived) slept = clock_.Sleep(w, due - clock_.SteadyNow());
  std::lock_guard lock(waitMu_);
  waiting_.reset();
  return slept;
}

void HLSPaceLoop::Run(const Context& ctx) {
  // One held item per kind, with its due time; the earlier one goes first, video on
  // a tie.
  std::optional<Item<FramePtr>> video;
  std::optional<Item<AudioFrame>> audio;
  Clock::Steady videoDue{}, audioDue{};
  while (!ctx.Done()) {
    if (!video) {
      if (auto got = video_.TryRecv()) {
        // Unpaced items skip the pacer, so the zero timestamps of parameter sets never become the
        // anchor. The loop then starts over, which lets them go ahead of a held item.
        if (!got->paced) {
          onFrame_(std::move(got->frame));
          continue;
        }
        video = std::move(*got);
        videoDue = pacer_.Due(video->frame->DTS, true);
      }
    }
    if (!audio) {
      if (auto got = audio_.TryRecv()) {
        if (!got->paced) {
          if (onAudio_) onAudio_(std::move(got->frame));
          continue;
        }
        audio = std::move(*got);
        audioDue = pacer_.Due(audio->frame.PTS, false);
      }
    }
    if (!video && !audio) {
      if (drained() || !waitForArrival(ctx)) return;
      continue;
    }
    // The item not picked keeps its slot and its due time for the next round.
    bool pickVideo = video && (!audio || videoDue <= audioDue);
    Clock::Steady due = pickVideo ? videoDue : audioDue;
    if (due > clock_.SteadyNow()) {
      bool slept = sleepUntil(ctx, due, video.has_value(), audio.has_value());
      if (ctx.Done()) return;  // the held items are dropped
      if (!slept) continue;    // something arrived: look again
    }
    if (pickVideo) {
      // The arrival is the due time rather than the delivery time: a frame due at 2.00 s but
      // delivered at 2.03 s is stamped 2.00 s. This has to happen before the move, while the loop
      // still owns the frame.
      stampArrival(video->frame, wallTimeOf(clock_, videoDue));
      onFrame_(std::move(video->frame));
      video.reset();
    } else {
      if (onAudio_) onAudio_(std::move(audio->frame));
      audio.reset();
    }
  }
}

HLSSource::HLSSource(std::string url, log::Logger log, Clock& clock)
    : url_(std::move(url)), log_(std::move(log)), clock_(clock) {}

// Blocks until the stream ends and returns an error on every path, even when a playlist simply
// reaches its end.
Status HLSSource::Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) {
  Context child = ctx.WithCancel();
  // Read before onAudio is moved into the loop, after which it can no longer be tested.
  const bool wantAudio = bool(onAudio);
  HLSPaceLoop loop(clock_, std::move(onFrame), std::move(onAudio));

  auto onTracks = [&](hls::Client& c, const std::vector<hls::Track>& tracks) -> Status {
    const hls::Track* video = nullptr;
    for (const hls::Track& t : tracks) {
      if (t.codec == hls::Codec::kH264 || t.codec == hls::Codec::kH265) {
        video = &t;
        break;
      }
    }
    if (video == nullptr) {
      return Fail("no supported video track (H264/H265) found in HLS stream");
    }
    const VideoCodec codec =
        video->codec == hls::Codec::kH264 ? VideoCodec::H264 : VideoCodec::H265;
    // Parameter sets known from the track go in first, as an unpaced frame, and only as a complete
    // set.
    if (codec == VideoCodec::H264 && !video->sps.empty() && !video->pps.empty()) {
      loop.PushVideo(child, NewFrame(codec, std::vector<Bytes>{video->sps, video->pps}, 0, 0),
                     false);
    } else if (codec == VideoCodec::H265 && !video->vps.empty() && !video->sps.empty() &&
               !video->pps.empty()) {
      loop.PushVideo(child,
                     NewFrame(codec, std::vector<Bytes>{video->vps, video->sps, video->pps}, 0, 0),
                     false);
    }
    const uint32_t videoRate = video->clock_rate;
    // The codec and clock rate are captured by value because they are locals of onTracks, which
    // has returned by the time later pictures arrive. The loop and child belong to Run and are
    // declared before the client, so they outlive it.
    c.OnVideo(*video,
              [&, codec, videoRate](int64_t pts, int64_t dts, std::vector<hls::Bytes> nalus) {
                Guarded(&log_, "capture: hls h26x callback", [&] {
                  loop.PushVideo(child, NewFrame(codec, nalus, codec::To90k(pts, videoRate),
                                                 codec::To90k(dts, videoRate)));
                });
              });
    if (!wantAudio) return Ok();
    for (const hls::Track& t : tracks) {
      // Only the first AAC track is taken; its configuration is queued ahead of its audio.
      if (t.codec != hls::Codec::kAAC) continue;
      if (!t.asc.empty()) {
        loop.PushAudio(child, AudioFrame{AudioCodec::AAC, {t.asc}, 0, true}, false);
      }
      const uint32_t audioRate = t.clock_rate;
      c.OnAAC(t, [&, audioRate](int64_t pts, std::vector<hls::Bytes> aus) {
        Guarded(&log_, "capture: hls aac callback", [&] {
          loop.PushAudio(child, AudioFrame{AudioCodec::AAC, std::move(aus),
                                           codec::To90k(pts, audioRate), false});
        });
      });
      break;
    }
    return Ok();
  };

  // What libavformat says about this camera's stream is logged as the camera's.
  hls::Client client(url_, onTracks,
                     hls::Options{.log = [this](int, std::string_view line, uint64_t dropped) {
                       log_.Warn("hls: libavformat", {{"line", line}, {"dropped", dropped}});
                     }});
  // The pace task has not been started yet, so there is nothing to join here.
  if (Status st = client.Start(); !st) {
    child.Cancel();
    return Fail(Wrap("hls client start", st.error()));
  }

  std::atomic<bool> pacerFailed{false};
  TaskGroup pacer;
  pacer.Go(log_, "capture: hls pace", [&] {
    if (Guarded(&log_, "capture: hls pace", [&] { loop.Run(child); })) return;
    // A failed pacer delivers nothing more; stop the client rather than let its
    // callbacks wait on full queues.
    pacerFailed = true;
    child.Cancel();
  });

  // Once the client has ended, what it queued is still delivered at its pace (a
  // VOD playlist's last segments, or the moments before a live stream failed).
  std::optional<Error> ended = client.Wait(child);
  client.Stop();
  loop.Finish();
  // The pacer ends once drained, at the end of ctx, or earlier when it failed.
  pacer.Join();
  child.Cancel();
  // The order picks the cause over its effects: the end of ctx also stops the client and the loop,
  // and a failed pacer cancels child, which ends the client's wait. The client's own error counts
  // only when neither happened.
  if (auto err = ctx.Err()) return Fail(*err);
  if (pacerFailed) return Fail("hls pacer failed");
  return Fail(ended.value_or(Error("hls client closed")));
}

}  // namespace nvr::capture
