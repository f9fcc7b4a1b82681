/*
 * Runs GStreamer pipelines inside the test process and turns what happens on their threads into
 * counters and lists that a test can poll. A Receiver makes an offer, takes the answer through
 * SetAnswer, and from then on its signal handlers and pad probes record what arrives. RtpSource
 * works the other way and pushes each finished packet into a callback. SessionWatch hooks signals
 * for the whole process, so it has to exist before the webrtcbin it is meant to catch. GStreamer
 * holds raw pointers to these objects, which is why none of them can be copied.
 */
#pragma once

// Test and benchmark peers built from GStreamer itself: a receiving webrtcbin
// that offers recvonly H.264 and Opus like a browser, and live encoders that
// hand out finished RTP packets like a camera's hubs.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/platform/webrtc/ice_agent.h"
#include "server/platform/webrtc/peer.h"

namespace nvr::webrtc::testing {

// A bus handler for pipelines whose messages nobody reads; the message it
// drops is its own to unref.
inline GstBusSyncReply dropMessage(GstBus*, GstMessage* msg, gpointer) {
  gst_message_unref(msg);
  // Dropped here, a message never enters the bus queue, which would otherwise grow for as long as
  // the pipeline runs.
  return GST_BUS_DROP;
}

// The sending side of the RTP session in every webrtcbin created while it
// lives: a Peer keeps its pipeline to itself, so its rtpbin is caught as
// webrtcbin adds it.
class SessionWatch {
 public:
  // An emission hook belongs to a signal and not to one object, so it fires for every bin in the
  // process, even one whose owner never exposes it. Each hook needs its signal id, and the lookup
  // of that id needs the class to exist, which sets the order of the steps.
  SessionWatch() {
    (void)InitGStreamer();
    // A class's signals exist once the class does: in a test that has made
    // no bin or rtpbin yet, the lookups need the classes made first.
    binClass_ = g_type_class_ref(GST_TYPE_BIN);
    addedSignal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    addedHook_ = g_signal_add_emission_hook(addedSignal_, 0, &SessionWatch::onAdded, this, nullptr);
    // The rtpbin type is registered by a plugin, so its GType is known only after the feature is
    // loaded. Loading returns a reference of its own, hence two unrefs at the end.
    GstElementFactory* f = gst_element_factory_find("rtpbin");
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(f)));
    const GType rtpbin = gst_element_factory_get_element_type(loaded);
    rtpbinClass_ = g_type_class_ref(rtpbin);
    ptMapSignal_ = g_signal_lookup("request-pt-map", rtpbin);
    ptMapHook_ = g_signal_add_emission_hook(ptMapSignal_, 0, &SessionWatch::onPtMap, this, nullptr);
    gst_object_unref(loaded);
    gst_object_unref(f);
  }
  ~SessionWatch() {
    // The hooks go first, so that no later emission reaches lists that are being torn down. The
    // class references are held until then because the signals belong to those classes.
    g_signal_remove_emission_hook(ptMapSignal_, ptMapHook_);
    g_signal_remove_emission_hook(addedSignal_, addedHook_);
    g_type_class_unref(rtpbinClass_);
    g_type_class_unref(binClass_);
    // Gives back the reference onAdded took on each rtpbin.
    for (GstElement* b : rtpbins_) gst_object_unref(b);
  }
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // The SSRCs the n-th rtpbin's session sends from, in no order.
  std::vector<uint32_t> InternalSSRCs(size_t n = 0) { return internal(n, nullptr); }
  // Those of them it has sent a sender report as.
  std::vector<uint32_t> ReportedSSRCs(size_t n = 0) { return internal(n, "have-sr"); }

  // The payload types whose caps the watched sessions asked their webrtcbin
  // for, in order.
  std::vector<guint> AskedPayloadTypes() {
    std::lock_guard lock(mu_);
    return askedPTs_;
  }

  // The n-th rtpbin's session 0 (the bundle's), with a reference; null if none.
  GObject* Session(size_t n = 0) {
    std::lock_guard lock(mu_);
    // Indices follow the order in which the rtpbins were added, so 0 is the first one caught under
    // this watch.
    if (n >= rtpbins_.size()) return nullptr;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbins_[n], "get-internal-session", 0u, &session);
    return session;
  }

 private:
  // The internal sources' SSRCs, of those whose boolean statistic `flag` is
  // true when one is given.
  std::vector<uint32_t> internal(size_t n, const char* flag) {
    std::vector<uint32_t> out;
    GObject* session = Session(n);
    if (!session) return out;
    GValueArray* sources = nullptr;
    // The property hands over a copy of the array, freed below. The sources inside belong to the
    // array, so they are read without taking or dropping a reference.
    g_object_get(session, "sources", &sources, nullptr);
    // GValueArray is deprecated in GLib, but it is the type this property has.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    for (guint i = 0; sources && i < sources->n_values; ++i) {
      GObject* src = G_OBJECT(g_value_get_object(g_value_array_get_nth(sources, i)));
      guint ssrc = 0;
      GstStructure* stats = nullptr;
      g_object_get(src, "ssrc", &ssrc, "stats", &stats, nullptr);
      // The defaults decide the missing cases: a source without statistics counts as not internal
      // and is left out, while a call without `flag` leaves `flagged` true and filters on
      // `internal` alone.
      gboolean internal = FALSE, flagged = TRUE;
      if (stats) {
        gst_structure_get_boolean(stats, "internal", &internal);
        if (flag) gst_structure_get_boolean(stats, flag, &flagged);
        gst_structure_free(stats);
      }
      if (internal && flagged) out.push_back(ssrc);
    }
    if (sources) g_value_array_free(sources);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(session);
    return out;
  }

  // The values start with the emitting object, followed by the signal's arguments: [0] is the
  // rtpbin, [1] the session number and [2] the payload type. Returning TRUE keeps the hook
  // installed; FALSE would remove it after one call.
  static gboolean onPtMap(GSignalInvocationHint*, guint n, const GValue* values, gpointer user) {
    auto* self = static_cast<SessionWatch*>(user);
    if (n < 3) return TRUE;
    auto* bin = GST_ELEMENT(g_value_get_object(&values[0]));
    std::lock_guard lock(self->mu_);
    // The hook also fires for rtpbins outside any webrtcbin. Only those onAdded has recorded are
    // counted.
    if (std::ranges::find(self->rtpbins_, bin) != self->rtpbins_.end()) {
      self->askedPTs_.push_back(g_value_get_uint(&values[2]));
    }
    return TRUE;
  }

  static gboolean onAdded(GSignalInvocationHint*, guint n, const GValue* values, gpointer user) {
    auto* self = static_cast<SessionWatch*>(user);
    if (n < 2) return TRUE;
    auto* bin = GST_ELEMENT(g_value_get_object(&values[0]));
    auto* child = GST_ELEMENT(g_value_get_object(&values[1]));
    // The factory is borrowed, not owned, and can be null for an element whose class was not made
    // by one.
    GstElementFactory* f = gst_element_get_factory(child);
    GstElementFactory* parent = gst_element_get_factory(bin);
    // Factory names tell what kind of element this is, whatever name the instance was given.
    if (f && parent && std::string_view(GST_OBJECT_NAME(f)) == "rtpbin" &&
        std::string_view(GST_OBJECT_NAME(parent)) == "webrtcbin") {
      std::lock_guard lock(self->mu_);
      // The reference keeps the rtpbin usable by Session after its pipeline is gone, and keeps its
      // address from being reused by another element that onPtMap would then mistake for it.
      self->rtpbins_.push_back(GST_ELEMENT(gst_object_ref(child)));
    }
    return TRUE;
  }

  guint addedSignal_ = 0, ptMapSignal_ = 0;
  gulong addedHook_ = 0, ptMapHook_ = 0;
  gpointer binClass_ = nullptr, rtpbinClass_ = nullptr;
  // Guards the two lists below: the hooks run on whatever thread emits the signal, the getters on
  // the test's.
  std::mutex mu_;
  std::vector<GstElement*> rtpbins_;
  std::vector<guint> askedPTs_;
};

