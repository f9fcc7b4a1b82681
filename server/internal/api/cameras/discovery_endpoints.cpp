#include "server/internal/api/cameras/discovery_endpoints.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_set>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/auth/client_ip.h"
#include "server/internal/capture/rtsp_probe.h"
#include "server/internal/discovery/subnet.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/time.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

using discovery::DiscoveredCamera;
using models::Camera;
using models::CameraStream;
using models::Json;

struct scanRequest {
  std::string Username, Password;
  std::vector<std::string> Subnets;
  std::vector<int> Ports;
};
void from_json(const Json& j, scanRequest& v) {
  models::detail::Reader{j}("username", v.Username)("password", v.Password)("subnets", v.Subnets)(
      "ports", v.Ports);
}

struct credsBody {
  std::string Target, Username, Password;
};
// {"address", "username", "password"} and {"url", "username", "password"}:
// decoded like every body, so that one of other types is refused.
struct probeBody : credsBody {};
struct testStreamBody : credsBody {};
void readCreds(const Json& j, const char* target, credsBody& b) {
  models::detail::Reader{j}(target, b.Target)("username", b.Username)("password", b.Password);
}
void from_json(const Json& j, probeBody& b) { readCreds(j, "address", b); }
void from_json(const Json& j, testStreamBody& b) { readCreds(j, "url", b); }

Result<scanRequest> parseScanRequest(http::Request& r) {
  scanRequest out;
  if (r.ContentLength() && *r.ContentLength() == 0) return out;
  auto v = nvr::json::DecodeBody(r.Body());
  if (!v) return Fail(Wrap("invalid JSON", v.error()));
  try {
    v->get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
  return out;
}

discovery::ScanOptions buildScanOptions(const scanRequest& req) {
  discovery::ScanOptions o;
  // A password without a user name is no credential.
  if (!req.Username.empty()) o.Creds = discovery::Credentials{req.Username, req.Password};
  o.Subnets = req.Subnets;
  o.Ports = req.Ports;
  return o;
}

bool mainStreamHasUser(const Camera& c) {
  const CameraStream* m = c.MainStream();
  return m != nullptr && !m->Username.empty();
}

}  // namespace

void existingIndex::add(const Camera& c) {
  if (const CameraStream* m = c.MainStream(); m != nullptr && !m->URL.empty()) rtsp[m->URL] = c.ID;
  if (!c.ONVIFAddress.empty()) xaddr[c.ONVIFAddress] = c.ID;
  if (!c.MACAddress.empty()) mac[c.MACAddress] = c.ID;
}

Result<existingIndex> buildExistingIndex(const Context& ctx, storage::CameraStore& store) {
  auto cams = store.ListCameras(ctx);
  if (!cams) return Fail(Wrap("list cameras", cams.error()));
  existingIndex idx;
  if (*cams) {
    for (const auto& c : **cams) idx.add(c);
  }
  return idx;
}

std::optional<models::UUID> findExisting(const existingIndex& idx, const DiscoveredCamera& cam) {
  if (!cam.MACAddress.empty()) {
    if (auto it = idx.mac.find(cam.MACAddress); it != idx.mac.end()) return it->second;
  }
  if (auto it = idx.rtsp.find(cam.RTSPURL); it != idx.rtsp.end()) return it->second;
  if (!cam.XAddr.empty()) {
    if (auto it = idx.xaddr.find(cam.XAddr); it != idx.xaddr.end()) return it->second;
  }
  return std::nullopt;
}

void markExistingOne(DiscoveredCamera& cam, const existingIndex& idx) {
  if (auto id = findExisting(idx, cam)) cam.ExistingID = id->String();
}

Status validateSubnets(const std::vector<std::string>& subnets) {
  for (const auto& s : subnets) {
    auto c = discovery::ParseCIDR(s);
    if (!c) return Fail(Errorf("invalid CIDR {}: {}", Quote(s), c.error().Message()));
    if (c->prefix < kMinSubnetPrefix) {
      return Fail(Errorf("subnet {} too large (min /{})", Quote(s), kMinSubnetPrefix));
    }
  }
  return Ok();
}

