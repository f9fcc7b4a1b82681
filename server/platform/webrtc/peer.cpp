#include "server/platform/webrtc/peer.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "server/platform/core/guard.h"
#include "server/platform/core/url_text.h"
#include "server/platform/webrtc/ice_agent.h"
#include "server/platform/webrtc/offer.h"

namespace nvr::webrtc {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{500};
// The RTP session says goodbye to a sender of ours that has sent nothing for
// 5 s, unless it is the session's one suggested SSRC. A camera's first
// keyframe may come later than that, and a camera may pause.
constexpr std::chrono::seconds kKeepAliveAfter{2};

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }
}  // namespace

std::string_view IceStateName(IceState s) {
  switch (s) {
    case IceState::New:
      return "new";
    case IceState::Checking:
      return "checking";
    case IceState::Connected:
      return "connected";
    case IceState::Completed:
      return "completed";
    case IceState::Failed:
      return "failed";
    case IceState::Disconnected:
      return "disconnected";
    case IceState::Closed:
      return "closed";
  }
  return "unknown";
}

std::string TurnURL(const TurnServer& t) {
  // User names are "expiry:tag" and credentials Base64: ':', '+', '/' and '='
  // must not reach webrtcbin's URL parser unescaped.
  constexpr std::string_view keep = "-._~";
  return std::string(t.tls ? "turns://" : "turn://") + PercentEncode(t.user, keep) + ":" +
         PercentEncode(t.credential, keep) + "@" + t.host + ":" + std::to_string(t.port) +
         "?transport=" + (t.transport.empty() ? "udp" : t.transport);
}

Status InitGStreamer() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = Error(std::string("gstreamer init: ") + (err ? err->message : "unknown error"));
      if (err) g_error_free(err);
      return;
    }
    for (const char* name : {"webrtcbin"}) {
      if (GstElementFactory* f = gst_element_factory_find(name)) {
        gst_object_unref(f);
      } else {
        failure = Error(std::string("gstreamer element missing: ") + name);
        return;
      }
    }
  });
  if (failure) return Fail(*failure);
  return Ok();
}

struct Peer::Impl {
  // One track's sending end: our own source pad, linked to webrtcbin. A
  // packet goes down on the writer's thread, with no queue and no thread of
  // its own in between.
  struct Sender {
    GstPad* src = nullptr;
    GstCaps* caps = nullptr;  // the track's, with its SSRC
    uint8_t pt = 0;           // negotiated
    uint32_t ssrc = 0;
    int clockRate = 0;
    // One push at a time: a writer's or the keep-alive's. Guards what follows.
    std::mutex mu;
    Clock::time_point lastPush;
    // The last written packet's, and when it went down.
    uint16_t seq = 0;
    uint32_t ts = 0;
    Clock::time_point tsAt;
    bool wrote = false;
  };

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::array<Sender, 2> senders;  // video, audio
  // Probes that drop our marked packets as they leave the RTP session.
  std::vector<std::pair<GstPad*, gulong>> dropProbes;
  GstClock* clock = nullptr;
  GstClockTime baseTime = 0;
  std::vector<gulong> handlers;
  GstElement* rtpbin = nullptr;  // our reference
  gulong rtpbinHandler = 0;
  // The RTP session (bundle's, session 0) and its sending input; our references.
  GObject* session = nullptr;
  gulong sessionHandler = 0;
  GstPad* sessionInput = nullptr;