// `sdp` without its candidate lines.
inline std::string WithoutCandidates(std::string_view sdp) {
  std::string out;
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find('\n', at);
    // `end` lies past the newline, so kept lines retain their own endings. In
    // "v=0\r\na=candidate:1\r\n" the first newline is at 4, so bytes 0 to 4 are kept, and the next
    // line, from 5 to the end, is dropped. A last line without a newline runs to the end of the
    // text.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(at, end - at);
    if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) out += line;
    at = end;
  }
  return out;
}

// A viewer: webrtcbin offering recvonly H.264 (packetization-mode 1) and
// Opus. With `decode` the video goes through avdec_h264 and VideoFrames
// counts pictures; without, it counts RTP packets (a light receiver).
class Receiver {
 public:
  explicit Receiver(bool decode = true, std::vector<std::string> addresses = {"127.0.0.1"})
      : decode_(decode) {
    (void)InitGStreamer();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    // The bin takes over the new element's reference, so `webrtc_` is a borrowed pointer that
    // lives as long as the pipeline.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Sets the enum property from its text name. With max-bundle, audio and video share one
    // transport and so one RTP session.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    ok_ = bool(ConfigureIceAgent(webrtc_, addresses));
    // Transceivers are added before any offer is created, since they are what gives it its media
    // sections.
    addTransceiver(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    addTransceiver(
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=109,"
        "encoding-params=(string)2");
    // Connected before the pipeline starts, so that no pad or state change can slip by unseen.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Receiver::onPad), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Receiver::onGathering),
                     this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&Receiver::onIce), this);
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      g_signal_connect(rtpbin, "on-bye-ssrc", G_CALLBACK(&Receiver::onBye), this);
      gst_object_unref(rtpbin);
    }
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, dropMessage, nullptr, nullptr);
    gst_object_unref(bus);
    // If the ICE agent could not be configured the pipeline is not started at all, and Offer then
    // returns "".
    ok_ = ok_ && gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  ~Receiver() { Close(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The offer with every candidate, or "" on failure.
  std::string Offer() { return offer(true); }
  // The offer as a trickling browser posts it: before gathering ends, its
  // candidates to follow (here never).
  std::string TrickleOffer() { return WithoutCandidates(offer(false)); }

  bool SetAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
    // The description takes ownership of `msg`, so freeing `desc` below frees both.
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* pr = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, pr);
    // Blocks until webrtcbin has dealt with the answer on its own thread. The reply belongs to the
    // promise and must be read before the unref.
    gst_promise_wait(pr);
    const GstStructure* r = gst_promise_get_reply(pr);
    // Failure shows as an "error" field; no reply at all counts as success.
    bool ok = !(r && gst_structure_has_field(r, "error"));
    gst_promise_unref(pr);
    gst_webrtc_session_description_free(desc);
    return ok;
  }

  int64_t VideoFrames() const { return video_.load(); }
  int64_t AudioPackets() const { return audio_.load(); }
  IceState State() const { return state_.load(); }
  // The SSRCs of the video packets received, and those a BYE ended.
  std::vector<uint32_t> VideoSSRCs() {
    std::lock_guard lock(mu_);
    return videoSSRCs_;
  }
  std::vector<uint32_t> ByeSSRCs() {
    std::lock_guard lock(mu_);
    return byes_;
  }

  // Going to NULL stops the streaming threads before the mutex and counters they use are
  // destroyed. A second call, such as the destructor's after an explicit one, finds a null
  // pipeline and does nothing. `webrtc_` goes with the pipeline, so Offer and SetAnswer must come
  // before this.
  void Close() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }

 private:
  std::string offer(bool gathered) {
    if (!ok_) return "";
    GstPromise* pr = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, pr);
    gst_promise_wait(pr);
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* r = gst_promise_get_reply(pr)) {
      // Fetches a copy of the offer, which therefore outlives the promise released next.
      gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(pr);
    if (!offer) return "";
    pr = gst_promise_new();
    // Setting the local description is what starts candidate gathering.
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, pr);
    gst_promise_wait(pr);
    gst_promise_unref(pr);
    gst_webrtc_session_description_free(offer);
    if (gathered) {
      std::unique_lock lock(mu_);
      // The flag is tested before sleeping, so gathering that has already finished does not block.
      // The wait lasts at most 30 seconds.
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return gathered_; });
    }
    GstWebRTCSessionDescription* local = nullptr;
    // The description is read back instead of reusing `offer`, because webrtcbin adds the gathered
    // candidates to its own copy. Some may be there even when nobody waited, which is why
    // TrickleOffer still strips them.
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) return "";
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

  void addTransceiver(const char* capsText) {
    GstCaps* caps = gst_caps_from_string(capsText);
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &tr);
    gst_caps_unref(caps);
    // The signal returns a reference of its own; webrtcbin keeps the transceiver alive without it.
    if (tr) gst_object_unref(tr);
  }

  static void onGathering(GstElement* w, GParamSpec*, gpointer user) {
    auto* self = static_cast<Receiver*>(user);
    GstWebRTCICEGatheringState s{};
    // A notify signal carries no value, so the state is read from the object.
    g_object_get(w, "ice-gathering-state", &s, nullptr);
    // The flag changes under the same mutex the waiter holds while testing it, so the wakeup
    // cannot fall between its test and its sleep.
    std::lock_guard lock(self->mu_);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered_ = true;
    self->cv_.notify_all();
  }

  static void onIce(GstElement* w, GParamSpec*, gpointer user) {
    GstWebRTCICEConnectionState s{};
    g_object_get(w, "ice-connection-state", &s, nullptr);
    // The cast carries the bare number over, so IceState has to number its states as GStreamer
    // does.
    static_cast<Receiver*>(user)->state_.store(static_cast<IceState>(s));
  }

  static void onBye(GstElement*, guint, guint ssrc, gpointer user) {
    auto* self = static_cast<Receiver*>(user);
    std::lock_guard lock(self->mu_);
    self->byes_.push_back(ssrc);
  }

  static GstPadProbeReturn noteSSRC(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto* self = static_cast<Receiver*>(user);
    uint8_t b[4];
    // Bytes 8 to 11 of an RTP header hold the SSRC, high byte first: 00 00 01 02 gives 258.
    // Extracting copies them even when the buffer is split over several memories, and a buffer too
    // short to hold them is passed on unrecorded.
    if (gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 8, b, 4) == 4) {
      uint32_t ssrc = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      std::lock_guard lock(self->mu_);
      // Each SSRC is kept once, in order of first appearance.
      if (std::ranges::find(self->videoSSRCs_, ssrc) == self->videoSSRCs_.end()) {
        self->videoSSRCs_.push_back(ssrc);
      }
    }
    return GST_PAD_PROBE_OK;
  }

  // `counter` is the atomic chosen when the handler was connected, so one function serves both
  // video and audio.
  static void count(GstElement*, GstBuffer*, GstPad*, gpointer counter) {
    static_cast<std::atomic<int64_t>*>(counter)->fetch_add(1);
  }

  static void onPad(GstElement*, GstPad* pad, gpointer user) {
    auto* self = static_cast<Receiver*>(user);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A fresh pad may have no caps set yet; the query then gives what it can produce.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    std::string media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    gst_caps_unref(caps);
    bool video = media == "video";
    // The probe goes on before the pad is linked, so the first packet is seen too. It sits ahead
    // of the depayloader, where buffers are still whole RTP packets.
    if (video)
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Receiver::noteSSRC, self, nullptr);
    // The sink hands off once per buffer it gets: behind avdec_h264 that is a picture, directly
    // behind webrtcbin an RTP packet.
    std::string chain = video && self->decode_ ? "rtph264depay ! avdec_h264 ! fakesink name=sink"
                                               : "fakesink name=sink";
    GError* err = nullptr;
    // TRUE exposes the chain's unlinked input as a pad of the bin, which is the "sink" pad fetched
    // below.
    GstElement* bin = gst_parse_bin_from_description(chain.c_str(), TRUE, &err);
    if (!bin) {
      if (err) g_error_free(err);
      return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
    // Without `sync` buffers are counted as they arrive and not at their timestamps. With `async`
    // off, a sink added to a running pipeline does not make it wait for a first buffer.
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(&Receiver::count),
                     video ? &self->video_ : &self->audio_);
    gst_object_unref(sink);
    gst_bin_add(GST_BIN(self->pipeline_), bin);
    // A bin added to a playing pipeline does not start by itself. It is brought up before linking,
    // because inactive pads would refuse the first packets.
    gst_element_sync_state_with_parent(bin);
    GstPad* in = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }

  bool decode_;
  bool ok_ = false;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  // Guards `gathered_` and the two SSRC lists, and pairs with `cv_`. The counters and the state
  // are atomics so that tests can poll them without it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;
  std::vector<uint32_t> videoSSRCs_, byes_;
  std::atomic<int64_t> video_{0}, audio_{0};
  std::atomic<IceState> state_{IceState::New};
};