std::vector<CameraStream> discoveredToStreams(const DiscoveredCamera& cam) {
  std::vector<CameraStream> out;
  auto stream = [&](std::string url, std::string_view role, int w, int h, std::string token) {
    out.push_back(CameraStream{.URL = std::move(url),
                               .Role = std::string(role),
                               .Width = w,
                               .Height = h,
                               .ONVIFToken = std::move(token),
                               .Username = cam.RTSPUsername,
                               .Password = cam.RTSPPassword});
  };
  if (cam.Profiles.empty()) {
    stream(cam.RTSPURL, models::kStreamRoleMain, 0, 0, "");
    if (!cam.SubStreamURL.empty()) stream(cam.SubStreamURL, models::kStreamRoleSub, 0, 0, "");
    return out;
  }
  // Every profile with a URL becomes a stream; one without takes its role along.
  discovery::streamPick pick = discovery::pickByArea(cam.Profiles);
  std::optional<size_t> sub;
  if (pick.sub != pick.main) sub = pick.sub;
  for (size_t i = 0; i < cam.Profiles.size(); ++i) {
    const auto& p = cam.Profiles[i];
    if (p.URL.empty()) continue;
    std::string_view role = i == pick.main ? models::kStreamRoleMain
                            : sub == i     ? models::kStreamRoleSub
                                           : models::kStreamRoleNone;
    stream(p.URL, role, p.Width, p.Height, p.Token);
  }
  bool hasMain = std::any_of(out.begin(), out.end(), [](const CameraStream& s) {
    return s.Role == models::kStreamRoleMain;
  });
  if (!hasMain && !out.empty()) out.front().Role = models::kStreamRoleMain;
  return out;
}

void keepStoredCredentials(std::vector<CameraStream>& streams,
                           const std::vector<CameraStream>& stored) {
  for (auto& s : streams) {
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const CameraStream& o) { return o.URL == s.URL; });
    if (it == stored.end()) {
      if (s.Password == kPasswordMask) s.Password.clear();
      continue;
    }
    if (s.Username.empty()) s.Username = it->Username;
    if (s.Password.empty() || s.Password == kPasswordMask) s.Password = it->Password;
  }
}

discoveryHandlers::discoveryHandlers(base b, cameraService& cameras, storage::CameraStore& store,
                                     cameraAssigner& cluster, discovery::Discoverer* disc,
                                     auth::rateLimiter& heavy)
    : base(std::move(b)),
      cameras_(cameras),
      store_(store),
      cluster_(cluster),
      disc_(disc),
      heavy_(heavy) {}

bool discoveryHandlers::allowed(http::ResponseWriter& w, http::Request& r) {
  if (!heavy_.allow(auth::clientIP(r.RemoteAddr()))) {
    tooManyRequests(w, r);
    return false;
  }
  return true;
}

void discoveryHandlers::markAll(std::vector<DiscoveredCamera>& cams, http::Request& r,
                                std::string_view failMsg) {
  auto idx = buildExistingIndex(r.Ctx(), store_);
  if (!idx) {
    log.Error(failMsg, {{"err", idx.error()}});
    return;
  }
  for (auto& c : cams) markExistingOne(c, *idx);
}

void discoveryHandlers::clientDiscoveryScan(http::ResponseWriter& w, http::Request& r) {
  if (!allowed(w, r)) return;
  auditLog(r, "discovery_scan_started", "", "");
  if (disc_ == nullptr) return internalError(w, "scan devices", Error("no discoverer"));
  auto cams = disc_->ScanDevices(r.Ctx());
  if (!cams) return internalError(w, "scan devices", cams.error());
  markAll(*cams, r, "build existing index");
  json(w, *cams);
}

void discoveryHandlers::scanDiscovery(http::ResponseWriter& w, http::Request& r) {
  if (!allowed(w, r)) return;
  limitBody(r, kScanBodyLimit);
  auto req = parseScanRequest(r);
  if (!req) return error(w, req.error(), 400);
  if (auto st = validateSubnets(req->Subnets); !st) return error(w, st.error(), 400);
  auditLog(r, "discovery_scan_started", "", "");
  if (disc_ == nullptr) return internalError(w, "scan", Error("no discoverer"));
  discovery::ScanOptions opts = buildScanOptions(*req);
  if (r.Header("Accept").find("text/event-stream") != std::string::npos) {
    return scanDiscoverySSE(w, r, std::move(opts));
  }
  auto cams = disc_->Scan(r.Ctx(), opts);
  if (!cams) return internalError(w, "scan", cams.error());
  markAll(*cams, r, "build existing index");
  json(w, *cams);
}

