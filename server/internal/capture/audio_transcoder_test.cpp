/*
 * Tests the G.711 and AAC transcoders, mostly end to end against a second codec implementation.
 * Helpers make sine tones, encode them to G.711 with libavcodec or to AAC with fdk-aac, and decode
 * the transcoder's output with libavcodec. The tone tests then measure the frequency of what comes
 * out, which shows a wrong sample rate at once because the pitch would shift. Smaller tests pin
 * exact sample values, frame counts, timestamps and the error for a bad config.
 */
#include "server/internal/capture/audio_transcoder.h"

#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "server/platform/codec/aac.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace nvr::capture {
namespace {

// The default amplitude is about 0.37 of 16-bit full scale, which leaves headroom for codec
// overshoot.
std::vector<int16_t> sine(double freq, int rate, double seconds, double amplitude = 12000) {
  std::vector<int16_t> s(size_t(rate * seconds));
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = int16_t(amplitude * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  }
  return s;
}

// Sign changes per second divided by two: the frequency of a clean tone.
double toneFrequency(std::span<const float> s, int rate) {
  // One second of 440 Hz changes sign about 880 times, and half of that is 440. Zero counts as
  // positive, so a sample of exactly zero on the way through does not add a second crossing.
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 / (double(s.size()) / rate);
}

// A libavcodec decoder or encoder, freed on scope exit.
struct AvCodec {
  AVCodecContext* ctx = nullptr;
  // Freeing a context that was never allocated is harmless, as libavcodec accepts a null one.
  ~AvCodec() { avcodec_free_context(&ctx); }
};

// G.711 bytes for 16-bit samples, from libavcodec's encoder.
Bytes avG711(const std::vector<int16_t>& pcm, bool mulaw) {
  AvCodec c;
  const AVCodec* enc = avcodec_find_encoder(mulaw ? AV_CODEC_ID_PCM_MULAW : AV_CODEC_ID_PCM_ALAW);
  c.ctx = avcodec_alloc_context3(enc);
  c.ctx->sample_rate = 8000;
  c.ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&c.ctx->ch_layout, 1);
  EXPECT_EQ(avcodec_open2(c.ctx, enc, nullptr), 0);
  AVFrame* f = av_frame_alloc();
  // PCM encoders have no fixed frame size, so the whole input goes in as a single frame.
  f->nb_samples = int(pcm.size());
  f->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&f->ch_layout, 1);
  av_frame_get_buffer(f, 0);
  std::memcpy(f->data[0], pcm.data(), pcm.size() * 2);
  EXPECT_EQ(avcodec_send_frame(c.ctx, f), 0);
  av_frame_free(&f);
  AVPacket* p = av_packet_alloc();
  Bytes out;
  while (avcodec_receive_packet(c.ctx, p) == 0) {
    out.insert(out.end(), p->data, p->data + p->size);
    av_packet_unref(p);
  }
  av_packet_free(&p);
  return out;
}

// Decodes packets with libavcodec; gives channel 0 as floats.
std::vector<float> avDecode(AVCodecID id, std::span<const uint8_t> extradata,
                            const std::vector<Bytes>& packets, int rate, int* frameSamples) {
  AvCodec c;
  const AVCodec* dec = avcodec_find_decoder(id);
  c.ctx = avcodec_alloc_context3(dec);
  c.ctx->sample_rate = rate;
  av_channel_layout_default(&c.ctx->ch_layout, 1);
  if (!extradata.empty()) {
    // The context frees its extradata itself, so the memory has to come from libavutil's
    // allocator. The zeroed padding is required because bitstream readers may read past the end.
    c.ctx->extradata =
        static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c.ctx->extradata, extradata.data(), extradata.size());
    c.ctx->extradata_size = int(extradata.size());
  }
  EXPECT_EQ(avcodec_open2(c.ctx, dec, nullptr), 0);
  std::vector<float> out;
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  for (const Bytes& b : packets) {
    av_new_packet(p, int(b.size()));
    std::memcpy(p->data, b.data(), b.size());
    EXPECT_EQ(avcodec_send_packet(c.ctx, p), 0);
    av_packet_unref(p);
    // Receives until the decoder wants more input. The decoder is not drained at the end, so the
    // size checks in the callers count just what the packets themselves released.
    while (avcodec_receive_frame(c.ctx, f) == 0) {
      // Planar floats put each channel in its own plane, which is why data[0] alone is channel 0.
      EXPECT_EQ(f->format, AV_SAMPLE_FMT_FLTP);
      // Overwritten for each frame, so the caller sees the size of the last one.
      if (frameSamples) *frameSamples = f->nb_samples;
      const float* d = reinterpret_cast<const float*>(f->data[0]);
      out.insert(out.end(), d, d + f->nb_samples);
    }
  }
  av_frame_free(&f);
  av_packet_free(&p);
  return out;
}

