/*
 * Puts the API together and runs its life. The constructor fills the shared record h_, registers
 * both route tables with it and builds one chain: the request stage, a split by path, the secret
 * or token check, then the table. Start serves that chain on the server's own listener, and
 * Handler() serves it for requests relayed by the tunnel. A server starts once. Stop ends the
 * background work before the listener, and mu_ covers the two state flags and the http_ pointer.
 */
#include "server/internal/api/http/server.h"

#include <utility>

#include "server/internal/api/accounts/admin_group.h"
#include "server/internal/api/http/middleware.h"
#include "server/pkg/observability/observability.h"

namespace nvr::api {

namespace {

// Requests without credentials in flight at once from one client address.
constexpr size_t kAnonymousPerClient = 32;

// The clients' places of a node at the usual soft limit of 1,024 open files.
constexpr size_t kUnbudgetedClientPlaces = 512;

// A registry that was handed in wins, so its places are shared with its other holders. Otherwise
// one is made from the budget's total, or from 512 places when there is no budget.
std::shared_ptr<sessions::LiveSessions> liveSessionsOf(const ServerDeps& d) {
  if (d.LiveSessions) return d.LiveSessions;
  const size_t places = d.Budget ? d.Budget->Bounds().total : kUnbudgetedClientPlaces;
  return sessions::LiveSessions::Make(sessions::LiveSessions::BoundsFor(places), d.Budget);
}

}  // namespace

Server::Server(const Context& appCtx, log::Logger log, ServerDeps deps)
    : log_(std::move(log)),
      deps_(std::move(deps)),
      ctx_(appCtx.WithCancel()),
      live_(liveSessionsOf(deps_)),
      wsSessions_(live_, log_),
      exportLimiter_(newExportLimiter(deps_.ExportRateMBps)) {
  // deps has been moved from by now, so the body reads deps_. Several fields of h_ point at
  // members of this object, which therefore must stay at one address.
  const SharedParts& p = deps_.Shared;
  h_.log = log_;
  h_.eb = p.Events;
  h_.appCtx = ctx_;
  h_.nodeID = p.NodeID;
  h_.cameras = p.Cameras;
  h_.store = deps_.Store;
  h_.fileStore = deps_.FileStore;
  h_.cls = deps_.Cluster;
  h_.stream = deps_.Streamer;
  h_.disc = deps_.Discoverer;
  h_.retention = deps_.Retention;
  h_.timeSync = deps_.TimeSync;
  h_.clientWSHub = p.Hub;
  h_.heavyLimiter = &heavyLimiter_;
  h_.wsSessions = &wsSessions_;
  h_.budget = deps_.Budget.get();
  h_.segmentWriteTimeout = deps_.SegmentWriteTimeout;
  h_.exportSem = &exportSem_;
  h_.exportLimiter = exportLimiter_.get();
  h_.incidentEngine = deps_.Incidents;
  h_.cluster = p.Identity;
  h_.groupMap = p.CameraGroups;
  h_.rtspRelayAddr = deps_.RTSPRelayAddr;
  h_.rtspAdvertiseEnv = deps_.RTSPAdvertiseEnv;

  if (h_.incidentEngine != nullptr) {
    // The engine keeps the address of h_, so its deliveries have to end before this server does.
    h_.incidentEngine->SetDeliverFunc(
        [h = &h_](const models::Incident& inc, bool isNew) { h->deliverIncident(inc, isNew); });
  }

  statusWatcher_ =
      std::make_unique<cameraStatusWatcher>(statusWatcherDeps{.capture = deps_.Capturer,
                                                              .cameras = deps_.Store,
                                                              .cameraGroups = deps_.Store,
                                                              .cameraEvents = deps_.Store,
                                                              .clients = p.Hub,
                                                              .incidents = deps_.Incidents,
                                                              .nodeID = p.NodeID,
                                                              .log = log_});

  // rd ends with the constructor: handlers may keep what its references name, but not rd. The
  // pointers dereferenced here must be set, while Metrics may be null.
  routeDeps rd{
      .h = h_,
      .capture = *deps_.Capturer,
      .proxy = *p.Proxy,
      .peers = *p.Peers,
      .audit = *p.Audit,
      .auditReader = *p.AuditReader,
      .clientAuth = *deps_.ClientAuth,
      .clientAuthLimiter = clientAuthLimiter_,
      .membership = *p.Membership,
      .metrics = deps_.Metrics,
      .volumes = deps_.Volumes != nullptr ? *deps_.Volumes : sys::SystemVolumes::Instance()};
  registerInternal(internal_, rd);
  registerClient(client_, rd);
  // Comes after registration because openPaths() is a copy of the list at this moment. The secret
  // is passed as a callback instead of a value, so the check can read one that is set later.
  chain_ = requestMiddleware(
      log_,
      pathRouter(
          internalAuthMiddleware([h = &h_] { return h->getClusterSecret(); }, internal_.openPaths(),
                                 internal_.handler()),
          clientAuthMiddleware(log_, *deps_.ClientAuth, client_.openPaths(), client_.handler())),
      [](std::chrono::milliseconds wait) { (void)observability::Flush(wait); });
}

Server::~Server() { Stop(); }

// The three setters take no lock, so they belong before the first request.
void Server::SetVisionReconcile(VisionReconcileFunc f) { h_.visionReconcile = std::move(f); }

void Server::SetVisionPrimitives(VisionPrimitivesFunc f) { h_.visionPrimitives = std::move(f); }

void Server::SetTunnel(TunnelClient* tunnel) { h_.tunnel = tunnel; }

http::Handler Server::Handler() const {
  return [chain = chain_](http::ResponseWriter& w, http::Request& r) {
    markRelayedByTunnel(r);
    chain(w, r);
  };
}

Status Server::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return Fail("api server already started");
  // Set ahead of the steps that can fail, so a failed Start cannot be repeated: the next call gets
  // the error above.
  started_ = true;
  if (auto st = clientAuthLimiter_.startCleanup(ctx_); !st) return st;
  if (auto st = heavyLimiter_.startCleanup(ctx_); !st) return st;
  statusWatcher_->Start(ctx_);
  // The cleanup worker holds a bare pointer to this store, which must last until Stop has joined
  // tasks_.
  cleanupStore_ = std::make_unique<storeCleanup>(*deps_.Store);
  SafeLoop(tasks_, ctx_, log_, "cleanup",
           [w = cleanupWorker{.log = log_, .store = cleanupStore_.get()}](const Context& ctx) {
             w.cleanup(ctx);
           });
  // Before the first request: a locked-out administrators' group would
  // refuse it.
  reconcileAdminPermissions(ctx_, *deps_.Store, *deps_.Shared.Events, log_);

