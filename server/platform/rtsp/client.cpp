#include "server/platform/rtsp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"
#include "server/platform/core/ids.h"

namespace nvr::rtsp {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kReceiverReportInterval = std::chrono::seconds(5);
// Gathered reads at camera rates take a few KiB; a keyframe takes a few reads.
constexpr size_t kReadChunk = 16 * 1024;
const Error kPanicError("rtsp client: panic recovered");
constexpr auto kReadGather = std::chrono::milliseconds(40);
// A gather ends early once this much waits. The kernel does not grow the
// receive buffer of a reader that wakes this seldom past its default (128 KiB
// on Debian), less than half a second of a 4 Mbit/s camera: such a camera
// could send only a buffer's worth a gather and fell behind.
constexpr size_t kGatherEnough = 32 * 1024;

Error statusError(const Response& r) {
  std::string reason = r.reason.empty() ? std::string(ReasonPhrase(r.status)) : r.reason;
  return Errorf("bad status code: {} ({})", r.status, reason)
      .WithPayload(StatusError{r.status, reason});
}

std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

bool listsMethod(std::string_view publicHeader, std::string_view method) {
  while (!publicHeader.empty()) {
    size_t comma = publicHeader.find(',');
    std::string_view m = publicHeader.substr(0, comma);
    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
    while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
    if (m == method) return true;
    publicHeader =
        comma == std::string_view::npos ? std::string_view{} : publicHeader.substr(comma + 1);
  }
  return false;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)), tasks_(std::make_unique<TaskGroup>()) {
  channelMap_.fill(-1);
  ssrc_ = static_cast<uint32_t>(RandomUint64());
}

Client::~Client() { Close(); }

Status Client::SetTarget(std::string_view scheme, std::string_view hostPort) {
  auto u = ParseUrl(fmt::format("{}://{}/", scheme, hostPort));
  if (!u) return Fail(u.error());
  scheme_ = u->scheme;
  host_ = u->host;
  port_ = u->port;
  hostPort_ = u->HostPort();
  targetSet_ = true;
  return Ok();
}

Status Client::ensureConnected() {
  if (!targetSet_) return Fail("client not started");
  if (connected_) return Ok();
  if (!opts_.runtime && !ownRuntime_) ownRuntime_ = std::make_unique<net::Runtime>(1);
  net::Runtime& rt = opts_.runtime ? *opts_.runtime : *ownRuntime_;
  {
    // Published before dialling, so that Interrupt can end the dial.
    std::lock_guard lock(connMu_);
    conn_ = std::make_unique<net::Stream>(rt);
    if (closed_.load()) conn_->Interrupt();
  }
  net::Stream::Options o{
      .tls = scheme_ == "rtsps", .tlsOptions = opts_.tls, .timeout = opts_.read_timeout};
  if (auto st = conn_->Connect(host_, port_, o); !st) return st;
  if (bufSize_ < 2 * kReadChunk) growBuffer(2 * kReadChunk);
  connected_ = true;
  return Ok();
}

void Client::growBuffer(size_t size) {
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (bufEnd_ > 0) std::memcpy(grown.get(), buf_.get(), bufEnd_);
  buf_ = std::move(grown);
  bufSize_ = size;
}

std::span<const uint8_t> Client::buffered() const {
  return {buf_.get() + bufStart_, bufEnd_ - bufStart_};
}

uint32_t Client::stamp(Request& req) {
  uint32_t cseq = ++cseq_;
  req.headers.Set("CSeq", std::to_string(cseq));
  req.headers.Set("User-Agent", opts_.user_agent);
  if (!session_.empty()) req.headers.Set("Session", session_);
  if (auth_ && auth_->Ready()) req.headers.Set("Authorization", auth_->Header(req.method, req.uri));
  return cseq;
}

