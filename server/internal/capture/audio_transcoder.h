#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/platform/codec/rtp.h"
#include "server/platform/core/error.h"

struct AACENCODER;
struct AAC_DECODER_INSTANCE;
struct OpusEncoder;

namespace nvr::capture {

// ITU-T G.711 expansion: one 16-bit sample per byte, mu-law when `mulaw` is
// set, else A-law. `buf` is reused when large enough.
std::span<const int16_t> g711ToPCM(std::vector<int16_t>& buf, std::span<const uint8_t> g711,
                                   bool mulaw);

// Linear interpolation from inRate to outRate. Equal rates or empty input
// give the input itself. Each call stands alone: the fraction of a sample at
// the end of a call is lost.
std::span<const int16_t> resampleLinear(std::vector<int16_t>& buf, std::span<const int16_t> in,
                                        int inRate, int outRate);

// G.711 (8 kHz) to AAC-LC at 16 kHz mono, 32 kbit/s. One per G.711 track of a
// source run; not for use from two tasks at once.
class g711Transcoder {
 public:
  ~g711Transcoder();
  g711Transcoder(const g711Transcoder&) = delete;
  g711Transcoder& operator=(const g711Transcoder&) = delete;

  // The AAC frames completed by the samples of one RTP packet (often none).
  // The time line starts at the first call's PTS and then advances 5760 per
  // frame, whatever later PTS values say.
  std::vector<AudioFrame> Transcode(std::span<const uint8_t> g711, int64_t pts);
  // The AudioSpecificConfig of the output.
  const Bytes& ASC() const { return asc_; }
  void Close();

 private:
  friend Result<std::unique_ptr<g711Transcoder>> newG711Transcoder(bool mulaw);
  explicit g711Transcoder(bool mulaw) : mulaw_(mulaw) {}
  void encodeFrame(std::vector<AudioFrame>& out);

  bool mulaw_;
  AACENCODER* encoder_ = nullptr;
  Bytes asc_;
  std::vector<int16_t> pcmBuf_;
  size_t pcmFill_ = 0;
  size_t frameLen_ = 1024;
  Bytes aacOutBuf_;
  std::vector<int16_t> pcm8kBuf_, pcm16kBuf_;
  int64_t nextPTS_ = 0;
  bool ptsInited_ = false;
};

// Fails with "create AAC encoder: ..." or "get encoder info: ...".
Result<std::unique_ptr<g711Transcoder>> newG711Transcoder(bool mulaw);

// AAC to Opus at 48 kHz mono, 64 kbit/s, in RTP packets of 20 ms (payload
// type 111). Not for use from two tasks at once.
class audioTranscoder {
 public:
  ~audioTranscoder();
  audioTranscoder(const audioTranscoder&) = delete;
  audioTranscoder& operator=(const audioTranscoder&) = delete;

  // The packets completed by the frame's access units (often none). Units
  // the decoder rejects, and 20 ms the encoder rejects, are skipped.
  std::vector<codec::SharedRtpPacket> Transcode(const AudioFrame& frame);
  void Close();

 private:
  friend Result<std::unique_ptr<audioTranscoder>> newAudioTranscoder(int sampleRate,
                                                                     std::span<const uint8_t> asc,
                                                                     uint32_t ssrc);
  audioTranscoder(int sampleRate, uint32_t ssrc);
  void encodeFrame(std::vector<codec::SharedRtpPacket>& out);

  AAC_DECODER_INSTANCE* decoder_ = nullptr;
  OpusEncoder* encoder_ = nullptr;
  int sampleRate_;
  std::vector<int16_t> pcmOutBuf_;  // 16384 bytes
  std::vector<int16_t> monoBuf_, resampBuf_;
  std::vector<int16_t> opusBuf_;  // one 20 ms frame
  size_t opusFill_ = 0;
  Bytes opusOut_;
  uint16_t rtpSeqNum_ = 0;
  uint32_t rtpSSRC_;
  uint32_t rtpTS_;
};

// `sampleRate` is the AAC stream's rate; output is resampled from the rate
// that the decoder reports, which differs from it for implicit HE-AAC.
// Fails with "create AAC decoder: ...", "AAC ConfigRaw: ...",
// "create Opus encoder: ..." or "set opus bitrate: ...".
Result<std::unique_ptr<audioTranscoder>> newAudioTranscoder(int sampleRate,
                                                            std::span<const uint8_t> asc,
                                                            uint32_t ssrc);

}  // namespace nvr::capture
