/*
 * Runs WebRTC viewing sessions from offer to teardown, feeding each peer connection from the
 * capture's video and audio queues. StartSession takes descriptor places, reserves a table entry,
 * builds the peer, subscribes and commits, undoing what it took when a step fails. A committed
 * session ends by having its context cancelled, whether by the ICE state, the end of its video,
 * StopSession or Stop; its end task then closes the peer, joins the forwarders and clears the
 * entry. The table, the stopped flag and the count of ending sessions are shared under mu_.
 */
#include "server/internal/streaming/streamer.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "server/internal/streaming/streamer_impl.h"
#include "server/platform/codec/rtp_h264.h"
#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::streaming {

// A missing key reads as empty, so an offer without sdp parses here and is refused later, in
// StartSession.
void from_json(const models::Json& j, Offer& v) {
  v.SDP = j.value("sdp", "");
  v.StreamRole = j.value("stream_role", "");
}

void to_json(models::Json& j, const Offer& v) {
  j = models::Json{{"sdp", v.SDP}};
  if (!v.StreamRole.empty()) j["stream_role"] = v.StreamRole;
}

void to_json(models::Json& j, const Answer& v) {
  j = models::Json{{"type", v.Type}, {"sdp", v.SDP}, {"session_id", v.SessionID}};
}

void to_json(models::Json& j, const StreamingMetrics& v) {
  j = models::Json{{"active_sessions", v.ActiveSessions}, {"total_bitrate_bps", v.TotalBitrateBps}};
}

// The table's bound is one of the node's bounds of live sessions.
Error tooManySessions() {
  // Wrapping ErrNodeFull lets a caller test for that identity while the message still names the
  // limit.
  return Error::Wrapping(fmt::format("too many active sessions ({})", kMaxSessions),
                         sessions::ErrNodeFull);
}

streamer::streamer(const Context& appCtx, capture::StreamSubscriber& cap, log::Logger log,
                   ICEConfig iceCfg, StreamerOptions opts)
    : appCtx_(appCtx),
      cap_(cap),
      log_(std::move(log)),
      iceCfg_(std::move(iceCfg)),
      opts_(std::move(opts)) {}

// Stop may give up at its bound. tasks_, the last member declared, is then destroyed first, while
// the mutex and table its tasks use still exist.
streamer::~streamer() { Stop(); }

Status streamer::Start() {
  if (auto st = webrtc::InitGStreamer(); !st) return Fail(Wrap("start webrtc", st.error()));
  return Ok();
}

std::vector<ICEServerConfig> streamer::ICEServers() { return buildICEServers(iceCfg_); }

StreamingMetrics streamer::Metrics() {
  std::lock_guard lock(mu_);
  StreamingMetrics m;
  // A null entry is a session being set up: it uses a place under the limit but is not yet active.
  for (const auto& [id, s] : sessions_) m.ActiveSessions += s != nullptr;
  return m;
}

// Enters a null session under a new id, so sessions being set up count towards the limit: with 499
// entries, two concurrent callers get one place and one error. The caller must follow with commit
// or release.
Result<std::string> streamer::reserve() {
  std::string id = NewUUID();
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("streamer closed");
  if (sessions_.size() >= kMaxSessions) return Fail(tooManySessions());
  sessions_.emplace(id, nullptr);
  return id;
}

// Erases only a null entry; a committed session has to leave through its own teardown.
void streamer::release(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second == nullptr) sessions_.erase(it);
}

// Checks stopped_ under the lock in which Stop sets it and collects the sessions, so a session is
// either in the table for Stop to cancel or refused here.
bool streamer::commit(const std::shared_ptr<session>& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->id);
  if (stopped_ || it == sessions_.end()) return false;
  it->second = s;
  return true;
}

// Moves the session out and erases its entry under one lock, so of two callers just one gets it
// and tears it down.
std::shared_ptr<session> streamer::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second == nullptr) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

