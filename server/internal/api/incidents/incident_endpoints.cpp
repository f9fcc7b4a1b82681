/*
 * Answers the incident routes: listing and reading go to the store, while creating, acknowledging
 * and resolving go to the engine. A caller with camera groups is held to incidents of cameras in
 * those groups, by a filter in the list and by a lookup for a single incident; a caller without
 * groups is unrestricted. Helpers that return nothing or false have already written the reply, so
 * the handler must return at once.
 */
#include "server/internal/api/incidents/incident_endpoints.h"

#include <charconv>

#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/http/request_context.h"

namespace nvr::api {

namespace {

using models::Incident;
using models::UUID;

struct createBody {
  std::string Title;
  std::string Description;
  int Severity = 0;
  std::string CameraID;
  std::string Zone;
};
void from_json(const models::Json& j, createBody& v) {
  models::detail::Reader{j}("title", v.Title)("description", v.Description)("severity", v.Severity)(
      "camera_id", v.CameraID)("zone", v.Zone);
}

struct ackResolveBody {
  std::string Resolution;
  bool FalsePositive = false;
};
void from_json(const models::Json& j, ackResolveBody& v) {
  models::detail::Reader{j}("resolution", v.Resolution)("false_positive", v.FalsePositive);
}

// Not a whole decimal integer reads as 0 (the store's default then applies).
int limitValue(std::string_view text) {
  // "50" gives 50, while "", "50x", "+5" and a number too large for int give 0. A minus sign is
  // accepted, so "-5" reaches the store as -5.
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

// Trims spaces, though not tabs, around each item and drops empty ones: " open, ,closed," gives
// "open" and "closed". After a trailing comma start equals the length of the text, which substr
// still allows.
std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t first = item.find_first_not_of(' ');
    if (first != std::string_view::npos) {
      out.emplace_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
    }
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The stores are kept by reference and must outlive the handlers. The engine may be null: list and
// get work without it, the others answer with an internal error.
incidentHandlers::incidentHandlers(base b, storage::IncidentStore& store,
                                   storage::CameraGroupStore& groups, IncidentEngine* engine)
    : base(std::move(b)), store_(store), groups_(groups), engine_(engine) {}

void incidentHandlers::list(http::ResponseWriter& w, http::Request& r) {
  storage::IncidentFilter f;
  if (std::string s = r.Query("status"); !s.empty()) f.Statuses = splitCSV(s);
  if (std::string cam = r.Query("camera"); !cam.empty()) {
    f.CameraID = UUID::Parse(cam);
    if (!f.CameraID) return error(w, "invalid camera id", 400);
  }
  f.Source = r.Query("source");
  if (std::string before = r.Query("before"); !before.empty()) {
    Result<Time> t = ParseTime(before);
    if (!t) return error(w, "invalid before cursor", 400);
    f.Before = *t;
  }
  f.Limit = limitValue(r.Query("limit"));
  // An empty list of groups means no restriction, so the filter is left unset instead of being set
  // to an empty list.
  if (allowedCameraGroups caller = callerCameraGroups(r); !caller.ids.empty()) {
    f.VisibleToGroups = caller.ids;
  }
  auto rows = store_.ListIncidents(r.Ctx(), f);
  if (!rows) return internalError(w, "list incidents", rows.error());
  json(w, *rows);
}

void incidentHandlers::create(http::ResponseWriter& w, http::Request& r) {
  createBody body;
  if (!decodeJSON(w, r, body)) return;
  std::optional<UUID> camera;
  if (!body.CameraID.empty()) {
    camera = UUID::Parse(body.CameraID);
    if (!camera) return error(w, "invalid camera id", 400);
    // The nil UUID stands for no camera.
    if (!camera->IsNil() && !checkCameraAccess(*this, groups_, w, r, *camera)) return;
  }
  if (!needEngine(w, "create incident")) return;
  auto inc =
      engine_->OpenManual(r.Ctx(), body.Title, body.Description, body.Severity, camera, body.Zone);
  if (!inc) return incidentError(w, "create incident", inc.error());
  json(w, *inc);
}

void incidentHandlers::get(http::ResponseWriter& w, http::Request& r) {
  auto id = pathUUID(w, r, "id");
  if (!id) return;
  if (auto inc = loadVisible(w, r, *id)) json(w, *inc);
}

void incidentHandlers::ack(http::ResponseWriter& w, http::Request& r) {
  auto a = incidentActor(w, r);
  // The order matters: with no actor the reply is already written, and needEngine must not write a
  // second one.
  if (!a || !needEngine(w, "ack incident")) return;
  auto inc = engine_->Ack(r.Ctx(), a->incident, a->user);
  if (!inc) {
    // Already acknowledged: the incident as it is.
    if (const Incident* same = inc.error().Payload<Incident>();
        same != nullptr && Is(inc.error(), ErrNoChange)) {
      return json(w, *same);
    }
    return incidentError(w, "ack incident", inc.error());
  }
  json(w, *inc);
}

void incidentHandlers::resolve(http::ResponseWriter& w, http::Request& r) {
  auto a = incidentActor(w, r);
  if (!a) return;
  // Without a declared body these defaults go to the engine: an empty resolution, and not a false
  // positive.
  ackResolveBody body;
  // Only a declared body is read: a chunked one is left unread.
  if (r.ContentLength().value_or(0) > 0 && !decodeJSON(w, r, body)) return;
  if (!needEngine(w, "resolve incident")) return;
  auto inc = engine_->Resolve(r.Ctx(), a->incident, body.Resolution, body.FalsePositive, a->user);
  if (!inc) return incidentError(w, "resolve incident", inc.error());
  json(w, *inc);
}

// Returns the incident only if the caller may see it. One hidden by its camera's groups gets the
// same 404 as one that does not exist, so the two cannot be told apart; one without a camera is
// visible to every caller.
std::optional<Incident> incidentHandlers::loadVisible(http::ResponseWriter& w, http::Request& r,
                                                      const UUID& id) {
  auto inc = store_.GetIncident(r.Ctx(), id);
  if (!inc) {
    internalError(w, "get incident", inc.error());
    return std::nullopt;
  }
  // Two levels: the result above says whether the query worked, the inner value whether the
  // incident exists.
  if (!*inc) {
    error(w, ErrIncidentNotFound, 404);
    return std::nullopt;
  }
  allowedCameraGroups caller = callerCameraGroups(r);
  if (caller.ids.empty() || !(*inc)->CameraID) return std::move(*inc);
  auto refs = groups_.GetCameraGroupsForCamera(r.Ctx(), *(*inc)->CameraID);
  if (!refs) {
    internalError(w, "get camera groups", refs.error());
    return std::nullopt;
  }
  if (!cameraAllowedByGroups(caller, cameraMemberships{cameraGroupIDs(*refs)})) {
    error(w, ErrIncidentNotFound, 404);
    return std::nullopt;
  }
  return std::move(*inc);
}

// Gathers the incident id from the path and the acting user. For a restricted caller the incident
// is loaded just for the visibility check and then dropped; for others an unknown id comes back
// from the engine and becomes a 404 in incidentError.
std::optional<incidentHandlers::actor> incidentHandlers::incidentActor(http::ResponseWriter& w,
                                                                       http::Request& r) {
  auto id = pathUUID(w, r, "id");
  if (!id) return std::nullopt;
  auto user = parseUUIDs({clientUserID(r)});
  if (!user) {
    // The parser's own text, without the list's wrapping.
    const Error* why = user.error().Cause();
    error(w, why != nullptr ? *why : user.error(), 401);
    return std::nullopt;
  }
  // A restricted caller learns nothing of incidents it may not see; the
  // engine answers for the others.
  if (!callerCameraGroups(r).ids.empty() && !loadVisible(w, r, *id)) return std::nullopt;
  return actor{*id, user->front()};
}

// Replies with the fixed error values rather than err itself, so text wrapped around them does not
// reach the client. Errors not listed here become an internal error under the name op.
void incidentHandlers::incidentError(http::ResponseWriter& w, std::string_view op,
                                     const Error& err) const {
  if (Is(err, ErrIncidentNotFound)) return error(w, ErrIncidentNotFound, 404);
  if (Is(err, ErrIncidentClosed)) return error(w, ErrIncidentClosed, 409);
  if (Is(err, ErrTitleRequired)) return error(w, ErrTitleRequired, 400);
  internalError(w, op, err);
}

bool incidentHandlers::needEngine(http::ResponseWriter& w, std::string_view op) const {
  if (engine_ != nullptr) return true;
  internalError(w, op, Error("no incident engine"));
  return false;
}

}  // namespace nvr::api
