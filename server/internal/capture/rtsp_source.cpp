#include "server/internal/capture/rtsp_source.h"

#include <memory>
#include <optional>

#include "server/internal/capture/arrival_clock.h"
#include "server/internal/capture/audio_transcoder.h"
#include "server/platform/codec/aac.h"
#include "server/platform/codec/dts.h"
#include "server/platform/codec/rescale.h"
#include "server/platform/codec/rtp_audio.h"
#include "server/platform/codec/rtp_h264.h"
#include "server/platform/codec/rtp_h265.h"
#include "server/platform/core/guard.h"
#include "server/platform/rtsp/client.h"

namespace nvr::capture {
namespace {

using std::chrono::milliseconds;

// How long the reader lets packets gather: about a frame while someone
// watches live or the first frame is awaited (the dial gate waits for it),
// half a second while only the recorder takes them: the frames carry their
// arrival times, so segments are timed as if read at once.
constexpr milliseconds kLiveGather{40};
constexpr milliseconds kUnwatchedGather{500};

// The RTP de-packetiser of the chosen video format; fails while an access
// unit is incomplete.
class rtpDecoder {
 public:
  virtual ~rtpDecoder() = default;
  virtual Result<codec::AccessUnit> Decode(const codec::RtpPacket& pkt) = 0;
};

template <class D>
class depacketizerDecoder final : public rtpDecoder {
 public:
  template <class... A>
  explicit depacketizerDecoder(A&&... a) : d_(std::forward<A>(a)...) {}
  Result<codec::AccessUnit> Decode(const codec::RtpPacket& pkt) override { return d_.Push(pkt); }

 private:
  D d_;
};

// Decode times from picture order (H.264 or H.265 rules).
class dtsExtractor {
 public:
  virtual ~dtsExtractor() = default;
  virtual Result<int64_t> Extract(NalUnits au, int64_t pts) = 0;
};

template <class E>
class codecDtsExtractor final : public dtsExtractor {
 public:
  Result<int64_t> Extract(NalUnits au, int64_t pts) override { return e_.Extract(au, pts); }

 private:
  E e_;
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// RTP clock units to 90 kHz; unchanged when the clock rate is unknown.
// The presentation time of a unit out of the packet that completed it: a unit
// that a timestamp change completed carries the previous timestamp, so its
// time is the packet's moved back by the difference (the client's unwrapping).
int64_t ptsAt(int64_t packetPTS, const codec::RtpPacket& pkt, uint32_t timestamp) {
  return packetPTS + int32_t(timestamp - pkt.timestamp);
}

struct aacTrackPrep {
  Bytes asc;
  std::unique_ptr<codec::AacDepacketizer> dec;
  uint32_t clockRate = 0;
};

struct g711TrackPrep {
  std::unique_ptr<g711Transcoder> trans;
  int channels = 1;
  uint32_t clockRate = 0;
  Bytes monoBuf;
};

// One run: the client, the description and the state its callbacks use. The
// client is declared last so that it is closed (its reader joined) before the
// state its callbacks touch goes away.
class rtspRun {
 public:
  rtspRun(const RTSPSource& src, const Context& ctx, milliseconds timeout)
      : src_(src),
        ctx_(ctx),
        client_(rtsp::ClientOptions{.read_timeout = timeout,
                                    .write_timeout = timeout,
                                    .read_gather = [this] { return gather(); }}),
        wallClock_(src.WallClock != nullptr ? *src.WallClock : Clock::Real()) {}

  Status Run(const rtsp::Url& url, FrameFunc onFrame, AudioFunc onAudio);

 private:
  Error fail(std::string_view step, const Error& err) const {
    if (auto e = ctx_.Err()) return *e;
    return Wrap(step, err);
  }
  const log::Logger* logger() const { return src_.Log.GetHandler() ? &src_.Log : nullptr; }
  void logWarn(std::string_view msg, const Error& err) const {
    if (src_.Log.GetHandler()) src_.Log.Warn(msg, {{"err", err}});
  }
  milliseconds gather() const {
    return sawFrame_ && src_.Live && !src_.Live() ? kUnwatchedGather : kLiveGather;
  }
  // When the packet being handled reached us, on the wall clock: the read that
  // brought it, however long the units before it in that read took to handle.
  Time readAt() const {
    return wallClock_.Now() - std::chrono::duration_cast<Time::duration>(
                                  std::chrono::steady_clock::now() - client_.PacketReadAt());
  }
  void setupAudioTrack(const AudioFunc& onAudio);
  bool setupAACTrack(const AudioFunc& onAudio);
  bool setupG711Track(const AudioFunc& onAudio);