  // Writers hold it shared; Close takes it alone to tear the pipeline down.
  std::shared_mutex closeMu;
  bool closed = false;
  // One Close at a time; set once it has begun, so that no write starts.
  std::mutex closingMu;
  std::atomic<bool> closing{false};
  std::atomic<bool> pipelineFailed{false};

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::function<void(IceState)> onIce;
  IceState state = IceState::New;
  bool gathered = false;
  bool answered = false;
  // ICE and DTLS both up once: the viewer can take our packets.
  bool everConnected = false;
  bool reportedFailure = false;
  bool stopWatch = false;
  Clock::time_point answeredAt, disconnectedAt, connectedAt;
  // Steady-clock nanoseconds: the viewer's last RTCP, and our last packet.
  std::atomic<int64_t> lastRtcp{0}, lastWrite{0};
  std::chrono::milliseconds timeout{30'000};
  TaskGroup tasks;

  Status push(Sender& s, std::span<const uint8_t> rtp, bool marked);
  Status watchNewSenders();
  void primeSenders();
  void keepSendersAlive();

  void report(IceState s) {
    std::function<void(IceState)> fn;
    {
      std::lock_guard lock(mu);
      // Once failed by our own timeout, the connection is over for the owner.
      if (reportedFailure) return;
      if (s == IceState::Failed) reportedFailure = true;
      state = s;
      if (s == IceState::Disconnected) disconnectedAt = Clock::now();
      fn = onIce;
    }
    cv.notify_all();
    if (fn) fn(s);
  }

  void connectionUp() {
    {
      std::lock_guard lock(mu);
      if (everConnected) return;
      everConnected = true;
      connectedAt = Clock::now();
    }
    cv.notify_all();
  }

  // The moment the viewer was last heard of: its RTCP, or the connection.
  Clock::time_point lastSignOfLife() const {
    return std::max(connectedAt, Clock::time_point(Clock::duration(lastRtcp.load())));
  }

  // Under mu: the connection is over for its owner. Until ICE and DTLS are
  // both up it fails at `timeout` after the answer, whatever ICE does: an
  // offer without candidates, or one whose viewer has gone, never gets
  // libnice to fail. Once up, it fails after `timeout` disconnected, or when
  // a viewer has sent no RTCP for `timeout` while we kept sending: libnice
  // notices a vanished viewer only after its keepalive checks time out
  // (about 50 s), and a receiver reports every few seconds.
  bool expired(Clock::time_point now) const {
    if (!everConnected) return now >= answeredAt + timeout;
    if (state == IceState::Disconnected) return now >= disconnectedAt + timeout;
    Clock::time_point life = lastSignOfLife();
    return now >= life + timeout &&
           Clock::time_point(Clock::duration(lastWrite.load())) > life + kPollStep;
  }

  // The watchdog only keeps time: nothing it does waits for the pipeline,
  // whose sending path may hold a push until DTLS is up.
  void watch() {
    std::unique_lock lock(mu);
    while (!stopWatch && !reportedFailure && !expired(Clock::now())) {
      cv.wait_for(lock, kPollStep, [&] { return stopWatch; });
    }
    if (stopWatch || reportedFailure) return;
    lock.unlock();
    report(IceState::Failed);
  }

  // Keeps idle senders alive until Close. Its push may wait behind a write
  // the pipeline holds; stopping the pipeline ends both.
  void keepAlive() {
    std::unique_lock lock(mu);
    while (!stopWatch) {
      lock.unlock();
      keepSendersAlive();
      lock.lock();
      cv.wait_for(lock, kPollStep, [&] { return stopWatch; });
    }
  }
};

namespace {

IceState fromGst(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceState::Closed;
  }
  return IceState::Failed;
}

void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer user) {
  GstWebRTCICEConnectionState s{};
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  static_cast<Peer::Impl*>(user)->report(fromGst(s));
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer user) {
  GstWebRTCPeerConnectionState s{};
  g_object_get(webrtc, "connection-state", &s, nullptr);
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    static_cast<Peer::Impl*>(user)->connectionUp();
  }
}

void onIceGatheringState(GstElement* webrtc, GParamSpec*, gpointer user) {
  auto* p = static_cast<Peer::Impl*>(user);
  GstWebRTCICEGatheringState s{};
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  {
    std::lock_guard lock(p->mu);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) p->gathered = true;
  }
  p->cv.notify_all();
}

// Every RTCP packet from the viewer marks its SSRC active.
void onSsrcActive(GstElement*, guint, guint, gpointer user) {
  static_cast<Peer::Impl*>(user)->lastRtcp.store(nowNs());
}

// Runs on streaming threads: it only sets the flag. Every message is dropped
// here, since nobody pops this bus; a dropped message is the handler's to
// unref, and one kept holds its source element, and with it the pipeline's
// sockets, for good.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer user) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    static_cast<Peer::Impl*>(user)->pipelineFailed.store(true);
  }
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// The promise's reply, or its error text.
Result<const GstStructure*> await(GstPromise* promise, std::string_view step) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return Fail(std::string(step) + ": no reply");
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = std::string(step) + ": " + (err ? err->message : "failed");
    if (err) g_error_free(err);
    return Fail(text);
  }
  return reply;
}

