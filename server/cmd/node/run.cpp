#include "server/cmd/node/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cmd/node/api_parts.h"
#include "server/cmd/node/client_budget.h"
#include "server/cmd/node/config.h"
#include "server/cmd/node/gossip_cluster.h"
#include "server/cmd/node/signals.h"
#include "server/cmd/node/wiring.h"
#include "server/internal/api/http/server.h"
#include "server/internal/api/recordings/storage_settings.h"
#include "server/internal/auth/client_auth.h"
#include "server/internal/capture/manager.h"
#include "server/internal/cluster/node.h"
#include "server/internal/discovery/discoverer.h"
#include "server/internal/incident/engine.h"
#include "server/internal/metrics/collector.h"
#include "server/internal/storage/db.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/node_settings.h"
#include "server/internal/storage/retention.h"
#include "server/internal/storage/storage.h"
#include "server/internal/timesync/timesync.h"
#include "server/internal/tunnel/client.h"
#include "server/internal/tunnel/handler.h"
#include "server/internal/vision/manager.h"
#include "server/internal/vision/results.h"
#include "server/internal/vision/service.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/observability/observability.h"
#include "server/pkg/sessions/live_sessions.h"
#include "server/pkg/version/version.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/ids.h"
#include "server/platform/hls/client.h"
#include "server/platform/http/server.h"
#include "server/platform/net/runtime.h"
#include "server/platform/sys/open_files.h"

namespace nvr::node {

std::string generateShortID(size_t n) { return RandomText(n, kLowerAlnum); }

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 15s;
constexpr auto kSegmentDuration = 10s;
constexpr auto kDialTimeout = 10s;
constexpr auto kRetentionCheckInterval = 30s;
constexpr int kRetentionDeleteBatch = 50;
constexpr double kDefaultMinFreePercent = 5;
constexpr auto kMetricsInterval = 5s;
constexpr std::chrono::seconds kAntiEntropyInterval{30};
constexpr auto kReportFlushTimeout = 2s;
// Where the open-file limit cannot be read.
constexpr uint64_t kAssumedOpenFiles = 1024;

std::string joinedPaths(const std::vector<std::string>& paths) {
  return fmt::format("{}", fmt::join(paths, ","));
}

// Start-up failures before the logger exists go to standard error.
int failEarly(const Error& err) {
  fmt::print(stderr, "{}\n", err.Message());
  return 1;
}

// NVR_NODE_ID when set, else a fresh random UUID; the id is not stored, so a
// restarted node without NVR_NODE_ID is a new node to its peers.
Result<std::string> resolveNodeID(const Config& cfg) {
  if (cfg.NodeID.empty()) return NewUUID();
  if (auto id = ParseUUID(cfg.NodeID)) return *id;
  return Fail(Errorf("invalid UUID {}", Quote(cfg.NodeID)));
}

// One long-lived part of the node, as the node ends it. `step` names its step
// of the ordered shutdown ("" for a part stopped by the clean-up alone), which
// runs `stop`; the final clean-up runs `release`. Either does nothing while the
// part is not built; a named step then only announces itself.
struct Part {
  std::string_view step;
  std::function<void(const Context& shutdown)> stop;
  std::function<void()> release;
};

// Everything that exists once the logger does. Run ends with the final
// clean-up whatever happened before.
class Node {
 public:
  Node(Config cfg, log::Opened logging) : cfg_(std::move(cfg)), logging_(std::move(logging)) {}

  int Run() {
    int code = startAndWait();
    cleanUp();
    return code;
  }

 private:
  const log::Logger& log() const { return logging_.logger; }

  int startAndWait() {
    StopSignals signals(root_);
    if (Status st = signals.Start(); !st) {
      log().Error("watch stop signals", {{"err", st.error()}});
      return 1;
    }
    if (int code = start(); code != 0) return code;
    log().Info("node started", {{"id", nodeID_},
                                {"name", cfg_.NodeName},
                                {"admin_ui", AdminURL(cfg_.APIAddr)},
                                {"open_files", openFiles_.soft},
                                {"open_files_hard", openFiles_.hard}});
    int code = wait();
    signals.Stop();
    root_.Cancel();
    shutdown();
    return code;
  }

