/*
 * Packs video access units into RTP packets, passes AAC frames through a transcoder, and sends the
 * results to two hubs. Frames are dropped until OnVideoParams has produced a payloader, and audio
 * until OnAudioConfig has stored a config. The transcoder is created by the first audio frame that
 * has a listener and thrown away when the config changes. Counters and the sequence number carry
 * no lock, so calls on one sink must not overlap.
 */
#include "server/internal/capture/webrtc_sink.h"

#include <array>

#include "server/platform/core/ids.h"

namespace nvr::capture {

namespace {

// Ordered by AAC's sampling frequency index, so the position matters: index 3 is 48000 and index 4
// is 44100.
constexpr std::array<uint32_t, 13> kAACSampleRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Bits counted from the most significant bit of byte 0.
uint32_t bitsAt(std::span<const uint8_t> d, size_t bit, size_t n) {
  // There is no bounds check: the caller must make sure that bit + n lies within d.
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i, ++bit) v = v << 1 | ((d[bit / 8] >> (7 - bit % 8)) & 1);
  return v;
}

std::array<uint8_t, 16> uuidBytes(std::string_view text) {
  std::array<uint8_t, 16> out{};
  std::optional<std::string> canon = ParseUUID(text);
  // Text that does not parse yields sixteen zero bytes instead of an error, so all such camera ids
  // share one SSRC.
  if (!canon) return out;
  size_t n = 0;
  for (size_t i = 0; i + 1 < canon->size() && n < out.size(); ++i) {
    if ((*canon)[i] == '-') continue;
    out[n++] = uint8_t(std::stoi(canon->substr(i, 2), nullptr, 16));
    // Skips the second digit of the pair just read; the loop header skips the first.
    ++i;
  }
  return out;
}

}  // namespace