Status setDescription(GstElement* webrtc, const char* signal, GstWebRTCSDPType type,
                      GstSDPMessage* sdp, std::string_view step) {
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, desc, promise);
  auto reply = await(promise, step);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  if (!reply) return Fail(reply.error());
  return Ok();
}

struct TrackSpec {
  const char* media;
  const char* encoding;
  int clockRate;
  uint8_t pt;
  uint32_t ssrc;
};

// The sender's source pad with the track's caps, linked to a new sink pad
// whose transceiver only sends. The ssrc field must be a guint, or webrtcbin
// ignores it.
Status addTrack(Peer::Impl& p, const TrackSpec& t, Peer::Impl::Sender& s) {
  GstCaps* caps =
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, t.media, "encoding-name",
                          G_TYPE_STRING, t.encoding, "clock-rate", G_TYPE_INT, t.clockRate,
                          "payload", G_TYPE_INT, int(t.pt), "ssrc", G_TYPE_UINT, t.ssrc, nullptr);
  if (std::string_view(t.encoding) == "H264") {
    gst_caps_set_simple(caps, "packetization-mode", G_TYPE_STRING, "1", nullptr);
  }
  GstPad* src = gst_pad_new(t.media, GST_PAD_SRC);
  gst_pad_set_active(src, TRUE);
  GstPad* sink = gst_element_request_pad_simple(p.webrtc, "sink_%u");
  if (!sink) {
    gst_caps_unref(caps);
    gst_object_unref(src);
    return Fail("request webrtcbin sink pad");
  }
  GstPadLinkReturn linked = gst_pad_link(src, sink);
  if (linked != GST_PAD_LINK_OK) {
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_caps_unref(caps);
    return Fail(std::string("link ") + t.media + " source: " + gst_pad_link_get_name(linked));
  }
  GstWebRTCRTPTransceiver* tr = nullptr;
  g_object_get(sink, "transceiver", &tr, nullptr);
  gst_object_unref(sink);
  if (!tr) {
    gst_caps_unref(caps);
    gst_object_unref(src);
    return Fail(std::string("no transceiver for ") + t.media);
  }
  // The offer is matched against the codec preferences when they are set;
  // otherwise against caps queried from the pad, which is racy while the
  // pipeline starts (an unmatched offer gets new, silent transceivers).
  g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               caps, nullptr);
  gst_object_unref(tr);
  // Sticky: they reach webrtcbin with the first packet.
  std::string stream = std::string("nvr-") + t.media;
  gst_pad_push_event(src, gst_event_new_stream_start(stream.c_str()));
  gst_pad_push_event(src, gst_event_new_caps(caps));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));
  s.src = src;
  s.caps = caps;
  return Ok();
}

}  // namespace

Peer::Peer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Peer::~Peer() { Close(); }