  // Start-up from the node id on; 0 when the node is up, else the exit code.
  int start() {
    raiseOpenFileLimit();
    auto nodeID = resolveNodeID(cfg_);
    if (!nodeID) {
      log().Error("invalid NVR_NODE_ID", {{"err", nodeID.error()}});
      return 1;
    }
    nodeID_ = std::move(*nodeID);
    if (!cfg_.SentryDSN.empty()) observability::SetNodeTags(nodeID_, cfg_.NodeName);

    auto pool = storage::NewDB(cfg_.DBPath);
    if (!pool) {
      log().Error("db open", {{"err", pool.error()}});
      return 1;
    }
    pool_ = std::move(*pool);
    if (auto st = storage::Migrate(root_, *pool_, log()); !st) {
      log().Error("migrate", {{"err", st.error()}});
      return 1;
    }
    store_ = storage::New(pool_);

    auto clusterID = settleClusterValue("cluster_id", 16, /*secret=*/false);
    if (!clusterID) return 1;
    auto clusterSecret = settleClusterValue("cluster_secret", 32, /*secret=*/true);
    if (!clusterSecret) return 1;
    clusterID_ = std::move(*clusterID);
    clusterSecret_ = std::move(*clusterSecret);
    return startServices();
  }

  // Every camera, recording, viewer and peer holds descriptors: the node
  // takes all the system lets it have, and the clients' budget follows.
  void raiseOpenFileLimit() {
    Result<sys::OpenFileLimit> limit = sys::RaiseOpenFileLimit();
    if (!limit) {
      log().Warn("open file limit", {{"err", limit.error()}});
      limit = sys::GetOpenFileLimit();
    }
    if (limit) openFiles_ = *limit;
    // The limit in force, so that a low hard limit gives low caps.
    clients_ = std::make_unique<ClientBudget>(limit ? openFiles_.soft : kAssumedOpenFiles, log());
  }

  // The long-lived services, in the order each needs the ones before it.
  int startServices() {
    routePlatformLogs();
    if (!settleStoragePaths()) return 1;
    storage::RetentionConfig retention = retentionSettings();
    // Every segment file of this run is newer: capture starts below.
    retention.FilesBefore = Clock::Real().Now();
    startTimeSync();
    startCapture();
    rtspAdvertise_ = effectiveRTSPAdvertise();
    warnWeakSettings();
    retentionConfig_ = retention;
    retention_ = std::make_unique<storage::RetentionManager>(root_, *store_, *files_,
                                                             retentionConfig_, log());
    // Just built: Start cannot fail.
    (void)retention_->Start();
    startStreaming();
    startRelay();
    startMetrics();
    clientUsers_ = std::make_unique<ClientUsers>(*store_);
    clientAuth_ = auth::NewClientService(*clientUsers_);
    return startAPI();
  }

