/*
 * Fills the two route tables from handler records and access policies. registerInternal and
 * registerClient each create the records, bind their methods to them and add the result to a
 * routeTable, next to a routeInfo that states the gate. Client rows go through clientRows, which
 * wraps the handler in its gate first; internal rows are added bare and rely on the check in front
 * of their table. That check works from openPaths(), so a table has to be filled before the chain
 * is built. Handlers share ownership of their records, while the services behind the records are
 * borrowed from routeDeps.
 */
#include "server/internal/api/http/routes.h"

#include <functional>
#include <utility>

#include "server/internal/api/accounts/audit_endpoint.h"
#include "server/internal/api/accounts/client_auth_endpoints.h"
#include "server/internal/api/accounts/groups.h"
#include "server/internal/api/accounts/preferences.h"
#include "server/internal/api/accounts/users.h"
#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/cameras/camera_groups_endpoints.h"
#include "server/internal/api/cameras/client_camera_events.h"
#include "server/internal/api/cameras/device_actions.h"
#include "server/internal/api/cameras/discovery_endpoints.h"
#include "server/internal/api/cameras/floor_plans.h"
#include "server/internal/api/cameras/live_sessions.h"
#include "server/internal/api/cluster/cluster_endpoints.h"
#include "server/internal/api/cluster/node_access.h"
#include "server/internal/api/cluster/sync_endpoints.h"
#include "server/internal/api/http/gates.h"
#include "server/internal/api/http/health.h"
#include "server/internal/api/http/ws_sessions.h"
#include "server/internal/api/incidents/incident_endpoints.h"
#include "server/internal/api/incidents/vision_endpoints.h"
#include "server/internal/api/push/events_endpoint.h"
#include "server/internal/api/recordings/export_endpoint.h"
#include "server/internal/api/recordings/playback_mse.h"
#include "server/internal/api/recordings/recording_endpoints.h"
#include "server/internal/api/recordings/storage_settings.h"
#include "server/platform/sys/volumes.h"

namespace nvr::api {

namespace {

using models::kPermFloorPlanView;
using models::kPermLiveView;
using models::kPermManageCameras;
using models::kPermManageCluster;
using models::kPermManageFloorPlans;
using models::kPermManageRemoteAccess;
using models::kPermManageStorage;
using models::kPermManageUsers;
using models::kPermManageVision;
using models::kPermPlayback;
using models::kPermRespondIncidents;
using models::kPermViewAudit;
using models::kPermViewCluster;
using models::kPermViewVision;

// A handler method of a record the router keeps alive.
template <class Record, class Method>
http::Handler bind(std::shared_ptr<Record> rec, Method m) {
  // The closure holds a share of the record, so the record lives as long as a handler bound to it
  // does, although the function that made it has returned. In authRoutes one record is shared by
  // five closures. Requests can run at the same time, so a record's methods must guard whatever
  // state they change in it.
  return [rec = std::move(rec), m](http::ResponseWriter& w, http::Request& r) {
    std::invoke(m, *rec, w, r);
  };
}

// A scoped enum does not convert from a plain bool, so a row cannot pass a bare true or false
// here. The area functions import the names with using enum, which lets a row say yes or no.
enum class audited : bool { no = false, yes = true };

// The client table's rows, each with its gate and audit wrapper in the order
// gate, audit, handler: a request refused by its gate writes no audit entry.
class clientRows {
 public:
  // The three references are borrowed. This object is a local of registerClient, so no handler may
  // capture it; the closures take what they need while the row is being added.
  clientRows(routeTable& t, const auditWrapper& audit, wsSessionLimit& sessions)
      : t_(t), audit_(audit), sessions_(sessions) {}

  // No token and no gate.
  void open(std::string_view method, std::string_view path, audited a, http::Handler h) {
    // The word "public" is what makes routeInfo::open() true and puts the path into openPaths().
    // With another gate text the token check would treat the row as a closed one.
    t_.add(info(method, path, "public", a), wrap(a, std::move(h)));
  }
  void perm(std::string_view method, std::string_view path, std::string_view p, audited a,
            http::Handler h) {
    // The permission is copied twice: the first string is what routes() reports, the second is
    // what the gate enforces. Both come from p, so the declared policy and the real one cannot
    // drift apart.
    t_.add(info(method, path, std::string(p), a),
           requirePerm(std::string(p), wrap(a, std::move(h))));
  }
  // A WebSocket route: the permission's gate, then the user's session limit.
  void socket(std::string_view path, std::string_view p, http::Handler h) {
    // The limit sits inside the gate, so a caller without the permission is turned away before a
    // session place is asked for. The method is fixed because a WebSocket handshake over HTTP/1.1
    // is a GET request.
    t_.add(info("GET", path, std::string(p), audited::no),
           requirePerm(std::string(p), sessions_.limit(std::move(h))));
  }
  void detail(std::string_view method, std::string_view path, std::string_view full,
              http::Handler fullHandler, std::string_view basic, http::Handler basicHandler) {
    // The joined text is there to be read; the gate receives the two permissions separately, each
    // paired with its own handler. As the text contains " / ", it never equals "public" or "open",
    // so a detail row stays behind the token check.
    t_.add(info(method, path, fmt::format("{} / {}", full, basic), audited::no),
           detailGate(std::string(full), std::move(fullHandler), std::string(basic),
                      std::move(basicHandler)));
  }