// A live encoder whose RTP packets go to `onPacket` on its streaming thread,
// like a hub's: H.264 (constrained baseline, one IDR a second, pt 96) at
// `kbps`, or Opus (pt 111).
class RtpSource {
 public:
  using PacketFunc = std::function<void(std::span<const uint8_t>)>;
  static constexpr int kVideo = 0, kAudio = 1;

  // "snow" is incompressible and fills `kbps`; "ball" needs far less.
  RtpSource(int kind, PacketFunc onPacket, int kbps = 500, std::string size = "320x240",
            std::string pattern = "ball")
      : onPacket_(std::move(onPacket)) {
    (void)InitGStreamer();
    // "320x240" splits at index 3 into "320" and "240", which go into the caps as text.
    std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
    // At 25 frames a second, key-int-max=25 puts at most one second between IDR frames.
    // config-interval=-1 repeats SPS and PPS with each of them, so a viewer joining late can start
    // decoding at the next one.
    std::string desc =
        kind == kVideo
            ? "videotestsrc is-live=true pattern=" + pattern + " ! video/x-raw,width=" + w +
                  ",height=" + h +
                  ",framerate=25/1 ! x264enc tune=zerolatency speed-preset=ultrafast "
                  "key-int-max=25 "
                  "bitrate=" +
                  std::to_string(kbps) +
                  " ! video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1200 "
                  "config-interval=-1 aggregate-mode=zero-latency ! appsink name=out sync=false"
            : "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=1 ! opusenc "
              "frame-size=20 ! rtpopuspay pt=111 ! appsink name=out sync=false";
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(desc.c_str(), &err);
    if (!pipeline_) {
      if (err) g_error_free(err);
      return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    GstAppSinkCallbacks cb{};
    // Only a lambda without captures converts to the C callback type, so the object arrives
    // through `user`.
    cb.new_sample = [](GstAppSink* s, gpointer user) {
      GstSample* sample = gst_app_sink_pull_sample(s);
      // There is no sample to pull once the sink is stopping or at end of stream.
      if (!sample) return GST_FLOW_OK;
      GstBuffer* buf = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        // The span points into the mapped buffer and is valid only during the call; a receiver
        // that keeps the packet has to copy it.
        static_cast<RtpSource*>(user)->onPacket_({map.data, map.size});
        gst_buffer_unmap(buf, &map);
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    // The callback table is copied, so the local `cb` may go out of scope.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
    gst_object_unref(sink);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, dropMessage, nullptr, nullptr);
    gst_object_unref(bus);
    // Packets can reach `onPacket` before this constructor returns, so whatever it captures must
    // be ready beforehand.
    started_ = gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  ~RtpSource() { Stop(); }
  RtpSource(const RtpSource&) = delete;
  RtpSource& operator=(const RtpSource&) = delete;

  bool Started() const { return started_; }
  // Once this returns the streaming thread has stopped and no further packet is delivered, so what
  // `onPacket` refers to must live until then.
  void Stop() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }

 private:
  PacketFunc onPacket_;
  GstElement* pipeline_ = nullptr;
  bool started_ = false;
};

}  // namespace nvr::webrtc::testing
