#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/capture/capturer.h"
#include "server/internal/streaming/errors.h"
#include "server/internal/streaming/ice.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/pkg/sessions/live_sessions.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/http/ws.h"
#include "server/platform/net/descriptor_budget.h"

namespace nvr::streaming {

inline constexpr size_t kMaxSessions = 500;

struct Offer {
  std::string SDP;         // "sdp"
  std::string StreamRole;  // "stream_role", left out when empty; "sub" asks for the sub stream
};
void from_json(const models::Json& j, Offer& v);
void to_json(models::Json& j, const Offer& v);

struct Answer {
  std::string Type = "answer";
  std::string SDP;
  std::string SessionID;
};
void to_json(models::Json& j, const Answer& v);

struct StreamingMetrics {
  int ActiveSessions = 0;
  int64_t TotalBitrateBps = 0;  // always 0
};
void to_json(models::Json& j, const StreamingMetrics& v);

// The node's one owner of live viewing: WebRTC sessions and live fMP4 over
// WebSocket, in one table of at most 500 sessions. A session belongs to the
// user who started it: a stop by anyone else is "session not found".
class Streamer {
 public:
  virtual ~Streamer() = default;
  // Loads the WebRTC stack (once per process).
  virtual Status Start() = 0;
  // Ends every open session and waits for all of them and their tasks, at
  // most stop_wait in all; the streamer's destruction waits for any still
  // ending then. Idempotent; any thread.
  virtual void Stop() = 0;
  // The node's name for Stop.
  void Close() { Stop(); }
  // Fresh TURN credentials on every call; [] when nothing is configured.
  virtual std::vector<ICEServerConfig> ICEServers() = 0;
  virtual StreamingMetrics Metrics() = 0;
  // Serves a live fMP4 session on an open WebSocket until it ends; never
  // closes the connection. ErrNotCapturing itself when the camera is not
  // capturing (nothing written).
  virtual Status StartMSESession(const Context& ctx, const models::UUID& cameraID, ws::Conn& conn,
                                 const std::string& userID) = 0;
  // Answers a browser's offer (all candidates inside); the session outlives
  // the request. Refused before anything is built, with ErrUserFull or
  // ErrNodeFull of the live sessions, when the descriptors it would hold do
  // not fit; a request that ends before its answer leaves nothing behind.
  // `host` is the address the offer came from (empty when unknown): one
  // holding no long-lived place may take those kept for newcomers.
  virtual Result<Answer> StartSession(const Context& ctx, const models::UUID& cameraID,
                                      const Offer& offer, const std::string& userID,
                                      const std::string& host) = 0;
  // Returns once the session has fully ended, or after StreamerOptions'
  // stop_wait while it is still ending.
  virtual Status StopSession(const std::string& sessionID, const std::string& userID) = 0;
};

struct StreamerOptions {
  // ICE gathers only on these addresses (tests: 127.0.0.1); empty = all.
  std::vector<std::string> local_addresses;
  // A WebRTC session whose ICE does not connect, or stays disconnected, or
  // whose viewer stops reporting, ends after this.
  std::chrono::milliseconds ice_timeout{30'000};
  // MSE keepalive: a ping this often, and a client silent for read_timeout
  // (no pong, no message) is dropped.
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds read_timeout{60'000};
  // A WebRTC session holds places for its descriptors for its whole life:
  // in the clients' descriptor budget and among the node's live sessions
  // (null: not counted there).
  std::shared_ptr<net::DescriptorBudget> budget;
  std::shared_ptr<sessions::LiveSessions> live;
  // The longest StopSession and Stop wait for sessions to end.
  std::chrono::milliseconds stop_wait{5'000};
};

// `appCtx` is the node's root context: WebRTC sessions live under it.
std::unique_ptr<Streamer> New(const Context& appCtx, capture::StreamSubscriber& cap,
                              log::Logger log, ICEConfig iceCfg, StreamerOptions opts = {});

}  // namespace nvr::streaming
