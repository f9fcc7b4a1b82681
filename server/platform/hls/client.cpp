#include "server/platform/hls/client.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_map>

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
std::shared_ptr<const LogHandler> logHandler;  // guarded by logMu
// guarded by logMu; replaced with each handler
std::unique_ptr<LogThrottle> logThrottle = std::make_unique<LogThrottle>(kLogPolicy);

// A line that no client takes: to the process-wide handler, limited.
void logUnclaimed(int level, const std::string& text) {
  std::shared_ptr<const LogHandler> handler;
  std::optional<int64_t> dropped;
  {
    std::lock_guard lock(logMu);
    dropped = logThrottle->Admit();
    if (!dropped) return;
    handler = logHandler;
  }
  if (handler && *handler) {
    (*handler)(level, text, uint64_t(*dropped));
  } else {
    std::fprintf(stderr, "libav: %s\n", text.c_str());
  }
}

// The log of the client whose reading thread this is: everything libav does
// for a client happens on that thread, its lines included.
struct clientLog {
  const LogHandler& handler;
  LogThrottle throttle{kLogPolicy};
};
thread_local clientLog* readerLog = nullptr;

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level()) return;
  static thread_local int printPrefix = 1;
  char line[2048];
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &printPrefix);
  std::string text = RedactUserinfo(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (readerLog == nullptr || !readerLog->handler) {
    logUnclaimed(level, text);
    return;
  }
  if (std::optional<int64_t> dropped = readerLog->throttle.Admit()) {
    readerLog->handler(level, text, uint64_t(*dropped));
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

// The state the libav callbacks reach through AVFormatContext::opaque, and
// through the reading thread for the callbacks that get no context: the log
// and the reads of what the demuxer opened.
struct Client::Stream {
  // One resource the demuxer opened: the read function it came with, and
  // what was read of it ahead of the demuxer.
  struct fetch {
    int (*read)(void*, uint8_t*, int) = nullptr;
    int64_t (*seek)(void*, int64_t, int) = nullptr;
    bool sniffed = false;
    Bytes held;        // a whole playlist, or the first bytes of anything else
    size_t given = 0;  // of held, handed on
    int end = 0;       // when held is all there is: how its reading ended
  };

  Client* client;
  int (*defaultOpen)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
  int (*defaultClose)(AVFormatContext*, AVIOContext*);
  // By the URL context each read function is given.
  std::unordered_map<void*, fetch> fetches;
  std::optional<Error> refusal;
  std::atomic<bool> refused{false};

  static thread_local Stream* current;

  // The options dictionary reaches only the first playlist request; the demuxer opens
  // reloads, keys and segments without tls_verify and ca_file, so every open gets them
  // here before the default opener (which still applies the protocol whitelist).
  static int open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                  AVDictionary** options) {
    auto* self = static_cast<Stream*>(s->opaque);
    if (self->refused) return AVERROR_EXIT;
    AVDictionary* local = nullptr;
    AVDictionary** opts = options ? options : &local;
    av_dict_set(opts, "tls_verify", "1", 0);
    av_dict_set(opts, "ca_file", self->client->options_.ca_file.c_str(), 0);
    int rc = self->defaultOpen(s, pb, url, flags, opts);
    av_dict_free(&local);
    if (rc >= 0) self->watch(*pb);
    return rc;
  }
  static int close(AVFormatContext* s, AVIOContext* pb) {
    auto* self = static_cast<Stream*>(s->opaque);
    if (pb != nullptr) self->fetches.erase(pb->opaque);
    return self->defaultClose(s, pb);
  }
  static int interrupted(void* p) {
    auto* self = static_cast<Stream*>(p);
    return self->client->cancelled_.load() || self->refused.load() ? 1 : 0;
  }

  // Playlists are read by the demuxer itself, first and reloads alike, so the
  // bytes of everything it opens pass through here on their way in. (Only the
  // keep-alive reuse of a connection looks for the original read function;
  // the client turns it off.)
  void watch(AVIOContext* pb) {
    if (pb->opaque == nullptr || pb->read_packet == nullptr) return;
    fetches[pb->opaque] = fetch{.read = pb->read_packet, .seek = pb->seek};
    pb->read_packet = &Stream::read;
    if (pb->seek != nullptr) pb->seek = &Stream::seek;
  }
  // The fetch of a URL context opened on this thread.
  static fetch* fetchOf(void* opaque) {
    if (current == nullptr) return nullptr;
    auto it = current->fetches.find(opaque);
    return it == current->fetches.end() ? nullptr : &it->second;
  }
  // What was read ahead belongs where it was read: a seek drops it, and a
  // playlist, held whole, is not read again from elsewhere.
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    fetch* found = fetchOf(opaque);
    if (found == nullptr) return AVERROR_BUG;
    fetch& f = *found;
    if ((whence & AVSEEK_SIZE) == 0) {
      if (f.end != 0) return AVERROR(ESPIPE);
      f.given = f.held.size();
    }
    return f.seek(opaque, offset, whence);
  }
  static int read(void* opaque, uint8_t* buf, int size) {
    fetch* found = fetchOf(opaque);
    if (found == nullptr) return AVERROR_BUG;
    fetch& f = *found;
    Stream* self = current;
    if (!f.sniffed) {
      f.sniffed = true;
      if (int rc = self->readAhead(opaque, f); rc < 0) return rc;
    }
    if (f.given < f.held.size()) {
      size_t n = std::min(f.held.size() - f.given, size_t(size));
      std::copy_n(f.held.begin() + long(f.given), n, buf);
      f.given += n;
      return int(n);
    }
    if (f.end < 0) return f.end;
    return f.read(opaque, buf, size);
  }
  // Reads the first bytes of what was opened; a playlist is read whole, so
  // that one past the bounds is refused before the demuxer takes in any of it.
  int readAhead(void* opaque, fetch& f) {
    static constexpr std::string_view kTag = "#EXTM3U";
    static constexpr size_t kChunk = 64 << 10;
    size_t entries = 0;
    bool lineStart = true;
    for (;;) {
      std::string_view head(reinterpret_cast<const char*>(f.held.data()),
                            std::min(f.held.size(), kTag.size()));
      if (!kTag.starts_with(head)) return 0;  // no playlist: handed on as it comes
      size_t at = f.held.size();
      f.held.resize(at + kChunk);
      int n = f.read(opaque, f.held.data() + at, int(kChunk));
      f.held.resize(at + size_t(std::max(n, 0)));
      if (n <= 0) {
        // The end, or an error that the demuxer gets once it has the rest
        // (a body that ends with its connection reads as one).
        f.end = n == 0 ? AVERROR_EOF : n;
        return 0;
      }
      for (size_t i = at; i < f.held.size(); ++i) {
        uint8_t c = f.held[i];
        if (lineStart && c != '#' && c != '\n' && c != '\r') ++entries;
        lineStart = c == '\n' || c == '\r';
      }
      if (f.held.size() > kMaxPlaylistBytes) {
        return refuse(Errorf("playlist larger than {} bytes", kMaxPlaylistBytes));
      }
      if (entries > kMaxPlaylistEntries) {
        return refuse(Errorf("playlist of more than {} entries", kMaxPlaylistEntries));
      }
    }
  }
  // Ends the client: every libav call from here on is interrupted.
  int refuse(Error err) {
    if (!refused) {
      refusal = std::move(err);
      refused = true;
    }
    return AVERROR_EXIT;
  }

  // While the client's reading thread runs it, the read and log callbacks,
  // which get no context of their own, find this state.
  class onThisThread {
   public:
    explicit onThisThread(Stream& stream) : log_{stream.client->options_.log} {
      current = &stream;
      readerLog = &log_;
    }
    ~onThisThread() {
      current = nullptr;
      readerLog = nullptr;
    }
    onThisThread(const onThisThread&) = delete;
    onThisThread& operator=(const onThisThread&) = delete;

   private:
    clientLog log_;
  };
};