  // The cluster node, the API server and the services that hang on it. The
  // listener's failure (a taken port, say) ends the node as a failure of the
  // running server does: after "node started", through the ordered shutdown.
  int startAPI() {
    const models::UUID nodeUUID = *models::UUID::Parse(nodeID_);
    const std::string gossipBind = GossipBindAddr(cfg_.GossipBind, gossip::ListInterfaces());
    if (gossipBind != cfg_.GossipBind)
      log().Warn(
          "no network address to advertise: gossip listens on loopback only, so nodes on other "
          "machines cannot join this one; set NVR_GOSSIP_BIND to an address they reach",
          {{"bind", gossipBind}});
    gossipNode_ =
        std::make_unique<cluster::Node>(cluster::Config{.NodeID = nodeUUID,
                                                        .NodeName = cfg_.NodeName,
                                                        .BindAddr = gossipBind,
                                                        .BindPort = cluster::kDefaultGossipPort,
                                                        .AntiEntropyInterval = kAntiEntropyInterval,
                                                        .SyncPort = parsePort(cfg_.APIAddr),
                                                        .APIAddress = cfg_.APIAddress,
                                                        .ClusterSecret = clusterSecret_},
                                        *store_, *capture_, log(), runtime_);
    cluster_ = std::make_unique<GossipCluster>(*gossipNode_);
    incidents_ = incident::New(*store_, /*minSeverity=*/1, log(), nodeUUID);
    discoverer_ = discovery::New(log(), cfg_.DiscoveryAddrs);
    streamerAPI_ = std::make_unique<StreamerForAPI>(*streamer_);
    nodeMetrics_ = std::make_unique<NodeMetrics>(collector_->Collector());
    // Before the cluster starts: the event bus listens for the events it applies.
    apiParts_ = std::make_unique<APIParts>(root_, log(),
                                           APIInputs{.capture = *capture_,
                                                     .store = *store_,
                                                     .cluster = *cluster_,
                                                     .gossip = cluster_.get(),
                                                     .runtime = runtime_,
                                                     .clusterID = clusterID_,
                                                     .clusterSecret = clusterSecret_});
    api_ = api::New(root_, log(),
                    api::ServerDeps{.Capturer = capture_.get(),
                                    .Store = store_.get(),
                                    .FileStore = files_.get(),
                                    .Cluster = cluster_.get(),
                                    .Streamer = streamerAPI_.get(),
                                    .Discoverer = discoverer_.get(),
                                    .Retention = retention_.get(),
                                    .Metrics = nodeMetrics_.get(),
                                    .ClientAuth = clientAuth_.get(),
                                    .TimeSync = timeSync_.get(),
                                    .ListenAddr = cfg_.APIAddr,
                                    .RTSPRelayAddr = relay_ ? cfg_.RTSPRelayAddr : "",
                                    .RTSPAdvertiseEnv = cfg_.RTSPAdvertiseAddr,
                                    .ExportRateMBps = cfg_.ExportRateMBps,
                                    .Runtime = &runtime_,
                                    .Incidents = incidents_.get(),
                                    .Budget = clients_->Budget(),
                                    .LiveSessions = liveSessions_,
                                    .Shared = apiParts_->Shared()});
    relaySecret_->Follow(apiParts_->Identity());
    if (auto st = gossipNode_->Start(root_); !st) {
      log().Error("cluster start", {{"err", st.error()}});
      return 1;
    }
    startVision();
    startTunnel();
    incidents_->Start(root_);
    // Listening while the join and its first pull run: peers that stopped
    // answering delay those by seconds.
    if (auto st = api_->Start(); !st) (void)serverErrors_.TrySend(st.error());
    joinPeers();
    // Its jobs follow the cameras' owners, known once the peers were joined.
    if (visionJobs_) visionJobs_->Start(root_);
    return 0;
  }

  // NVR_CLUSTER_PEERS, else the peers stored since the last join; a failed
  // join leaves the node running alone. Called without peers too: cameras are
  // placed only after this.
  void joinPeers() {
    std::vector<std::string> peers = cfg_.ClusterPeers;
    if (peers.empty()) {
      auto stored = store_->GetConfig(root_, cluster::kGossipPeersKey);
      if (stored && !stored->empty()) {
        auto decoded = storage::DecodeTextList(*stored);
        if (decoded) {
          peers = std::move(*decoded);
        } else {
          log().Warn("malformed gossip_peers config, ignoring",
                     {{"err", Error("not a JSON array of texts")}});
        }
      }
    }
    if (auto st = gossipNode_->Join(peers); !st) {
      log().Error("cluster join", {{"err", st.error()}, {"peers", joinedPaths(peers)}});
    }
  }

  // Only with NVR_VISION_ANALYZER_ADDR: the analyzer client and the job
  // service, whose results are stored, pushed and handed to the incidents;
  // the service is started after the join.
  void startVision() {
    if (cfg_.VisionAnalyzerAddr.empty()) return;
    const models::UUID nodeUUID = *models::UUID::Parse(nodeID_);
    visionClient_ = vision::NewManager(
        cfg_.VisionAnalyzerAddr, log(),
        vision::NewResultHandler(
            nodeUUID, log(),
            {.store = [this](const Context& c,
                             models::VisionEvent& e) { return store_->InsertVisionEvent(c, e); },
             .broadcast = [this](const models::VisionEvent& e) { api_->BroadcastVisionEvent(e); },
             .ingest = [this](const Context& c,
                              const models::VisionEvent& e) { api_->IngestVision(c, e); },
             .given =
                 [this](const std::string& job) { return visionClient_->GivenCameras(job); }}));
    visionConfig_ = std::make_unique<vision::StoreConfig>(*store_);
    visionJobs_ = vision::NewService(
        *visionClient_, *visionConfig_, nodeUUID, rtspAdvertise_,
        [this] { return api_->shared().getClusterSecret(); }, log());
    api_->SetVisionReconcile([jobs = visionJobs_.get()] { jobs->TriggerReconcile(); });
    api_->SetVisionPrimitives(
        [client = visionClient_.get()](const Context& c) { return client->ListPrimitives(c); });
    log().Info("vision analyzer enabled", {{"addr", cfg_.VisionAnalyzerAddr}});
  }