// The camera's profile-level-id: hex of SPS bytes 1 to 3, or "".
static std::string profileLevelID(const capture::RawVideoParams& p) {
  const auto& sps = std::get<2>(p);
  if (std::get<0>(p) != capture::VideoCodec::H264 || sps.size() < 4) return "";
  // Byte 0 is the NAL unit header and is skipped: an SPS starting 67 42 00 28 gives "420028".
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sps.data()) + 1, 3));
}

// Takes one ticket for all the descriptors, then a budget lease for each. Everything gathers in
// `held`, so when the third of five leases is refused, its destruction gives back the ticket and
// the first two. A null `live` or `budget` skips that step.
Result<sessionPlaces> streamer::takePlaces(const std::string& userID, const std::string& host,
                                           size_t descriptors) {
  sessionPlaces held;
  if (opts_.live) {
    auto ticket = opts_.live->Take(userID, host, descriptors);
    if (!ticket) return Fail(ticket.error());
    held.live = std::move(*ticket);
  }
  if (opts_.budget) {
    for (size_t i = 0; i < descriptors; ++i) {
      net::BudgetLease place = opts_.budget->TakeExtra();
      if (!place) {
        return Fail(Error::Wrapping(fmt::format("{}: no room for the {} descriptors of a webrtc "
                                                "session in the clients' budget",
                                                sessions::ErrNodeFull.Message(), descriptors),
                                    sessions::ErrNodeFull));
      }
      held.descriptors.push_back(std::move(place));
    }
  }
  return held;
}

