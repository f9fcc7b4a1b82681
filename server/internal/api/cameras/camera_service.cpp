/*
 * Creates, changes and deletes cameras and keeps the store, the cluster, the clients and the
 * running captures in step. Create and Update first check the input and settle what each masked
 * secret stands for, then pass the camera to replicate, which stores it with its event and tells
 * the others after that. reconcile comes last and compares the old state with the new one to
 * start, stop or restart capture. If storing fails, nothing is announced. Delete goes the other
 * way round: it stops capture first, and starts it again if the deletion fails.
 */
#include "server/internal/api/cameras/camera_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "server/internal/capture/hls_source.h"
#include "server/internal/storage/db.h"
#include "server/pkg/models/event_bounds.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/url_text.h"

namespace nvr::api {

namespace {

using models::Camera;
using models::CameraStream;

constexpr std::string_view kMainRequired = "at least one stream with role 'main' is required";
const std::string kNameTooLong =
    fmt::format("camera name must be at most {} characters", models::kMaxNameBytes);

// The mask stands for "keep the stored password", never for a password.
std::string sanitizePassword(std::string_view p) {
  return p == kPasswordMask ? std::string() : std::string(p);
}

// Where a URL is dialled: its scheme, host and port, as masking reads them.
std::string destination(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  if (std::optional<std::string_view> userinfo = SecretUserinfo(rest)) {
    rest.remove_prefix(userinfo->size() + 1);
  }
  return AsciiLower(url.substr(0, sep + 3)) + AsciiLower(rest.substr(0, rest.find_first_of("/?#")));
}

// Replies show each secret of a URL masked (maskURLPassword): in a URL sent
// back, a masked value stands for the stored one at its place, the password
// of the user information or the n-th parameter of that name, whatever else
// the edit changed but where the URL is dialled: stored secrets never go to
// another host. A mask with no stored value there stays (holdsMask).
std::string unmaskURL(const std::string& sent, const std::string& stored) {
  // With another destination there is nothing to put back, so the masks stay in the text and the
  // holdsMask check that follows refuses the edit.
  const std::vector<URLSecret> kept =
      destination(sent) == destination(stored) ? URLSecrets(stored) : std::vector<URLSecret>{};
  std::map<std::string_view, size_t> seen;  // of each name, those before
  std::string out;
  size_t copied = 0;
  for (const URLSecret& s : URLSecrets(sent)) {
    // Counted before the mask test, so that a secret typed anew still takes up its place: if the
    // first of two parameters of one name is new and the second is masked, the second has nth 1
    // and gets the second stored value.
    const size_t nth = seen[s.name]++;
    if (std::string_view(sent).substr(s.from, s.to - s.from) != kPasswordMask) continue;
    size_t of = 0;
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const URLSecret& k) { return k.name == s.name && of++ == nth; });
    if (same == kept.end()) continue;
    // The text since the last replaced mask goes out unchanged, then the stored value in place of
    // this mask. If nothing is replaced, copied stays 0 and the whole of sent is returned.
    out.append(sent, copied, s.from - copied);
    out.append(stored, same->from, same->to - same->from);
    copied = s.to;
  }
  out.append(sent, copied);
  return out;
}

// A mask in place of a secret: it stands for no value, and must never be
// stored or dialled.
bool holdsMask(std::string_view url) {
  std::vector<URLSecret> secrets = URLSecrets(url);
  return std::any_of(secrets.begin(), secrets.end(), [&](const URLSecret& s) {
    return url.substr(s.from, s.to - s.from) == kPasswordMask;
  });
}

