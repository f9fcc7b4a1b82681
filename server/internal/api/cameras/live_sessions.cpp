#include "server/internal/api/cameras/live_sessions.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/api/http/ws_sessions.h"
#include "server/internal/auth/client_ip.h"
#include "server/pkg/sessions/live_sessions.h"
#include "server/platform/http/ws.h"

namespace nvr::api {

void from_json(const models::Json& j, Offer& v) {
  models::detail::Reader{j}("sdp", v.SDP)("stream_role", v.StreamRole);
}

void to_json(models::Json& j, const Answer& v) {
  j = models::Json{{"type", v.Type}, {"sdp", v.SDP}, {"session_id", v.SessionID}};
}

void to_json(models::Json& j, const ICEServerConfig& v) {
  j = models::Json{{"urls", v.URLs}};
  if (!v.Username.empty()) j["username"] = v.Username;
  if (!v.Credential.empty()) j["credential"] = v.Credential;
}

namespace {

// The close frame's wait for the client's answer.
constexpr std::chrono::seconds kCloseTimeout{1};
// "Try Again Later" (RFC 6455, 7.4.1 as registered).
constexpr uint16_t kCloseTryAgainLater = 1013;

// An offer without a media description ("m=" line) has nothing to answer:
// the client's fault, not the node's.
bool offerHasMedia(std::string_view sdp) {
  return sdp.starts_with("m=") || sdp.find("\nm=") != std::string_view::npos;
}

}  // namespace

bool liveHandlers::haveStreamer(http::ResponseWriter& w) const {
  if (stream_ != nullptr) return true;
  internalError(w, "live streamer", Error("this node has no live streamer"));
  return false;
}

void liveHandlers::startStream(http::ResponseWriter& w, http::Request& r) const {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id || !checkCameraAccess(*this, groups_, w, r, *id)) return;
  limitBody(r, kOfferBodyLimit);
  Offer offer;
  if (!decodeJSON(w, r, offer)) return;
  if (offer.SDP.empty()) return error(w, "missing sdp in offer", 400);
  if (!offerHasMedia(offer.SDP)) return error(w, "offer has no media", 400);
  if (!haveStreamer(w)) return;
  Result<Answer> answer = stream_->StartSession(r.Ctx(), *id, offer, clientUserID(r),
                                                std::string(auth::clientIP(r.RemoteAddr())));
  if (!answer) {
    if (answer.error().Is(ErrNotCapturing)) return error(w, answer.error(), 404);
    if (answer.error().Is(sessions::ErrUserFull) || answer.error().Is(sessions::ErrNodeFull)) {
      return refuseLiveSession(w, log, clientUserID(r), answer.error());
    }
    return internalError(w, "start stream", answer.error());
  }
  auditLog(r, "live_view_started", "camera", id->String());
  json(w, *answer);
}

void liveHandlers::stopStream(http::ResponseWriter& w, http::Request& r) const {
  if (!haveStreamer(w)) return;
  std::string sessionID(r.PathValue("sessionId"));
  if (Status st = stream_->StopSession(sessionID, clientUserID(r)); !st) {
    if (st.error().Is(ErrSessionNotFound)) return error(w, st.error(), 404);
    return internalError(w, "stop stream", st.error());
  }
  auditLog(r, "live_view_stopped", "camera", "", nvr::json::Sorted{{"session_id", sessionID}});
  w.WriteHeader(204);
}

void liveHandlers::streamMSE(http::ResponseWriter& w, http::Request& r) const {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id || !checkCameraAccess(*this, groups_, w, r, *id) || !haveStreamer(w)) return;
  auto conn = ws::Upgrade(w, r);
  if (!conn) return upgradeFailed(w, "mse: ws upgrade", conn.error());
  Status st = stream_->StartMSESession(r.Ctx(), *id, **conn, clientUserID(r));
  if (!st && st.error().Is(ErrNotCapturing)) {
    (void)(*conn)->WriteClose(1000, "camera not capturing",
                              std::chrono::steady_clock::now() + kCloseTimeout);
  } else if (!st && st.error().Is(sessions::ErrNodeFull)) {
    // Found full only once upgraded: the client is told to come back later.
    log.Warn("live session refused", {{"user_id", clientUserID(r)}, {"err", st.error()}});
    (void)(*conn)->WriteClose(kCloseTryAgainLater, st.error().Message(),
                              std::chrono::steady_clock::now() + kCloseTimeout);
  }
  (*conn)->Close();
}

void liveHandlers::getICEServers(http::ResponseWriter& w, http::Request&) const {
  if (!haveStreamer(w)) return;
  json(w, models::Json(stream_->ICEServers()));
}

}  // namespace nvr::api
