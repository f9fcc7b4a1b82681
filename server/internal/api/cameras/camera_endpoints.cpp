#include "server/internal/api/cameras/camera_endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/storage/db.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/core/url_text.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

using models::Camera;
using models::CameraStream;
using models::Json;
using models::UUID;

// Every value of a repeated query parameter; a malformed pair is skipped and
// the others kept.
std::vector<std::string> queryValues(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  std::string_view raw = r.RawQuery();
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    Result<http::QueryMap> q = http::ParseQuery(pair);
    if (!q) continue;
    for (auto& [k, v] : *q) {
      if (k == name) out.push_back(std::move(v));
    }
  }
  return out;
}

// A host as it stands in a URL: an IPv6 literal in brackets.
std::string urlHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace

allowedCameraGroups callerCameraGroups(http::Request& r) { return {clientCameraGroupIDs(r)}; }

bool checkCameraAccess(const base& b, storage::CameraGroupStore& groups, http::ResponseWriter& w,
                       http::Request& r, const UUID& cameraID) {
  allowedCameraGroups caller = callerCameraGroups(r);
  if (caller.ids.empty()) return true;
  auto refs = groups.GetCameraGroupsForCamera(r.Ctx(), cameraID);
  if (!refs) {
    b.internalError(w, "get camera groups", refs.error());
    return false;
  }
  if (cameraAllowedByGroups(caller, {cameraGroupIDs(*refs)})) return true;
  b.error(w, "camera not found", 404);
  return false;
}

void to_json(Json& j, const streamStatusResponse& v) {
  models::detail::Writer{j}("stream_id", v.StreamID)("role", v.Role)("state", v.State)
      .OmitEmpty("error", v.Error)
      .OmitEmpty("url", v.URL);
}

void to_json(Json& j, const cameraStatusResponse& v) {
  models::detail::Writer{j}("camera_id", v.CameraID)("state", v.State)
      .OmitEmpty("error", v.Error)
      .OmitEmpty("streams", v.Streams);
}

cameraStatusResponse mapCameraStatus(const capture::CameraStatus& s) {
  cameraStatusResponse out{.CameraID = s.CameraID.String(), .State = s.State, .Error = s.Error};
  for (const capture::StreamStatus& st : s.Streams) {
    out.Streams.push_back({.StreamID = st.StreamID,
                           .Role = st.Role,
                           .State = st.State,
                           .Error = st.Error,
                           .URL = st.URL});
  }
  return out;
}

cameraHandlers::cameraHandlers(base b, cameraService& cameras, storage::CameraStore& store,
                               storage::CameraGroupStore& groups, capture::StatusSource& cap,
                               const clusterIdentity& cluster, std::string rtspRelayAddr)
    : base(std::move(b)),
      cameras_(cameras),
      store_(store),
      groups_(groups),
      cap_(cap),
      cluster_(cluster),
      rtspRelayAddr_(std::move(rtspRelayAddr)) {}

std::optional<Camera> cameraHandlers::loadCamera(http::ResponseWriter& w, http::Request& r,
                                                 const UUID& id) {
  auto cam = store_.GetCamera(r.Ctx(), id);
  if (cam) return std::move(*cam);
  if (Is(cam.error(), storage::ErrNoRows)) {
    error(w, "camera not found", 404);
  } else {
    internalError(w, "get camera", cam.error());
  }
  return std::nullopt;
}

std::optional<Camera> cameraHandlers::loadVisibleCamera(http::ResponseWriter& w, http::Request& r,
                                                        const UUID& id) {
  std::optional<Camera> cam = loadCamera(w, r, id);
  if (cam && !cameraAllowedByGroups(callerCameraGroups(r), {cameraGroupIDs(*cam)})) {
    error(w, "camera not found", 404);
    return std::nullopt;
  }
  return cam;
}

void cameraHandlers::listCameras(http::ResponseWriter& w, http::Request& r) {
  std::vector<std::string> filter = queryValues(r, "camera_group");
  Result<storage::MaybeList<Camera>> cams;
  if (filter.empty()) {
    cams = store_.ListCameras(r.Ctx());
  } else {
    std::vector<UUID> ids;
    for (const std::string& f : filter) {
      if (std::optional<UUID> id = UUID::Parse(f)) ids.push_back(*id);
    }
    cams = groups_.ListCamerasByCameraGroups(r.Ctx(), ids);
  }
  if (!cams) return internalError(w, "list cameras", cams.error());
  json(w, Json(maskCamerasPasswords(cams->value_or(std::vector<Camera>{}))));
}

void cameraHandlers::clientListCameras(http::ResponseWriter& w, http::Request& r) {
  auto cams = groups_.ListCamerasByCameraGroups(r.Ctx(), callerCameraGroups(r).ids);
  if (!cams) return internalError(w, "list cameras", cams.error());
  Json out = Json::array();
  for (const Camera& c : cams->value_or(std::vector<Camera>{})) out.push_back(toClientCamera(c));
  json(w, out);
}