 private:
  // Copies the views into strings, because the table keeps the routeInfo long after the arguments
  // are gone.
  static routeInfo info(std::string_view method, std::string_view path, std::string gate,
                        audited a) {
    return routeInfo{std::string(method), std::string(path), std::move(gate), a == audited::yes};
  }
  http::Handler wrap(audited a, http::Handler h) const {
    // A row marked no gets its handler back unchanged, with no extra layer around it. The handler
    // is moved in both branches, so the caller must not use it again.
    return a == audited::yes ? audit_.withAudit(std::move(h)) : std::move(h);
  }

  routeTable& t_;
  const auditWrapper& audit_;
  wsSessionLimit& sessions_;
};

// Both tables serve the cluster routes: join tokens made for clients are
// taken by the node-to-node join.
std::shared_ptr<clusterHandlers> clusterRecord(const routeDeps& d) {
  const handlers& h = d.h;
  // Each call makes a new record, so the two tables hold separate ones over the same services.
  // State kept in the record itself would not be seen from the other table.
  auto c = std::make_shared<clusterHandlers>();
  c->log = h.log;
  // The member is a reference, so this is the address of the service itself and not of a part of
  // d. That matters because d is a local of the server's constructor and is gone when requests
  // arrive.
  c->svc = &d.membership;
  c->identity = h.cluster;
  c->cls = h.cls;
  return c;
}

// Both tables serve the metrics: this node's own, and any node's for clients.
std::shared_ptr<metricsHandlers> metricsRecord(const routeDeps& d) {
  auto m = std::make_shared<metricsHandlers>();
  m->log = d.h.log;
  m->nodeID = d.h.nodeID;
  // This pointer may be null, its default in routeDeps, and is passed on unchecked; the other
  // parts of routeDeps are references.
  m->metrics = d.metrics;
  m->proxy = &d.proxy;
  return m;
}

// Both tables serve this node's storage settings: to its peers, and to
// clients that name it.
std::shared_ptr<storageSettingsHandlers> storageSettingsRecord(const routeDeps& d) {
  // The same class works at both ends of a forwarded call: the client table runs it for this node,
  // the internal table runs it for a request sent by a peer. A change to one of its methods
  // therefore shows in both tables.
  return std::make_shared<storageSettingsHandlers>(
      base{d.h.log}, storageSettingsDeps{.files = d.h.fileStore,
                                         .retention = d.h.retention,
                                         .config = d.h.store,
                                         .volumes = &d.volumes,
                                         .rtspRelayAddr = d.h.rtspRelayAddr,
                                         .rtspAdvertiseEnv = d.h.rtspAdvertiseEnv});
}

// The client table's areas, in the order it lists them; each makes the
// handler records only it uses.
struct clientArea {
  // The order of the members matters. The area functions unpack this struct by position, so a
  // member added or moved here has to be matched in each of their bindings.
  clientRows& c;
  const routeDeps& d;
  handlers& h;
  base b;
  storage::Storage& db;
};

// Sign-in, first setup and tokens: the only client routes without a token.
void authRoutes(const clientArea& a) {
  // For the reference members these names stand for the objects behind them, so passing h or db on
  // does not tie a record to a. The base b is held in a by value and ends with it, so a record has
  // to take a copy.
  auto& [c, d, h, b, db] = a;
  using enum audited;
  // db is passed twice because the one storage object fills two of the constructor's parameters;
  // other records below do the same. The event bus pointer is dereferenced here, during
  // registration, so it must already be set.
  auto authH =
      std::make_shared<clientAuthHandlers>(b, d.clientAuth, db, db, *h.eb, d.clientAuthLimiter);
  c.open("GET", "/client-api/auth/status", no, bind(authH, &clientAuthHandlers::clientAuthStatus));
  c.open("POST", "/client-api/auth/setup", yes, bind(authH, &clientAuthHandlers::clientAuthSetup));
  c.open("POST", "/client-api/auth/login", yes, bind(authH, &clientAuthHandlers::clientAuthLogin));
  c.open("POST", "/client-api/auth/refresh", no,
         bind(authH, &clientAuthHandlers::clientAuthRefresh));
  // Logout is an open row too, so it can be called without an access token. Like setup and login
  // it is audited, while status and refresh are not.
  c.open("POST", "/client-api/auth/logout", yes,
         bind(authH, &clientAuthHandlers::clientAuthLogout));
}

// Cameras, their device actions, camera groups and discovery.
void cameraRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  auto camerasH = std::make_shared<cameraHandlers>(b, *h.cameras, db, db, d.capture, *h.cluster,
                                                   h.rtspRelayAddr);
  auto cameraGroupsH = std::make_shared<cameraGroupHandlers>(b, *h.eb, db, db);
  auto deviceH =
      std::make_shared<deviceActionHandlers>(b, *h.cameras, db, db, h.timeSync, h.nodeID);
  // The path "/client-api/cameras/status" also fits "/client-api/cameras/{id}" with "status" as
  // the id. The row depends on the router preferring the literal segment over the wildcard.
  c.perm("GET", "/client-api/cameras/status", kPermLiveView, no,
         bind(camerasH, &cameraHandlers::camerasStatus));
  // One path with two answers: kPermManageCameras is paired with listCameras, kPermLiveView with
  // clientListCameras. The single-camera row below is split the same way, so a field meant for
  // managers alone has to stay out of the two client methods.
  c.detail("GET", "/client-api/cameras", kPermManageCameras,
           bind(camerasH, &cameraHandlers::listCameras), kPermLiveView,
           bind(camerasH, &cameraHandlers::clientListCameras));
  c.perm("GET", "/client-api/cameras/{id}/status", kPermLiveView, no,
         bind(camerasH, &cameraHandlers::cameraStatus));
  c.detail("GET", "/client-api/cameras/{id}", kPermManageCameras,
           bind(camerasH, &cameraHandlers::getCamera), kPermLiveView,
           bind(camerasH, &cameraHandlers::clientGetCamera));
  // There is no second handler here as in the two detail rows: kPermLiveView is the one permission
  // asked for, so a caller with just kPermManageCameras does not pass on that alone.
  c.perm("GET", "/client-api/cameras/{id}/stream-url", kPermLiveView, no,
         bind(camerasH, &cameraHandlers::clientStreamURL));
  c.perm("POST", "/client-api/cameras", kPermManageCameras, yes,
         bind(camerasH, &cameraHandlers::createCamera));
  c.perm("PUT", "/client-api/cameras/{id}", kPermManageCameras, yes,
         bind(camerasH, &cameraHandlers::updateCamera));
  c.perm("DELETE", "/client-api/cameras/{id}", kPermManageCameras, yes,
         bind(camerasH, &cameraHandlers::deleteCamera));
  c.perm("POST", "/client-api/cameras/{id}/onvif-refresh", kPermManageCameras, yes,
         bind(deviceH, &deviceActionHandlers::refreshCameraONVIF));
  c.perm("POST", "/client-api/cameras/{id}/sync-time", kPermManageCameras, yes,
         bind(deviceH, &deviceActionHandlers::syncCameraTime));

