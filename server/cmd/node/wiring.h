#pragma once

#include <atomic>
#include <chrono>
#include <string_view>
#include <vector>

#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/cluster/metrics_endpoints.h"
#include "server/internal/api/services.h"
#include "server/internal/auth/client_auth.h"
#include "server/internal/capture/manager.h"
#include "server/internal/capture/recording_sink.h"
#include "server/internal/capture/segment_files.h"
#include "server/internal/metrics/collector.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/storage.h"
#include "server/internal/streaming/relay.h"
#include "server/internal/streaming/streamer.h"
#include "server/internal/tunnel/client.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::node {

// The node's store as capture uses it; a camera in no camera group has no
// schedule.
class StoreViews final : public capture::SegmentStore, public capture::ScheduleStore {
 public:
  explicit StoreViews(storage::Storage& store) : store_(store) {}
  // capture::SegmentStore
  Status CreateSegment(const Context& ctx, const models::Segment& segment) override;
  // capture::ScheduleStore
  Result<std::vector<models::Schedule>> GetSchedulesForCamera(
      const Context& ctx, const models::UUID& cameraID) override;

 private:
  storage::Storage& store_;
};

// The node's segment file store as capture uses it: the store's errors keep their texts and
// carry capture's identities for a missing storage path, a full store and a full disk.
class SegmentFiles final : public capture::SegmentFileStore {
 public:
  explicit SegmentFiles(storage::FileStore& files) : files_(files) {}
  // capture::SegmentFileStore
  Result<capture::CreatedSegmentFile> Create(const models::UUID& cameraID,
                                             std::string_view key) override;
  Status DeleteAll(std::string_view prefix) override;

 private:
  storage::FileStore& files_;
};

// Capture's per-camera records as the metrics collector samples them.
class CameraMetricsView final : public metrics::CameraSource {
 public:
  explicit CameraMetricsView(capture::Capturer& cap) : cap_(cap) {}
  // metrics::CameraSource
  std::vector<metrics::CameraSample> AllMetrics() override;

 private:
  capture::Capturer& cap_;
};

// The live streamer's counts as the metrics collector samples them.
class StreamMetricsView final : public metrics::StreamSource {
 public:
  explicit StreamMetricsView(streaming::Streamer& streamer) : streamer_(streamer) {}
  // metrics::StreamSource
  metrics::StreamMetrics Metrics() override;

 private:
  streaming::Streamer& streamer_;
};

// The cluster secret as the RTSP relay checks it: the API's current one once
// the API server exists (a join or a leave replaces it), the start-up value
// before.
class RelaySecret final : public streaming::ClusterSecret {
 public:
  explicit RelaySecret(std::string atStart) : atStart_(std::move(atStart)) {}
  void Follow(const api::clusterIdentity& current) { current_.store(&current); }
  // streaming::ClusterSecret
  std::string Current() const override {
    const api::clusterIdentity* c = current_.load();
    return c != nullptr ? c->Secret() : atStart_;
  }

 private:
  std::string atStart_;
  std::atomic<const api::clusterIdentity*> current_{nullptr};
};

// The live streamer's options in the node: a WebRTC session holds the places
// of its descriptors in the clients' budget and among the live sessions for
// its whole life, so that the sockets and files of other clients leave it no
// room they need; `opts` gives the rest.
streaming::StreamerOptions NodeStreamerOptions(std::shared_ptr<net::DescriptorBudget> clients,
                                               std::shared_ptr<sessions::LiveSessions> live,
                                               streaming::StreamerOptions opts = {});

// The live streamer as the live-session routes call it: the same calls, with
// the streamer's "not capturing" and "session not found" under the API's own
// identities.
class StreamerForAPI final : public api::Streamer {
 public:
  explicit StreamerForAPI(streaming::Streamer& s) : s_(s) {}
  // api::Streamer
  Result<api::Answer> StartSession(const Context& ctx, const models::UUID& cameraID,
                                   const api::Offer& offer, const std::string& userID,
                                   const std::string& host) override;
  Status StopSession(const std::string& sessionID, const std::string& userID) override;
  Status StartMSESession(const Context& ctx, const models::UUID& cameraID, ws::Conn& conn,
                         const std::string& userID) override;
  std::vector<api::ICEServerConfig> ICEServers() override;

 private:
  streaming::Streamer& s_;
};

// The tunnel client as the remote-access routes drive it.
class TunnelForAPI final : public api::TunnelClient {
 public:
  explicit TunnelForAPI(tunnel::Client& c) : c_(c) {}
  // api::TunnelClient
  void Start(const Context& ctx) override { c_.Start(ctx); }
  void Stop() override { c_.Stop(); }
  std::string Status() const override { return c_.Status(); }
  std::string RelayURL() const override { return c_.RelayURL(); }

 private:
  tunnel::Client& c_;
};

// The metrics history kept in the node's store.
class MetricsHistory final : public metrics::HistoryStore {
 public:
  explicit MetricsHistory(storage::Storage& store) : store_(store) {}
  // metrics::HistoryStore
  Status CleanupMetrics(const Context& ctx, Time cutoff) override;
  Result<std::vector<metrics::HistoryRow>> QueryMetrics(const Context& ctx, Time from,
                                                        Time to) override;
  Status SaveMetrics(const Context& ctx, Time at, std::string_view data) override;

 private:
  storage::Storage& store_;
};

// The node's metrics collector over capture's cameras, the live streamer's
// sessions and the history in the node's store.
class NodeCollector {
 public:
  NodeCollector(capture::Capturer& cap, streaming::Streamer& streamer, storage::Storage& store,
                metrics::HostReader& host, metrics::ConnectionSource& connections, log::Logger log,
                std::chrono::nanoseconds interval);
  metrics::Collector& Collector() { return collector_; }

 private:
  CameraMetricsView cameras_;
  StreamMetricsView streams_;
  MetricsHistory history_;
  metrics::Collector collector_;  // uses the three above
};

// The store as the token service reads it: a missing user, group
// (storage::ErrNotFound) or setting (storage::ErrNoRows) becomes auth's
// ErrNotFound, keeping its text.
class ClientUsers final : public auth::ClientUserStore {
 public:
  explicit ClientUsers(storage::Storage& store) : store_(store) {}
  // auth::ClientUserStore
  Result<models::ClientUser> GetClientUser(const Context& ctx, const models::UUID& id) override;
  Result<models::ClientUser> GetClientUserByLogin(const Context& ctx,
                                                  std::string_view login) override;
  Result<std::string> GetConfig(const Context& ctx, std::string_view key) override;
  Result<models::Group> GetGroup(const Context& ctx, const models::UUID& id) override;
  Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) override;

 private:
  storage::Storage& store_;
};

// The collector's samples as the metrics routes answer them.
class NodeMetrics final : public api::nodeMetricsSource {
 public:
  explicit NodeMetrics(metrics::Collector& collector) : collector_(collector) {}
  // api::nodeMetricsSource
  nvr::json::Ordered Current() override;
  Result<std::vector<nvr::json::Ordered>> History(Time from, Time to) override;

 private:
  metrics::Collector& collector_;
};

// Stores one event that a capture session reports, under a deadline of its
// own so that a slow database holds up only that session; a failure is logged
// and the event lost.
void recordCaptureEvent(storage::Storage& store, const log::Logger& log, std::string_view nodeID,
                        std::string_view cameraID, std::string_view eventType,
                        std::string_view message, Clock& clock = Clock::Real());

}  // namespace nvr::node
