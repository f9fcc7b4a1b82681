/*
 * Builds a recording segment: creation writes the init bytes at once, then samples collect on a
 * video and an audio timeline until a flush writes both as one fragment. A flush commits the
 * timelines only after the whole write succeeded; a failed write blocks later fragments. Closing
 * flushes what is pending and removes the file if that, or the close itself, fails.
 */
#include "server/internal/capture/mp4_writer.h"

#include <algorithm>
#include <limits>

#include "server/platform/codec/aac.h"
#include "server/platform/codec/rescale.h"

namespace nvr::capture {

const Error errWriterClosed = Error::Fixed("mp4 writer already closed");

namespace {

constexpr uint32_t kDefaultAudioDuration = 1024;  // one AAC frame

// A write that took less than it was given left a torn file.
Status writtenWhole(const Result<size_t>& n, size_t want) {
  if (!n) return Fail(n.error());
  if (*n != want) return Fail("short write");
  return Ok();
}

}  // namespace

Result<fmp4::Track> videoTrackOf(const VideoParams& params) {
  auto codec = params.FMP4Codec();
  if (!codec) return Fail("no video codec profile");
  fmp4::Codec c;
  if (auto* h264 = std::get_if<H264TrackCodec>(&*codec)) {
    c = fmp4::H264{std::move(h264->SPS), std::move(h264->PPS)};
  } else {
    // Whatever is not H.264 must be H.265 here: std::get throws on another alternative.
    auto& h265 = std::get<H265TrackCodec>(*codec);
    c = fmp4::H265{std::move(h265.VPS), std::move(h265.SPS), std::move(h265.PPS)};
  }
  return fmp4::NewVideoTrack(mp4Writer::kVideoTrackID, mp4Writer::kVideoTimescale, std::move(c));
}

Result<std::unique_ptr<mp4Writer>> newMP4Writer(std::unique_ptr<SegmentFile> w, std::string key,
                                                Time startTime, const VideoParams& params,
                                                std::span<const uint8_t> audioASC) {
  std::unique_ptr<mp4Writer> mw(new mp4Writer(std::move(w), std::move(key), startTime, params));
  // closed_ is set because mw is destroyed as newMP4Writer returns, and its destructor would
  // otherwise remove the file a second time.
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<mp4Writer>> {
    mw->w_->Remove();
    mw->closed_ = true;
    return Fail(Wrap("write init", e));
  };
  fmp4::Init init;
  auto video = videoTrackOf(params);
  if (!video) return fail(video.error());
  init.tracks.push_back(std::move(*video));
  if (!audioASC.empty()) {
    auto cfg = codec::ParsePlayableAudioSpecificConfig(audioASC);
    // A config that is refused is no error: the segment goes on with video alone and writeAudioAU
    // drops its units.
    if (cfg) {
      mw->hasAudio_ = true;
      mw->audioTimeScale_ = cfg->sample_rate;
      init.tracks.push_back(
          fmp4::Track{.id = mp4Writer::kAudioTrackID,
                      .timescale = cfg->sample_rate,
                      .codec = fmp4::Aac{fmp4::Bytes(audioASC.begin(), audioASC.end())}});
    }
  }
  fmp4::Bytes initBytes;
  if (auto st = fmp4::WriteInit(init, initBytes); !st) return fail(st.error());
  if (auto st = writtenWhole(mw->w_->Write(initBytes), initBytes.size()); !st) {
    return fail(st.error());
  }
  return mw;
}

mp4Writer::mp4Writer(std::unique_ptr<SegmentFile> w, std::string key, Time startTime,
                     VideoParams params)
    : key_(std::move(key)), startTime_(startTime), w_(std::move(w)), params_(std::move(params)) {}

// An abandoned writer (never closed) takes its unfinished file with it.
mp4Writer::~mp4Writer() {
  if (!closed_) w_->Remove();
}

void mp4Writer::writeVideoAU(const FramePtr& frame, int64_t shift, bool withParamSets) {
  // The offset is taken from the corrected decode time, so the picture is still shown at PTS +
  // shift. With decode times 0, 3600, 3600 the third becomes 7200; a PTS of 10800 then gives an
  // offset of 3600, not 7200.
  int64_t dts = video_.Rising(frame->DTS + shift);
  fmp4::Sample s{.pts_offset = int32_t(std::clamp<int64_t>(frame->PTS + shift - dts,
                                                           std::numeric_limits<int32_t>::min(),
                                                           std::numeric_limits<int32_t>::max())),
                 .non_sync = !frame->Keyframe,
                 .nal_units = withParamSets ? frame->AU.Units() : NalUnits(frame->Samples)};
  video_.Add(dts, s, frame);
}

void mp4Writer::writeAudioAU(std::span<const uint8_t> unit, int64_t pts,
                             std::shared_ptr<const void> owner) {
  if (!hasAudio_ || unit.empty()) return;
  // At 48 kHz a time of 1920 becomes 1920 * 48000 / 90000 = 1024.
  int64_t dts = audio_.Rising(codec::Rescale(pts, kVideoTimescale, audioTimeScale_));
  audio_.Add(dts, fmp4::Sample{.payload = unit}, std::move(owner));
}

Status mp4Writer::flush() {
  if (video_.Empty() && audio_.Empty()) return Ok();
  // A failed write skips the commits below, so its samples are still pending and a later flush or
  // close ends up here.
  if (failed_) return Fail("write part: an earlier write failed");
  video_.CompleteLast(kDefaultVideoDuration90k);
  audio_.CompleteLast(kDefaultAudioDuration);
  fmp4::Fragment frag{.seq = ++seqNum_};
  if (!video_.Empty()) frag.trafs.push_back(video_.Fragment(kVideoTrackID));
  if (!audio_.Empty()) frag.trafs.push_back(audio_.Fragment(kAudioTrackID));
  // One gather write from where the samples lie: the writer never holds a
  // copy of its pending samples, and their owners keep them alive until
  // the commit below.
  fmp4::GatheredFragment gathered;
  fmp4::GatherFragment(frag, gathered);
  auto st = writtenWhole(w_->WriteGather(gathered.pieces), gathered.Size());
  if (!st) {
    failed_ = true;
    return Fail(Wrap("write part", st.error()));
  }
  video_.Commit();
  audio_.Commit();
  written_ = true;
  return Ok();
}

Status mp4Writer::flushBefore(int64_t nextVideoDTS) {
  // Rising treats this time as writeVideoAU will treat the frame's own. No shift is added here, so
  // the caller passes a time that already includes it.
  video_.EndLastAt(video_.Rising(nextVideoDTS));
  return flush();
}

Result<int64_t> mp4Writer::close() {
  if (closed_) return Fail(errWriterClosed);
  // Set before anything can fail: the paths below remove the file themselves, and the destructor
  // must not do it again.
  closed_ = true;
  auto flushed = flush();
  if (!flushed) {
    w_->Remove();
    return Fail(flushed.error());
  }
  // A flush with nothing pending succeeds, so written_ is what tells an init-only file from one
  // with a fragment.
  if (!written_) {
    w_->Remove();
    return Fail("no samples written");
  }
  auto size = w_->Close();
  if (!size) {
    // fsync or close failed: the file's contents are unknown, so it goes.
    w_->Remove();
    return Fail(size.error());
  }
  return *size;
}

}  // namespace nvr::capture