  // Only with NVR_RELAY_URL: the tunnel client over the API's whole chain,
  // started when remote access was left on.
  void startTunnel() {
    if (cfg_.RelayURL.empty()) {
      log().Info("NVR_RELAY_URL not set, remote access via relay disabled");
      return;
    }
    tunnel_ =
        std::make_unique<tunnel::Client>(runtime_,
                                         tunnel::ClientConfig{.RelayURL = cfg_.RelayURL,
                                                              .ClusterID = clusterID_,
                                                              .NodeID = nodeID_,
                                                              .TunnelSecret = cfg_.TunnelSecret,
                                                              .TLSInsecure = cfg_.RelayTLSInsecure,
                                                              .LocalAddr = cfg_.APIAddr,
                                                              .LocalRTSPAddr = cfg_.RTSPRelayAddr},
                                         tunnel::Handler(api_->Handler(), log()), log());
    tunnelAPI_ = std::make_unique<TunnelForAPI>(*tunnel_);
    api_->SetTunnel(tunnelAPI_.get());
    auto stored = store_->GetConfig(root_, "remote_access");
    if (!stored || stored->empty()) return;
    try {
      auto j = nlohmann::json::parse(*stored);
      if (j.is_object() && j.value("enabled", false)) {
        tunnel_->Start(root_);
        log().Info("tunnel auto-started (remote_access enabled)");
      }
    } catch (const nlohmann::json::exception&) {
      // An unreadable setting leaves remote access off.
    }
  }

  // What the platform libraries report outside a call goes to the node's log
  // (already without credentials).
  void routePlatformLogs() {
    hls::SetLogHandler([log = log()](int, std::string_view line, uint64_t dropped) {
      log.Warn("hls: libavformat", {{"line", line}, {"dropped", dropped}});
    });
  }

  // The stored storage paths, else NVR_STORAGE_PATH; none leaves recording
  // off until a path is added. False only for an unusable NVR_STORAGE_PATH.
  bool settleStoragePaths() {
    files_ = std::make_unique<storage::LocalFileStore>(log());
    // Before retention starts: it finds a path's rows by the path's text in the form loaded here.
    if (auto moved = api::cleanSegmentPaths(root_, *store_); !moved) {
      log().Warn("clean segment storage paths", {{"err", moved.error()}});
    } else {
      for (const api::movedSegmentRows& m : *moved) {
        log().Info("segment rows moved to the clean storage path",
                   {{"from", m.from}, {"path", m.to}, {"rows", m.rows}});
      }
    }
    if (std::vector<std::string> paths = api::storedStoragePaths(root_, *store_); !paths.empty()) {
      files_->SetPaths(paths);
      log().Info("loaded storage paths from config", {{"paths", joinedPaths(paths)}});
    }
    if (files_->Paths().empty() && !cfg_.StoragePath.empty()) {
      // In the form the storage routes compare with, so that it can be removed.
      Result<std::string> abs = api::absCleanPath(cfg_.StoragePath);
      if (!abs) {
        log().Error("invalid NVR_STORAGE_PATH", {{"err", abs.error()}, {"path", cfg_.StoragePath}});
        return false;
      }
      files_->SetPaths({*abs});
      log().Info("using NVR_STORAGE_PATH as storage path", {{"path", *abs}});
    }
    if (files_->Paths().empty()) {
      log().Warn(
          "no storage paths configured, segment recording is disabled until storage is added via "
          "API");
    }
    return true;
  }

  storage::RetentionConfig retentionSettings() {
    storage::RetentionConfig cfg{.CheckInterval = kRetentionCheckInterval,
                                 .MinFreePercent = kDefaultMinFreePercent,
                                 .DeleteBatchSize = kRetentionDeleteBatch};
    auto stored = storage::StoredRetention(root_, *store_);
    if (!stored) {
      log().Warn("malformed retention config in node_config, using defaults",
                 {{"err", stored.error()}});
    } else if (*stored) {
      cfg.MinFreePercent = (*stored)->MinFreePercent;
      cfg.RetentionDays = (*stored)->RetentionDays;
      log().Info("loaded retention config",
                 {{"retention_days", cfg.RetentionDays}, {"min_free_percent", cfg.MinFreePercent}});
    }
    return cfg;
  }