void discoveryHandlers::scanDiscoverySSE(http::ResponseWriter& w, http::Request& r,
                                         discovery::ScanOptions opts) {
  if (!w.CanFlush()) return internalError(w, "scan", Error("streaming not supported"));
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  (void)w.Flush();

  std::optional<existingIndex> idx;
  if (auto built = buildExistingIndex(r.Ctx(), store_); built) {
    idx = std::move(*built);
  } else {
    log.Error("build existing index for SSE", {{"err", built.error()}});
  }
  std::mutex mu;
  auto send = [&](std::string_view event, const Json& data) {
    std::string text = fmt::format("event: {}\ndata: {}\n\n", event, data.dump());
    std::lock_guard lock(mu);
    (void)w.Write(std::as_bytes(std::span(text)));
    (void)w.Flush();
  };
  opts.OnCamera = [&](const DiscoveredCamera& found) {
    DiscoveredCamera cam = found;
    if (idx) markExistingOne(cam, *idx);
    send("camera", Json(cam));
  };
  auto cams = disc_->Scan(r.Ctx(), opts);
  if (!cams) {
    log.Warn("discovery scan failed", {{"err", cams.error()}});
    send("error", Json{{"error", cams.error().Message()}});
    return;
  }
  send("done", Json{{"total", cams->size()}});
}

void discoveryHandlers::probeONVIF(http::ResponseWriter& w, http::Request& r) {
  probeBody in;
  if (!decodeJSON(w, r, in)) return;
  if (TrimSpace(in.Target).empty()) return error(w, "address is required", 400);
  std::optional<discovery::Credentials> creds;
  if (!in.Username.empty()) creds = discovery::Credentials{in.Username, in.Password};
  auto res = discovery::EnrichCamera(r.Ctx(), in.Target, creds ? &*creds : nullptr, log);
  if (!res.status) return error(w, res.status.error(), 422);
  if (auto idx = buildExistingIndex(r.Ctx(), store_)) markExistingOne(res.cam, *idx);
  json(w, res.cam);
}

void discoveryHandlers::testStream(http::ResponseWriter& w, http::Request& r) {
  testStreamBody in;
  if (!decodeJSON(w, r, in)) return;
  if (TrimSpace(in.Target).empty()) return error(w, "url is required", 400);
  if (hidesUserinfo(in.Target)) return error(w, kStreamURLHidesUserinfo, 400);
  CameraStream s{.URL = in.Target, .Username = in.Username, .Password = in.Password};
  std::string dial = s.URLWithAuth();
  Context ctx = r.Ctx().WithTimeout(std::chrono::seconds(10));
  capture::RTSPProbeResult res = capture::ProbeRTSP(ctx, dial, std::chrono::seconds(6));
  if (dial != in.Target) {
    for (size_t at = res.Detail.find(dial); at != std::string::npos;
         at = res.Detail.find(dial, at + in.Target.size())) {
      res.Detail.replace(at, dial.size(), in.Target);
    }
  }
  log.Info("test-stream", {{"url", models::RedactURL(in.Target)},
                           {"user_set", !in.Username.empty()},
                           {"pass_set", !in.Password.empty()},
                           {"status", res.Status}});
  json(w, res);
}

