#include "server/platform/hls/client.h"

#include <cstdio>
#include <memory>

#include "server/platform/core/url_text.h"
#include "server/platform/hls/units.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace nvr::hls {

namespace {

// A camera-controlled playlist must not reach file: or any other protocol; crypto
// keeps AES-128 encrypted HLS working. The demuxer passes it on to segment opens.
constexpr const char* kProtocolWhitelist = "http,https,tls,tcp,crypto";

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

std::mutex logMu;
std::shared_ptr<const LogHandler> logHandler;

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level()) return;
  static thread_local int printPrefix = 1;
  char line[2048];
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &printPrefix);
  std::shared_ptr<const LogHandler> handler;
  {
    std::lock_guard lock(logMu);
    handler = logHandler;
  }
  std::string text = RedactUserinfo(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (handler && *handler) {
    (*handler)(level, text);
  } else {
    std::fprintf(stderr, "libav: %s\n", text.c_str());
  }
}

void installLogCallback() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&logCallback);
  });
}

struct Dict {
  AVDictionary* d = nullptr;
  ~Dict() { av_dict_free(&d); }
};

struct InputCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};

}  // namespace

// The state the libav callbacks reach through AVFormatContext::opaque.
struct Client::Stream {
  Client* client;
  int (*defaultOpen)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

  // The options dictionary reaches only the first playlist request; the demuxer opens
  // reloads, keys and segments without tls_verify and ca_file, so every open gets them
  // here before the default opener (which still applies the protocol whitelist).
  static int open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                  AVDictionary** options) {
    auto* self = static_cast<Stream*>(s->opaque);
    AVDictionary* local = nullptr;
    AVDictionary** opts = options ? options : &local;
    av_dict_set(opts, "tls_verify", "1", 0);
    av_dict_set(opts, "ca_file", self->client->options_.ca_file.c_str(), 0);
    int rc = self->defaultOpen(s, pb, url, flags, opts);
    av_dict_free(&local);
    return rc;
  }
  static int interrupted(void* p) { return static_cast<Client*>(p)->cancelled_.load() ? 1 : 0; }
};

Client::Client(std::string url, TracksFunc on_tracks, Options options)
    : url_(std::move(url)), onTracks_(std::move(on_tracks)), options_(std::move(options)) {
  installLogCallback();
}

Client::~Client() { Stop(); }

void Client::OnVideo(const Track& track, VideoFunc fn) { video_[int(track.index)] = std::move(fn); }
void Client::OnAAC(const Track& track, AACFunc fn) { aac_[int(track.index)] = std::move(fn); }

Status Client::Start() {
  try {
    reader_.Go(nullptr, "hls client", [this] {
      // A fault ends the read like an error would, so that Wait returns.
      Error err("hls client fault");
      Guarded(nullptr, "hls client", [&] { err = run(); });
      finish(std::move(err));
    });
  } catch (const std::system_error& e) {
    return Fail(Errorf("start hls thread: {}", e.what()));
  }
  return Ok();
}

void Client::finish(Error err) {
  std::lock_guard lock(mu_);
  result_ = std::move(err);
  doneCv_.notify_all();
}

Error Client::Wait() { return *Wait(Context::Background()); }

std::optional<Error> Client::Wait(const Context& ctx) {
  Context::Registration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    doneCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [&] { return result_.has_value() || ctx.Done(); });
  return result_;
}

void Client::Stop() {
  cancelled_ = true;
  reader_.Join();
}

std::string Client::ProtocolWhitelist() const {
  std::lock_guard lock(mu_);
  return whitelist_;
}

namespace {

Track describe(size_t index, const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  Track t;
  t.index = index;
  t.clock_rate = st->time_base.num == 1 ? uint32_t(st->time_base.den) : 90000;
  std::span<const uint8_t> extra(par->extradata, size_t(par->extradata_size));
  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC: {
      t.codec = par->codec_id == AV_CODEC_ID_H264 ? Codec::kH264 : Codec::kH265;
      units::ParamSets ps = units::FromExtradata(t.codec, extra);
      t.vps = std::move(ps.vps);
      t.sps = std::move(ps.sps);
      t.pps = std::move(ps.pps);
      break;
    }
    case AV_CODEC_ID_AAC:
      t.codec = Codec::kAAC;
      if (!extra.empty()) {
        t.asc.assign(extra.begin(), extra.end());
      } else if (par->profile >= 0) {
        // MPEG-TS carries ADTS and no header: build the config from the probed values.
        t.asc = units::BuildASC(par->profile + 1, par->sample_rate, par->ch_layout.nb_channels);
      }
      break;
    default:
      t.codec = Codec::kUnsupported;
  }
  return t;
}