// AAC access units from fdk-aac for the given input (interleaved samples).
struct AacStream {
  Bytes asc;
  std::vector<Bytes> units;
};
AacStream fdkEncode(const std::vector<int16_t>& pcm, int rate, int channels, int aot,
                    bool implicitSbr) {
  HANDLE_AACENCODER h = nullptr;
  EXPECT_EQ(aacEncOpen(&h, 0, channels), AACENC_OK);
  aacEncoder_SetParam(h, AACENC_AOT, aot);
  aacEncoder_SetParam(h, AACENC_SAMPLERATE, rate);
  aacEncoder_SetParam(h, AACENC_CHANNELMODE, channels == 2 ? MODE_2 : MODE_1);
  aacEncoder_SetParam(h, AACENC_BITRATE, 64000);
  aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_MP4_RAW);
  // Mode 0 signals SBR implicitly: the config names only the core rate, 24000 for 48000 Hz input,
  // and a decoder finds the extension in the stream itself.
  if (implicitSbr) aacEncoder_SetParam(h, AACENC_SIGNALING_MODE, 0);
  EXPECT_EQ(aacEncEncode(h, nullptr, nullptr, nullptr, nullptr), AACENC_OK);
  AACENC_InfoStruct info{};
  aacEncInfo(h, &info);
  AacStream s;
  s.asc.assign(info.confBuf, info.confBuf + info.confSize);
  // The frame length is per channel, while the samples are interleaved: 1024 in stereo makes a
  // block of 2048 values. The input count given to the encoder below covers both channels too.
  const size_t block = size_t(info.frameLength) * channels;
  Bytes out(8192);
  // A tail shorter than a block is dropped and the encoder is not flushed, so slightly less than
  // the full input is encoded.
  for (size_t pos = 0; pos + block <= pcm.size(); pos += block) {
    void* inPtr = const_cast<int16_t*>(pcm.data() + pos);
    INT inId = IN_AUDIO_DATA, inSize = INT(block * 2), inEl = 2;
    AACENC_BufDesc in{1, &inPtr, &inId, &inSize, &inEl};
    void* outPtr = out.data();
    INT outId = OUT_BITSTREAM_DATA, outSize = INT(out.size()), outEl = 1;
    AACENC_BufDesc ob{1, &outPtr, &outId, &outSize, &outEl};
    AACENC_InArgs ia{};
    ia.numInSamples = INT(block);
    AACENC_OutArgs oa{};
    EXPECT_EQ(aacEncEncode(h, &in, &ob, &ia, &oa), AACENC_OK);
    // The encoder may accept input before it has a unit to give, so an empty result is not a
    // failure.
    if (oa.numOutBytes > 0) s.units.emplace_back(out.begin(), out.begin() + oa.numOutBytes);
  }
  aacEncClose(&h);
  return s;
}

TEST(G711ToPCM, ItuValues) {
  struct Case {
    uint8_t in;
    bool mulaw;
    int16_t want;
  };
  std::vector<int16_t> buf;
  // Covers both signs at the extremes and around zero. Mu-law has two codes for zero, 0xFF and
  // 0x7F, whereas A-law has none and its smallest values are 8 and -8.
  for (const Case& c : {Case{0xFF, true, 0}, Case{0x00, true, -32124}, Case{0x7F, true, 0},
                        Case{0x80, true, 32124}, Case{0xD5, false, 8}, Case{0x55, false, -8},
                        Case{0xAA, false, 32256}, Case{0x2A, false, -32256}}) {
    const uint8_t in[] = {c.in};
    EXPECT_EQ(g711ToPCM(buf, in, c.mulaw)[0], c.want) << int(c.in) << " mulaw=" << c.mulaw;
  }
}