  // Even reading groups takes kPermManageCameras, so a caller with just kPermLiveView is refused
  // on these rows.
  c.perm("GET", "/client-api/camera-groups", kPermManageCameras, no,
         bind(cameraGroupsH, &cameraGroupHandlers::listCameraGroups));
  c.perm("POST", "/client-api/camera-groups", kPermManageCameras, yes,
         bind(cameraGroupsH, &cameraGroupHandlers::createCameraGroup));
  c.perm("GET", "/client-api/camera-groups/{id}", kPermManageCameras, no,
         bind(cameraGroupsH, &cameraGroupHandlers::getCameraGroup));
  c.perm("PUT", "/client-api/camera-groups/{id}", kPermManageCameras, yes,
         bind(cameraGroupsH, &cameraGroupHandlers::updateCameraGroup));
  c.perm("DELETE", "/client-api/camera-groups/{id}", kPermManageCameras, yes,
         bind(cameraGroupsH, &cameraGroupHandlers::deleteCameraGroup));
  c.perm("PUT", "/client-api/camera-groups/{id}/cameras", kPermManageCameras, yes,
         bind(cameraGroupsH, &cameraGroupHandlers::setCameraGroupCameras));

  // The two scans consult the heavy limiter inside their handlers.
  auto discoveryH =
      std::make_shared<discoveryHandlers>(b, *h.cameras, db, *h.cls, h.disc, *h.heavyLimiter);
  c.perm("POST", "/client-api/discovery/scan", kPermManageCameras, yes,
         bind(discoveryH, &discoveryHandlers::clientDiscoveryScan));
  // The method does not decide the audit flag. Probing and testing a stream are POST rows without
  // an entry, while the scans, the add and the import around them are audited.
  c.perm("POST", "/client-api/discovery/probe", kPermManageCameras, no,
         bind(discoveryH, &discoveryHandlers::probeONVIF));
  c.perm("POST", "/client-api/discovery/test-stream", kPermManageCameras, no,
         bind(discoveryH, &discoveryHandlers::testStream));
  c.perm("POST", "/client-api/discovery/add", kPermManageCameras, yes,
         bind(discoveryH, &discoveryHandlers::addDiscovered));
  c.perm("POST", "/client-api/discovery/subnet-scan", kPermManageCameras, yes,
         bind(discoveryH, &discoveryHandlers::scanDiscovery));
  c.perm("POST", "/client-api/discovery/import", kPermManageCameras, yes,
         bind(discoveryH, &discoveryHandlers::importCameras));
}

// The audit log.
void auditRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  auto auditH = std::make_shared<auditHandlers>();
  auditH->log = h.log;
  auditH->store = &d.auditReader;
  // Reading the log is not audited, so looking at it does not add entries to it.
  c.perm("GET", "/client-api/audit-log", kPermViewAudit, no, bind(auditH, &auditHandlers::list));
}