uint32_t cameraSSRC(std::string_view cameraID) {
  uint32_t h = 0x811C9DC5;
  for (uint8_t b : uuidBytes(cameraID)) {
    // Xor before multiply, with the product wrapping at 32 bits, fixes the result. Swapping the
    // steps would give a camera another SSRC than nodes still using this order.
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

uint32_t aacSampleRate(std::span<const uint8_t> asc) {
  if (asc.size() < 2) return 0;
  // The object type takes the first 5 bits and the rate index the next 4. For bytes 0x12 0x10 the
  // type is 2 and bits 5 to 8 are 0100, index 4, so the rate is 44100.
  size_t bit = 5;
  if ((asc[0] >> 3) == 31) {  // escape: 6 more bits of object type
    if (asc.size() < 3) return 0;
    bit = 11;
  }
  uint32_t index = bitsAt(asc, bit, 4);
  if (index < kAACSampleRates.size()) return kAACSampleRates[index];
  // Index 15 means that the rate itself follows in 24 bits. They end at bit 32, or at bit 38 after
  // an escape, both in the fifth byte, hence the size check.
  if (index == 15 && asc.size() > 4) return bitsAt(asc, bit + 4, 24);
  return 0;
}

webRTCSink::webRTCSink(PacketHub& hub, AudioPacketHub& audioHub, log::Logger log,
                       std::string_view cameraID)
    : hub_(hub),
      audioHub_(audioHub),
      log_(std::move(log)),
      rtpSeqNum_(uint16_t(RandomBelow(65535))),
      rtpSSRC_(cameraSSRC(cameraID)) {}

webRTCSink::~webRTCSink() {
  // Covers a sink destroyed without Close; after Close the pointer is null and nothing is closed
  // twice.
  if (transcoder_) transcoder_->Close();
}

void webRTCSink::OnVideoParams(const VideoParams& params) {
  log_.Debug("webrtc sink got video params", {{"codec", int(params.Codec)},
                                              {"vps_len", params.VPS.size()},
                                              {"sps_len", params.SPS.size()},
                                              {"pps_len", params.PPS.size()}});
  params_ = params;
  // Parameters without a profile leave no payloader, which makes OnFrame drop frames until better
  // ones arrive.
  payloader_ = params_.Profile != nullptr ? params_.Profile->NewPayloader() : nullptr;
  hub_.UpdateVideoParams(params_.Codec, params_.VPS, params_.SPS, params_.PPS);
}

Status webRTCSink::OnFrame(const FramePtr& frame) {
  const VideoCodecProfile* profile = params_.Profile;
  // Frames dropped here use up no sequence numbers, so a viewer who joins later sees no gap.
  if (!payloader_ || profile == nullptr || !hub_.HasSubscribers()) return Ok();
  const bool keyframe = frame->Keyframe;

  std::vector<ByteView> units;
  units.reserve(frame->AU.size() + 3);
  // A viewer can only start decoding at a keyframe that carries its parameter sets;
  // many cameras send them out of band once, so put the current ones in front.
  if (keyframe) {
    const bool h265 = params_.Codec == VideoCodec::H265;
    // H.264 has no VPS, so an empty one counts as missing only for H.265.
    bool missing = frame->SPS.empty() || frame->PPS.empty() || (h265 && frame->VPS.empty());
    if (missing && params_.Ready()) {
      for (const Bytes* ps : {&params_.VPS, &params_.SPS, &params_.PPS}) {
        if (!ps->empty()) units.emplace_back(*ps);
      }
    }
  }
  size_t annexbSize = 0;
  for (ByteView nal : frame->AU) {
    if (nal.empty() || profile->ShouldSkipNAL(nal)) continue;
    units.push_back(nal);
  }
  if (units.empty()) return Ok();
  // Adds a 4-byte start code per unit: units of 10 and 100 bytes give 118. The size only goes to
  // the debug log.
  for (ByteView u : units) annexbSize += u.size() + 4;

  std::vector<Bytes> payloads = payloader_->Payload(kMTU, units);
  ++frameCount_;
  if (keyframe) ++keyframeCount_;
  rtpPacketCount_ += payloads.size();
  if (log_.Enabled(log::Level::Debug))
    debugFrame(*frame, keyframe, units, annexbSize, payloads.size());

  // The marker bit on the last packet tells receivers that the access unit is complete. All
  // packets of a frame share its timestamp, and the 16-bit sequence number wraps from 65535 to 0.
  for (size_t i = 0; i < payloads.size(); ++i) {
    hub_.Send(codec::BuildRtpPacket({.marker = i + 1 == payloads.size(),
                                     .payload_type = kVideoPayloadType,
                                     .sequence_number = ++rtpSeqNum_,
                                     .timestamp = uint32_t(uint64_t(frame->PTS)),
                                     .ssrc = rtpSSRC_},
                                    payloads[i]));
  }
  return Ok();
}

void webRTCSink::debugFrame(const Frame& frame, bool keyframe, const std::vector<ByteView>& units,
                            size_t annexbSize, size_t packets) {
  // Logs frames 1, 10 and 100 and then every 500th, to keep the debug log readable at full frame
  // rate.
  if (frameCount_ != 1 && frameCount_ != 10 && frameCount_ != 100 && frameCount_ % 500 != 0) {
    return;
  }
  std::string types = "[";
  for (ByteView u : units) {
    if (types.size() > 1) types += ",";
    types += std::to_string(params_.Profile->NALType(u));
  }
  types += "]";
  log_.Debug("webrtc sink video frame", {{"frame", frameCount_},
                                         {"keyframe", keyframe},
                                         {"keyframes_total", keyframeCount_},
                                         {"nalu_types", log::RawJson{types}},
                                         {"annexb_size", annexbSize},
                                         {"rtp_packets", packets},
                                         {"rtp_total", rtpPacketCount_},
                                         {"hub_subscribers", hub_.subscriberCount()},
                                         {"hub_dropped", hub_.Dropped()},
                                         {"dts", frame.DTS},
                                         {"pts", frame.PTS}});
}

void webRTCSink::OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) {
  // Another codec's config is ignored and leaves an earlier AAC config and its transcoder in
  // place.
  if (codec != AudioCodec::AAC) return;
  audioCodec_ = codec;
  audioASC_.assign(config.begin(), config.end());
  transcoderFailed_ = false;
  if (transcoder_) {
    transcoder_->Close();
    transcoder_.reset();
  }
}

Status webRTCSink::OnAudioFrame(const AudioFramePtr& frame) {
  // Subscribers of either hub keep audio going, so a video subscriber alone is enough to start the
  // transcoder.
  if (!audioHub_.HasSubscribers() && !hub_.HasSubscribers()) return Ok();
  if (audioASC_.empty() || frame->IsConfig) return Ok();
  if (!transcoder_) {
    uint32_t rate = aacSampleRate(audioASC_);
    if (rate < 1 || transcoderFailed_) return Ok();
    // Flipping the mask's bits gives audio an SSRC that differs from the video's yet stays fixed
    // for the camera.
    auto created = newAudioTranscoder(int(rate), audioASC_, rtpSSRC_ ^ kAudioSSRCMask);
    if (!created) {
      transcoderFailed_ = true;
      log_.Error("failed to create audio transcoder", {{"err", created.error()}});
      // Ok, because failing audio must not be reported as a failure of the sink while video still
      // works.
      return Ok();
    }
    transcoder_ = std::move(*created);
    log_.Info("audio transcoder started", {{"sample_rate", rate}});
  }
  for (const codec::SharedRtpPacket& pkt : transcoder_->Transcode(*frame)) audioHub_.Send(pkt);
  return Ok();
}

// The audio config is kept, so an audio frame after Close would start a new transcoder if anyone
// is subscribed.
void webRTCSink::Close(const Context&) {
  if (transcoder_) {
    transcoder_->Close();
    transcoder_.reset();
  }
}

}  // namespace nvr::capture
