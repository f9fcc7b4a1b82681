/*
 * Serves camera video to RTSP readers. DESCRIBE answers from a cached description stream, SETUP
 * builds a stream for the one reader and parks it as pending, and PLAY attaches that reader to a
 * forwarder, which copies one hub subscription to its readers. Closing a session undoes the stage
 * it had reached. mu_ guards the description, pending and reader tables, fwdMu_ the forwarder
 * table with starting and stopping, and a forwarder's own mu its reader list. Where they nest,
 * fwdMu_ comes first, so mu_ must be released before taking it.
 */
#include "server/internal/streaming/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "server/internal/streaming/picture.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/codec/rtp_keyframe.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/time.h"

namespace nvr::streaming {
namespace {

namespace sdp = rtsp::sdp;

// Packets written to a reader's stream at once.
constexpr size_t kMaxBatch = 64;

// Passes calls straight on to the subscriber, which it holds by reference and which must therefore
// outlive it.
class captureForRelay final : public RelayCapture {
 public:
  explicit captureForRelay(capture::StreamSubscriber& cap) : cap_(cap) {}
  bool IsCapturing(const models::UUID& id) override { return cap_.IsCapturing(id); }
  Result<std::shared_ptr<capture::RTPQueue>> Subscribe(const models::UUID& id,
                                                       const std::string& sub) override {
    return cap_.Subscribe(id, sub);
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeSub(const models::UUID& id,
                                                          const std::string& sub) override {
    return cap_.SubscribeSub(id, sub);
  }
  void Unsubscribe(const models::UUID& id, const std::string& sub) override {
    cap_.Unsubscribe(id, sub);
  }
  void UnsubscribeSub(const models::UUID& id, const std::string& sub) override {
    cap_.UnsubscribeSub(id, sub);
  }
  capture::RawVideoParams VideoParamsRaw(const models::UUID& id) override {
    return cap_.VideoParamsRaw(id);
  }
  capture::RawVideoParams VideoParamsRawSub(const models::UUID& id) override {
    return cap_.VideoParamsRawSub(id);
  }

 private:
  capture::StreamSubscriber& cap_;
};

std::string text(const capture::Bytes& b) { return std::string(b.begin(), b.end()); }

// The single video media of every relay description.
sdp::Session buildMedia(const capture::RawVideoParams& params) {
  // The tuple's order is codec, VPS, SPS, PPS; the VPS is used for H.265 only.
  const auto& [codec, vps, sps, pps] = params;
  sdp::Session s;
  s.name = "Stream";
  s.control = "*";
  sdp::Format f = codec == capture::VideoCodec::H265
                      ? sdp::H265Format(96, text(vps), text(sps), text(pps))
                      : sdp::H264Format(96, text(sps), text(pps));
  // Callers take the address of medias[0] without a check, so this entry must be present even when
  // the parameter sets are empty.
  s.medias.push_back(sdp::Media{0, "video", "RTP/AVP", "trackID=0", {std::move(f)}});
  return s;
}

// An empty SPS is the sign used here that a stream's parameter sets are not known yet.
const capture::Bytes& spsOf(const capture::RawVideoParams& p) { return std::get<2>(p); }

// The UUID parser's own words.
Error uuidError(std::string_view t) {
  // A 36-character text with a bad digit gives "invalid UUID format", while "abc" gives "invalid
  // UUID length: 3".
  bool knownLength = t.size() == 32 || t.size() == 36 || t.size() == 38 || t.size() == 45;
  return knownLength ? Error("invalid UUID format") : Errorf("invalid UUID length: {}", t.size());
}

}  // namespace

std::unique_ptr<RelayCapture> CaptureForRelay(capture::StreamSubscriber& cap) {
  return std::make_unique<captureForRelay>(cap);
}

// "/cameras/<id>/sub" splits into three parts and selects the sub-stream; without the last part it
// is the main stream. A trailing slash adds an empty part, so "/cameras/<id>/" is refused as a bad
// segment.
Result<CameraPath> parseCameraPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> parts;
  // The text after the last slash is pushed before the loop ends, so parts has at least one
  // element even for an empty path.
  for (std::string_view rest = path;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (parts.size() < 2 || parts[0] != "cameras") {
    return Fail(Errorf("invalid path {}, expected /cameras/{{id}}[/sub]", Quote(path)));
  }
  auto id = models::UUID::Parse(parts[1]);
  // The ID is judged before the number of segments, so a path wrong in both ways reports the ID.
  if (!id) return Fail(uuidError(parts[1]));
  if (parts.size() == 2) return CameraPath{*id, false};
  if (parts.size() > 3) return Fail(Errorf("invalid path {}: too many segments", Quote(path)));
  if (parts[2] != "sub") {
    return Fail(Errorf("invalid path segment {}, expected \"sub\"", Quote(parts[2])));
  }
  return CameraPath{*id, true};
}

// The server options copy addr and addr_ then takes it by move, so srv_ has to be declared, and
// thereby initialised, before addr_.
RTSPRelay::RTSPRelay(net::Runtime& rt, RelayCapture& cap, const ClusterSecret& secret,
                     log::Logger log, std::string addr, RelayOptions opts)
    : cap_(cap),
      secret_(secret),
      log_(std::move(log)),
      srv_(rt, rtsp::ServerOptions{.addr = addr,
                                   .handler = this,
                                   .limits = opts.limits,
                                   .budget = std::move(opts.budget),
                                   .on_shed = std::move(opts.on_shed)}),
      addr_(std::move(addr)) {}

RTSPRelay::~RTSPRelay() { Stop(); }

std::unique_ptr<RTSPRelay> NewRTSPRelay(net::Runtime& rt, RelayCapture& cap,
                                        const ClusterSecret& secret, log::Logger log,
                                        std::string addr, RelayOptions opts) {
  return std::make_unique<RTSPRelay>(rt, cap, secret, std::move(log), std::move(addr),
                                     std::move(opts));
}

Status RTSPRelay::Start() {
  log_.Info("RTSP relay starting", {{"addr", addr_}});
  return srv_.Start();
}

// May be called repeatedly. stopMu_ is held to the end, so a concurrent second caller returns only
// after the first has finished. The server stops first, then the forwarders, and the streams are
// closed once no forwarding task is left to write.
void RTSPRelay::Stop() {
  std::lock_guard stopLock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  srv_.Stop();  // OnSessionClose takes every playing reader off its forwarder
  {
    std::lock_guard fwdLock(fwdMu_);
    for (auto& [_, f] : forwarders_) stopForwarder(*f);
    forwarders_.clear();
  }
  wg_.Join();
  std::lock_guard lock(mu_);
  for (auto& [_, p] : pending_) p.stream->Close();
  pending_.clear();
  for (auto& [_, s] : streams_) s.descStream->Close();
  streams_.clear();
}

void RTSPRelay::OnConnOpen(const rtsp::ServerConn& conn) {
  readerLines_.Log(log_, log::Level::Debug, "rtsp relay conn opened", {{"remote", conn.Remote()}});
}

// Among the reasons: a deadline to send a request or to authenticate missed.
void RTSPRelay::OnConnClose(const rtsp::ServerConn& conn, const Error& why) {
  readerLines_.Log(log_, log::Level::Debug, "rtsp relay conn closed",
                   {{"remote", conn.Remote()}, {"reason", why.Message()}});
}

std::optional<std::string> RTSPRelay::ExpectedPassword(const rtsp::RequestCtx& ctx) {
  auto p = parseCameraPath(ctx.path);
  if (!p) return std::nullopt;
  std::string secret = secret_.Current();
  // Without a secret the password would be one anybody can compute.
  if (secret.empty()) return RandomText(43);
  // Only the camera ID enters the password, so it is the same for the camera's main and sub
  // streams.
  return media::RelayPassword(secret, p->cameraID.String());
}

// The second value tells whether main-stream parameters stand in for a sub-stream whose SPS is
// still empty. A main-stream request never sets it.
RTSPRelay::resolved RTSPRelay::resolveVideoParams(bool isSub, const models::UUID& id) {
  if (!isSub) return {cap_.VideoParamsRaw(id), false};
  capture::RawVideoParams sub = cap_.VideoParamsRawSub(id);
  if (!spsOf(sub).empty()) return {std::move(sub), false};
  return {cap_.VideoParamsRaw(id), true};
}

Result<std::shared_ptr<rtsp::ServerStream>> RTSPRelay::newStream(
    const capture::RawVideoParams& params) {
  auto s = std::make_shared<rtsp::ServerStream>(srv_, buildMedia(params));
  if (auto st = s->Init(); !st) return Fail(st.error());
  return s;
}

// The caller holds mu_. A cached description is reused while its parameters still match. For
// example, a sub-stream first described with main-stream parameters is closed and rebuilt once its
// own, different SPS is known.
Result<RTSPRelay::relayStream> RTSPRelay::getOrCreateStream(bool isSub, const models::UUID& id) {
  streamKey key{id, isSub};
  auto it = streams_.find(key);
  if (it != streams_.end()) {
    // A camera that stopped keeps its description; its readers fail at PLAY.
    if (!cap_.IsCapturing(id)) return it->second;
    resolved now = resolveVideoParams(isSub, id);
    if (now.params == it->second.params) return it->second;
    if (it->second.fallback && !now.fallback) {
      readerLines_.Log(log_, log::Level::Debug,
                       "rtsp relay upgrading fallback sub-stream to real params",
                       {{"camera", id.String()}});
    }
    it->second.descStream->Close();
    streams_.erase(it);
  }
  if (!cap_.IsCapturing(id)) return Fail(Errorf("camera {} is not capturing", id.String()));
  resolved r = resolveVideoParams(isSub, id);
  if (r.fallback) {
    readerLines_.Log(
        log_, log::Level::Warn,
        "rtsp relay: sub-stream params not ready, using main-stream params as fallback",
        {{"camera", id.String()}});
  }
  auto stream = newStream(r.params);
  if (!stream) return Fail(Wrap("init stream", stream.error()));
  // The media pointer refers into the stream's own description, so the stream is kept beside it.
  relayStream rs{id, r.params, *stream, &(*stream)->Description().medias[0], r.fallback};
  // A description without parameter sets serves this request only, so that
  // the next one describes the codec the camera turns out to send.
  if (!spsOf(r.params).empty()) streams_.emplace(key, rs);
  return rs;
}

std::pair<int, std::shared_ptr<rtsp::ServerStream>> RTSPRelay::OnDescribe(
    const rtsp::RequestCtx& ctx) {
  auto p = parseCameraPath(ctx.path);
  if (!p) return {400, nullptr};
  std::lock_guard lock(mu_);
  auto s = getOrCreateStream(p->isSub, p->cameraID);
  if (!s) return {404, nullptr};
  return {200, s->descStream};
}

std::pair<int, std::shared_ptr<rtsp::ServerStream>> RTSPRelay::OnSetup(
    const rtsp::RequestCtx& ctx) {
  auto p = parseCameraPath(ctx.path);
  if (!p) return {400, nullptr};
  std::unique_lock lock(mu_);
  // A further SETUP of a pending session gets the stream built by the first, not a second one that
  // would replace it.
  if (auto it = pending_.find(ctx.session); it != pending_.end()) return {200, it->second.stream};
  auto shared = getOrCreateStream(p->isSub, p->cameraID);
  if (!shared) return {404, nullptr};
  capture::VideoCodec codec = std::get<0>(shared->params);
  // Building the stream happens without mu_, so other requests can use the tables meanwhile.
  lock.unlock();

  // The reader's own stream, with the parameter sets of this moment.
  capture::RawVideoParams params = cap_.VideoParamsRaw(p->cameraID);
  if (p->isSub) {
    if (auto sub = cap_.VideoParamsRawSub(p->cameraID); !spsOf(sub).empty()) params = sub;
  }
  // The codec stays that of the shared description, even if the camera's current parameters name
  // another. It is also what the forwarder later uses to recognise this reader's keyframes.
  std::get<0>(params) = codec;
  auto stream = newStream(params);
  if (!stream) {
    return {500, nullptr};
  }
  lock.lock();
  pending_[ctx.session] =
      pendingReader{p->cameraID, p->isSub, codec, *stream, &(*stream)->Description().medias[0]};
  return {200, *stream};
}

int RTSPRelay::OnPlay(const rtsp::RequestCtx& ctx) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(ctx.session);
  if (!ctx.session || it == pending_.end()) return 500;
  // Copied because the entry is used after mu_ is released, which has to happen before fwdMu_ is
  // taken.
  pendingReader pr = it->second;
  lock.unlock();