// The stored stream that a sent one stands for: the one of the same role
// (a camera has one main and one sub at most), or for other roles the one
// at the same place.
const CameraStream* storedStream(const std::vector<CameraStream>& stored,
                                 const std::vector<streamRequest>& sent, size_t i) {
  const std::string& role = sent[i].Role;
  // With main, sub and none stored but main and none sent, the none stream at index 1 meets the
  // stored sub and gets nullptr, so a mask in its URL is then refused. The pointer leads into
  // stored, which must stay unchanged while it is used.
  if (role == models::kStreamRoleMain || role == models::kStreamRoleSub) {
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const CameraStream& s) { return s.Role == role; });
    return it == stored.end() ? nullptr : &*it;
  }
  return i < stored.size() && stored[i].Role == role ? &stored[i] : nullptr;
}

bool hasMainStream(const std::vector<CameraStream>& streams) {
  for (const CameraStream& s : streams) {
    if (s.Role == models::kStreamRoleMain) return true;
  }
  return false;
}

// Empty user names and passwords take the shared ones, where those are set.
void fillSharedCredentials(std::vector<CameraStream>& streams, std::string_view user,
                           std::string_view password) {
  for (CameraStream& s : streams) {
    if (s.Username.empty() && !user.empty()) s.Username = user;
    if (s.Password.empty() && !password.empty()) s.Password = password;
  }
}

// What capture dials: a change of any of these, or of the order, needs a
// restart; sizes and tokens do not.
bool captureStreamsChanged(const Camera& before, const Camera& after) {
  static const std::vector<CameraStream> kNone;
  const auto& a = before.Streams ? *before.Streams : kNone;
  const auto& b = after.Streams ? *after.Streams : kNone;
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].URL != b[i].URL || a[i].Role != b[i].Role || a[i].Username != b[i].Username ||
        a[i].Password != b[i].Password) {
      return true;
    }
  }
  return false;
}

// A fragment, or an "@" after the host: see hidesUserinfo.
bool tailHidesUserinfo(const URLParts& parts) {
  return parts.tail.find_first_of("#@") != std::string_view::npos;
}

// The parts of a URL that a strict parser accepts: no control bytes, sound
// escapes, and a host (IPv6 in brackets) with a numeric port. Blanks in the
// path are taken: camera paths with blanks exist.
std::optional<HostPort> parsedHostPort(std::string_view url, URLParts& parts) {
  // The raw bytes are checked before the URL is split, and parts is written only on success. An
  // escape needs two hex digits, so both %zz and a %4 at the very end are refused.
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%' &&
        (i + 2 >= url.size() || HexDigitValue(url[i + 1]) < 0 || HexDigitValue(url[i + 2]) < 0)) {
      return std::nullopt;
    }
  }
  std::optional<URLParts> u = SplitURL(url);
  if (!u) return std::nullopt;
  for (char ch : u->hostport) {
    if (static_cast<unsigned char>(ch) <= 0x20) return std::nullopt;
  }
  Result<HostPort> hp = SplitHostPort(u->hostport);
  if (!hp) return std::nullopt;
  if (!u->hostport.starts_with('[') && hp->host.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : hp->port.value_or("")) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  parts = *u;
  return *hp;
}

}  // namespace

void from_json(const models::Json& j, streamRequest& v) {
  models::detail::Reader{j}("url", v.URL)("role", v.Role)("width", v.Width)("height", v.Height)(
      "onvif_token", v.ONVIFToken)("username", v.Username)("password", v.Password);
}

void from_json(const models::Json& j, cameraCreate& v) {
  models::detail::Reader{j}("name", v.Name)("ip_address", v.IPAddress)(
      "onvif_address", v.ONVIFAddress)("enabled", v.Enabled)("streams", v.Streams)(
      "rtsp_username", v.RTSPUsername)("rtsp_password", v.RTSPPassword);
}

// Each field is optional, and Update keeps the stored value for one that is not set.
void from_json(const models::Json& j, cameraUpdate& v) {
  models::detail::Reader{j}("name", v.Name)("ip_address", v.IPAddress)(
      "onvif_address", v.ONVIFAddress)("manufacturer", v.Manufacturer)("model", v.Model)(
      "firmware_version", v.FirmwareVersion)("serial_number", v.SerialNumber)(
      "hardware_id", v.HardwareID)("enabled", v.Enabled)("streams", v.Streams)(
      "rtsp_username", v.RTSPUsername)("rtsp_password", v.RTSPPassword);
}