thread_local Client::Stream* Client::Stream::current = nullptr;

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
  Stream stream{.client = this, .defaultOpen = raw->io_open, .defaultClose = raw->io_close2};
  Stream::onThisThread bound(stream);
  raw->opaque = &stream;
  raw->io_open = &Stream::open;
  raw->io_close2 = &Stream::close;
  raw->interrupt_callback = {&Stream::interrupted, &stream};

  Dict opts;
  av_dict_set(&opts.d, "tls_verify", "1", 0);
  av_dict_set(&opts.d, "ca_file", options_.ca_file.c_str(), 0);
  av_dict_set(&opts.d, "protocol_whitelist", kProtocolWhitelist, 0);
  av_dict_set(&opts.d, "rw_timeout", std::to_string(options_.rw_timeout.count()).c_str(), 0);
  av_dict_set(&opts.d, "user_agent", "nvr", 0);
  av_dict_set(&opts.d, "probesize", "1048576", 0);
  av_dict_set(&opts.d, "analyzeduration", "2000000", 0);
  // A kept-alive playlist connection is reused through its original read
  // function, which every open hands to Stream::read instead.
  av_dict_set(&opts.d, "http_persistent", "0", 0);
  // What ended the reading: a refused playlist over the libav error it caused.
  auto failed = [&stream](std::string_view step, int rc) -> Error {
    if (stream.refusal) return *stream.refusal;
    return Errorf("{}: {}", step, avError(rc));
  };

  // On failure avformat_open_input frees the context itself.
  if (int rc = avformat_open_input(&raw, url_.c_str(), nullptr, &opts.d); rc < 0) {
    return failed("open playlist", rc);
  }
  std::unique_ptr<AVFormatContext, InputCloser> ctx(raw);
  {
    std::lock_guard lock(mu_);
    whitelist_ = ctx->protocol_whitelist ? ctx->protocol_whitelist : "";
  }
  if (int rc = avformat_find_stream_info(ctx.get(), nullptr); rc < 0) {
    return failed("find stream info", rc);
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
      return failed("read packet", rc);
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
  logThrottle = std::make_unique<LogThrottle>(kLogPolicy);  // a new destination: a whole burst
}

}  // namespace nvr::hls