TEST(ResampleLinear, Examples) {
  std::vector<int16_t> buf;
  const std::vector<int16_t> two = {0, 100};
  // The outputs fall at input positions 0, 0.5, 1 and 1.5; the last has no right neighbour and
  // repeats 100.
  auto up = resampleLinear(buf, two, 8000, 16000);
  EXPECT_EQ(std::vector<int16_t>(up.begin(), up.end()), (std::vector<int16_t>{0, 50, 100, 100}));
  const std::vector<int16_t> frame(1024, 7);
  // 1024 * 48000 / 44100 is 1114.6, rounded down.
  EXPECT_EQ(resampleLinear(buf, frame, 44100, 48000).size(), 1114u);
  // Comparing pointers shows that equal rates return the input without a copy.
  EXPECT_EQ(resampleLinear(buf, frame, 48000, 48000).data(), frame.data());
  EXPECT_TRUE(resampleLinear(buf, {}, 8000, 16000).empty());
}

TEST(G711Transcoder, FramesAndTimeline) {
  auto t = newG711Transcoder(true);
  ASSERT_TRUE(t) << t.error();
  auto asc = codec::ParseAudioSpecificConfig((*t)->ASC());
  ASSERT_TRUE(asc);
  EXPECT_EQ(asc->object_type, 2u);
  EXPECT_EQ(asc->sample_rate, 16000u);
  EXPECT_EQ(asc->channel_config, 1u);

  // 20 ms of mu-law silence, which becomes 320 samples at 16 kHz.
  Bytes packet(160, 0xFF);
  std::vector<AudioFrame> frames;
  for (int i = 0; i < 4; ++i) {
    // PTS values far apart: the output time line ignores them after the first.
    auto out = (*t)->Transcode(packet, 1000 + i * 900000);
    if (i < 3) {
      EXPECT_TRUE(out.empty()) << "packet " << i;
    }
    frames.insert(frames.end(), out.begin(), out.end());
  }
  // Three packets give 960 samples, too few for a frame; the fourth makes 1280, which completes
  // one and leaves 256 waiting.
  ASSERT_EQ(frames.size(), 1u) << "1024 samples at 16 kHz after the fourth 20 ms packet";
  EXPECT_EQ(frames[0].PTS, 1000);
  for (int i = 4; i < 16; ++i) {
    // A PTS that jumps back to 0 must not disturb the time line either.
    for (auto& f : (*t)->Transcode(packet, 0)) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), 5u);  // 16 x 320 = 5120 samples
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].PTS, 1000 + int64_t(i) * 5760);
    EXPECT_EQ(frames[i].Codec, AudioCodec::AAC);
    EXPECT_FALSE(frames[i].IsConfig);
    EXPECT_EQ(frames[i].Data.size(), 1u);
  }
  EXPECT_TRUE((*t)->Transcode({}, 0).empty());
}

TEST(G711Transcoder, ToneSurvivesBothLaws) {
  const auto tone = sine(1000, 8000, 2.0);
  for (bool mulaw : {true, false}) {
    SCOPED_TRACE(mulaw ? "mu-law" : "A-law");
    Bytes g711 = avG711(tone, mulaw);
    ASSERT_EQ(g711.size(), tone.size());
    auto t = newG711Transcoder(mulaw);
    ASSERT_TRUE(t) << t.error();
    std::vector<Bytes> units;
    // Feeds 20 ms at a time, as RTP would, so frames have to be assembled across calls.
    for (size_t pos = 0; pos < g711.size(); pos += 160) {
      auto chunk =
          std::span<const uint8_t>(g711).subspan(pos, std::min<size_t>(160, g711.size() - pos));
      for (auto& f : (*t)->Transcode(chunk, int64_t(pos) * 90000 / 8000))
        units.push_back(f.Data[0]);
    }
    // 32000 / 1024 is 31.25; the last 256 samples stay in the transcoder.
    EXPECT_EQ(units.size(), 31u) << "32000 samples at 16 kHz make 31 whole frames";
    int frameSamples = 0;
    auto pcm = avDecode(AV_CODEC_ID_AAC, (*t)->ASC(), units, 16000, &frameSamples);
    EXPECT_EQ(frameSamples, 1024);
    EXPECT_EQ(pcm.size(), units.size() * 1024);
    // Skip the encoder's priming, then measure the tone.
    ASSERT_GT(pcm.size(), 4096u);
    std::span<const float> steady(pcm.data() + 4096, pcm.size() - 4096);
    // Treating 8 kHz samples as 16 kHz would double the tone to 2000 Hz, far outside the
    // tolerance.
    EXPECT_NEAR(toneFrequency(steady, 16000), 1000, 20);
    float peak = 0;
    for (float v : steady) peak = std::max(peak, std::abs(v));
    // The source peaks near 0.37, so 0.2 allows for coding loss but catches a tone that is badly
    // attenuated.
    EXPECT_GT(peak, 0.2f) << "the tone keeps its level";
  }
}