// The nodes, the cluster, node metrics and remote access.
void clusterRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  // The client rows carry a {nodeId} and bind the record's proxy methods. The internal table binds
  // the internal methods of its own metrics record, on paths without a node id.
  auto metrics = metricsRecord(d);
  auto nodesH = std::make_shared<nodeAccessHandlers>(h);
  c.perm("GET", "/client-api/nodes", kPermViewCluster, no,
         bind(nodesH, &nodeAccessHandlers::listNodes));
  auto clusterH = clusterRecord(d);
  c.perm("GET", "/client-api/cluster", kPermViewCluster, no,
         bind(clusterH, &clusterHandlers::clusterInfo));
  c.perm("POST", "/client-api/cluster/add-node", kPermManageCluster, yes,
         bind(clusterH, &clusterHandlers::addNode));
  c.perm("POST", "/client-api/cluster/remove-node", kPermManageCluster, yes,
         bind(clusterH, &clusterHandlers::removeNode));
  c.perm("POST", "/client-api/cluster/join-token", kPermManageCluster, yes,
         bind(clusterH, &clusterHandlers::createJoinToken));
  c.perm("GET", "/client-api/metrics/node/{nodeId}/system", kPermViewCluster, no,
         bind(metrics, &metricsHandlers::proxyNodeMetrics));
  c.perm("GET", "/client-api/metrics/node/{nodeId}/history", kPermViewCluster, no,
         bind(metrics, &metricsHandlers::proxyNodeMetricsHistory));
  // Reading and changing are gated apart: kPermViewCluster is enough to see the remote access
  // state, but changing it takes kPermManageRemoteAccess, and kPermManageCluster does not stand in
  // for it.
  c.perm("GET", "/client-api/remote-access", kPermViewCluster, no,
         bind(nodesH, &nodeAccessHandlers::getRemoteAccess));
  c.perm("POST", "/client-api/remote-access", kPermManageRemoteAccess, yes,
         bind(nodesH, &nodeAccessHandlers::setRemoteAccess));
}