  // Where vision job sources and handed-out stream URLs point: the setting,
  // else what an administrator stored, else the relay's own listen address.
  std::string effectiveRTSPAdvertise() {
    if (!cfg_.RTSPAdvertiseAddr.empty()) return cfg_.RTSPAdvertiseAddr;
    auto stored = store_->GetConfig(root_, storage::kRTSPAdvertiseConfig);
    if (stored && !stored->empty()) return *stored;
    return cfg_.RTSPRelayAddr;
  }

  void warnWeakSettings() {
    for (const WeakSetting& w : WeakSettings(cfg_, rtspAdvertise_)) {
      if (w.key.empty()) {
        log().Warn(w.message);
      } else {
        log().Warn(w.message, {{w.key, w.value}});
      }
    }
  }

  // The camera clocks: checked 30 s after start and every 20 minutes, and
  // soon after each camera connects.
  void startTimeSync() {
    timeSync_ = timesync::New(*store_, log(), *models::UUID::Parse(nodeID_));
    // Just built: Start cannot fail.
    (void)timeSync_->Start(root_);
  }

  void startCapture() {
    storeViews_ = std::make_unique<StoreViews>(*store_);
    segmentFiles_ = std::make_unique<SegmentFiles>(*files_);
    capture::Config cfg{.SegmentDuration = kSegmentDuration,
                        .RTSPTimeout = kDialTimeout,
                        .OnEvent = [this](std::string_view cameraID, std::string_view eventType,
                                          std::string_view message) {
                          onCaptureEvent(cameraID, eventType, message);
                        }};
    capture_ = capture::New(root_, *storeViews_, *segmentFiles_, *storeViews_, log(), cfg);
  }

  // Called by capture sessions on their own tasks.
  void onCaptureEvent(std::string_view cameraID, std::string_view eventType,
                      std::string_view message) {
    if (eventType == "rtsp_connected") {
      if (auto id = models::UUID::Parse(cameraID)) timeSync_->OnCameraConnected(root_, *id);
    }
    recordCaptureEvent(*store_, log(), nodeID_, cameraID, eventType, message);
  }

  void startStreaming() {
    streaming::ICEConfig ice = ICESettings(cfg_);
    if (ice.TURNServers.empty()) {
      log().Warn("NVR_TURN_SERVERS / NVR_TURN_SECRET not set, WebRTC may not work across NAT");
    }
    // Long-lived sessions, WebRTC ones by the descriptors they hold, share
    // the clients' budget with the API, within its long-lived share.
    liveSessions_ = sessions::LiveSessions::Make(
        sessions::LiveSessions::BoundsFor(clients_->Budget()->Bounds().total), clients_->Budget());
    streamer_ = streaming::New(root_, *capture_, log(), std::move(ice),
                               NodeStreamerOptions(clients_->Budget(), liveSessions_));
    if (auto st = streamer_->Start(); !st) {
      log().Error("live streamer start", {{"err", st.error()}});
    }
  }

  // A relay that cannot listen leaves the node running without one.
  void startRelay() {
    relaySecret_ = std::make_unique<RelaySecret>(clusterSecret_);
    relayCapture_ = streaming::CaptureForRelay(*capture_);
    relay_ = streaming::NewRTSPRelay(
        runtime_, *relayCapture_, *relaySecret_, log(), cfg_.RTSPRelayAddr,
        {.limits = ClientBudget::RelayLimitsFor(clients_->Budget()->Bounds()),
         .budget = clients_->Budget(),
         .on_shed = [clients = clients_.get()](const net::DescriptorBudget::Shed& s) {
           clients->Report(RelayCapName(s.cap), s.host, s.refused);
         }});
    if (auto st = relay_->Start(); !st) {
      log().Warn("RTSP relay failed to start (non-fatal)", {{"err", st.error()}});
      relay_.reset();
    }
  }