Result<Answer> streamer::StartSession(const Context& ctx, const models::UUID& cameraID,
                                      const Offer& offer, const std::string& userID,
                                      const std::string& host) {
  if (offer.SDP.empty()) return Fail("missing sdp in offer");
  if (!cap_.IsCapturing(cameraID)) {
    return Fail(Error::Wrapping(fmt::format("{}: {}", ErrNotCapturing.Message(), cameraID.String()),
                                ErrNotCapturing));
  }
  // Asking for the sub stream of a camera without one falls back to main. The choice is kept in
  // the session, because unsubscribing must reach the same hubs.
  const bool useSub = offer.StreamRole == "sub" && cap_.HasSubStream(cameraID);
  webrtc::PeerOptions po;
  PeerICE ice = peerICEServers(ICEServers());
  po.stun_url = ice.stun_url;
  po.turn = std::move(ice.turn);
  po.local_addresses = opts_.local_addresses;
  // Before anything is built: a session that does not fit costs nothing.
  auto places = takePlaces(userID, host, webrtc::DescriptorsPerPeer(po));
  if (!places) return Fail(places.error());
  auto reserved = reserve();
  if (!reserved) return Fail(reserved.error());
  const std::string id = *reserved;
  // Failures from here on return through this: a reservation left behind would keep using up one
  // of the table's places.
  auto fail = [&](Error e) -> Result<Answer> {
    release(id);
    return Fail(std::move(e));
  };

  for (const std::string& url : ice.ignored) {
    log_.Warn("ice server ignored", {{"url", url}, {"session", id}});
  }
  // Random per session: the answer announces them and the peer stamps them.
  uint64_t ssrcs = RandomUint64();
  // One 64-bit draw serves both streams: 0x0000000500000007 gives video 7 and audio 5.
  po.video_ssrc = uint32_t(ssrcs);
  po.audio_ssrc = uint32_t(ssrcs >> 32);
  po.ice_timeout = opts_.ice_timeout;
  po.profile_level_id =
      profileLevelID(useSub ? cap_.VideoParamsRawSub(cameraID) : cap_.VideoParamsRaw(cameraID));

  auto pc = webrtc::Peer::Answer(ctx, offer.SDP, std::move(po));
  if (!pc) {
    if (ctx.Done()) return fail(pc.error());  // the request's own end, as it is
    return fail(Wrap("create peer connection", pc.error()));
  }

  // The session's context derives from the node's, not the request's, so the end of the request
  // does not end a committed session.
  auto s = std::make_shared<session>(id, cameraID, userID, appCtx_.WithCancel());
  s->useSub = useSub;
  s->pc = std::move(*pc);
  // Until here the local gives the places back on failure; from here Abort does, after closing the
  // connection that uses the descriptors.
  s->places = std::move(*places);
  if (ctx.Done()) {  // the client left while ICE gathered: nobody will get the answer
    s->Abort();
    return fail(ctx.Err().value_or(ErrCanceled));
  }
  log::Logger slog = log_;
  Context sctx = s->ctx;
  // Captures the context and id rather than the session, which owns the peer and would otherwise
  // be kept alive by the peer's own callback. A failure before the commit is not lost: the context
  // stays cancelled, and the end task finishes as soon as it starts.
  s->pc->OnIceState([slog, sctx, id](webrtc::IceState st) {
    slog.Debug("ice state", {{"state", webrtc::IceStateName(st)}, {"session", id}});
    if (st == webrtc::IceState::Failed || st == webrtc::IceState::Closed) sctx.Cancel();
  });

  auto video = useSub ? cap_.SubscribeSub(cameraID, id) : cap_.Subscribe(cameraID, id);
  if (!video) {
    s->Abort();
    return fail(Wrap("subscribe video", video.error()));
  }
  log_.Debug("subscribed to video hub",
             {{"session", id}, {"camera_id", cameraID.String()}, {"sub_stream", useSub}});
  auto audio = useSub ? cap_.SubscribeSubAudio(cameraID, id) : cap_.SubscribeAudio(cameraID, id);
  if (!audio) {
    // Only the video subscription exists at this point, so unsubscribe, which drops both, does not
    // fit.
    useSub ? cap_.UnsubscribeSub(cameraID, id) : cap_.Unsubscribe(cameraID, id);
    s->Abort();
    return fail(Wrap("subscribe audio", audio.error()));
  }
  log_.Debug("subscribed to audio hub", {{"session", id}, {"camera_id", cameraID.String()}});

  // Nor for a client that left since: its session would only wait for its
  // ICE timeout.
  if (ctx.Done() || !commit(s)) {
    // When the request is over, commit is not tried, and the entry is still the null reservation
    // that `fail` can release.
    unsubscribe(*s);
    s->Abort();
    return fail(ctx.Done() ? ctx.Err().value_or(ErrCanceled) : Error("streamer closed"));
  }
  // The end of audio alone does not end the session, unlike the end of video below.
  s->forwarders.Go(log_, "webrtc audio forward", [this, s, q = *audio] { forwardAudio(*s, *q); });
  s->forwarders.Go(log_, "webrtc video forward", [this, s, q = *video] {
    forwardVideo(*s, *q);
    s->ctx.Cancel();  // however it ended, the session ends with it
  });
  endWhenCancelled(s);
  log_.Info("webrtc session started", {{"session", id}, {"camera_id", cameraID.String()}});
  return Answer{.SDP = s->pc->AnswerSdp(), .SessionID = id};
}

void streamer::endWhenCancelled(const std::shared_ptr<session>& s) {
  {
    // Counted before the task starts, so Stop cannot see zero while this end is still to come.
    std::lock_guard lock(mu_);
    ++ending_;
  }
  tasks_.Go(log_, "webrtc session end", [this, s] {
    struct finish {
      streamer* self;
      const std::shared_ptr<session>& s;
      ~finish() {
        // The order matters. Closing the peer releases a write held in the pipeline, which the
        // join would otherwise wait for. Cleanup follows the join because the forwarders still use
        // the queues and the peer. `done` closes last, so whoever it wakes finds the session out
        // of the table and its places given back.
        s->pc->Close();
        s->forwarders.Join();
        self->cleanup(s->id);
        s->done.Close();
        // Stop tests the count under this same lock, so it cannot miss the wake-up.
        std::lock_guard lock(self->mu_);
        --self->ending_;
        self->ended_.notify_all();
      }
    } f{this, s};
    s->ctx.Wait();
  });
}