Result<std::unique_ptr<Peer>> Peer::Answer(const Context& ctx, std::string_view offer_sdp,
                                           PeerOptions opts) {
  if (auto st = InitGStreamer(); !st) return Fail(st.error());
  auto choice = ParseOffer(offer_sdp, opts.profile_level_id);
  if (!choice) return Fail(choice.error());
  // Nothing to gather for: the wait below would never end.
  if (choice->media.empty()) return Fail("offer has no media");

  std::unique_ptr<Peer> peer(new Peer(std::make_unique<Impl>()));  // closes on every failure
  Impl& p = *peer->impl_;
  p.timeout = opts.ice_timeout;
  p.pipeline = gst_pipeline_new(nullptr);
  p.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!p.pipeline || !p.webrtc) return Fail("create webrtcbin");
  gst_bin_add(GST_BIN(p.pipeline), p.webrtc);
  gst_util_set_object_arg(G_OBJECT(p.webrtc), "bundle-policy", "max-bundle");
  if (!opts.stun_url.empty()) {
    g_object_set(p.webrtc, "stun-server", opts.stun_url.c_str(), nullptr);
  }
  for (const TurnServer& t : opts.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(p.webrtc, "add-turn-server", TurnURL(t).c_str(), &added);
    if (!added) return Fail("add turn server " + t.host);
  }
  if (auto st = ConfigureIceAgent(p.webrtc, opts.local_addresses); !st) return Fail(st.error());

  // Pads are linked before the offer is set, in the offer's m-line order:
  // pads linked later give an inactive answer.
  for (MediaKind k : choice->media) {
    bool video = k == MediaKind::Video;
    std::optional<uint8_t> pt = video ? choice->video_pt : choice->audio_pt;
    Impl::Sender& s = p.senders[video ? 0 : 1];
    if (!pt || s.src) continue;
    TrackSpec t = video ? TrackSpec{"video", "H264", 90000, *pt, opts.video_ssrc}
                        : TrackSpec{"audio", "OPUS", 48000, *pt, opts.audio_ssrc};
    if (auto st = addTrack(p, t, s); !st) return Fail(st.error());
    s.pt = t.pt;
    s.ssrc = t.ssrc;
    s.clockRate = t.clockRate;
    (video ? peer->videoPT_ : peer->audioPT_) = pt;
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(p.pipeline));
  gst_bus_set_sync_handler(bus, onBusMessage, &p, nullptr);
  gst_object_unref(bus);
  p.handlers.push_back(g_signal_connect(p.webrtc, "notify::ice-connection-state",
                                        G_CALLBACK(onIceConnectionState), &p));
  p.handlers.push_back(g_signal_connect(p.webrtc, "notify::ice-gathering-state",
                                        G_CALLBACK(onIceGatheringState), &p));
  p.handlers.push_back(
      g_signal_connect(p.webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), &p));
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(p.webrtc), "rtpbin");
  if (!rtpbin) return Fail("webrtcbin has no rtpbin");
  p.rtpbinHandler = g_signal_connect(rtpbin, "on-ssrc-active", G_CALLBACK(onSsrcActive), &p);
  p.rtpbin = rtpbin;
  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Fail("start webrtc pipeline");
  }
  // Packets are stamped with the running time, as a live source does.
  p.clock = gst_pipeline_get_clock(GST_PIPELINE(p.pipeline));
  p.baseTime = gst_element_get_base_time(p.pipeline);

  GstSDPMessage* offer = nullptr;
  if (gst_sdp_message_new_from_text(std::string(offer_sdp).c_str(), &offer) != GST_SDP_OK) {
    return Fail("parse offer sdp");
  }
  // The description takes the message.
  if (auto st = setDescription(p.webrtc, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer,
                               "set remote description");
      !st) {
    return Fail(st.error());
  }

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(p.webrtc, "create-answer", nullptr, promise);
  auto reply = await(promise, "create answer");
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply && *reply) {
    gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  gst_promise_unref(promise);
  if (!reply) return Fail(reply.error());
  if (!answer) return Fail("create answer: no answer");
  GstSDPMessage* answerSdp = nullptr;
  gst_sdp_message_copy(answer->sdp, &answerSdp);
  gst_webrtc_session_description_free(answer);
  if (auto st = setDescription(p.webrtc, "set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER,
                               answerSdp, "set local description");
      !st) {
    return Fail(st.error());
  }

  if (auto st = p.watchNewSenders(); !st) return Fail(st.error());
  // One empty packet per track now, before the viewer has our answer, adds
  // both senders to the RTP session; the keep-alive keeps them from timing out.
  p.primeSenders();

  // Gathering has no timeout of its own: only the request's end stops it.
  {
    auto wake = ctx.OnCancel([&p] {
      std::lock_guard lock(p.mu);
      p.cv.notify_all();
    });
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.gathered || ctx.Done(); });
    if (!p.gathered) {
      lock.unlock();
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
    p.answered = true;
    p.answeredAt = Clock::now();
  }

  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(p.webrtc, "local-description", &local, nullptr);
  if (!local) return Fail("no local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  peer->answer_ = text;
  g_free(text);
  gst_webrtc_session_description_free(local);

  p.tasks.Go(nullptr, "webrtc ice watchdog", [&p] { p.watch(); });
  p.tasks.Go(nullptr, "webrtc keep-alive", [&p] { p.keepAlive(); });
  return peer;
}

void Peer::OnIceState(std::function<void(IceState)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onIce = std::move(fn);
}

Status Peer::WriteVideo(std::span<const uint8_t> rtp) { return write(true, rtp); }
Status Peer::WriteAudio(std::span<const uint8_t> rtp) { return write(false, rtp); }