Error newCameraInputError(std::string msg) {
  // msg is copied into the error before it is moved into the payload; the other order would leave
  // the error without its text. The payload type lets a caller tell bad input from a failure of
  // the store.
  Error e(msg);
  return e.WithPayload(cameraInputError{std::move(msg)});
}

Error newCameraNotFound() { return Error("camera not found").WithPayload(cameraNotFound{}); }

// The store, scheduler, assigner, buses and clock are held by reference, so they must outlive the
// service. appCtx is kept to start captures with, because a capture has to go on after the request
// that started it.
cameraService::cameraService(storage::CameraStore& store, capture::CameraScheduler& cap,
                             cameraAssigner& cls, eventBus& eb, ClientPush& ws, Context appCtx,
                             log::Logger log, Clock& clock)
    : store_(store),
      cap_(cap),
      cls_(cls),
      eb_(eb),
      ws_(ws),
      appCtx_(std::move(appCtx)),
      log_(std::move(log)),
      clock_(clock) {}

std::unique_ptr<cameraService> newCameraService(storage::CameraStore& store,
                                                capture::CameraScheduler& cap, cameraAssigner& cls,
                                                eventBus& eb, ClientPush& ws, Context appCtx,
                                                log::Logger log) {
  return std::make_unique<cameraService>(store, cap, cls, eb, ws, std::move(appCtx),
                                         std::move(log));
}

// All checks come before the first change, so refused input leaves nothing behind. A new camera
// has no stored value for a mask to stand for: a masked password becomes empty, and a mask in a
// stream URL is refused by validateStreams.
Result<Camera> cameraService::Create(const Context& ctx, const cameraCreate& in) {
  if (TrimSpace(in.Name).empty()) return Fail(newCameraInputError("camera name is required"));
  if (in.Name.size() > models::kMaxNameBytes) return Fail(newCameraInputError(kNameTooLong));
  auto streams = validateStreams(in.Streams);
  if (!streams) return Fail(newCameraInputError(streams.error().Message()));
  if (!hasMainStream(*streams)) return Fail(newCameraInputError(std::string(kMainRequired)));
  std::string ip(TrimSpace(in.IPAddress));
  if (ip.empty()) ip = extractIPFromStreams(*streams, in.ONVIFAddress);
  fillSharedCredentials(*streams, in.RTSPUsername, sanitizePassword(in.RTSPPassword));

  Time now = clock_.Now();
  Camera cam{.ID = models::UUID::New(),
             .Name = in.Name,
             .IPAddress = std::move(ip),
             .ONVIFAddress = in.ONVIFAddress,
             .Enabled = in.Enabled,
             .CreatedAt = now,
             .UpdatedAt = now,
             .Streams = std::move(*streams),
             .CameraGroups = std::vector<models::CameraGroupRef>{}};
  cam.AssignedNodeID = cls_.AssignNode(cam.ID);
  if (Status st = replicateCreate(ctx, cam); !st) return Fail(st.error());
  reconcile(nullptr, cam);
  return cam;
}

