/*
 * Converts camera audio through 16-bit PCM in two directions: G.711 becomes raw AAC access units,
 * and AAC becomes Opus in RTP packets. Both classes have the same shape: a factory opens the
 * codecs, Transcode turns its input into samples at the output rate, and a fixed-size buffer
 * collects them until encodeFrame can take one whole codec frame. Samples short of a frame stay in
 * the object for the next call, so one object must serve one stream, in order. After Close,
 * Transcode returns nothing.
 */
#include "server/internal/capture/audio_transcoder.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>
#include <opus/opus.h>

#include <algorithm>

#include "server/platform/codec/rescale.h"
#include "server/platform/core/ids.h"

namespace nvr::capture {
namespace {

constexpr int kAACRate = 16000;
constexpr int kOpusRate = 48000;
constexpr size_t kOpusFrame = 960;  // 20 ms at 48 kHz
// In bytes; the constructor halves it to 8192 samples, room for a 2048-sample HE-AAC frame in up
// to four channels.
constexpr size_t kPCMOutBytes = 16384;
constexpr size_t kMaxOpusBytes = 1500;
constexpr uint8_t kOpusPayloadType = 111;

Error fdkError(int code) { return Errorf("fdk-aac error 0x{:x}", code); }
Error opusError(int code) { return Error(opus_strerror(code)); }

// Mu-law bytes are stored inverted, hence the complement. The bias of 132 goes in before the shift
// and comes out after it, so that the segments join up. For 0x80, u is 0x7F with exponent 7 and
// mantissa 15: (120 + 132) << 7 is 32256, and less 132 that gives 32124.
int16_t mulawSample(uint8_t b) {
  uint8_t u = ~b;
  int exponent = (u >> 4) & 0x07;
  int mantissa = u & 0x0F;
  int magnitude = (((mantissa << 3) + 132) << exponent) - 132;
  return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

// The XOR undoes A-law's inversion of alternate bits, and here a set sign bit means positive.
// Segment 0 has no implied leading bit; the others add 256 for it, plus 8 for the middle of the
// step. 0xAA becomes 0xFF: segment 7, t 240, (240 + 264) << 6 = 32256.
int16_t alawSample(uint8_t b) {
  uint8_t a = b ^ 0x55;
  int segment = (a >> 4) & 0x07;
  int t = (a & 0x0F) << 4;
  int magnitude = segment == 0 ? t + 8 : (t + 264) << (segment - 1);
  return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

}  // namespace

std::span<const int16_t> g711ToPCM(std::vector<int16_t>& buf, std::span<const uint8_t> g711,
                                   bool mulaw) {
  // The buffer only grows, so it can be longer than the input; the returned span carries the true
  // length and holds until buf is next changed.
  if (buf.size() < g711.size()) buf.resize(g711.size());
  for (size_t i = 0; i < g711.size(); ++i)
    buf[i] = mulaw ? mulawSample(g711[i]) : alawSample(g711[i]);
  return std::span<const int16_t>(buf.data(), g711.size());
}

std::span<const int16_t> resampleLinear(std::vector<int16_t>& buf, std::span<const int16_t> in,
                                        int inRate, int outRate) {
  // A rate of zero or less also passes the input through, which keeps zero out of the divisions
  // below. The result may thus view either the input or buf, and the input must not itself lie in
  // buf, since resize could move it.
  if (inRate == outRate || in.empty() || inRate <= 0 || outRate <= 0) return in;
  // Multiplied in 64 bits and rounded down: 1024 samples from 44100 to 48000 Hz give 1114.
  size_t n = static_cast<size_t>(int64_t(in.size()) * outRate / inRate);
  if (buf.size() < n) buf.resize(n);
  const double ratio = double(inRate) / double(outRate);
  for (size_t i = 0; i < n; ++i) {
    double x = ratio * double(i);
    size_t k = static_cast<size_t>(x);
    double f = x - double(k);
    // The last input sample has no right neighbour, so outputs past it repeat it: doubling 160
    // samples puts output 319 at position 159.5, which takes sample 159.
    if (k + 1 < in.size()) {
      buf[i] = static_cast<int16_t>((1 - f) * in[k] + f * in[k + 1]);
    } else {
      buf[i] = in[std::min(k, in.size() - 1)];
    }
  }
  return std::span<const int16_t>(buf.data(), n);
}

Result<std::unique_ptr<g711Transcoder>> newG711Transcoder(bool mulaw) {
  std::unique_ptr<g711Transcoder> t(new g711Transcoder(mulaw));
  HANDLE_AACENCODER h = nullptr;
  if (AACENC_ERROR e = aacEncOpen(&h, 0, 1); e != AACENC_OK) {
    return Fail(Wrap("create AAC encoder", fdkError(e)));
  }
  // Owned from here on, so each failing return below closes the encoder through the destructor.
  t->encoder_ = h;
  const std::pair<AACENC_PARAM, UINT> params[] = {
      {AACENC_AOT, AOT_AAC_LC}, {AACENC_SAMPLERATE, kAACRate}, {AACENC_CHANNELMODE, MODE_1},
      {AACENC_BITRATEMODE, 0},  {AACENC_BITRATE, 32000},       {AACENC_TRANSMUX, TT_MP4_RAW},
      {AACENC_AFTERBURNER, 1},
  };
  for (auto [param, value] : params) {
    if (AACENC_ERROR e = aacEncoder_SetParam(h, param, value); e != AACENC_OK) {
      return Fail(Wrap("create AAC encoder", fdkError(e)));
    }
  }
  // A call with null arguments makes fdk-aac apply the parameters set above; the config bytes and
  // frame length read next depend on it.
  if (AACENC_ERROR e = aacEncEncode(h, nullptr, nullptr, nullptr, nullptr); e != AACENC_OK) {
    return Fail(Wrap("create AAC encoder", fdkError(e)));
  }
  AACENC_InfoStruct info{};
  if (AACENC_ERROR e = aacEncInfo(h, &info); e != AACENC_OK) {
    return Fail(Wrap("get encoder info", fdkError(e)));
  }
  t->asc_.assign(info.confBuf, info.confBuf + info.confSize);
  t->frameLen_ = info.frameLength == 0 ? 1024 : info.frameLength;
  t->pcmBuf_.resize(t->frameLen_);
  t->aacOutBuf_.resize(info.maxOutBufBytes > 0 ? info.maxOutBufBytes : 8192);
  return t;
}

g711Transcoder::~g711Transcoder() { Close(); }

// Clearing the handle makes a second call, such as the destructor's, do nothing, and it is what
// Transcode tests.
void g711Transcoder::Close() {
  if (encoder_) aacEncClose(&encoder_);
  encoder_ = nullptr;
}

std::vector<AudioFrame> g711Transcoder::Transcode(std::span<const uint8_t> g711, int64_t pts) {
  std::vector<AudioFrame> out;
  if (g711.empty() || !encoder_) return out;
  if (!ptsInited_) {
    nextPTS_ = pts;
    ptsInited_ = true;
  }
  auto pcm8k = g711ToPCM(pcm8kBuf_, g711, mulaw_);
  auto pcm16k = resampleLinear(pcm16kBuf_, pcm8k, 8000, kAACRate);
  // A 160-byte packet becomes 320 samples, so three packets leave 960 waiting; the fourth supplies
  // 64 to fill 1024, and its other 256 start the next frame.
  for (size_t pos = 0; pos < pcm16k.size();) {
    size_t n = std::min(frameLen_ - pcmFill_, pcm16k.size() - pos);
    std::copy_n(pcm16k.begin() + pos, n, pcmBuf_.begin() + pcmFill_);
    pcmFill_ += n;
    pos += n;
    if (pcmFill_ == frameLen_) {
      encodeFrame(out);
      // Reset even when the encoder failed: with a full buffer n would be zero and the loop would
      // not end.
      pcmFill_ = 0;
    }
  }
  return out;
}

void g711Transcoder::encodeFrame(std::vector<AudioFrame>& out) {
  // INT_PCM is 16-bit and this is a little-endian machine, as fdk-aac expects.
  void* inPtr = pcmBuf_.data();
  INT inId = IN_AUDIO_DATA, inSize = INT(frameLen_ * sizeof(int16_t)), inElSize = sizeof(int16_t);
  AACENC_BufDesc inBuf{1, &inPtr, &inId, &inSize, &inElSize};
  void* outPtr = aacOutBuf_.data();
  INT outId = OUT_BITSTREAM_DATA, outSize = INT(aacOutBuf_.size()), outElSize = 1;
  AACENC_BufDesc outBuf{1, &outPtr, &outId, &outSize, &outElSize};
  AACENC_InArgs inArgs{};
  inArgs.numInSamples = INT(frameLen_);
  AACENC_OutArgs outArgs{};
  // An encoder error loses this frame only, as a lost packet would.
  if (aacEncEncode(encoder_, &inBuf, &outBuf, &inArgs, &outArgs) != AACENC_OK) return;
  if (outArgs.numOutBytes <= 0) return;
  AudioFrame f;
  f.Codec = AudioCodec::AAC;
  f.Data.emplace_back(aacOutBuf_.begin(), aacOutBuf_.begin() + outArgs.numOutBytes);
  f.PTS = nextPTS_;
  out.push_back(std::move(f));
  // 1024 samples at 16 kHz are 5760 ticks of the 90 kHz clock.
  nextPTS_ += codec::Rescale(frameLen_, kAACRate, 90000);
}

audioTranscoder::audioTranscoder(int sampleRate, uint32_t ssrc)
    : sampleRate_(sampleRate),
      pcmOutBuf_(kPCMOutBytes / sizeof(int16_t)),
      opusBuf_(kOpusFrame),
      opusOut_(kMaxOpusBytes),
      rtpSSRC_(ssrc),
      rtpTS_(static_cast<uint32_t>(RandomUint64())) {}

Result<std::unique_ptr<audioTranscoder>> newAudioTranscoder(int sampleRate,
                                                            std::span<const uint8_t> asc,
                                                            uint32_t ssrc) {
  std::unique_ptr<audioTranscoder> t(new audioTranscoder(sampleRate, ssrc));
  t->decoder_ = aacDecoder_Open(TT_MP4_RAW, 1);
  if (!t->decoder_) return Fail(Wrap("create AAC decoder", Error("aacDecoder_Open failed")));
  Bytes config(asc.begin(), asc.end());
  UCHAR* conf[] = {config.data()};
  UINT confLen[] = {UINT(config.size())};
  if (AAC_DECODER_ERROR e = aacDecoder_ConfigRaw(t->decoder_, conf, confLen); e != AAC_DEC_OK) {
    return Fail(Wrap("AAC ConfigRaw", fdkError(e)));
  }
  int err = OPUS_OK;
  t->encoder_ = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (err != OPUS_OK || !t->encoder_) {
    t->encoder_ = nullptr;
    return Fail(Wrap("create Opus encoder", opusError(err)));
  }
  if (int e = opus_encoder_ctl(t->encoder_, OPUS_SET_BITRATE(64000)); e != OPUS_OK) {
    return Fail(Wrap("set opus bitrate", opusError(e)));
  }
  return t;
}

audioTranscoder::~audioTranscoder() { Close(); }

void audioTranscoder::Close() {
  if (decoder_) aacDecoder_Close(decoder_);
  decoder_ = nullptr;
  if (encoder_) opus_encoder_destroy(encoder_);
  encoder_ = nullptr;
}

std::vector<codec::SharedRtpPacket> audioTranscoder::Transcode(const AudioFrame& frame) {
  std::vector<codec::SharedRtpPacket> out;
  if (!decoder_ || !encoder_) return out;
  for (const Bytes& au : frame.Data) {
    if (au.empty()) continue;
    UCHAR* buf[] = {const_cast<UCHAR*>(au.data())};
    UINT size[] = {UINT(au.size())};
    UINT valid = UINT(au.size());
    if (aacDecoder_Fill(decoder_, buf, size, &valid) != AAC_DEC_OK) continue;
    // The size argument counts 16-bit samples, not bytes.
    if (aacDecoder_DecodeFrame(decoder_, pcmOutBuf_.data(), INT(pcmOutBuf_.size()), 0) !=
        AAC_DEC_OK) {
      continue;
    }
    const CStreamInfo* info = aacDecoder_GetStreamInfo(decoder_);
    if (!info || info->frameSize <= 0 || info->numChannels <= 0) continue;
    const size_t channels = size_t(info->numChannels);
    // Keeps the reads below inside pcmOutBuf_ whatever frame size the decoder reports.
    const size_t frames = std::min(size_t(info->frameSize), pcmOutBuf_.size() / channels);
    std::span<const int16_t> samples(pcmOutBuf_.data(), frames * channels);
    if (channels > 1) {
      if (monoBuf_.size() < frames) monoBuf_.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        int sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
        // The average rather than the sum, so the result fits 16 bits.
        monoBuf_[i] = static_cast<int16_t>(sum / int(channels));
      }
      samples = std::span<const int16_t>(monoBuf_.data(), frames);
    }
    // The decoder's rate, not the config's: implicit HE-AAC decodes at twice
    // the rate its AudioSpecificConfig names.
    int rate = info->sampleRate > 0 ? info->sampleRate : sampleRate_;
    samples = resampleLinear(resampBuf_, samples, rate, kOpusRate);
    // A 1024-sample unit at 16 kHz becomes 3072 samples: three packets, with 192 left for the next
    // unit or call.
    for (size_t pos = 0; pos < samples.size();) {
      size_t n = std::min(kOpusFrame - opusFill_, samples.size() - pos);
      std::copy_n(samples.begin() + pos, n, opusBuf_.begin() + opusFill_);
      opusFill_ += n;
      pos += n;
      if (opusFill_ == kOpusFrame) {
        encodeFrame(out);
        opusFill_ = 0;
      }
    }
  }
  return out;
}

void audioTranscoder::encodeFrame(std::vector<codec::SharedRtpPacket>& out) {
  opus_int32 n = opus_encode(encoder_, opusBuf_.data(), int(kOpusFrame), opusOut_.data(),
                             opus_int32(opusOut_.size()));
  // A failed frame loses 20 ms; sequence numbers stay without a gap.
  if (n <= 0) return;
  // Advanced before use, so the first packet has number 1. Both counters wrap by unsigned
  // arithmetic, as RTP expects.
  ++rtpSeqNum_;
  rtpTS_ += kOpusFrame;
  out.push_back(codec::BuildRtpPacket({.payload_type = kOpusPayloadType,
                                       .sequence_number = rtpSeqNum_,
                                       .timestamp = rtpTS_,
                                       .ssrc = rtpSSRC_},
                                      codec::ByteView(opusOut_).first(size_t(n))));
}

}  // namespace nvr::capture