Result<bool> Client::pump(SteadyClock::time_point deadline) {
  if (bufStart_ == bufEnd_) bufStart_ = bufEnd_ = 0;
  if (bufSize_ - bufEnd_ < kReadChunk) {
    std::memmove(buf_.get(), buf_.get() + bufStart_, bufEnd_ - bufStart_);
    bufEnd_ -= bufStart_;
    bufStart_ = 0;
    // Bounded by the parser's limits: a message larger than them fails first.
    if (bufSize_ - bufEnd_ < kReadChunk) growBuffer(bufEnd_ + kReadChunk);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return Fail("read timeout");
  size_t room = bufSize_ - bufEnd_;
  auto n = conn_->Read(std::span(buf_.get() + bufEnd_, room), left);
  if (!n) return Fail(n.error());
  readAt_ = SteadyClock::now();
  bufEnd_ += *n;
  return *n < room;
}

void Client::handleItem(ParsedItem& item, std::optional<Response>* awaited, uint32_t awaitedCSeq) {
  if (auto* f = std::get_if<InterleavedFrame>(&item)) {
    handleFrame(*f);
  } else if (auto* r = std::get_if<Response>(&item)) {
    // Replies to keepalives and to anything we no longer wait for are dropped.
    if (awaited && CSeqOf(r->headers) == awaitedCSeq) *awaited = std::move(*r);
  } else if (auto* req = std::get_if<Request>(&item)) {
    // Some cameras send GET_PARAMETER or OPTIONS of their own.
    Response ok;
    ok.status = 200;
    if (auto cseq = req->headers.Get("CSeq")) ok.headers.Add("CSeq", std::string(*cseq));
    if (auto st = conn_->Write(ok.Serialize(), opts_.write_timeout); !st) {
      // The next read fails too and ends the client with a clearer error.
    }
  }
}

Result<Response> Client::exchange(Request& req) {
  uint32_t cseq = stamp(req);
  if (auto st = conn_->Write(req.Serialize(), opts_.write_timeout); !st) return Fail(st.error());

  auto deadline = SteadyClock::now() + opts_.read_timeout;
  std::optional<Response> resp;
  while (!resp) {
    auto step = ParseNext(buffered());
    if (!step) return Fail(step.error());
    if (std::holds_alternative<NeedMore>(step->item)) {
      if (auto st = pump(deadline); !st) return Fail(st.error());
      continue;
    }
    handleItem(step->item, &resp, cseq);
    bufStart_ += step->consumed;
  }
  return std::move(*resp);
}

Result<Response> Client::request(Request req, bool allowNonOK) {
  std::lock_guard lock(requestMu_);
  if (closed_.load()) {
    std::lock_guard l(doneMu_);
    return Fail(closingError_.value_or(ErrCanceled));
  }
  if (auto st = ensureConnected(); !st) return Fail(st.error());
  auto resp = exchange(req);
  bool retried = false, staleRetried = false;
  while (resp && resp->status == 401 && auth_) {
    auto challenges = resp->headers.GetAll("WWW-Authenticate");
    bool stale = false;
    for (std::string_view c : challenges) {
      if (auto p = auth::ParseHeader(c); p && p->scheme == "digest") {
        std::string s(p->Get("stale"));
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        stale = stale || s == "true";
      }
    }
    if (retried && !(stale && !staleRetried)) break;
    if (!auth_->Accept(challenges)) break;
    if (retried) staleRetried = true;
    retried = true;
    resp = exchange(req);
  }
  if (!resp) return resp;
  if (!allowNonOK && (resp->status < 200 || resp->status > 299)) return Fail(statusError(*resp));
  return resp;
}

Result<DescribeResult> Client::Describe(const Url& url) {
  {
    std::lock_guard lock(requestMu_);
    if (url.has_credentials && !auth_) auth_.emplace(url.user, url.password);
  }
  std::string uri = url.String();

  Request options{"OPTIONS", uri, {}, {}};
  auto opt = request(options, true);
  if (!opt) return Fail(opt.error());
  if (opt->status == 401) return Fail(statusError(*opt));
  if (opt->status >= 200 && opt->status <= 299) {
    getParameterSupported_ = listsMethod(opt->headers.Get("Public").value_or(""), "GET_PARAMETER");
  }

  Request describe{"DESCRIBE", uri, {}, {}};
  describe.headers.Add("Accept", "application/sdp");
  auto resp = request(describe);
  if (!resp) return Fail(resp.error());
  auto session = sdp::Parse(resp->body);
  if (!session) return Fail(Wrap("parse SDP", session.error()));

  DescribeResult out{std::move(*session), url, std::move(*resp)};
  out.base.user.clear();
  out.base.password.clear();
  out.base.has_credentials = false;
  for (const char* h : {"Content-Base", "Content-Location"}) {
    auto v = out.response.headers.Get(h);
    if (!v || v->empty()) continue;
    if (auto b = ParseUrl(*v)) {
      b->user.clear();
      b->password.clear();
      b->has_credentials = false;
      out.base = std::move(*b);
      break;
    }
  }
  auto aggregate = ResolveControl(out.base, out.session.control);
  std::lock_guard lock(requestMu_);
  playUri_ = aggregate ? aggregate->String() : out.base.String();
  return out;
}

Status Client::Setup(const Url& base, const sdp::Media& media) {
  if (playing_) return Fail("setup after play");
  if (trackFor(media.index)) return Fail("media already set up");
  auto control = ResolveControl(base, media.control);
  if (!control) return Fail(control.error());
  if (tracks_.size() >= 127) return Fail("too many tracks");
  int first = static_cast<int>(2 * tracks_.size());

  Request req{"SETUP", control->String(), {}, {}};
  req.headers.Add("Transport",
                  fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", first, first + 1));
  auto resp = request(req);
  if (!resp) return Fail(resp.error());

  std::lock_guard lock(requestMu_);
  auto transport = resp->headers.Get("Transport");
  if (!transport) return Fail("no Transport header in SETUP reply");
  if (transport->find("TCP") == std::string_view::npos) return Fail("server refused TCP transport");
  auto channels = InterleavedChannels(*transport).value_or(std::pair{first, first + 1});
  if (channelMap_[channels.first] >= 0 || channelMap_[channels.second] >= 0) {
    return Fail("server reused an interleaved channel");
  }

  if (auto s = resp->headers.Get("Session"); s && session_.empty()) {
    std::string_view v = *s;
    size_t semi = v.find(';');
    session_ = v.substr(0, semi);
    while (semi != std::string_view::npos) {
      v = v.substr(semi + 1);
      semi = v.find(';');
      std::string_view attr = v.substr(0, semi);
      while (!attr.empty() && attr.front() == ' ') attr.remove_prefix(1);
      if (attr.starts_with("timeout=")) {
        if (auto t = parseInt(attr.substr(8)); t && *t > 1)
          keepalivePeriod_ = std::chrono::seconds(*t / 2);
      }
    }
  }

  Track t;
  t.mediaIndex = media.index;
  if (!media.formats.empty() && media.formats.front().clock_rate > 0) {
    t.clockRate = media.formats.front().clock_rate;
  }
  t.rtpChannel = static_cast<uint8_t>(channels.first);
  t.rtcpChannel = static_cast<uint8_t>(channels.second);
  int16_t index = static_cast<int16_t>(tracks_.size());
  channelMap_[t.rtpChannel] = static_cast<int16_t>(2 * index);
  channelMap_[t.rtcpChannel] = static_cast<int16_t>(2 * index + 1);
  tracks_.push_back(std::move(t));
  return Ok();
}

void Client::OnPacketRTP(const sdp::Media& media, const sdp::Format& format, PacketFunc cb) {
  if (Track* t = trackFor(media.index)) {
    if (format.clock_rate > 0 && t->callbacks.empty()) t->clockRate = format.clock_rate;
    auto same = [&](const auto& entry) { return entry.first == format.payload_type; };
    if (auto it = std::ranges::find_if(t->callbacks, same); it != t->callbacks.end()) {
      it->second = std::move(cb);
    } else {
      t->callbacks.emplace_back(format.payload_type, std::move(cb));
    }
  }
}

Client::Track* Client::trackFor(int mediaIndex) {
  for (Track& t : tracks_) {
    if (t.mediaIndex == mediaIndex) return &t;
  }
  return nullptr;
}

const Client::Track* Client::trackFor(int mediaIndex) const {
  return const_cast<Client*>(this)->trackFor(mediaIndex);
}

void Client::handleFrame(const InterleavedFrame& f) {
  int16_t slot = channelMap_[f.channel];
  if (slot < 0) return;
  Track& t = tracks_[slot / 2];
  if (slot & 1) {
    if (auto sr = rtcp::FindSenderReport(f.payload)) {
      t.stats.OnSenderReport(*sr, readAt_);
      t.statsChanged = true;
    }
    return;
  }
  auto pkt = codec::ParseRtpPacket(f.payload);
  if (!pkt) return;
  if (!sessionFirstArrival_) sessionFirstArrival_ = readAt_;
  double sinceFirst = std::chrono::duration<double>(readAt_ - *sessionFirstArrival_).count();
  if (!t.hasFirst) {
    t.hasFirst = true;
    t.firstExt = t.lastExt = pkt->timestamp;
    t.offset = std::llround(sinceFirst * t.clockRate);
  } else {
    t.lastExt += static_cast<int32_t>(pkt->timestamp - static_cast<uint32_t>(t.lastExt));
  }
  t.stats.OnPacket(pkt->sequence_number, pkt->timestamp, pkt->ssrc,
                   static_cast<uint32_t>(static_cast<int64_t>(sinceFirst * t.clockRate)));
  t.statsChanged = true;
  for (auto& [payloadType, cb] : t.callbacks) {
    if (payloadType != pkt->payload_type) continue;
    cb(*pkt, t.lastExt - t.firstExt + t.offset);
    break;
  }
}

void Client::publishStats() {
  if (std::ranges::none_of(tracks_, &Track::statsChanged)) return;
  std::lock_guard lock(statsMu_);
  for (Track& t : tracks_) {
    if (!std::exchange(t.statsChanged, false)) continue;
    t.stats.CopyTo(t.reported);
  }
}

Status Client::Play() {
  Request req{"PLAY", {}, {}, {}};
  {
    std::lock_guard lock(requestMu_);
    if (tracks_.empty()) return Fail("play without setup");
    req.uri = playUri_;
  }
  req.headers.Add("Range", "npt=0.000-");
  auto resp = request(req);
  if (!resp) return Fail(resp.error());
  std::lock_guard lock(requestMu_);
  if (closed_.load()) {
    std::lock_guard l(doneMu_);
    return Fail(closingError_.value_or(ErrCanceled));
  }
  playing_ = true;
  // A fault on either task (a packet callback that throws) ends the client
  // as a broken connection would.
  tasks_->Go(nullptr, "rtsp client reader", [this] {
    if (!Guarded(nullptr, "rtsp client reader", [this] { readLoop(); })) finish(kPanicError);
  });
  tasks_->Go(nullptr, "rtsp client keepalive", [this] {
    if (!Guarded(nullptr, "rtsp client keepalive", [this] { keepaliveLoop(); })) {
      finish(kPanicError);
    }
  });
  return Ok();
}

void Client::readLoop() {
  bool drained = false;  // the last read took everything the socket held
  bool started = false;  // every track has had its first packet
  while (true) {
    if (auto f = ParseInterleaved(buffered())) {
      handleFrame(*f);
      bufStart_ += WireSize(*f);
      continue;
    }
    auto step = ParseNext(buffered());
    if (!step) return finish(step.error());
    if (std::holds_alternative<NeedMore>(step->item)) {
      // The tracks' first arrivals set their common zero, so they are read as
      // they come.
      started = started || std::ranges::all_of(tracks_, &Track::hasFirst);
      publishStats();
      if (drained && started && !gather()) return;
      auto read = pump(SteadyClock::now() + opts_.read_timeout);
      if (!read) return finish(read.error());
      drained = *read;
      continue;
    }
    handleItem(step->item, nullptr, 0);
    bufStart_ += step->consumed;
  }
}

// Cameras send every RTP packet as a segment of its own, so a reader that reads
// whenever one arrives wakes hundreds of times a second per camera, and those
// wakeups cost more than the media work. After the socket was drained the reader
// lets packets gather for a moment (about a frame interval; the socket buffer
// holds far more) and then takes them in one read: live viewers get packets up
// to that much later, in bursts, and a fast camera's sooner, as its packets
// fill the socket. False once the client is closing.
bool Client::gather() {
  // The closing paths interrupt the connection, which ends the wait at once.
  conn_->Linger(opts_.read_gather ? opts_.read_gather() : kReadGather, kGatherEnough);
  std::lock_guard lock(doneMu_);
  return !done_;
}

void Client::keepaliveLoop() {
  auto nextReport = SteadyClock::now() + kReceiverReportInterval;
  auto nextKeepalive = SteadyClock::now() + keepalivePeriod_;
  std::unique_lock lock(doneMu_);
  while (!done_) {
    doneCv_.wait_until(lock, std::min(nextReport, nextKeepalive), [&] { return done_; });
    if (done_) break;
    lock.unlock();
    auto now = SteadyClock::now();
    Status st = Ok();
    if (now >= nextReport) {
      nextReport = now + kReceiverReportInterval;
      for (Track& t : tracks_) {
        std::optional<rtcp::ReceiverStats::Block> block;
        {
          std::lock_guard l(statsMu_);
          if (t.reported.HasPackets()) block = t.reported.MakeBlock(now);
        }
        if (!block) continue;
        std::string rr = rtcp::BuildReceiverReport(ssrc_, *block, "nvr");
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(rr.data()), rr.size());
        if (st = conn_->Write(SerializeInterleaved(t.rtcpChannel, bytes), opts_.write_timeout); !st)
          break;
      }
    }
    if (st && now >= nextKeepalive) {
      nextKeepalive = now + keepalivePeriod_;
      Request req{getParameterSupported_ ? "GET_PARAMETER" : "OPTIONS", playUri_, {}, {}};
      {
        std::lock_guard l(requestMu_);
        stamp(req);
      }
      st = conn_->Write(req.Serialize(), opts_.write_timeout);
    }
    if (!st) finish(st.error());
    lock.lock();
  }
}

void Client::finish(const Error& err) {
  {
    std::lock_guard lock(doneMu_);
    if (!closingError_) closingError_ = err;
    done_ = true;
  }
  doneCv_.notify_all();
  conn_->Interrupt();
}

Error Client::Wait() {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_; });
  return closingError_.value_or(ErrCanceled);
}

void Client::Interrupt() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(doneMu_);
    if (!closingError_) closingError_ = ErrCanceled;
    done_ = true;
  }
  doneCv_.notify_all();
  {
    // Not dialled yet: a dial still to come sees closed_ and ends at once.
    std::lock_guard connLock(connMu_);
    if (!conn_) return;
  }
  // TEARDOWN best-effort so that the camera frees the session slot at once;
  // one non-blocking write, never a wait for the reply.
  std::unique_lock lock(requestMu_, std::try_to_lock);
  if (lock.owns_lock() && playing_ && !session_.empty()) {
    Request req{"TEARDOWN", playUri_, {}, {}};
    stamp(req);
    conn_->TryWrite(req.Serialize());
  }
  if (lock.owns_lock()) lock.unlock();
  std::lock_guard connLock(connMu_);
  conn_->Interrupt();
}

void Client::Close() {
  std::lock_guard closeLock(closeMu_);
  Interrupt();
  {
    // A request still running on another thread ends at once (its socket is
    // interrupted); wait for it so the connection is never freed under it. No
    // task starts after it: Play checks closed_ under the same lock.
    std::lock_guard lock(requestMu_);
  }
  tasks_->Join();
}

}  // namespace nvr::rtsp