Result<Camera> cameraService::Update(const Context& ctx, const models::UUID& id,
                                     const cameraUpdate& u) {
  auto stored = store_.GetCamera(ctx, id);
  if (!stored) {
    if (Is(stored.error(), storage::ErrNoRows)) return Fail(newCameraNotFound());
    return Fail(Wrap("get camera", stored.error()));
  }
  // before is a copy, while cam edits the loaded camera in place: masks are looked up in the old
  // values, and reconcile needs both states to see what changed.
  const Camera before = *stored;
  Camera& cam = *stored;
  if (u.Name && u.Name->size() > models::kMaxNameBytes)
    return Fail(newCameraInputError(kNameTooLong));

  // A field that is sent empty clears the stored one; a field that is not sent is kept.
  for (auto [field, value] : {std::pair{&cam.Name, &u.Name},
                              {&cam.IPAddress, &u.IPAddress},
                              {&cam.Manufacturer, &u.Manufacturer},
                              {&cam.Model, &u.Model},
                              {&cam.FirmwareVersion, &u.FirmwareVersion},
                              {&cam.SerialNumber, &u.SerialNumber},
                              {&cam.HardwareID, &u.HardwareID}}) {
    if (*value) *field = **value;
  }
  if (u.ONVIFAddress) {
    cam.ONVIFAddress = unmaskURL(*u.ONVIFAddress, before.ONVIFAddress);
    if (holdsMask(cam.ONVIFAddress)) {
      return Fail(newCameraInputError(std::string(kMaskWithoutStoredValue)));
    }
  }
  if (u.Enabled) cam.Enabled = *u.Enabled;

  if (u.Streams) {
    static const std::vector<CameraStream> kNone;
    const std::vector<CameraStream>& oldStreams = before.Streams ? *before.Streams : kNone;
    std::vector<streamRequest> sent = *u.Streams;
    for (size_t i = 0; i < sent.size(); ++i) {
      const CameraStream* old = storedStream(oldStreams, *u.Streams, i);
      sent[i].URL = unmaskURL(sent[i].URL, old ? old->URL : "");
    }
    auto streams = validateStreams(sent);
    if (!streams) return Fail(newCameraInputError(streams.error().Message()));
    if (!hasMainStream(*streams)) return Fail(newCameraInputError(std::string(kMainRequired)));
    // A masked password keeps the stored one of the stream it stands for,
    // while that is dialled where it was.
    for (size_t i = 0; i < streams->size(); ++i) {
      // validateStreams has already turned the mask into an empty password, so the request is
      // asked instead. The indexes agree because it returns one stream for each one sent, in the
      // same order. A password that is not put back stays empty and can still take the shared one
      // below.
      if ((*u.Streams)[i].Password != kPasswordMask) continue;
      const CameraStream* old = storedStream(oldStreams, *u.Streams, i);
      if (old && destination(old->URL) == destination((*streams)[i].URL)) {
        (*streams)[i].Password = old->Password;
      }
    }
    cam.Streams = std::move(*streams);
  }
  if (!cam.Streams) cam.Streams.emplace();

  std::string user = u.RTSPUsername.value_or("");
  std::string password = sanitizePassword(u.RTSPPassword.value_or(""));
  // Runs after the stored passwords are back and fills only what is still empty: a shared password
  // "new" leaves a stream that holds "old" as it is.
  fillSharedCredentials(*cam.Streams, user, password);

  // An address sent empty stays empty; it is derived only when the request does not mention it.
  if (!u.IPAddress && cam.IPAddress.empty()) {
    cam.IPAddress = extractIPFromStreams(*cam.Streams, cam.ONVIFAddress);
  }
  cam.UpdatedAt = clock_.Now();

  if (Status st = replicateUpdate(ctx, cam); !st) return Fail(st.error());
  reconcile(&before, cam);
  return cam;
}

// Capture stops before the row goes, so that no segment is written for a
// camera that is gone; the files are removed only once the deletion is
// stored, so that a failed deletion loses no recording.
Status cameraService::Delete(const Context& ctx, const models::UUID& id) {
  // A failed lookup does not stop the deletion; the groups are then left unset in the push to the
  // clients.
  auto cam = store_.GetCamera(ctx, id);
  if (!cam) {
    log_.Debug("get camera before delete", {{"err", cam.error()}, {"camera_id", id.String()}});
  }
  if (Status st = cap_.Stop(id); !st) {
    log_.Debug("stop capture for deleted camera",
               {{"err", st.error()}, {"camera_id", id.String()}});
  }
  std::optional<std::vector<models::UUID>> groups;
  if (cam) groups = cameraGroupIDs(*cam);
  if (Status st = replicateDelete(ctx, id, groups); !st) {
    // Passing the camera as its own earlier state would show no change and leave capture stopped;
    // nullptr makes reconcile start it if the camera is enabled.
    if (cam) reconcile(nullptr, *cam);  // the camera stays: so does its capture
    return st;
  }
  // The row is gone by now, so a failed purge is logged and the deletion still succeeds.
  if (Status st = cap_.PurgeCamera(id); !st) {
    log_.Debug("purge capture for deleted camera",
               {{"err", st.error()}, {"camera_id", id.String()}});
  }
  return Ok();
}