// Mirrors the subscriptions of StartSession and expects both video and audio to have been made
// under the session's id.
void streamer::unsubscribe(const session& s) {
  if (s.useSub) {
    cap_.UnsubscribeSub(s.cameraID, s.id);
    cap_.UnsubscribeSubAudio(s.cameraID, s.id);
  } else {
    cap_.Unsubscribe(s.cameraID, s.id);
    cap_.UnsubscribeAudio(s.cameraID, s.id);
  }
}

// A second call for the same id finds no entry and returns. The table place is freed first, the
// descriptor places only after the connection is closed.
void streamer::cleanup(const std::string& id) {
  auto s = take(id);
  if (!s) return;
  unsubscribe(*s);
  if (s->pc) s->pc->Close();
  s->places = {};  // its descriptors are closed
  log_.Info("webrtc session closed", {{"session", id}, {"camera_id", s->cameraID.String()}});
}

void streamer::forwardAudio(session& s, capture::RTPQueue& q) {
  for (;;) {
    auto pkt = q.Recv(s.ctx);
    if (!pkt) return;  // the session ended or the capture closed the queue
    // A failed audio write drops that packet and goes on; a failed video write ends the session.
    if (auto st = s.pc->WriteAudio((*pkt)->raw); !st) {
      log_.Debug("write audio rtp", {{"err", st.error()}, {"session", s.id}});
    }
  }
}

// Works in two phases: packets are held back until one contains an IDR, since a decoder cannot
// start in the middle of a picture group, then each is passed on as it comes. It returns when the
// queue closes, the context ends or a write fails, and the caller then cancels the session.
void streamer::forwardVideo(session& s, capture::RTPQueue& q) {
  int64_t received = 0, written = 0, skipped = 0;
  bool waiting = true;
  std::vector<codec::SharedRtpPacket> pending;
  uint32_t prevTS = 0;
  for (;;) {
    auto got = q.Recv(s.ctx);
    if (!got) {
      if (got.error() == ChanStatus::Closed) {
        log_.Debug(
            "video channel closed",
            {{"session", s.id}, {"packets_received", received}, {"packets_written", written}});
      } else {
        log_.Debug("video forwarding stopped (ctx done)", {{"session", s.id},
                                                           {"packets_received", received},
                                                           {"packets_written", written},
                                                           {"skipped_before_keyframe", skipped}});
      }
      return;
    }
    const codec::SharedRtpPacket& pkt = *got;
    ++received;
    if (waiting) {
      // H.264 is the only video a browser session gets; an H.265 stream
      // never passes this test and sends nothing.
      bool idr = codec::H264PayloadContainsIDR(pkt->payload);
      // Logs the first five packets, then each 200th, to keep a long wait from flooding the log.
      // The logged type is the low five bits of the first payload byte: 0x67 shows as 7.
      if (received <= 5 || received % 200 == 0) {
        log_.Debug("waiting for keyframe",
                   {{"session", s.id},
                    {"pkt_num", received},
                    {"has_idr", idr},
                    {"nalu_type", int(pkt->payload.empty() ? 0 : pkt->payload[0] & 0x1F)},
                    {"payload_len", pkt->payload.size()},
                    {"ts", pkt->timestamp},
                    {"seq", pkt->sequence_number}});
      }
      if (!idr) {
        // Packets of one access unit share a timestamp, so just the newest unit is kept: with 100,
        // 100, 200 the third packet drops the first two. This also keeps the buffer small while no
        // keyframe comes.
        if (pkt->timestamp != prevTS) pending.clear();
        pending.push_back(pkt);
        ++skipped;
        prevTS = pkt->timestamp;
        continue;
      }
      // The access unit's earlier packets (parameter sets, first slices) go
      // out ahead of the IDR packet.
      for (const auto& p : pending) {
        // If the IDR packet brings a new timestamp, `pending` holds the unit before it and none of
        // that is sent. A failed write here merely goes uncounted; the write of the IDR packet
        // below decides whether forwarding goes on.
        if (p->timestamp == pkt->timestamp && s.pc->WriteVideo(p->raw)) ++written;
      }
      log_.Debug("first keyframe received, starting video forwarding",
                 {{"session", s.id}, {"skipped_packets", skipped}});
      pending.clear();
      waiting = false;
    }
    if (auto st = s.pc->WriteVideo(pkt->raw); !st) {
      log_.Warn("write video rtp error",
                {{"err", st.error()}, {"session", s.id}, {"packets_written", written}});
      return;
    }
    ++written;
    if (written == 1 || written == 10 || written == 100 || written % 1000 == 0) {
      log_.Debug("video rtp progress", {{"session", s.id},
                                        {"packets_written", written},
                                        {"ts", pkt->timestamp},
                                        {"seq", pkt->sequence_number},
                                        {"marker", pkt->marker},
                                        {"payload_size", pkt->payload.size()}});
    }
  }
}

