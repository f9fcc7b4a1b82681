#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "server/internal/capture/capture.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/codec/bits.h"
#include "server/platform/core/clock.h"

namespace nvr::capture {

// A camera stream pulled over RTSP (RTP interleaved on the RTSP connection):
// H.264 (preferred) or H.265 video, AAC or G.711 audio; G.711 leaves the
// source transcoded to AAC.
struct RTSPSource final : public Source {
  std::string URL;  // rtsp:// or rtsps://, with the camera's credentials as user information
  std::chrono::milliseconds Timeout{0};  // read and write timeout; 10 s when not positive
  log::Logger Log;                       // may be a default (dropping) logger
  // Whether anyone takes the stream live now (viewers, the relay). While
  // nobody does, the reader batches packets for longer: the recorder does not
  // mind, and the camera costs fewer wake-ups. Unset: always live.
  std::function<bool()> Live;
  // Reads the arrival times of the frames (Frame::Arrival); the real clock when unset.
  Clock* WallClock = nullptr;

  // onFrame and onAudio are called on the RTSP client's reading thread, one
  // call at a time.
  Status Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) override;
};

// The samples of a G.711 payload of `channels` interleaved 8-bit channels, for the
// mono transcoder: the first channel of every sample frame (`buf` holds them when
// there is more than one channel). A payload that is not whole frames is refused.
Result<codec::ByteView> G711FirstChannel(codec::ByteView payload, int channels, Bytes& buf);

}  // namespace nvr::capture