void cameraHandlers::camerasStatus(http::ResponseWriter& w, http::Request& r) {
  std::vector<capture::CameraStatus> all = cap_.StatusAll();
  allowedCameraGroups caller = callerCameraGroups(r);
  if (!caller.ids.empty()) {
    auto visible = groups_.ListCamerasByCameraGroups(r.Ctx(), caller.ids);
    if (!visible) return internalError(w, "list cameras by camera groups", visible.error());
    std::set<UUID> ids;
    for (const Camera& c : visible->value_or(std::vector<Camera>{})) ids.insert(c.ID);
    std::erase_if(all, [&](const capture::CameraStatus& s) { return !ids.contains(s.CameraID); });
  }
  Json out = Json::array();
  for (const capture::CameraStatus& s : all) out.push_back(mapCameraStatus(s));
  json(w, out);
}

void cameraHandlers::getCamera(http::ResponseWriter& w, http::Request& r) {
  std::optional<UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Camera managers are told the store's own answer.
  Result<Camera> cam = store_.GetCamera(r.Ctx(), *id);
  if (!cam && Is(cam.error(), storage::ErrNoRows)) return error(w, cam.error(), 404);
  if (!cam) return internalError(w, "get camera", cam.error());
  json(w, Json(maskCameraPasswords(std::move(*cam))));
}

void cameraHandlers::clientGetCamera(http::ResponseWriter& w, http::Request& r) {
  std::optional<UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  std::optional<Camera> cam = loadVisibleCamera(w, r, *id);
  if (!cam) return;
  json(w, Json(toClientCamera(*cam)));
}

void cameraHandlers::cameraStatus(http::ResponseWriter& w, http::Request& r) {
  std::optional<UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  if (!checkCameraAccess(*this, groups_, w, r, *id)) return;
  json(w, Json(mapCameraStatus(cap_.Status(*id))));
}

void cameraHandlers::clientStreamURL(http::ResponseWriter& w, http::Request& r) {
  if (rtspRelayAddr_.empty()) {
    // Not a fault of the node: the client is told why.
    return http::WriteError(w, "RTSP relay is not enabled", 503);
  }
  std::optional<UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  std::optional<Camera> cam = loadVisibleCamera(w, r, *id);
  if (!cam) return;
  const bool sub = r.Query("role") == models::kStreamRoleSub;
  if (sub && cam->SubStream() == nullptr) {
    return error(w, "sub stream is not configured for this camera", 404);
  }
  Result<HostPort> relay = SplitHostPort(rtspRelayAddr_);
  if (!relay || !relay->port) {
    return internalError(w, "relay address", Errorf("no port in {}", rtspRelayAddr_));
  }
  std::string hostHeader = r.Header("Host");
  Result<HostPort> host = SplitHostPort(hostHeader);
  std::string_view hostName = host ? host->host : std::string_view(hostHeader);

  const std::string cameraID = id->String();
  std::string url = fmt::format("rtsp://{}:{}@{}:{}/", media::kRelayUser,
                                media::RelayPassword(cluster_.Secret(), cameraID),
                                urlHost(hostName), *relay->port);
  if (viaTunnel(r)) url += cluster_.ClusterID() + "/";
  url += "cameras/" + cameraID;
  if (sub) url += "/sub";
  json(w, nvr::json::Ordered{{"url", url}});
}

void cameraHandlers::createCamera(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kCameraBodyLimit);
  cameraCreate body;
  if (!decodeJSON(w, r, body)) return;
  Result<Camera> cam = cameras_.Create(r.Ctx(), body);
  if (!cam) return cameraError(*this, w, cam.error());
  auditLog(r, "camera_created", "camera", cam->ID.String(), nvr::json::Sorted{{"name", cam->Name}});
  json(w, Json(maskCameraPasswords(std::move(*cam))), 201);
}

void cameraHandlers::updateCamera(http::ResponseWriter& w, http::Request& r) {
  std::optional<UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  limitBody(r, kCameraBodyLimit);
  cameraUpdate body;
  if (!decodeJSON(w, r, body)) return;
  Result<Camera> cam = cameras_.Update(r.Ctx(), *id, body);
  if (!cam) return cameraError(*this, w, cam.error());
  auditLog(r, "camera_updated", "camera", id->String(), nvr::json::Sorted{{"name", cam->Name}});
  json(w, Json(maskCameraPasswords(std::move(*cam))));
}

void cameraHandlers::deleteCamera(http::ResponseWriter& w, http::Request& r) {
  std::optional<UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  if (Status st = cameras_.Delete(r.Ctx(), *id); !st) {
    return internalError(w, "delete camera", st.error());
  }
  auditLog(r, "camera_deleted", "camera", id->String());
  w.WriteHeader(204);
}

void cameraError(const base& b, http::ResponseWriter& w, const Error& err) {
  if (const cameraInputError* in = err.Payload<cameraInputError>()) {
    return b.error(w, in->msg, 400);
  }
  if (err.Payload<cameraNotFound>() != nullptr) return b.error(w, "camera not found", 404);
  b.internalError(w, "camera operation", err);
}

}  // namespace nvr::api