Status cameraService::replicateCreate(const Context& ctx, Camera& cam) {
  return replicate(ctx, cam, models::kEventCameraAdded);
}

Status cameraService::replicateUpdate(const Context& ctx, Camera& cam) {
  return replicate(ctx, cam, models::kEventCameraUpdated);
}

// The event is built first, so a failure there leaves nothing stored. Camera and event then go to
// the store in one call, and gossip and the push to clients follow only after it has succeeded. A
// type other than kEventCameraAdded is stored as an update.
Status cameraService::replicate(const Context& ctx, Camera& cam, std::string_view eventType) {
  Result<models::ClusterEvent> ev =
      eb_.newEvent(eventType, models::Json(models::CameraPayload{cam}));
  if (!ev) return Fail(ev.error());
  Status st = eventType == models::kEventCameraAdded ? store_.CreateCameraWithEvent(ctx, cam, *ev)
                                                     : store_.UpdateCameraWithEvent(ctx, cam, *ev);
  if (!st) return st;
  eb_.gossip(*ev);
  ws_.broadcastFiltered(eventType, models::Json(toClientCamera(cam)), cameraGroupIDs(cam));
  return Ok();
}

// Keeps the order of replicate: build, store, then tell. The groups come from the caller, who read
// them before the row went, and the event and the push carry the ID alone.
Status cameraService::replicateDelete(
    const Context& ctx, const models::UUID& id,
    const std::optional<std::vector<models::UUID>>& cameraGroupIDs) {
  Result<models::ClusterEvent> ev =
      eb_.newEvent(models::kEventCameraDeleted, models::Json(models::CameraDeletedPayload{id}));
  if (!ev) return Fail(ev.error());
  if (Status st = store_.DeleteCameraWithEvent(ctx, id, *ev); !st) return st;
  eb_.gossip(*ev);
  ws_.broadcastFiltered(models::kEventCameraDeleted, models::Json{{"camera_id", id.String()}},
                        cameraGroupIDs);
  return Ok();
}

// The camera is already stored when this runs, so failures are logged and not returned. A node the
// camera is not assigned to does nothing. Off to on starts capture, on to off stops it, and off to
// off leaves it alone. On to on restarts only if captureStreamsChanged says so: a new camera name
// leaves the session running, a new stream password does not.
void cameraService::reconcile(const Camera* before, const Camera& after) {
  if (after.AssignedNodeID.String() != cls_.LocalNodeID()) return;
  const bool wasOn = before != nullptr && before->Enabled;
  const std::string id = after.ID.String();
  auto logFailure = [&](std::string_view msg, const Error& err) {
    log_.Error(msg, {{"err", err}, {"camera_id", id}});
  };
  if (!wasOn) {
    if (!after.Enabled) return;
    if (Status st = cap_.Start(appCtx_, after); !st)
      logFailure("reconcile: start capture", st.error());
    return;
  }
  if (!after.Enabled) {
    if (Status st = cap_.Stop(after.ID); !st) logFailure("reconcile: stop capture", st.error());
    return;
  }
  if (!captureStreamsChanged(*before, after)) return;
  // Start does nothing while a session runs: the old one has to end first.
  if (Status st = cap_.Stop(after.ID); !st) {
    log_.Debug("reconcile: stop capture before restart", {{"err", st.error()}, {"camera_id", id}});
  }
  if (Status st = cap_.Start(appCtx_, after); !st) {
    logFailure("reconcile: restart capture", st.error());
  }
}