// The storage settings of one node: here or forwarded to its own route.
void storageRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  auto settings = storageSettingsRecord(d);
  using S = storageSettingsHandlers;
  // Captures by reference, which is sound because it is called just while the rows below are
  // added. The handler it returns owns its path and its share of the settings record. The change
  // stays a bare pointer, so it must name an object that outlives the router.
  auto onNode = [&](auto fn, std::string path, const settingsChange* change = nullptr) {
    return nodeStorageProxy(h, d.proxy, bind(settings, fn), std::move(path), change);
  };
  // Say node A gets this request for node B. The ids differ, so A sends it on to B's
  // "/internal/storage/paths", where the same listStoragePaths answers. If the request names A
  // itself, the method runs in place and nothing is forwarded.
  c.perm("GET", "/client-api/storage/node/{nodeId}/paths", kPermViewCluster, no,
         onNode(&S::listStoragePaths, "/internal/storage/paths"));
  c.perm("GET", "/client-api/storage/node/{nodeId}/retention", kPermViewCluster, no,
         onNode(&S::getRetention, "/internal/storage/retention"));
  // Disks and the RTSP address need kPermManageStorage even to read, unlike the paths and
  // retention above, which kPermViewCluster opens.
  c.perm("GET", "/client-api/storage/node/{nodeId}/disks", kPermManageStorage, no,
         onNode(&S::listDisks, "/internal/storage/disks"));
  // The method of the row must match the internal route's, since the forwarding call is given a
  // path but no method of its own. The last argument names the change to record when a peer
  // carries it out; the read rows leave it null.
  c.perm("POST", "/client-api/storage/node/{nodeId}/paths", kPermManageStorage, yes,
         onNode(&S::addStoragePath, "/internal/storage/paths", &kPathAdded));
  c.perm("DELETE", "/client-api/storage/node/{nodeId}/paths", kPermManageStorage, yes,
         onNode(&S::removeStoragePath, "/internal/storage/paths", &kPathRemoved));
  c.perm("PUT", "/client-api/storage/node/{nodeId}/retention", kPermManageStorage, yes,
         onNode(&S::updateRetention, "/internal/storage/retention", &kRetentionUpdated));
  c.perm("GET", "/client-api/storage/node/{nodeId}/rtsp-advertise", kPermManageStorage, no,
         onNode(&S::getRTSPAdvertise, "/internal/rtsp-advertise"));
  c.perm("PUT", "/client-api/storage/node/{nodeId}/rtsp-advertise", kPermManageStorage, yes,
         onNode(&S::updateRTSPAdvertise, "/internal/rtsp-advertise", &kRTSPAdvertiseUpdated));
}

// Floor plans.
void floorPlanRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  auto plansH = std::make_shared<floorPlanHandlers>(b, db, db);
  using FP = floorPlanHandlers;
  // Split like the camera list: holders of kPermManageFloorPlans are paired with list, holders of
  // kPermFloorPlanView with clientList. Creating, changing and removing plans have no basic
  // variant.
  c.detail("GET", "/client-api/floor-plans", kPermManageFloorPlans, bind(plansH, &FP::list),
           kPermFloorPlanView, bind(plansH, &FP::clientList));
  c.detail("GET", "/client-api/floor-plans/{id}", kPermManageFloorPlans, bind(plansH, &FP::get),
           kPermFloorPlanView, bind(plansH, &FP::clientGet));
  c.perm("POST", "/client-api/floor-plans", kPermManageFloorPlans, yes, bind(plansH, &FP::create));
  c.perm("PUT", "/client-api/floor-plans/{id}", kPermManageFloorPlans, yes,
         bind(plansH, &FP::update));
  c.perm("DELETE", "/client-api/floor-plans/{id}", kPermManageFloorPlans, yes,
         bind(plansH, &FP::remove));
}

// Recordings, archive playback and export.
void recordingRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  // This record is separate from the one registerInternal makes, and it is bound to the client
  // methods. It is given the peers as well as the shared record.
  auto recordings = newRecordingHandlers(h, d.peers);
  c.perm("GET", "/client-api/cameras/{id}/segments", kPermPlayback, no,
         bind(recordings, &recordingHandlers::listSegments));
  c.perm("GET", "/client-api/cameras/{id}/recording-range", kPermPlayback, no,
         bind(recordings, &recordingHandlers::recordingRange));
  c.perm("GET", "/client-api/cameras/{id}/timeline", kPermPlayback, no,
         bind(recordings, &recordingHandlers::timeline));
  // A POST that is not audited, the same as the GET timeline above it.
  c.perm("POST", "/client-api/playback/batch-timeline", kPermPlayback, no,
         bind(recordings, &recordingHandlers::batchTimeline));
  c.perm("GET", "/client-api/segments/{segmentId}/file", kPermPlayback, no,
         bind(recordings, &recordingHandlers::serveSegment));
  // The playback record has no name here because one row uses it; the closure made by bind is its
  // sole owner. This socket draws on the same session limit as the live and event sockets.
  c.socket("/client-api/cameras/{id}/playback-mse", kPermPlayback,
           bind(newPlaybackHandlers(h), &playbackHandlers::playbackMSE));
  // The one GET row that is audited, so an export leaves an entry although its method is that of a
  // read. It asks for kPermPlayback, so whoever may play the archive may also export it.
  c.perm("GET", "/client-api/export/stream", kPermPlayback, yes,
         bind(newExportHandlers(h, d.peers), &exportHandlers::streamExport));
}