  void startMetrics() {
    collector_ = std::make_unique<NodeCollector>(*capture_, *streamer_, *store_, host_, *clients_,
                                                 log(), kMetricsInterval);
    collector_->Collector().Start(root_);
  }

  // The stored value of `key`, or a new one of `length` characters stored
  // under it. Only a missing key is replaced: after any other read failure a
  // new value would cut the node off from its cluster, so start-up ends.
  std::optional<std::string> settleClusterValue(std::string_view key, size_t length, bool secret) {
    auto stored = store_->GetConfig(root_, key);
    if (stored && !stored->empty()) return std::move(*stored);
    if (!stored && !Is(stored.error(), storage::ErrNoRows)) {
      log().Error(fmt::format("read {}", key), {{"err", stored.error()}});
      return std::nullopt;
    }
    std::string value = generateShortID(length);
    if (auto st = store_->SetConfig(root_, key, value); !st) {
      log().Error(fmt::format("save {}", key), {{"err", st.error()}});
      return std::nullopt;
    }
    if (secret) {
      log().Info(fmt::format("generated {}", key));
    } else {
      log().Info(fmt::format("generated {}", key), {{std::string(key), value}});
    }
    return value;
  }

  // Until a stop signal (0) or a failure of the HTTP server (1).
  int wait() {
    auto err = serverErrors_.Recv(root_);
    if (!err) return 0;
    log().Error("api server error", {{"err", *err}});
    return 1;
  }

  void shutdown() {
    Context shutdownCtx = Context::Background().WithTimeout(kShutdownTimeout);
    for (const Part& part : parts()) {
      if (part.step.empty()) continue;
      log().Debug(fmt::format("shutdown: stopping {}", part.step));
      if (part.stop) part.stop(shutdownCtx);
    }
    log().Info("node stopped");
    shutdownCtx.Cancel();
  }

  // The node's parts in the order it ends them: each goes before the parts it
  // calls. The shutdown steps wait until their part has stopped; only "api" is
  // bounded by the shutdown context.
  std::vector<Part> parts() {
    return {
        // Vision results call the API server.
        {"", nullptr,
         [this] {
           if (visionJobs_) visionJobs_->Stop();
           visionJobs_.reset();
           visionClient_.reset();
         }},
        // The tunnel and the API server call each other: both stop before
        // either is freed.
        {"tunnel",
         [this](const Context&) {
           if (tunnel_) tunnel_->Stop();
         },
         [this] {
           if (tunnel_) tunnel_->Stop();
         }},
        {"api",
         [this](const Context& shutdown) {
           if (!api_) return;
           if (auto st = api_->Shutdown(shutdown); !st) {
             log().Error("api shutdown", {{"err", st.error()}});
           }
         },
         [this] {
           if (api_) api_->Stop();
         }},
        // The API server calls the incident engine, which delivers through
        // the API server: the engine stops after the server and before it is
        // freed.
        {"", nullptr,
         [this] {
           if (incidents_) incidents_->Stop();
         }},
        {"", nullptr,
         [this] {
           api_.reset();
           apiParts_.reset();
           tunnel_.reset();
         }},
        {"", nullptr,
         [this] {
           if (relay_) relay_->Close();
         }},
        {"", nullptr,
         [this] {
           if (collector_) collector_->Collector().Stop();
         }},
        {"streaming",
         [this](const Context&) {
           if (streamer_) streamer_->Close();
         },
         [this] { streamer_.reset(); }},
        {"cluster",
         [this](const Context&) {
           if (gossipNode_) gossipNode_->Stop();
         },
         [this] { gossipNode_.reset(); }},
        // Carries the sockets of the parts above.
        {"", nullptr, [this] { runtime_.Stop(); }},
        // Capture, which calls it, is stopped already.
        {"", nullptr,
         [this] {
           if (timeSync_) timeSync_->Stop();
         }},
        {"capture",
         [this](const Context&) {
           if (capture_) capture_->StopAll();
         },
         [this] { capture_.reset(); }},
        {"retention",
         [this](const Context&) {
           if (retention_) retention_->Stop();
         },
         [this] { retention_.reset(); }},
        {"", nullptr,
         [this] {
           if (pool_) pool_->Close();
         }},
    };
  }

