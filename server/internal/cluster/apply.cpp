/*
 * Brings the local database in line with an event from another node. ApplyEvent looks the event
 * type up in a table of rules; a rule decodes the JSON payload, writes through the ApplyTarget and
 * answers whether a rebalance is wanted. Store failures are logged and not returned, so a caller
 * cannot tell a failed write from a good one. Superseded answers separately, from the event log,
 * whether a later event makes this one obsolete; ApplyEvent does not ask it, so the caller has to
 * do so first.
 */
#include "server/internal/cluster/apply.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "server/pkg/models/compaction_key.h"

namespace nvr::cluster {

namespace {

using models::ClusterEvent;
using models::Json;

// Malformed JSON, a missing field or a wrong type throws inside the parser or from_json. The
// exception is caught here and becomes nullopt after a throttled log line, so a bad payload cannot
// unwind into the caller. The label only names the payload in that line.
template <class Payload>
std::optional<Payload> decode(const ApplyTarget& t, const ClusterEvent& ev,
                              std::string_view label) {
  try {
    Payload p;
    models::from_json(Json::parse(ev.Payload), p);
    return p;
  } catch (const std::exception& e) {
    t.throttle.Log(t.log, log::Level::Error, "unmarshal " + std::string(label),
                   {{"err", e.what()}, {"origin", ev.NodeOrigin.String()}});
    return std::nullopt;
  }
}

// Logs a failed store operation; the event stays stored and is not retried.
// A peer can send events that fail at will: throttled, as every error line is
// also an error report.
void logFailure(const ApplyTarget& t, const Status& st, log::Level level, std::string_view msg,
                std::string_view idKey, const models::UUID& id) {
  if (st) return;
  t.throttle.Log(t.log, level, msg, {{"err", st.error()}, {std::string(idKey), id.String()}});
}

// Creates and does not upsert, so a failure is expected when the camera is already held; it is
// logged at debug level and a rebalance is still asked for.
bool cameraAdded(const Context& ctx, const ApplyTarget& t, const ClusterEvent& ev) {
  auto p = decode<models::CameraPayload>(t, ev, ev.EventType);
  if (!p) return false;
  // A missing list and an empty one are treated alike: the camera is stored either way, after a
  // warning.
  if (!p->Camera.Streams || p->Camera.Streams->empty())
    t.throttle.Log(t.log, log::Level::Warn, "camera_added with no streams",
                   {{"camera_id", p->Camera.ID.String()}, {"origin", ev.NodeOrigin.String()}});
  logFailure(t, t.store.CreateCamera(ctx, p->Camera), log::Level::Debug,
             "apply camera_added (may already exist)", "camera_id", p->Camera.ID);
  return true;
}

// The upsert lets an update that arrives before its camera_added event store the camera as well.
bool cameraUpdated(const Context& ctx, const ApplyTarget& t, const ClusterEvent& ev) {
  auto p = decode<models::CameraPayload>(t, ev, ev.EventType);
  if (!p) return false;
  logFailure(t, t.store.UpsertCamera(ctx, p->Camera), log::Level::Error, "apply camera_updated",
             "camera_id", p->Camera.ID);
  return true;
}

bool cameraDeleted(const Context& ctx, const ApplyTarget& t, const ClusterEvent& ev) {
  auto p = decode<models::CameraDeletedPayload>(t, ev, ev.EventType);
  if (!p) return false;
  // Capture is purged before the database row is deleted. A failed purge is only logged and does
  // not hold up the delete.
  logFailure(t, t.capture.PurgeCamera(p->CameraID), log::Level::Debug,
             "purge capture for deleted camera", "camera_id", p->CameraID);
  logFailure(t, t.store.DeleteCamera(ctx, p->CameraID), log::Level::Error, "apply camera_deleted",
             "camera_id", p->CameraID);
  return true;
}

// The members travel with the group; only cameras this node holds can be
// members here (a camera still on its way arrives with its own event, and the
// group's next change brings it in).
bool cameraGroupUpdated(const Context& ctx, const ApplyTarget& t, const ClusterEvent& ev) {
  auto p = decode<models::CameraGroupPayload>(t, ev, ev.EventType);
  if (!p) return false;
  models::CameraGroup& g = p->CameraGroup;
  // A group sent without a member list skips the filter and is passed to the store with the list
  // still absent, which is not the same as an empty list.
  if (g.CameraIDs) {
    auto cams = t.store.ListCameras(ctx);
    if (!cams) {
      // Without the camera list the members cannot be checked, so the group is not written at all.
      // The result is still true, the rule's usual value.
      logFailure(t, Fail(cams.error()), log::Level::Error, "apply camera_group_updated",
                 "camera_group_id", g.ID);
      return true;
    }
    std::set<models::UUID> known;
    // A null camera list counts as no cameras, in which case all members are removed below.
    for (const models::Camera& c : cams->value_or(std::vector<models::Camera>{}))
      known.insert(c.ID);
    // A group naming three cameras of which this node holds two is stored with those two.
    std::erase_if(*g.CameraIDs, [&](const models::UUID& id) { return !known.contains(id); });
  }
  logFailure(t, t.store.UpsertCameraGroup(ctx, g), log::Level::Error, "apply camera_group_updated",
             "camera_group_id", g.ID);
  return true;
}

// A rule that decodes Payload and runs one store operation on it.
template <class Payload>
using storeOp = std::function<Status(const Context&, storage::Storage&, const Payload&)>;

// Builds a rule for the common case of one payload and one store call. An empty label stands for
// the event's own type in the decode error. The rule returns rebalance even when the store call
// fails, but false when the payload does not decode. The lambda copies its captures, yet label,
// msg and idKey are views, so their text must outlive the rule; the string literals passed below
// do.
template <class Payload>
std::function<bool(const Context&, const ApplyTarget&, const ClusterEvent&)> simple(
    std::string_view label, storeOp<Payload> op, log::Level level, std::string_view msg,
    std::string_view idKey, models::UUID (*id)(const Payload&), bool rebalance) {
  return [=](const Context& ctx, const ApplyTarget& t, const ClusterEvent& ev) {
    auto p = decode<Payload>(t, ev, label.empty() ? std::string_view(ev.EventType) : label);
    if (!p) return false;
    logFailure(t, op(ctx, t.store, *p), level, msg, idKey, id(*p));
    return rebalance;
  };
}

using ruleFn = std::function<bool(const Context&, const ApplyTarget&, const ClusterEvent&)>;

// The table is built on the first call, under the language's guarantee that a static local is
// initialised once even with several threads, and is only read afterwards. Its keys are views, so
// the event type names must live as long as the table. A type left out of it makes ApplyEvent
// return nullopt.
const std::unordered_map<std::string_view, ruleFn>& rules() {
  using namespace models;
  using L = log::Level;
  static const std::unordered_map<std::string_view, ruleFn> table = [] {
    std::unordered_map<std::string_view, ruleFn> m;
    m[kEventCameraAdded] = cameraAdded;
    m[kEventCameraUpdated] = cameraUpdated;
    m[kEventCameraDeleted] = cameraDeleted;
    m[kEventGroupUpdated] = simple<GroupPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.UpsertGroup(c, p.Group); }, L::Error,
        "apply group_updated", "group_id", [](const GroupPayload& p) { return p.Group.ID; }, true);
    m[kEventGroupDeleted] = simple<GroupDeletedPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.DeleteGroup(c, p.GroupID); }, L::Error,
        "apply group_deleted", "group_id", [](const GroupDeletedPayload& p) { return p.GroupID; },
        true);
    m[kEventCameraGroupUpdated] = cameraGroupUpdated;
    m[kEventCameraGroupDeleted] = simple<CameraGroupDeletedPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.DeleteCameraGroup(c, p.CameraGroupID); },
        L::Error, "apply camera_group_deleted", "camera_group_id",
        [](const CameraGroupDeletedPayload& p) { return p.CameraGroupID; }, true);
    m[kEventClientUserUpdated] = simple<ClientUserPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.UpsertClientUser(c, p.User); }, L::Error,
        "apply client_user_updated", "user_id",
        [](const ClientUserPayload& p) { return p.User.ID; }, true);
    m[kEventClientUserDeleted] = simple<ClientUserDeletedPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.DeleteClientUser(c, p.UserID); }, L::Error,
        "apply client_user_deleted", "user_id",
        [](const ClientUserDeletedPayload& p) { return p.UserID; }, true);
    m[kEventUserPrefUpdated] = simple<UserPrefPayload>(
        "",
        [](auto& c, auto& s, auto& p) {
          // The time passed on is the one in the payload, not this node's clock.
          return s.SetUserPreferences(c, p.UserID, p.Data, p.UpdatedAt);
        },
        L::Error, "apply user_pref_updated", "user_id",
        [](const UserPrefPayload& p) { return p.UserID; }, false);
    m[kEventVisionZoneConfigUpdated] = simple<VisionZoneConfigPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.SetVisionZoneConfig(c, p.Config); }, L::Error,
        "apply vision_zone_config_updated", "group_id",
        [](const VisionZoneConfigPayload& p) { return p.Config.GroupID; }, true);
    m[kEventVisionZoneConfigDeleted] = simple<VisionZoneConfigDeletedPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.DeleteVisionZoneConfig(c, p.GroupID); },
        L::Error, "apply vision_zone_config_deleted", "group_id",
        [](const VisionZoneConfigDeletedPayload& p) { return p.GroupID; }, true);
    m[kEventDetectionScenarioUpdated] = simple<DetectionScenarioPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.SetDetectionScenario(c, p.Scenario); },
        L::Error, "apply detection_scenario_updated", "id",
        [](const DetectionScenarioPayload& p) { return p.Scenario.ID; }, true);
    m[kEventDetectionScenarioDeleted] = simple<DetectionScenarioDeletedPayload>(
        "", [](auto& c, auto& s, auto& p) { return s.DeleteDetectionScenario(c, p.ID); }, L::Error,
        "apply detection_scenario_deleted", "id",
        [](const DetectionScenarioDeletedPayload& p) { return p.ID; }, true);
    // One rule serves both incident types, hence the fixed label. As it upserts, either event
    // alone is enough to store the incident. Like preferences and audit entries, incidents never
    // ask for a rebalance.
    auto incident = simple<IncidentPayload>(
        "incident", [](auto& c, auto& s, auto& p) { return s.UpsertIncident(c, p.Incident); },
        L::Error, "apply incident", "incident_id",
        [](const IncidentPayload& p) { return p.Incident.ID; }, false);
    m[kEventIncidentOpened] = incident;
    m[kEventIncidentUpdated] = incident;
    // Written out instead of using simple because its failure line carries no id, only the error.
    m[kEventAuditLogEntry] = [](const Context& ctx, const ApplyTarget& t, const ClusterEvent& ev) {
      auto p = decode<AuditLogPayload>(t, ev, ev.EventType);
      if (!p) return false;
      if (Status st = t.store.InsertAuditEntry(ctx, p->Entry); !st)
        t.throttle.Log(t.log, log::Level::Debug, "apply audit_log_entry", {{"err", st.error()}});
      return false;
    };
    return m;
  }();
  return table;
}