  http::ServerOptions opts;
  opts.addr = deps_.ListenAddr;
  opts.handler = chain_;
  opts.errorLog = [log = log_](std::string_view msg) { log.Error(msg); };
  // Requests without credentials reach only the open routes; one address
  // cannot hold more of them than this at once.
  opts.max_anonymous_per_client = kAnonymousPerClient;
  opts.anonymous = [](const http::Request& r) { return !carriesCredentials(r); };
  opts.budget = deps_.Budget;
  opts.write_timeout = deps_.SegmentWriteTimeout;
  http_ = std::make_unique<http::Server>(*deps_.Runtime, std::move(opts));
  log_.Info("api listening", {{"addr", deps_.ListenAddr}});
  return http_->Start();
}

Status Server::Shutdown(const Context& ctx) {
  http::Server* srv = nullptr;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but used outside it, so Port and Stop are not blocked while requests
    // drain.
    srv = http_.get();
  }
  Status st;
  if (srv != nullptr) {
    // Without a deadline the latest possible time point is used, so the wait is in effect
    // unlimited.
    st = srv->Shutdown(ctx.Deadline().value_or(std::chrono::steady_clock::time_point::max()));
  }
  // The event sockets were taken over from the server, which does not wait
  // for them: no WebSocket task may outlive the objects it uses.
  deps_.Shared.Hub->Close();
  return st;
}

void Server::Stop() {
  http::Server* srv = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Claimed under the lock, so one caller does the work. A second one returns at once, perhaps
    // while the first is still stopping.
    stopped_ = true;
    srv = http_.get();
  }
  // Must come before the join, which waits for the cleanup loop that runs on this context.
  ctx_.Cancel();
  statusWatcher_->Stop();
  tasks_.Join();
  // The event sockets' handlers return only once the hub lets them go, and
  // the server's stop waits for every handler.
  deps_.Shared.Hub->Close();
  if (srv != nullptr) srv->Stop();
  clientAuthLimiter_.Stop();
  heavyLimiter_.Stop();
}

std::optional<uint16_t> Server::Port() const {
  std::lock_guard lock(mu_);
  if (!http_) return std::nullopt;
  // Zero seconds asks for the bound port without waiting for it.
  return http_->WaitBound(std::chrono::seconds(0));
}

void Server::BroadcastVisionEvent(const models::VisionEvent& ev) {
  h_.broadcastScoped("vision_event", models::Json(ev), ev.AnchorCameraID);
}

void Server::IngestVision(const Context& ctx, const models::VisionEvent& ev) {
  if (h_.incidentEngine == nullptr) return;
  // A failure is logged and goes no further; the caller is not told.
  if (auto st = h_.incidentEngine->HandleVision(ctx, ev); !st) {
    log_.Warn("incident: handle vision", {{"err", st.error()}});
  }
}

std::unique_ptr<Server> New(const Context& appCtx, log::Logger log, ServerDeps deps) {
  return std::make_unique<Server>(appCtx, std::move(log), std::move(deps));
}

}  // namespace nvr::api