TEST(AudioTranscoder, OpusPacketsOf20Milliseconds) {
  struct Case {
    std::string name;
    int rate, channels, aot;
    bool implicitSbr;
    int ascRate;  // what the config names
  };
  // In the last case the config names half the rate that the decoder delivers. Resampling from
  // 24000 instead of 48000 would give about 100 packets and a tone at 220 Hz, failing both checks
  // below.
  const Case cases[] = {
      {"lc 16 kHz mono", 16000, 1, 2, false, 16000},
      {"lc 44.1 kHz stereo", 44100, 2, 2, false, 44100},
      {"he-aac implicit sbr 48 kHz", 48000, 2, 5, true, 24000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mono = sine(440, c.rate, 1.0);
    std::vector<int16_t> pcm;
    // Each sample is repeated for every channel, so the downmix should give back the same tone.
    for (int16_t s : mono) pcm.insert(pcm.end(), size_t(c.channels), s);
    AacStream aac = fdkEncode(pcm, c.rate, c.channels, c.aot, c.implicitSbr);
    auto asc = codec::ParseAudioSpecificConfig(aac.asc);
    ASSERT_TRUE(asc);
    ASSERT_EQ(int(asc->sample_rate), c.ascRate);

    auto t = newAudioTranscoder(c.ascRate, aac.asc, 0x1234);
    ASSERT_TRUE(t) << t.error();
    std::vector<codec::SharedRtpPacket> packets;
    // Two access units per frame, to check that Transcode goes through all of Data.
    for (size_t i = 0; i < aac.units.size(); i += 2) {
      AudioFrame f;
      f.Data.push_back(aac.units[i]);
      if (i + 1 < aac.units.size()) f.Data.push_back(aac.units[i + 1]);
      for (auto& p : (*t)->Transcode(f)) packets.push_back(std::move(p));
    }
    // One second in, one second out (less the samples still buffered).
    EXPECT_NEAR(double(packets.size()), 50.0, 3.0);
    ASSERT_FALSE(packets.empty());
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i]->payload_type, 111);
      EXPECT_FALSE(packets[i]->marker);
      EXPECT_EQ(packets[i]->ssrc, 0x1234u);
      EXPECT_EQ(packets[i]->sequence_number, uint16_t(i + 1));
      if (i > 0) {
        // Only the step is checked, because the starting timestamp is random.
        EXPECT_EQ(packets[i]->timestamp - packets[i - 1]->timestamp, 960u);
      }
    }
    std::vector<Bytes> payloads;
    for (auto& p : packets) payloads.emplace_back(p->payload.begin(), p->payload.end());
    int frameSamples = 0;
    auto out = avDecode(AV_CODEC_ID_OPUS, {}, payloads, 48000, &frameSamples);
    EXPECT_EQ(frameSamples, 960) << "20 ms at 48 kHz";
    EXPECT_EQ(out.size(), packets.size() * 960);
    // Skips the first 200 ms, ten packets, where the codecs are still settling.
    std::span<const float> steady(out.data() + 9600, out.size() - 9600);
    EXPECT_NEAR(toneFrequency(steady, 48000), 440, 15) << "the tone plays at its own speed";
  }
}

// The failure comes after the decoder is opened but before the Opus encoder exists, so this also
// runs the destructor on a half-built transcoder.
TEST(AudioTranscoder, RejectsBadConfig) {
  const Bytes bad = {0xFF, 0xFF};
  auto t = newAudioTranscoder(16000, bad, 1);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("AAC ConfigRaw: ")) << t.error();
}

}  // namespace
}  // namespace nvr::capture