// Live viewing, preferences, camera events and the event socket.
void liveRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  auto prefsH = std::make_shared<prefHandlers>(b, *h.eb, db);
  auto liveH = std::make_shared<liveHandlers>(b, h.stream, db);
  c.perm("POST", "/client-api/cameras/{id}/stream", kPermLiveView, yes,
         bind(liveH, &liveHandlers::startStream));
  // Stopping takes the session's id and not the camera's, so a client has to keep the id of the
  // session it wants to end.
  c.perm("DELETE", "/client-api/stream/{sessionId}", kPermLiveView, yes,
         bind(liveH, &liveHandlers::stopStream));
  c.socket("/client-api/cameras/{id}/mse", kPermLiveView, bind(liveH, &liveHandlers::streamMSE));
  c.perm("GET", "/client-api/ice-servers", kPermLiveView, no,
         bind(liveH, &liveHandlers::getICEServers));
  c.perm("GET", "/client-api/preferences", kPermLiveView, no, bind(prefsH, &prefHandlers::get));
  // Saving preferences takes no more than kPermLiveView and writes no audit entry, unlike the
  // other PUT rows of the client table.
  c.perm("PUT", "/client-api/preferences", kPermLiveView, no, bind(prefsH, &prefHandlers::set));
  auto cameraEventsH = std::make_shared<cameraEventHandlers>(b, db, db);
  c.perm("GET", "/client-api/cameras/{id}/events", kPermLiveView, no,
         bind(cameraEventsH, &cameraEventHandlers::clientListCameraEvents));
  c.perm("GET", "/client-api/camera-events/latest", kPermLiveView, no,
         bind(cameraEventsH, &cameraEventHandlers::clientLatestCameraEvents));
  // The record is filled field by field, and a field left out here would keep its default without
  // a compile error. The capture and camera group pointers are addresses of borrowed objects,
  // which must outlive the event sockets.
  auto eventsH = std::make_shared<eventsHandlers>();
  eventsH->log = h.log;
  eventsH->hub = h.clientWSHub;
  eventsH->capture = &d.capture;
  eventsH->cameraGroups = &db;
  c.socket("/client-api/ws", kPermLiveView, bind(eventsH, &eventsHandlers::wsEvents));
}

// Vision zones, scenarios and events.
void visionRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  // Besides its stores this record is given the whole shared record h, through which parts that
  // are set after registration can be reached.
  auto visionH = std::make_shared<visionHandlers>(b, *h.eb, db, db, h);
  c.perm("GET", "/client-api/vision/zones", kPermManageVision, no,
         bind(visionH, &visionHandlers::listVisionZoneConfigs));
  c.perm("GET", "/client-api/vision/zones/{id}", kPermManageVision, no,
         bind(visionH, &visionHandlers::getVisionZoneConfig));
  c.perm("PUT", "/client-api/vision/zones/{id}", kPermManageVision, yes,
         bind(visionH, &visionHandlers::setVisionZoneConfig));
  c.perm("DELETE", "/client-api/vision/zones/{id}", kPermManageVision, yes,
         bind(visionH, &visionHandlers::deleteVisionZoneConfig));
  c.perm("GET", "/client-api/vision/primitives", kPermManageVision, no,
         bind(visionH, &visionHandlers::listPrimitives));
  c.perm("GET", "/client-api/vision/scenarios", kPermManageVision, no,
         bind(visionH, &visionHandlers::listDetectionScenarios));
  c.perm("GET", "/client-api/vision/scenarios/{id}", kPermManageVision, no,
         bind(visionH, &visionHandlers::getDetectionScenario));
  c.perm("POST", "/client-api/vision/scenarios", kPermManageVision, yes,
         bind(visionH, &visionHandlers::createDetectionScenario));
  c.perm("PUT", "/client-api/vision/scenarios/{id}", kPermManageVision, yes,
         bind(visionH, &visionHandlers::updateDetectionScenario));
  c.perm("DELETE", "/client-api/vision/scenarios/{id}", kPermManageVision, yes,
         bind(visionH, &visionHandlers::deleteDetectionScenario));
  // Events are the one vision row under kPermViewVision. Zones, primitives and scenarios need
  // kPermManageVision even to read, so a caller who may just view events cannot see the setup
  // behind them.
  c.perm("GET", "/client-api/vision/events", kPermViewVision, no,
         bind(visionH, &visionHandlers::listVisionEvents));
}