Status Peer::write(bool video, std::span<const uint8_t> rtp) {
  Impl::Sender& s = impl_->senders[video ? 0 : 1];
  std::lock_guard lock(s.mu);
  return impl_->push(s, rtp, false);
}

namespace {
// Marks our own packets: dropped as they leave the session, since the path
// behind it blocks until DTLS is up, and the viewer has no use for them.
constexpr auto kMarked = GstBufferFlags(GST_BUFFER_FLAG_LAST << 8);

GstPadProbeReturn dropMarked(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  return GST_BUFFER_FLAG_IS_SET(buf, kMarked) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// An RTP header without payload.
std::array<uint8_t, 12> emptyPacket(uint16_t seq, uint32_t ts) {
  std::array<uint8_t, 12> h{0x80, 0, uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 0; i < 4; ++i) h[4 + i] = uint8_t(ts >> (24 - 8 * i));
  return h;
}

// The RTP session learns a sender's clock rate only from caps naming its
// SSRC, and webrtcbin's bundle funnel passes none of ours on. Without it, the
// session's first report as that sender asks webrtcbin for the payload's
// caps, dropping its lock to ask in the middle of its walk over its sources:
// a source added meanwhile (the viewer's first RTCP, a sender's first
// packet) changes the table under the walk, and one that grows it leaves the
// walk reading freed memory. So each of our senders gets its track's caps as
// the session adds it, before the packet that added it makes it a sender,
// and no report has to ask. Called on the thread that adds the source (a
// writer's, inside its push) with the session unlocked: it reads only what
// is fixed before the pipeline runs.
void onNewSender(GObject*, GObject* source, gpointer user) {
  auto* p = static_cast<Peer::Impl*>(user);
  guint ssrc = 0;
  g_object_get(source, "ssrc", &ssrc, nullptr);
  for (const Peer::Impl::Sender& s : p->senders) {
    if (!s.caps || s.ssrc != ssrc) continue;
    // The session reads the caps before it passes them on: what the pads
    // further down answer does not matter.
    (void)gst_pad_send_event(p->sessionInput, gst_event_new_caps(s.caps));
  }
}
}  // namespace

Status Peer::Impl::watchNewSenders() {
  GstElement* bin = nullptr;
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &bin);
  if (!bin) return Fail("rtpbin has no session");
  sessionInput = gst_element_get_static_pad(bin, "send_rtp_sink");
  gst_object_unref(bin);
  if (!sessionInput) return Fail("rtp session has no sending input");
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  if (!session) return Fail("rtpbin has no internal session");
  sessionHandler = g_signal_connect(session, "on-new-sender-ssrc", G_CALLBACK(onNewSender), this);
  return Ok();
}

void Peer::Impl::primeSenders() {
  if (!rtpbin) return;
  GstIterator* it = gst_element_iterate_src_pads(rtpbin);
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&v));
    if (g_str_has_prefix(GST_PAD_NAME(pad), "send_rtp_src_")) {
      dropProbes.emplace_back(
          GST_PAD(gst_object_ref(pad)),
          gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, dropMarked, nullptr, nullptr));
    }
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  if (dropProbes.empty()) return;
  for (Sender& s : senders) {
    std::lock_guard lock(s.mu);
    (void)push(s, emptyPacket(0, 0), true);
  }
}

// A sender idle for a while gets an empty packet, marked and dropped, which
// the session counts as sent: the RTP timestamp is where the track's clock
// has got to, so the sender reports stay true. A writer busy on the pad is
// not idle.
void Peer::Impl::keepSendersAlive() {
  if (dropProbes.empty()) return;
  Clock::time_point now = Clock::now();
  for (Sender& s : senders) {
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock || !s.src || now - s.lastPush < kKeepAliveAfter) continue;
    uint32_t ts = 0;
    if (s.wrote) {
      auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now - s.tsAt).count() *
                   s.clockRate / 1'000'000;
      ts = s.ts + uint32_t(ticks);
    }
    (void)push(s, emptyPacket(s.seq, ts), true);
  }
}