Status streamer::StopSession(const std::string& sessionID, const std::string& userID) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sessionID);
    // The null check keeps a reservation's missing session from being read. A reservation, another
    // user's session and an unknown id all give the same not-found error.
    if (it != sessions_.end() && it->second && it->second->userID == userID) {
      s = it->second;
      s->ctx.Cancel();
    }
  }
  if (!s) {
    return Fail(Error::Wrapping(fmt::format("{}: {}", ErrSessionNotFound.Message(), sessionID),
                                ErrSessionNotFound));
  }
  // Waits without mu_, which a WebRTC session's end needs to leave the table. Running past the
  // bound still returns Ok: the session is cancelled and goes on ending by itself.
  if (!s->WaitUntil(std::chrono::steady_clock::now() + opts_.stop_wait)) {
    log_.Warn("session still ending", {{"session", sessionID}, {"waited", opts_.stop_wait}});
  }
  return Ok();
}

void streamer::Stop() {
  std::vector<std::shared_ptr<session>> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, s] : sessions_) {
      // A reservation has nothing to cancel yet; its commit will be refused, and StartSession
      // undoes the rest.
      if (!s) continue;
      s->ctx.Cancel();
      open.push_back(s);
    }
  }
  // One bound for the whole stop: the sessions' ends and their tasks.
  const auto deadline = std::chrono::steady_clock::now() + opts_.stop_wait;
  // With a bound of 5 s, a first session taking 3 s leaves 2 s for the others. Past the deadline
  // WaitUntil has no time left and just checks.
  for (auto& s : open) {
    if (!s->WaitUntil(deadline)) {
      log_.Warn("session still ending", {{"session", s->id}, {"waited", opts_.stop_wait}});
    }
  }
  {
    std::unique_lock lock(mu_);
    // The loop above is not enough: a session that was already ending may have left the table
    // before `open` was filled, and an end task closes `done` before it lowers the count.
    if (!ended_.wait_until(lock, deadline, [&] { return ending_ == 0; })) {
      // The destructor still waits for them: their tasks use this object.
      log_.Warn("webrtc sessions still ending",
                {{"sessions", ending_}, {"waited", opts_.stop_wait}});
      return;
    }
  }
  tasks_.Join();  // each has ended and only returns
}

std::unique_ptr<Streamer> New(const Context& appCtx, capture::StreamSubscriber& cap,
                              log::Logger log, ICEConfig iceCfg, StreamerOptions opts) {
  return std::make_unique<streamer>(appCtx, cap, std::move(log), std::move(iceCfg),
                                    std::move(opts));
}

}  // namespace nvr::streaming