// Incidents.
void incidentRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  // The engine is passed as a pointer and may be null. The rows are added either way, so incidents
  // keep their routes on a node without an engine.
  auto incidentsH = std::make_shared<incidentHandlers>(b, db, db, h.incidentEngine);
  c.perm("GET", "/client-api/incidents", kPermRespondIncidents, no,
         bind(incidentsH, &incidentHandlers::list));
  c.perm("POST", "/client-api/incidents", kPermRespondIncidents, yes,
         bind(incidentsH, &incidentHandlers::create));
  c.perm("GET", "/client-api/incidents/{id}", kPermRespondIncidents, no,
         bind(incidentsH, &incidentHandlers::get));
  c.perm("POST", "/client-api/incidents/{id}/ack", kPermRespondIncidents, yes,
         bind(incidentsH, &incidentHandlers::ack));
  c.perm("POST", "/client-api/incidents/{id}/resolve", kPermRespondIncidents, yes,
         bind(incidentsH, &incidentHandlers::resolve));
}

// Accounts and user groups.
void accountRoutes(const clientArea& a) {
  auto& [c, d, h, b, db] = a;
  using enum audited;
  // The hub is dereferenced here and again for the groups, so it has to be set in the shared
  // record before the client table is registered.
  auto usersH = std::make_shared<clientUserHandlers>(b, *h.eb, db, db, *h.clientWSHub);
  auto groupsH = std::make_shared<groupHandlers>(b, *h.eb, db, *h.clientWSHub);
  c.perm("GET", "/client-api/client-users", kPermManageUsers, no,
         bind(usersH, &clientUserHandlers::listClientUsers));
  c.perm("POST", "/client-api/client-users", kPermManageUsers, yes,
         bind(usersH, &clientUserHandlers::createClientUser));
  c.perm("GET", "/client-api/client-users/{id}", kPermManageUsers, no,
         bind(usersH, &clientUserHandlers::getClientUser));
  c.perm("PUT", "/client-api/client-users/{id}", kPermManageUsers, yes,
         bind(usersH, &clientUserHandlers::updateClientUser));
  c.perm("DELETE", "/client-api/client-users/{id}", kPermManageUsers, yes,
         bind(usersH, &clientUserHandlers::deleteClientUser));
  c.perm("GET", "/client-api/groups", kPermManageUsers, no,
         bind(groupsH, &groupHandlers::listGroups));
  c.perm("POST", "/client-api/groups", kPermManageUsers, yes,
         bind(groupsH, &groupHandlers::createGroup));
  // Overlaps with "/client-api/groups/{id}" below in the way of the camera status row:
  // "permissions" must be taken as the literal segment and not as a group's id.
  c.perm("GET", "/client-api/groups/permissions", kPermManageUsers, no,
         bind(groupsH, &groupHandlers::listPermissions));
  c.perm("GET", "/client-api/groups/{id}", kPermManageUsers, no,
         bind(groupsH, &groupHandlers::getGroup));
  c.perm("PUT", "/client-api/groups/{id}", kPermManageUsers, yes,
         bind(groupsH, &groupHandlers::updateGroup));
  c.perm("DELETE", "/client-api/groups/{id}", kPermManageUsers, yes,
         bind(groupsH, &groupHandlers::deleteGroup));
}

}  // namespace

void routeTable::add(routeInfo info, http::Handler h) {
  // The router comes first: if it throws over a conflicting pattern, the list is left without the
  // row and the two still agree. The pattern is the method, a space and the path, as in "GET
  // /health", and must be built before info is moved away.
  mux_->Handle(info.method + " " + info.path, std::move(h));
  routes_.push_back(std::move(info));
}

pathSet routeTable::openPaths() const {
  // The method is dropped, so a secret row added on an open path would be let through as well. At
  // present no open path has a second row with another gate, and the open paths contain no
  // wildcards. Keep both true when adding rows.
  pathSet out;
  for (const routeInfo& r : routes_) {
    if (r.open()) out.insert(r.path);
  }
  return out;
}