// Tuples compare field by field, so the origin matters only at equal creation times and Seq only
// at equal origins too: of two events from one node at the same instant, number 8 is later than
// number 7. Origins are compared as text.
auto order(const ClusterEvent& ev) {
  return std::make_tuple(ev.CreatedAt, ev.NodeOrigin.String(), ev.Seq);
}

}  // namespace

// An unknown type gives nullopt and writes nothing, which keeps it apart from false, where a rule
// ran but wants no rebalance.
std::optional<bool> ApplyEvent(const Context& ctx, const ApplyTarget& t, const ClusterEvent& ev) {
  auto it = rules().find(ev.EventType);
  if (it == rules().end()) return std::nullopt;
  return it->second(ctx, t, ev);
}

Result<bool> Superseded(const Context& ctx, storage::EventLogStore& events,
                        const ClusterEvent& ev) {
  std::optional<std::string> key = models::CompactKey(ev);
  // An event without a compaction key competes with no other and is never superseded.
  if (!key) return false;
  auto same = events.ListEventsOfKeyFrom(ctx, *key, ev.CreatedAt);
  // A failed lookup is returned as an error and not as false, so the caller cannot take it for
  // leave to apply the event.
  if (!same) return Fail(same.error());
  // The comparison is strict, so if ev itself is among the listed events it does not supersede
  // itself.
  return std::ranges::any_of(*same,
                             [&](const ClusterEvent& other) { return order(other) > order(ev); });
}

}  // namespace nvr::cluster