Result<std::vector<CameraStream>> validateStreams(const std::vector<streamRequest>& in) {
  std::vector<CameraStream> out;
  out.reserve(in.size());
  int mains = 0, subs = 0;
  for (const streamRequest& s : in) {
    // Asked before validStreamURL, which refuses such a URL too, but with the general message that
    // quotes the redacted URL.
    if (!s.URL.empty() && hidesUserinfo(s.URL)) return Fail(std::string(kStreamURLHidesUserinfo));
    if (holdsMask(s.URL)) return Fail(std::string(kMaskWithoutStoredValue));
    // An empty URL passes. So does a list without a main stream, which Create and Update check
    // with hasMainStream.
    if (!s.URL.empty() && !validStreamURL(s.URL)) {
      // The URL may carry credentials: the text reaches logs and clients.
      return Fail(fmt::format(
          "stream url must be a valid rtsp://, rtsps://, or HLS (http/https .m3u8) URL: {}",
          models::RedactURL(s.URL)));
    }
    if (s.Role == models::kStreamRoleMain) {
      ++mains;
    } else if (s.Role == models::kStreamRoleSub) {
      ++subs;
    } else if (s.Role.empty()) {
      return Fail("stream role is required");
    } else if (s.Role != models::kStreamRoleNone) {
      return Fail(fmt::format("invalid stream role: {}", s.Role));
    }
    out.push_back(CameraStream{.URL = s.URL,
                               .Role = s.Role,
                               .Width = s.Width,
                               .Height = s.Height,
                               .ONVIFToken = s.ONVIFToken,
                               .Username = s.Username,
                               .Password = sanitizePassword(s.Password)});
  }
  if (mains > 1)
    return Fail(fmt::format("only one stream with role 'main' is allowed, got {}", mains));
  if (subs > 1)
    return Fail(fmt::format("only one stream with role 'sub' is allowed, got {}", subs));
  return out;
}

bool validStreamURL(std::string_view url) {
  // validRTSPURL makes the test for hidden user information itself; the HLS side needs it added
  // here.
  return validRTSPURL(url) || (capture::IsHLSURL(url) && !hidesUserinfo(url));
}

bool validRTSPURL(std::string_view url) {
  URLParts parts;
  if (!parsedHostPort(url, parts)) return false;
  std::string scheme = AsciiLower(parts.scheme);
  return (scheme == "rtsp" || scheme == "rtsps") && !parts.hostport.empty() &&
         !tailHidesUserinfo(parts);
}

bool hidesUserinfo(std::string_view url) {
  URLParts parts;
  // A URL that does not parse gives false, so this says nothing about validity. If a password 1/2
  // follows user u, the text reads as host u with port 1, and the "@" left in the tail gives it
  // away.
  return parsedHostPort(url, parts) && tailHidesUserinfo(parts);
}

std::string hostnameFromURL(std::string_view text) {
  if (text.empty()) return {};
  // A text without a scheme, such as cam:8000, gets a made-up one so that the same parser can read
  // it, and gives cam. A text that does not parse gives an empty string.
  std::string url = text.find("://") == std::string_view::npos ? "dummy://" + std::string(text)
                                                               : std::string(text);
  URLParts parts;
  std::optional<HostPort> hp = parsedHostPort(url, parts);
  return hp ? std::string(hp->host) : std::string();
}

std::string extractIPFromStreams(const std::vector<CameraStream>& streams,
                                 std::string_view onvifAddress) {
  for (const CameraStream& s : streams) {
    // Other roles are passed over, so the address comes from a main stream or else from the ONVIF
    // address. A main URL that yields no host moves the search on instead of ending it.
    if (s.Role != models::kStreamRoleMain || s.URL.empty()) continue;
    if (std::string host = hostnameFromURL(s.URL); !host.empty()) return host;
  }
  return onvifAddress.empty() ? std::string() : hostnameFromURL(onvifAddress);
}

}  // namespace nvr::api