// The packet with the negotiated payload type (marker kept) and the track's
// SSRC; the caller holds s.mu. A marked packet goes no further than the
// session and leaves the track's own timing alone.
Status Peer::Impl::push(Sender& s, std::span<const uint8_t> rtp, bool marked) {
  std::shared_lock lock(closeMu);
  if (closed || closing.load()) return Fail("peer connection closed");
  if (pipelineFailed.load()) return Fail("webrtc pipeline failed");
  if (!s.src) return Ok();  // the m-line was answered inactive
  if (rtp.size() < 12) return Fail("short rtp packet");
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, rtp.size(), nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return Fail("map rtp buffer");
  }
  std::copy(rtp.begin(), rtp.end(), map.data);
  // Our internal payload type is not the negotiated one; the marker bit
  // stays. The SSRC is the one the answer announced.
  map.data[1] = uint8_t((map.data[1] & 0x80) | s.pt);
  for (int i = 0; i < 4; ++i) map.data[8 + i] = uint8_t(s.ssrc >> (24 - 8 * i));
  gst_buffer_unmap(buf, &map);
  s.lastPush = Clock::now();
  if (marked) {
    GST_BUFFER_FLAG_SET(buf, kMarked);
  } else {
    s.seq = uint16_t(rtp[2] << 8 | rtp[3]);
    s.ts = uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
    s.tsAt = s.lastPush;
    s.wrote = true;
    lastWrite.store(nowNs(), std::memory_order_relaxed);
  }
  if (clock) GST_BUFFER_PTS(buf) = gst_clock_get_time(clock) - baseTime;
  GstFlowReturn r = gst_pad_push(s.src, buf);  // takes the buffer
  // Until DTLS is up the sending path is not linked yet: those packets go.
  if (r == GST_FLOW_OK || r == GST_FLOW_NOT_LINKED) return Ok();
  return Fail(std::string("push rtp: ") + gst_flow_get_name(r));
}

void Peer::Close() {
  Impl& p = *impl_;
  std::lock_guard once(p.closingMu);
  if (p.closing.exchange(true)) return;
  {
    std::lock_guard lock(p.mu);
    p.stopWatch = true;
  }
  p.cv.notify_all();
  if (p.pipeline) {
    for (gulong h : p.handlers) g_signal_handler_disconnect(p.webrtc, h);
    if (p.rtpbin) g_signal_handler_disconnect(p.rtpbin, p.rtpbinHandler);
    if (p.session) g_signal_handler_disconnect(p.session, p.sessionHandler);
    // A write may be held inside the pipeline, which keeps the sending path
    // blocked until DTLS is up: a viewer that never connects never lets it
    // go, and a keep-alive then waits behind it. Stopping the pipeline
    // flushes its pads, which ends such writes (and fails later ones), so
    // that the keep-alive can be joined and the writers' lock taken.
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
  }
  p.tasks.Join();
  if (!p.pipeline) {
    std::unique_lock lock(p.closeMu);
    p.closed = true;
    if (p.webrtc) gst_object_unref(p.webrtc);
    return;
  }
  std::unique_lock lock(p.closeMu);
  p.closed = true;
  for (auto [pad, id] : p.dropProbes) {
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
  p.dropProbes.clear();
  if (p.rtpbin) gst_object_unref(p.rtpbin);
  if (p.session) g_object_unref(p.session);
  if (p.sessionInput) gst_object_unref(p.sessionInput);
  for (Impl::Sender& s : p.senders) {
    if (s.caps) gst_caps_unref(s.caps);
    s.caps = nullptr;
    if (!s.src) continue;
    gst_pad_set_active(s.src, FALSE);
    gst_object_unref(s.src);
    s.src = nullptr;
  }
  if (p.clock) gst_object_unref(p.clock);
  p.clock = nullptr;
  gst_object_unref(p.pipeline);
  p.pipeline = p.webrtc = p.rtpbin = nullptr;
  p.session = nullptr;
  p.sessionInput = nullptr;
}

}  // namespace nvr::webrtc

// Under LeakSanitizer only (defined here, in the object every user links).
// GLib's library constructor keeps a 16 KiB buffer for the life of the
// process, and webrtcbin's DTLS elements now and then leave an OpenSSL
// context behind when a pipeline stops during the handshake; both are
// reported at exit. Neither library has frame pointers, so the fast unwinder
// stops at g_malloc / CRYPTO_zalloc and the stack cannot tell those from
// other allocations made through them: those are GStreamer's to check, ours
// (C++ allocations) are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libcrypto.so\n";
}

// A program that matched a suppression would otherwise list them on its
// standard error at exit, which the node's users (and its tests) read.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
