#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::webrtc {

enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

// "new", "checking", ...: the names of RTCIceConnectionState.
std::string_view IceStateName(IceState s);

struct TurnServer {
  std::string host;
  uint16_t port = 0;
  std::string transport;  // "udp" or "tcp"
  std::string user, credential;
  bool tls = false;
};

struct PeerOptions {
  std::string stun_url;  // one server, "stun://host:port"; empty for none
  std::vector<TurnServer> turn;
  uint32_t video_ssrc = 0, audio_ssrc = 0;  // announced in the answer, stamped on packets
  // The only addresses ICE gathers on; empty = every interface. libnice never
  // offers loopback by itself, so tests on one machine name 127.0.0.1 here.
  std::vector<std::string> local_addresses;
  // The camera's profile-level-id (hex of SPS bytes 1-3), to pick among the
  // offered H.264 formats; may be empty.
  std::string profile_level_id;
  // A connection whose ICE and DTLS are not both up within this span of the
  // answer, or whose ICE stays disconnected for it, or whose viewer sends no
  // RTCP for it while we send, is reported failed, whatever the pipeline is
  // doing: libnice would stay in those states or notice late, and a
  // departed viewer would keep its session.
  std::chrono::milliseconds ice_timeout{30'000};
};

// The most descriptors one connection made with `opts` holds while it lives:
// the pipeline's and its ICE agent's own, and the sockets gathered on each
// local address ICE uses (every interface's when none are named), with a
// relay's for each TURN server.
size_t DescriptorsPerPeer(const PeerOptions& opts);

// The percent-encoded turn(s)://user:credential@host:port?transport=x form
// that webrtcbin's add-turn-server takes.
std::string TurnURL(const TurnServer& t);

// Loads GStreamer once per process; Answer calls it too. The first run in a
// fresh cache scans every plugin, which takes seconds.
Status InitGStreamer();

// One viewer's connection: a sendonly answerer over GStreamer's webrtcbin, fed
// with finished RTP packets. A write runs the sending path (RTP session,
// SRTP, the socket's non-blocking send) on the writer's own thread, with no
// queue and no thread in between; a slow viewer thus holds up only its own
// forwarder, whose hub queue then loses packets for it alone.
class Peer {
 public:
  // Builds the connection for a browser's offer and returns once ICE gathering
  // is complete, so the answer holds every candidate. Waiting ends early only
  // with `ctx` (then its error).
  static Result<std::unique_ptr<Peer>> Answer(const Context& ctx, std::string_view offer_sdp,
                                              PeerOptions opts);
  ~Peer();  // Close()
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& AnswerSdp() const { return answer_; }
  std::optional<uint8_t> VideoPT() const { return videoPT_; }
  std::optional<uint8_t> AudioPT() const { return audioPT_; }

  // The packet with its payload type replaced by the negotiated one (marker
  // kept) and its SSRC by the one in the answer. Without a negotiated track the packet is dropped.
  // Fails once the connection is closed or its pipeline reported an error.
  Status WriteVideo(std::span<const uint8_t> rtp);
  Status WriteAudio(std::span<const uint8_t> rtp);

  // Called on a GStreamer or watchdog thread on every change; it must not
  // block nor call Close.
  void OnIceState(std::function<void(IceState)> fn);

  // Stops the pipeline, which ends a write it holds (the sending path waits
  // for DTLS), and waits for its threads; later writes fail at once.
  // Idempotent; never from a GStreamer callback (that would deadlock).
  void Close();

  struct Impl;

 private:
  explicit Peer(std::unique_ptr<Impl> impl);
  Status write(bool video, std::span<const uint8_t> rtp);

  std::unique_ptr<Impl> impl_;
  std::string answer_;
  std::optional<uint8_t> videoPT_, audioPT_;
};

}  // namespace nvr::webrtc