  // Every part, whatever happened before (a failed start ran no shutdown
  // steps); the log goes last, and the flush of error reports after it, in run.
  void cleanUp() {
    root_.Cancel();
    hls::SetLogHandler({});
    for (const Part& part : parts()) {
      if (part.release) part.release();
    }
    (void)logging_.closer->Close();
  }

  Config cfg_;
  log::Opened logging_;
  Context root_;
  std::string nodeID_;
  sys::OpenFileLimit openFiles_;
  std::unique_ptr<ClientBudget> clients_;
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<storage::Storage> store_;
  std::string clusterID_;
  std::string clusterSecret_;
  // Carries the sockets of the API, the relay and the node-to-node client;
  // declared first of the services so that it outlives them all.
  net::Runtime runtime_{net::Runtime::DefaultThreads()};
  std::unique_ptr<storage::LocalFileStore> files_;
  std::unique_ptr<timesync::Service> timeSync_;
  std::unique_ptr<StoreViews> storeViews_;
  std::unique_ptr<SegmentFiles> segmentFiles_;
  std::unique_ptr<capture::Capturer> capture_;
  std::string rtspAdvertise_;
  storage::RetentionConfig retentionConfig_;
  std::unique_ptr<storage::RetentionManager> retention_;
  metrics::ProcHost host_;
  std::shared_ptr<sessions::LiveSessions> liveSessions_;
  std::unique_ptr<streaming::Streamer> streamer_;
  std::unique_ptr<RelaySecret> relaySecret_;
  std::unique_ptr<streaming::RelayCapture> relayCapture_;
  std::unique_ptr<streaming::RTSPRelay> relay_;
  std::unique_ptr<NodeCollector> collector_;
  std::unique_ptr<ClientUsers> clientUsers_;
  std::unique_ptr<auth::ClientService> clientAuth_;
  std::unique_ptr<cluster::Node> gossipNode_;
  std::unique_ptr<GossipCluster> cluster_;
  std::unique_ptr<incident::Engine> incidents_;
  std::unique_ptr<discovery::Discoverer> discoverer_;
  std::unique_ptr<StreamerForAPI> streamerAPI_;
  std::unique_ptr<vision::Manager> visionClient_;
  std::unique_ptr<vision::StoreConfig> visionConfig_;
  std::unique_ptr<vision::Service> visionJobs_;
  std::unique_ptr<tunnel::Client> tunnel_;
  std::unique_ptr<TunnelForAPI> tunnelAPI_;
  std::unique_ptr<NodeMetrics> nodeMetrics_;
  std::unique_ptr<APIParts> apiParts_;  // outlives api_
  std::unique_ptr<api::Server> api_;
  // Filled by the HTTP server's task; room for one error so that it never blocks.
  Channel<Error> serverErrors_{1};
};

// Pending error reports get up to two seconds at the very end, only when a
// DSN is set.
struct FlushReportsAtEnd {
  bool enabled;
  ~FlushReportsAtEnd() {
    if (enabled) observability::Flush(kReportFlushTimeout);
  }
};

int runWithConfig(Config cfg) {
  const std::string environment =
      version::Environment().empty() ? "development" : std::string(version::Environment());
  const std::string release = version::Short();
  auto sentry = observability::SentryHandler(Context::Background(), cfg.SentryDSN, environment,
                                             release, cfg.NodeName, cfg.SentryTracesRate,
                                             /*debug=*/false);
  const bool reporting = sentry && *sentry;
  FlushReportsAtEnd flush{reporting};
  if (reporting) observability::InstallTerminateHook();

  std::vector<std::shared_ptr<log::Handler>> extra;
  if (reporting) extra.push_back(*sentry);
  auto logging = log::New("node", cfg.LogDir, std::move(extra));
  if (!logging) return failEarly(Wrap("init logger", logging.error()));
  if (!sentry) {
    logging->logger.Warn("sentry init failed, error reporting disabled", {{"err", sentry.error()}});
  } else if (reporting) {
    logging->logger.Info("sentry error reporting enabled",
                         {{"environment", environment}, {"release", release}});
  }
  return Node(std::move(cfg), std::move(*logging)).Run();
}

}  // namespace

int run() {
  auto cfg = LoadConfig();
  if (!cfg) return failEarly(cfg.error());
  if (auto st = ResolvePaths(*cfg); !st) return failEarly(st.error());
  return runWithConfig(std::move(*cfg));
}

}  // namespace nvr::node