http::Handler routeTable::handler() const {
  // Copies the shared pointer and not the router, so a row added after this call is still served.
  // The open paths are different: they were copied out and do not follow.
  return [mux = mux_](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
}

http::Handler nodeStorageProxy(const handlers& h, nodeProxy& proxy, http::Handler local,
                               std::string path, const settingsChange* change) {
  // The shared record and the proxy are captured by reference and must outlive the router. The
  // local handler, the path and the change pointer are kept by value.
  return [&h, &proxy, local = std::move(local), path = std::move(path), change](
             http::ResponseWriter& w, http::Request& r) {
    auto nodeID = h.pathUUID(w, r, "nodeId");
    // Without a usable id neither branch can be chosen, so the request ends here and no peer is
    // contacted.
    if (!nodeID) return;
    // This return also skips the forwarded audit below, so a change made here is left to the audit
    // wrapper around the row.
    if (*nodeID == h.nodeID) return local(w, r);
    acceptedReply onAccepted;
    if (change != nullptr) {
      // The client's request is captured by reference, so the callback is good just while this
      // request is being handled. The node id is copied, which lets the entry name the peer that
      // made the change.
      onAccepted = [&r, change, id = *nodeID](std::string_view reply) {
        auditForwardedChange(r, *change, id, reply);
      };
    }
    proxy.proxyRequestToNode(w, r, path, *nodeID, onAccepted);
  };
}

void registerInternal(routeTable& t, const routeDeps& d) {
  handlers& h = d.h;
  auto health = std::make_shared<healthHandlers>();
  health->log = h.log;
  health->nodeID = h.nodeID;
  health->cluster = h.cluster;
  auto metrics = metricsRecord(d);
  auto sync = std::make_shared<syncHandlers>();
  sync->log = h.log;
  sync->store = h.store;
  auto settings = storageSettingsRecord(d);
  using S = storageSettingsHandlers;
  auto recordings = newRecordingHandlers(h, d.peers);
  auto clusterH = clusterRecord(d);

  // The cluster-secret check in front of the table lets the "open" rows
  // through.
  auto route = [&t](std::string_view gate, std::string_view method, std::string_view path,
                    http::Handler handler) {
    // The audit flag is false for the whole internal table. A change forwarded by a peer is
    // recorded on the node that the client called, where the caller's identity is known.
    t.add(routeInfo{std::string(method), std::string(path), std::string(gate), false},
          std::move(handler));
  };
  // Fixes the gate as the first argument, so the rows below name just method, path and handler.
  // Both helpers hold a copy of route, which refers to t, and neither leaves this function.
  auto open = std::bind_front(route, "open");
  auto secret = std::bind_front(route, "secret");
  // Open because a joining node does not have the cluster secret yet. Leaving, by contrast,
  // requires it.
  open("POST", "/internal/cluster/join", bind(clusterH, &clusterHandlers::acceptJoin));
  secret("POST", "/internal/cluster/leave", bind(clusterH, &clusterHandlers::leaveCluster));
  secret("GET", "/internal/sync/seq", bind(sync, &syncHandlers::seq));
  secret("GET", "/internal/sync/events", bind(sync, &syncHandlers::events));
  secret("GET", "/internal/metrics/system", bind(metrics, &metricsHandlers::internalSystemMetrics));
  secret("GET", "/internal/metrics/history",
         bind(metrics, &metricsHandlers::internalMetricsHistory));
  // These paths must match the ones storageRoutes passes to onNode, method included. A path
  // renamed on one side alone breaks the forwarding to peers but not the calls a node answers for
  // itself.
  secret("GET", "/internal/storage/disks", bind(settings, &S::listDisks));
  secret("GET", "/internal/storage/paths", bind(settings, &S::listStoragePaths));
  secret("POST", "/internal/storage/paths", bind(settings, &S::addStoragePath));
  secret("DELETE", "/internal/storage/paths", bind(settings, &S::removeStoragePath));
  secret("GET", "/internal/storage/retention", bind(settings, &S::getRetention));
  secret("PUT", "/internal/storage/retention", bind(settings, &S::updateRetention));
  secret("GET", "/internal/rtsp-advertise", bind(settings, &S::getRTSPAdvertise));
  secret("PUT", "/internal/rtsp-advertise", bind(settings, &S::updateRTSPAdvertise));
  secret("GET", "/internal/segments", bind(recordings, &recordingHandlers::internalListSegments));
  secret("GET", "/internal/segments/{segmentId}/file",
         bind(recordings, &recordingHandlers::internalServeSegment));
  secret("GET", "/internal/timeline", bind(recordings, &recordingHandlers::internalTimeline));
  secret("GET", "/internal/recording-range",
         bind(recordings, &recordingHandlers::internalRecordingRange));
  open("GET", "/health", bind(health, &healthHandlers::health));
}

void registerClient(routeTable& t, const routeDeps& d) {
  // Dereferences the session limit, and the next line the store, so both must be set in the shared
  // record before this call.
  clientRows c(t, d.audit, *d.h.wsSessions);
  const clientArea a{.c = c, .d = d, .h = d.h, .b = base{d.h.log}, .db = *d.h.store};
  // Each area adds its own rows to the same table. A pattern that conflicts with an earlier one
  // throws out of this function and so out of the server's constructor.
  authRoutes(a);
  cameraRoutes(a);
  auditRoutes(a);
  clusterRoutes(a);
  storageRoutes(a);
  floorPlanRoutes(a);
  recordingRoutes(a);
  liveRoutes(a);
  visionRoutes(a);
  incidentRoutes(a);
  accountRoutes(a);
}

}  // namespace nvr::api