// Time in the track's clock: the stream's own ticks, or 90 kHz when its time base is
// not 1/n. Truncating, as the callers' own rescaling does.
int64_t toTrackClock(int64_t v, AVRational tb) {
  if (tb.num == 1) return v;
  return av_rescale_rnd(v, int64_t(90000) * tb.num, tb.den, AV_ROUND_ZERO);
}

}  // namespace

Error Client::run() {
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return Error("hls: out of memory");
  Stream stream{this, raw->io_open};
  raw->opaque = &stream;
  raw->io_open = &Stream::open;
  raw->interrupt_callback = {&Stream::interrupted, this};

  Dict opts;
  av_dict_set(&opts.d, "tls_verify", "1", 0);
  av_dict_set(&opts.d, "ca_file", options_.ca_file.c_str(), 0);
  av_dict_set(&opts.d, "protocol_whitelist", kProtocolWhitelist, 0);
  av_dict_set(&opts.d, "rw_timeout", std::to_string(options_.rw_timeout.count()).c_str(), 0);
  av_dict_set(&opts.d, "user_agent", "nvr", 0);
  av_dict_set(&opts.d, "probesize", "1048576", 0);
  av_dict_set(&opts.d, "analyzeduration", "2000000", 0);

  // On failure avformat_open_input frees the context itself.
  if (int rc = avformat_open_input(&raw, url_.c_str(), nullptr, &opts.d); rc < 0) {
    return Errorf("open playlist: {}", avError(rc));
  }
  std::unique_ptr<AVFormatContext, InputCloser> ctx(raw);
  {
    std::lock_guard lock(mu_);
    whitelist_ = ctx->protocol_whitelist ? ctx->protocol_whitelist : "";
  }
  if (int rc = avformat_find_stream_info(ctx.get(), nullptr); rc < 0) {
    return Errorf("find stream info: {}", avError(rc));
  }

  tracks_.clear();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) tracks_.push_back(describe(i, ctx->streams[i]));
  if (onTracks_) {
    if (Status st = onTracks_(*this, tracks_); !st) return st.error();
  }
  // Streams nobody reads are not downloaded (other variants of a master playlist).
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (!video_.contains(int(i)) && !aac_.contains(int(i)))
      ctx->streams[i]->discard = AVDISCARD_ALL;
  }

  std::vector<int> lengthSize(ctx->nb_streams, 0);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    if (video_.contains(int(i))) {
      lengthSize[i] =
          units::FromExtradata(tracks_[i].codec, {par->extradata, size_t(par->extradata_size)})
              .length_size;
    }
  }

  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return Error("hls: out of memory");
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pktOwner(pkt,
                                                          [](AVPacket* p) { av_packet_free(&p); });
  for (;;) {
    if (int rc = av_read_frame(ctx.get(), pkt); rc < 0) {
      if (cancelled_) return Error("hls client closed");
      return Errorf("read packet: {}", avError(rc));
    }
    const int si = pkt->stream_index;
    if (si < 0 || unsigned(si) >= ctx->nb_streams || si >= int(tracks_.size())) {
      av_packet_unref(pkt);
      continue;
    }
    const AVRational tb = ctx->streams[si]->time_base;
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    std::span<const uint8_t> data(pkt->data, size_t(pkt->size));
    if (pts == AV_NOPTS_VALUE || data.empty()) {
      av_packet_unref(pkt);
      continue;
    }
    pts = toTrackClock(pts, tb);
    dts = toTrackClock(dts, tb);
    if (auto v = video_.find(si); v != video_.end()) {
      std::vector<Bytes> nalus;
      if (lengthSize[si] > 0) {
        nalus = units::SplitLengthPrefixed(data, lengthSize[si]).value_or(std::vector<Bytes>{});
      } else {
        nalus = units::SplitAnnexB(data);
      }
      if (!nalus.empty()) v->second(pts, dts, std::move(nalus));
    } else if (auto a = aac_.find(si); a != aac_.end()) {
      std::vector<Bytes> aus;
      if (auto adts = units::ParseAdts(data)) {
        // A frame with several raw data blocks would need their offsets: dropped.
        if (adts->raw_blocks == 1) {
          aus.emplace_back(data.begin() + adts->header_size, data.begin() + adts->frame_size);
        }
      } else {
        aus.emplace_back(data.begin(), data.end());
      }
      if (!aus.empty()) a->second(pts, std::move(aus));
    }
    av_packet_unref(pkt);
  }
}

std::string RedactUserinfo(std::string_view text) { return RedactURLsInText(text); }

void SetLogHandler(LogHandler handler) {
  installLogCallback();
  std::lock_guard lock(logMu);
  logHandler = std::make_shared<const LogHandler>(std::move(handler));
}

}  // namespace nvr::hls