  // Held from the lookup until the reader is registered. Otherwise the last other reader could
  // leave in between and stop the forwarder just chosen.
  std::lock_guard fwdLock(fwdMu_);
  auto fwd = forwarderFor({pr.cameraID, pr.isSub});
  // Without a subscription the session is no longer pending and its stream is closed, so another
  // PLAY would need a new SETUP.
  if (!fwd) {
    lock.lock();
    pending_.erase(ctx.session);
    lock.unlock();
    pr.stream->Close();
    readerLines_.Log(
        log_, log::Level::Warn, "rtsp relay subscribe failed",
        {{"camera", pr.cameraID.String()}, {"sub", pr.isSub}, {"err", fwd.error().Message()}});
    return 404;
  }
  {
    std::lock_guard readersLock((*fwd)->mu);
    (*fwd)->readers.push_back({ctx.session, pr.stream, pr.media, pr.codec});
  }
  lock.lock();
  pending_.erase(ctx.session);
  // From here OnSessionClose finds the session as a reader and knows which forwarder to take it
  // off.
  readers_.emplace(ctx.session, readerInfo{*fwd, pr.stream});
  lock.unlock();
  readerLines_.Log(log_, log::Level::Info, "rtsp relay play started",
                   {{"camera", pr.cameraID.String()},
                    {"sub_stream", pr.isSub},
                    {"subscriber", (*fwd)->subscriberID}});
  return 200;
}

// The caller holds fwdMu_, so two readers arriving together for the same key share one
// subscription.
Result<std::shared_ptr<RTSPRelay::forwarder>> RTSPRelay::forwarderFor(const streamKey& key) {
  if (auto it = forwarders_.find(key); it != forwarders_.end()) {
    if (!it->second->queue->Closed() && !it->second->doneCh.Done()) return it->second;
    // Its hub queue closed (the capture stopped) or its task failed; its
    // readers keep it until they leave, and new readers get a subscription
    // of their own.
    forwarders_.erase(it);
  }
  auto f = std::make_shared<forwarder>();
  f->key = key;
  // A fresh ID for each subscription lets a replaced forwarder unsubscribe later without ending
  // its successor's subscription to the same camera.
  f->subscriberID = "rtsp-relay-" + NewUUID().substr(0, 8);
  auto queue = key.isSub ? cap_.SubscribeSub(key.cameraID, f->subscriberID)
                         : cap_.Subscribe(key.cameraID, f->subscriberID);
  if (!queue) return Fail(queue.error());
  f->queue = *queue;
  forwarders_.emplace(key, f);
  // The task holds its own reference, so the forwarder outlives its removal from the table for as
  // long as the task runs.
  wg_.Go(log_, "rtsp relay forward", [this, f] { forwardPackets(*f); });
  return f;
}

// Call with fwdMu_ held but never with f.mu: the task may need f.mu to finish its current batch,
// and the wait would then not end. It does not take fwdMu_. Unsubscribing follows the wait, when
// the task no longer reads the queue.
void RTSPRelay::stopForwarder(forwarder& f) {
  f.stopCh.Cancel();
  f.doneCh.Wait();
  if (f.key.isSub) {
    cap_.UnsubscribeSub(f.key.cameraID, f.subscriberID);
  } else {
    cap_.Unsubscribe(f.key.cameraID, f.subscriberID);
  }
}

void RTSPRelay::forwardPackets(forwarder& f) {
  uint64_t pictures = 0;
  // stopForwarder waits on this context, so it has to be cancelled on each way out of the
  // function.
  struct ended {
    const Context& done;
    ~ended() { done.Cancel(); }  // also after a fault
  } signalDone{f.doneCh};
  std::vector<codec::SharedRtpPacket> batch;
  for (;;) {
    // A picture goes out in one write per reader.
    if (ChanStatus got = RecvPicture(*f.queue, f.stopCh, kMaxBatch, batch); got != ChanStatus::Ok) {
      readerLines_.Log(log_, log::Level::Debug,
                       got == ChanStatus::Closed && !f.stopCh.Done()
                           ? "rtsp relay forward stopped: hub channel closed"
                           : "rtsp relay forward stopped: last reader gone",
                       {{"camera", f.key.cameraID.String()},
                        {"sub", f.key.isSub},
                        {"subscriber", f.subscriberID},
                        {"pictures", pictures}});
      return;
    }
    // Counts batches rather than exact pictures: one of 150 packets needs at least three batches
    // of up to 64, and several short queued pictures can share one.
    ++pictures;
    // Held during the writes, so once OnSessionClose has removed a reader under this lock, no
    // further packet goes to its stream.
    std::lock_guard lock(f.mu);
    for (forwarder::reader& r : f.readers) {
      std::span<const codec::SharedRtpPacket> out(batch);
      if (!r.gotKeyframe) {
        // Each reader starts at a keyframe of its own.
        auto start = std::ranges::find_if(batch, [&](const codec::SharedRtpPacket& p) {
          return codec::RTPIsKeyframeStart(p->payload, r.codec);
        });
        // The reader gets nothing from this batch and is tested again on the next.
        if (start == batch.end()) continue;
        r.gotKeyframe = true;
        readerLines_.Log(log_, log::Level::Debug,
                         "rtsp relay forward: first keyframe, streaming to reader");
        // With five packets and the keyframe starting at index 2, this reader gets the last three,
        // while readers already running get all five.
        out = out.subspan(size_t(start - batch.begin()));
      }
      r.stream->WritePacketsRTP(*r.media, out);
    }
  }
}

// A session is either pending or playing; one in neither table, such as after DESCRIBE alone,
// needs no cleanup here.
void RTSPRelay::OnSessionClose(rtsp::ServerSession& session) {
  std::unique_lock lock(mu_);
  if (auto it = pending_.find(&session); it != pending_.end()) {
    it->second.stream->Close();
    pending_.erase(it);
    return;
  }
  auto it = readers_.find(&session);
  if (it == readers_.end()) return;
  readerInfo r = std::move(it->second);
  readers_.erase(it);
  lock.unlock();
  {
    std::lock_guard fwdLock(fwdMu_);
    bool last = false;
    {
      std::lock_guard readersLock(r.fwd->mu);
      std::erase_if(r.fwd->readers, [&](const auto& x) { return x.session == &session; });
      // Decided under the readers' lock, but acted on after its release so that the forwarding
      // task can finish. fwdMu_ keeps a new reader from joining in between.
      last = r.fwd->readers.empty();
    }
    // The last reader of a stream ends its subscription.
    if (last) {
      // The key may already belong to a replacement forwarder, made after this one's queue closed.
      // Comparing pointers leaves that one in place, while the old one is still stopped and
      // unsubscribed.
      if (auto f = forwarders_.find(r.fwd->key); f != forwarders_.end() && f->second == r.fwd) {
        forwarders_.erase(f);
      }
      stopForwarder(*r.fwd);
    }
  }
  // Closed only after the reader is off the forwarder's list, so no write can follow.
  r.stream->Close();
  readerLines_.Log(log_, log::Level::Debug, "rtsp relay reader removed",
                   {{"camera", r.fwd->key.cameraID.String()}, {"sub", r.fwd->key.isSub}});
}

}  // namespace nvr::streaming