  const RTSPSource& src_;
  const Context& ctx_;
  rtsp::DescribeResult desc_;
  std::unique_ptr<rtpDecoder> videoDecoder_;
  std::unique_ptr<dtsExtractor> dts_;
  std::optional<aacTrackPrep> aac_;
  std::optional<g711TrackPrep> g711_;
  arrivalClock arrivals_;
  bool sawFrame_ = false;  // the reader's own: callbacks and gathers run on it
  rtsp::Client client_;
  Clock& wallClock_;
};

Status rtspRun::Run(const rtsp::Url& url, FrameFunc onFrame, AudioFunc onAudio) {
  if (auto st = client_.SetTarget(url.scheme, url.HostPort()); !st)
    return Fail(fail("connect", st.error()));
  // The end of ctx unblocks the client at once; the client itself is closed
  // when this run is destroyed, on every path.
  auto closer = ctx_.OnCancel([this] { client_.Interrupt(); });

  auto desc = client_.Describe(url);
  if (!desc) return Fail(fail("describe", desc.error()));
  desc_ = std::move(*desc);

  VideoCodec codec = VideoCodec::H264;
  auto [media, format] = desc_.session.Find(rtsp::sdp::Codec::H264);
  if (!media) {
    std::tie(media, format) = desc_.session.Find(rtsp::sdp::Codec::H265);
    codec = VideoCodec::H265;
  }
  if (!media) return Fail("no supported video track (H264/H265) found");

  std::vector<Bytes> params;
  if (codec == VideoCodec::H264) {
    for (const std::string* p : {&format->h264.sps, &format->h264.pps}) {
      if (!p->empty()) params.push_back(bytesOf(*p));
    }
    videoDecoder_ = std::make_unique<depacketizerDecoder<codec::H264Depacketizer>>();
    dts_ = std::make_unique<codecDtsExtractor<codec::H264DtsExtractor>>();
  } else {
    for (const std::string* p : {&format->h265.vps, &format->h265.sps, &format->h265.pps}) {
      if (!p->empty()) params.push_back(bytesOf(*p));
    }
    videoDecoder_ = std::make_unique<depacketizerDecoder<codec::H265Depacketizer>>(
        format->h265.max_don_diff > 0);
    dts_ = std::make_unique<codecDtsExtractor<codec::H265DtsExtractor>>();
  }

  if (auto st = client_.Setup(desc_.base, *media); !st) return Fail(fail("setup", st.error()));
  setupAudioTrack(onAudio);

  if (!params.empty()) {
    FramePtr announce = NewFrame(codec, params, 0, 0);
    onFrame(announce);
    (void)dts_->Extract(announce->AU.Units(), 0);  // primes the extractor with the parameter sets
  }

  client_.OnPacketRTP(*media, *format,
                      [this, codec, onFrame](const codec::RtpPacket& pkt, int64_t packetPTS) {
                        Guarded(logger(), "capture: rtp video callback", [&] {
                          auto au = videoDecoder_->Decode(pkt);
                          if (!au) return;  // incomplete or malformed: dropped silently
                          int64_t pts = ptsAt(packetPTS, pkt, au->timestamp);
                          int64_t dts = dts_->Extract(au->nal_units.Units(), pts).value_or(pts);
                          Time arrival = arrivals_.At(pts, readAt());
                          sawFrame_ = true;
                          onFrame(NewFrame(codec, std::move(au->nal_units), pts, dts, arrival));
                        });
                      });

  if (auto st = client_.Play(); !st) return Fail(fail("play", st.error()));
  Error closing = client_.Wait();
  if (auto e = ctx_.Err()) return Fail(*e);
  return Fail(closing);
}

void rtspRun::setupAudioTrack(const AudioFunc& onAudio) {
  if (!onAudio) return;
  if (setupAACTrack(onAudio)) return;
  setupG711Track(onAudio);
}

bool rtspRun::setupAACTrack(const AudioFunc& onAudio) {
  auto [media, format] = desc_.session.Find(rtsp::sdp::Codec::MPEG4Audio);
  if (!media) return false;

  auto prepare = [&]() -> Result<aacTrackPrep> {
    const auto& p = format->mpeg4audio;
    if (p.config.empty()) return Fail("MPEG4Audio format has no config");
    Bytes asc = bytesOf(p.config);
    auto parsed = codec::ParseAudioSpecificConfig(asc);
    if (!parsed) return Fail(Wrap("marshal AAC config", parsed.error()));
    return aacTrackPrep{std::move(asc),
                        std::make_unique<codec::AacDepacketizer>(codec::AacRtpParams{
                            p.size_length, p.index_length, p.index_delta_length}),
                        parsed->sample_rate};
  };
  auto prep = prepare();
  if (!prep) {
    logWarn("AAC track preparation failed, skipping AAC", prep.error());
    return false;
  }
  if (!client_.Setup(desc_.base, *media)) return false;
  aac_ = std::move(*prep);
  onAudio(AudioFrame{AudioCodec::AAC, {aac_->asc}, 0, true});

  client_.OnPacketRTP(*media, *format,
                      [this, onAudio](const codec::RtpPacket& pkt, int64_t packetPTS) {
                        Guarded(logger(), "capture: rtp aac callback", [&] {
                          auto units = aac_->dec->Push(pkt);
                          if (!units) return;
                          int64_t pts = ptsAt(packetPTS, pkt, units->timestamp);
                          onAudio(AudioFrame{AudioCodec::AAC, std::move(units->units),
                                             codec::To90k(pts, aac_->clockRate), false});
                        });
                      });
  return true;
}

bool rtspRun::setupG711Track(const AudioFunc& onAudio) {
  auto [media, format] = desc_.session.Find(rtsp::sdp::Codec::G711);
  if (!media) return false;
  auto trans = newG711Transcoder(format->g711.mulaw);
  if (!trans) {
    logWarn("G711 track preparation failed, skipping G711",
            Wrap("create G711 transcoder", trans.error()));
    return false;
  }
  if (!client_.Setup(desc_.base, *media)) {
    (*trans)->Close();
    return false;
  }
  g711_ = g711TrackPrep{std::move(*trans), format->channels, format->clock_rate, {}};
  onAudio(AudioFrame{AudioCodec::AAC, {g711_->trans->ASC()}, 0, true});

  client_.OnPacketRTP(*media, *format, [this, onAudio](const codec::RtpPacket& pkt, int64_t pts) {
    Guarded(logger(), "capture: rtp g711 callback", [&] {
      auto samples = G711FirstChannel(codec::G711Samples(pkt), g711_->channels, g711_->monoBuf);
      if (!samples) return;
      for (AudioFrame& f : g711_->trans->Transcode(*samples, codec::To90k(pts, g711_->clockRate))) {
        onAudio(std::move(f));
      }
    });
  });
  return true;
}

}  // namespace

Status RTSPSource::Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) {
  auto url = rtsp::ParseUrl(URL);
  if (!url) return Fail(Wrap("parse url", url.error()));
  milliseconds timeout = Timeout.count() > 0 ? Timeout : milliseconds(10'000);
  auto run = std::make_unique<rtspRun>(*this, ctx, timeout);
  Status st = run->Run(*url, std::move(onFrame), std::move(onAudio));
  run.reset();  // closes the client and joins its threads before the G.711 encoder is freed
  return st;
}

Result<codec::ByteView> G711FirstChannel(codec::ByteView payload, int channels, Bytes& buf) {
  if (channels <= 1) return payload;
  auto frameSize = size_t(channels);
  if (payload.size() % frameSize != 0) {
    return Fail(Errorf("g711 payload of {} bytes is not whole frames of {} channels",
                       payload.size(), channels));
  }
  buf.clear();
  for (size_t i = 0; i < payload.size(); i += frameSize) buf.push_back(payload[i]);
  return codec::ByteView(buf);
}

}  // namespace nvr::capture