void discoveryHandlers::addDiscovered(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kAddBodyLimit);
  std::vector<DiscoveredCamera> entries;
  if (!decodeJSON(w, r, entries)) return;
  if (entries.size() > kMaxAddCameras) {
    return error(
        w, fmt::format("too many cameras ({}), max {} per request", entries.size(), kMaxAddCameras),
        400);
  }
  for (const auto& e : entries) {
    if (TrimSpace(e.Name).empty()) return error(w, "camera name is required", 400);
    if (!validRTSPURL(e.RTSPURL)) {
      return error(w, "camera rtsp_url must be a valid rtsp:// URL", 400);
    }
  }
  auto idx = buildExistingIndex(r.Ctx(), store_);
  if (!idx) return internalError(w, "add discovered", idx.error());

  std::optional<std::vector<Camera>> added, updated;
  std::unordered_set<std::string> taken;
  for (auto& e : entries) {
    if (!e.SubStreamURL.empty() && !validRTSPURL(e.SubStreamURL)) e.SubStreamURL.clear();
    if (taken.contains(e.RTSPURL)) continue;
    if (!e.MACAddress.empty() && taken.contains(e.MACAddress)) continue;
    if (!e.MACAddress.empty()) taken.insert(e.MACAddress);
    taken.insert(e.RTSPURL);
    std::string host = e.XAddr.empty() ? "" : hostnameFromURL(e.XAddr);
    if (host.empty()) host = hostnameFromURL(e.RTSPURL);
    std::vector<CameraStream> streams = discoveredToStreams(e);
    Time now = Clock::Real().Now();
    auto logStreams = [&](std::string_view msg, const Camera& c) {
      log.Info(msg, {{"camera", c.Name},
                     {"camera_id", c.ID.String()},
                     {"dc_user_set", !e.RTSPUsername.empty()},
                     {"dc_pass_set", !e.RTSPPassword.empty()},
                     {"streams", static_cast<int64_t>(streams.size())},
                     {"main_user_set", mainStreamHasUser(c)}});
    };
    auto setDevice = [&](Camera& c) {
      c.Name = e.Name;
      c.IPAddress = host;
      c.ONVIFAddress = e.XAddr;
      c.Manufacturer = e.Manufacturer;
      c.Model = e.Model;
      c.FirmwareVersion = e.FirmwareVersion;
      c.SerialNumber = e.SerialNumber;
      c.HardwareID = e.HardwareID;
      c.MACAddress = e.MACAddress;
      c.UpdatedAt = now;
    };

    if (auto id = findExisting(*idx, e)) {
      auto stored = store_.GetCamera(r.Ctx(), *id);
      if (!stored) {
        log.Error("get existing camera for discovery update",
                  {{"err", stored.error()}, {"camera_id", id->String()}});
        continue;
      }
      Camera before = *stored;
      Camera cam = std::move(*stored);
      setDevice(cam);
      keepStoredCredentials(streams, before.Streams.value_or(std::vector<CameraStream>{}));
      cam.Streams = streams;
      logStreams("discovery import: update camera streams", cam);
      if (auto st = cameras_.replicateUpdate(r.Ctx(), cam); !st) {
        return internalError(w, "update discovered camera", st.error());
      }
      cameras_.reconcile(&before, cam);
      if (!updated) updated.emplace();
      updated->push_back(maskCameraPasswords(std::move(cam)));
      continue;
    }
    keepStoredCredentials(streams, {});
    Camera cam{.ID = models::UUID::New()};
    setDevice(cam);
    cam.AssignedNodeID = cluster_.AssignNode(cam.ID);
    cam.Enabled = true;
    cam.CreatedAt = now;
    cam.Streams = streams;
    logStreams("discovery import: new camera streams", cam);
    if (auto st = cameras_.replicateCreate(r.Ctx(), cam); !st) {
      return internalError(w, "create discovered camera", st.error());
    }
    if (!e.MACAddress.empty()) idx->mac[e.MACAddress] = cam.ID;
    idx->rtsp[e.RTSPURL] = cam.ID;
    if (!e.XAddr.empty()) idx->xaddr[e.XAddr] = cam.ID;
    cameras_.reconcile(nullptr, cam);
    if (!added) added.emplace();
    added->push_back(maskCameraPasswords(std::move(cam)));
  }
  auditLog(r, "discovery_cameras_imported", "", "",
           nvr::json::Sorted{{"added", added ? added->size() : 0},
                             {"updated", updated ? updated->size() : 0}});
  Json out;
  models::detail::Write(out["added"], added);
  models::detail::Write(out["updated"], updated);
  json(w, out, 201);
}

}  // namespace nvr::api
