#pragma once

// Test helpers of the API: in-memory requests, a logger whose lines can be
// read back as JSON, fakes of the event bus and the WebSocket hub, and the
// token service's view of a real store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/push/client_push.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/api/push/status_watcher.h"
#include "server/internal/api/services.h"
#include "server/internal/auth/client_auth.h"
#include "server/internal/auth/storage_users_test_util.h"
#include "server/internal/capture/capturer.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/storage/storage.h"
#include "server/internal/timesync/clock_sync.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/http/request.h"
#include "test/support/log_capture.h"

namespace nvr::api::testing {

using MemoryLog = testsupport::LogCapture;
using testsupport::LoggerTo;

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  http::Headers headers;
  std::string body;
  std::string remoteAddr;
  Context ctx;                  // cancel it for a client that went away
  std::function<bool()> prove;  // what the request's connection answers to a proof
};

inline http::Request MakeRequest(RequestSpec s) {
  http::RequestInit init;
  init.method = std::move(s.method);
  init.target = std::move(s.target);
  init.headers = std::move(s.headers);
  init.remoteAddr = std::move(s.remoteAddr);
  init.contentLength = s.body.size();
  init.body = std::make_shared<http::StringBody>(std::move(s.body));
  init.ctx = std::move(s.ctx);
  init.prove = std::move(s.prove);
  return *http::Request::Make(std::move(init));
}

// Keeps every event, in order.
class FakeEventBus final : public EventBus {
 public:
  struct Event {
    std::string op;  // "broadcast" or "append"
    std::string type;
    models::Json payload;
  };
  // EventBus
  void broadcastEvent(const Context&, std::string_view type, const models::Json& payload) override {
    add("broadcast", type, payload);
  }
  void appendClusterEvent(const Context&, std::string_view type,
                          const models::Json& payload) override {
    add("append", type, payload);
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "op type" of each event, for compact comparisons.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const Event& e : Events()) out.push_back(e.op + " " + e.type);
    return out;
  }

 private:
  void add(std::string op, std::string_view type, const models::Json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(op), std::string(type), payload});
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Keeps every push and disconnect as one line of text, in order:
// "user <id> <type> <data>", "group <id> <type> <data>", "disconnect <id>".
class FakeClientPush final : public ClientPush {
 public:
  // ClientPush
  void broadcastToUser(std::string_view type, const models::Json& data,
                       std::string_view userID) override {
    add(fmt::format("user {} {} {}", userID, type, data.dump()));
  }
  void broadcastToGroup(std::string_view type, const models::Json& data,
                        std::string_view groupID) override {
    add(fmt::format("group {} {} {}", groupID, type, data.dump()));
  }
  void disconnectUser(std::string_view userID) override {
    add(fmt::format("disconnect {}", userID));
  }
  // "filtered <ids joined by ,|*> <type> <data>"; * for every client.
  void broadcastFiltered(std::string_view type, const models::Json& data,
                         const std::optional<std::vector<models::UUID>>& ids) override {
    std::string scope = "*";
    if (ids) {
      scope.clear();
      for (const models::UUID& id : *ids) scope += (scope.empty() ? "" : ",") + id.String();
    }
    add(fmt::format("filtered {} {} {}", scope, type, data.dump()));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A cluster of one node: keeps the gossip notices and the listeners, and
// applies "peer" events on request.
class FakeCluster final : public Cluster {
 public:
  explicit FakeCluster(models::UUID nodeID = models::UUID::New()) : nodeID_(nodeID) {}
  // Cluster
  Status Broadcast(const models::ClusterEvent& ev) override {
    std::lock_guard lock(mu_);
    broadcasts_.push_back(ev);
    return {};
  }
  std::string LocalNodeID() const override { return nodeID_.String(); }
  models::UUID AssignNode(const models::UUID&) override { return nodeID_; }
  std::vector<models::Node> LiveNodes() const override {
    std::lock_guard lock(mu_);
    return liveNodes_;
  }
  void OnEvent(EventListener listener) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }
  models::UUID NodeID() const { return nodeID_; }
  // What LiveNodes answers; empty until set.
  void SetLiveNodes(std::vector<models::Node> nodes) {
    std::lock_guard lock(mu_);
    liveNodes_ = std::move(nodes);
  }
  std::vector<models::ClusterEvent> Broadcasts() const {
    std::lock_guard lock(mu_);
    return broadcasts_;
  }
  // Calls the listeners as the cluster does for an event applied from a peer.
  void Apply(const models::ClusterEvent& ev) {
    std::vector<EventListener> ls;
    {
      std::lock_guard lock(mu_);
      ls = listeners_;
    }
    for (const EventListener& l : ls) l(ev);
  }

 private:
  models::UUID nodeID_;
  mutable std::mutex mu_;
  std::vector<models::ClusterEvent> broadcasts_;
  std::vector<EventListener> listeners_;
  std::vector<models::Node> liveNodes_;
};

// Camera-group ids by camera; a camera it does not know is in no group.
class FakeCameraGroups final : public cameraGroupLookup {
 public:
  // cameraGroupLookup
  std::vector<models::UUID> getCameraGroupIDs(const models::UUID& cameraID) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(cameraID);
    return it != groups_.end() ? it->second : std::vector<models::UUID>{};
  }

  void Set(const models::UUID& cameraID, std::vector<models::UUID> groupIDs) {
    std::lock_guard lock(mu_);
    groups_[cameraID] = std::move(groupIDs);
  }

 private:
  std::mutex mu_;
  std::map<models::UUID, std::vector<models::UUID>> groups_;
};

// Capture statuses that a test sets.
class FakeCameraStatus final : public capture::StatusSource {
 public:
  // capture::StatusSource
  capture::CameraStatus Status(const models::UUID& id) override {
    std::lock_guard lock(mu_);
    for (const capture::CameraStatus& s : statuses_) {
      if (s.CameraID == id) return s;
    }
    return capture::CameraStatus{.CameraID = id, .State = "offline"};
  }
  std::vector<capture::CameraStatus> StatusAll() override {
    std::lock_guard lock(mu_);
    ++calls_;
    return statuses_;
  }

  void Set(std::vector<capture::CameraStatus> statuses) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(statuses);
  }
  // Replaces the status of one camera, or adds it.
  void Put(capture::CameraStatus st) {
    std::lock_guard lock(mu_);
    std::erase_if(statuses_, [&](const auto& s) { return s.CameraID == st.CameraID; });
    statuses_.push_back(std::move(st));
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<capture::CameraStatus> statuses_;
  int calls_ = 0;
};

// Keeps each queued camera state change as "<camera name> <old>-><new> <error>".
class FakeCameraStateQueue final : public cameraStateQueue {
 public:
  // cameraStateQueue
  void EnqueueCameraState(const models::Camera& cam, std::string_view oldState,
                          std::string_view newState, std::string_view errorText) override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {}->{} {}", cam.Name, oldState, newState, errorText));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A camera status with one main stream in the same state and error.
inline capture::CameraStatus OneStreamStatus(const models::UUID& id, std::string state,
                                             std::string err = "") {
  return {.CameraID = id,
          .State = state,
          .Error = err,
          .Streams = {{.StreamID = 1, .Role = "main", .State = state, .Error = err}}};
}

// Two stored cameras: "door" in the camera group "lobby", "yard" in none.
struct LobbyCameras {
  models::UUID door, yard, lobby;
};
inline LobbyCameras AddLobbyCameras(storage::Storage& db) {
  LobbyCameras out{.lobby = models::UUID::New()};
  for (auto [id, name] : {std::pair{&out.door, "door"}, std::pair{&out.yard, "yard"}}) {
    models::Camera c{.ID = models::UUID::New(), .Name = name, .Enabled = true};
    EXPECT_TRUE(db.CreateCamera(Context(), c));
    *id = c.ID;
  }
  models::CameraGroup g{.ID = out.lobby, .Name = "lobby", .CameraIDs = std::vector{out.door}};
  g.Schedule.Mode = std::string(models::kScheduleAlways);
  EXPECT_TRUE(db.CreateCameraGroup(Context(), g));
  return out;
}

// Capture as the API drives it: every call as one line ("start <id>",
// "stop <id>", "purge <id>"), in order. Start fails like the real manager for
// a camera without a main stream URL. Status answers what SetStatus gave,
// else "offline".
class FakeCapturer final : public capture::CameraScheduler, public capture::StatusSource {
 public:
  // capture::CameraScheduler
  nvr::Status Start(const Context&, const models::Camera& cam) override {
    add("start " + cam.ID.String());
    if (cam.MainStreamURL().empty()) {
      return Fail(fmt::format("camera {} has no main stream URL", cam.ID.String()));
    }
    return Ok();
  }
  nvr::Status Stop(const models::UUID& id) override {
    add("stop " + id.String());
    return Ok();
  }
  nvr::Status PurgeCamera(const models::UUID& id) override {
    add("purge " + id.String());
    return Ok();
  }
  // capture::StatusSource
  capture::CameraStatus Status(const models::UUID& id) override {
    std::lock_guard lock(mu_);
    for (const capture::CameraStatus& s : statuses_) {
      if (s.CameraID == id) return s;
    }
    return capture::CameraStatus{.CameraID = id, .State = "offline"};
  }
  std::vector<capture::CameraStatus> StatusAll() override {
    std::lock_guard lock(mu_);
    return statuses_;
  }

  void SetStatus(std::vector<capture::CameraStatus> all) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(all);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<capture::CameraStatus> statuses_;
};

// The cluster's owner choice: every camera goes to `owner`; this node is
// `local`.
class FakeCameraAssigner final : public cameraAssigner {
 public:
  FakeCameraAssigner(models::UUID local, models::UUID owner) : local_(local), owner_(owner) {}
  // cameraAssigner
  models::UUID AssignNode(const models::UUID&) override {
    std::lock_guard lock(mu_);
    return owner_;
  }
  std::string LocalNodeID() const override { return local_.String(); }

  void SetOwner(models::UUID owner) {
    std::lock_guard lock(mu_);
    owner_ = owner;
  }

 private:
  std::mutex mu_;
  models::UUID local_;
  models::UUID owner_;
};

// Keeps every event announced to the peers, in order.
class FakeGossip final : public gossipSender {
 public:
  // gossipSender
  nvr::Status Broadcast(const models::ClusterEvent& ev) override {
    std::lock_guard lock(mu_);
    sent_.push_back(ev);
    return Ok();
  }
  std::vector<models::ClusterEvent> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<models::ClusterEvent> sent_;
};

// A fixed cluster id and secret.
class FakeClusterIdentity final : public clusterIdentity {
 public:
  FakeClusterIdentity(std::string id, std::string secret)
      : id_(std::move(id)), secret_(std::move(secret)) {}
  // clusterIdentity
  std::string ClusterID() const override { return id_; }
  std::string Secret() const override { return secret_; }

 private:
  std::string id_;
  std::string secret_;
};

// The audit rows of a real store, for the audit wrapper.
class StoreAuditInserter final : public auditInserter {
 public:
  explicit StoreAuditInserter(storage::AuditStore& s) : s_(s) {}
  // auditInserter
  nvr::Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override {
    return s_.InsertAuditEntry(ctx, e);
  }

 private:
  storage::AuditStore& s_;
};

// Keeps what the API hands the incident engine; HandleVision answers `visionResult`.
class FakeIncidentEngine final : public IncidentEngine {
 public:
  // IncidentEngine
  void SetDeliverFunc(DeliverFunc deliver) override { deliver_ = std::move(deliver); }
  void Start(const Context& ctx) override { started_ = ctx; }
  Status HandleVision(const Context&, const models::VisionEvent& ev) override {
    std::lock_guard lock(mu_);
    vision_.push_back(ev);
    return visionResult;
  }

  Result<models::Incident> OpenManual(const Context&, std::string_view, std::string_view, int,
                                      const std::optional<models::UUID>&,
                                      std::string_view) override {
    return Fail(ErrIncidentNotFound);
  }
  Result<models::Incident> Ack(const Context&, const models::UUID&, const models::UUID&) override {
    return Fail(ErrIncidentNotFound);
  }
  Result<models::Incident> Resolve(const Context&, const models::UUID&, std::string_view, bool,
                                   const models::UUID&) override {
    return Fail(ErrIncidentNotFound);
  }
  void EnqueueCameraState(const models::Camera& cam, std::string_view oldState,
                          std::string_view newState, std::string_view) override {
    std::lock_guard lock(mu_);
    states_.push_back(cam.ID.String() + " " + std::string(oldState) + "->" + std::string(newState));
  }

  // As the engine does after a stored change.
  void Deliver(const models::Incident& inc, bool isNew) const { deliver_(inc, isNew); }
  bool HasDeliverFunc() const { return static_cast<bool>(deliver_); }
  // The camera state changes queued, as "<camera id> <old>-><new>", in order.
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  // The context Start was given, if it was called.
  const std::optional<Context>& Started() const { return started_; }
  std::vector<models::VisionEvent> Vision() const {
    std::lock_guard lock(mu_);
    return vision_;
  }

  Status visionResult;

 private:
  DeliverFunc deliver_;
  std::optional<Context> started_;
  mutable std::mutex mu_;
  std::vector<models::VisionEvent> vision_;
  std::vector<std::string> states_;  // "<camera id> <old>-><new>"
};

// A tunnel client that connects nowhere: Start makes it "connecting" (a
// running one stays as it is), Stop "disabled"; it keeps the start context.
class FakeTunnel final : public TunnelClient {
 public:
  explicit FakeTunnel(std::string relayURL) : relayURL_(std::move(relayURL)) {}
  // TunnelClient
  void Start(const Context& ctx) override {
    std::lock_guard lock(mu_);
    ++starts_;
    if (status_ != "disabled") return;
    status_ = "connecting";
    ctx_ = ctx;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    status_ = "disabled";
  }
  std::string Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string RelayURL() const override { return relayURL_; }

  void SetStatus(std::string s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // The context the running connection was started with.
  Context StartContext() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  const std::string relayURL_;
  mutable std::mutex mu_;
  std::string status_ = "disabled";
  int starts_ = 0;
  Context ctx_;
};

// Live sessions without media: cameras in `capturing` answer an offer with a
// fixed SDP, others fail as the real streamer does; sessions belong to the
// user who started them.
class FakeStreamer final : public Streamer {
 public:
  // Streamer
  Result<Answer> StartSession(const Context&, const models::UUID& cameraID, const Offer& offer,
                              const std::string& userID, const std::string& host) override {
    std::lock_guard lock(mu_);
    calls_.push_back(
        fmt::format("start {} {} {}@{}", cameraID.String(), offer.StreamRole, userID, host));
    if (!capturing.contains(cameraID)) return Fail(notCapturing(cameraID));
    if (startFailure) return Fail(*startFailure);
    std::string id = fmt::format("session-{}", ++next_);
    sessions_[id] = userID;
    return Answer{.SDP = "v=0 answer", .SessionID = id};
  }
  Status StopSession(const std::string& sessionID, const std::string& userID) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("stop {} {}", sessionID, userID));
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end() || it->second != userID) {
      return Fail(Error::Wrapping(fmt::format("{}: {}", ErrSessionNotFound, sessionID),
                                  ErrSessionNotFound));
    }
    sessions_.erase(it);
    return Ok();
  }
  // A codecs text, then the stream ends.
  Status StartMSESession(const Context&, const models::UUID& cameraID, ws::Conn& conn,
                         const std::string& userID) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(fmt::format("mse {} {}", cameraID.String(), userID));
      if (!capturing.contains(cameraID)) return Fail(notCapturing(cameraID));
      if (mseFailure) return Fail(*mseFailure);
    }
    return conn.WriteText(R"({"codecs":"avc1.42e01f"})");
  }
  std::vector<ICEServerConfig> ICEServers() override { return iceServers; }

  // "start <camera> <role> <user>", "stop <session> <user>", "mse <camera> <user>".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Open session id -> owner.
  std::map<std::string, std::string> Sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }

  // Set before use.
  std::set<models::UUID> capturing;
  std::optional<Error> startFailure, mseFailure;
  std::vector<ICEServerConfig> iceServers;

 private:
  static Error notCapturing(const models::UUID& cameraID) {
    return Error::Wrapping(fmt::format("{}: {}", ErrNotCapturing, cameraID.String()),
                           ErrNotCapturing);
  }
  mutable std::mutex mu_;
  int next_ = 0;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> sessions_;
};

// A discoverer that finds the cameras it was given, reporting each through
// OnCamera, and keeps the options of the last scan.
class FakeDiscoverer final : public discovery::Discoverer {
 public:
  std::vector<discovery::DiscoveredCamera> found;
  std::optional<Error> fail;

  Result<std::vector<discovery::DiscoveredCamera>> Scan(
      const Context&, const discovery::ScanOptions& opts) override {
    std::lock_guard lock(mu_);
    last_ = opts;
    if (fail) return Fail(*fail);
    for (const auto& c : found) {
      if (opts.OnCamera) opts.OnCamera(c);
    }
    return found;
  }
  Result<std::vector<discovery::DiscoveredCamera>> ScanDevices(const Context&) override {
    std::lock_guard lock(mu_);
    if (fail) return Fail(*fail);
    return found;
  }
  std::optional<discovery::ScanOptions> LastOptions() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<discovery::ScanOptions> last_;
};

// The gossip membership as join and leave see it: a lone member until told
// otherwise; records what it was asked.
class FakeMembership final : public clusterGossip {
 public:
  explicit FakeMembership(models::Node self = {.ID = models::UUID::New(), .Status = "alive"})
      : live_{std::move(self)} {}
  // clusterGossip
  Status Join(const std::vector<std::string>& peers) override {
    std::lock_guard lock(mu_);
    joins_.push_back(peers);
    if (joinError_) return Fail(*joinError_);
    return {};
  }
  std::string LocalName() const override { return "node-1"; }
  std::vector<models::Node> LiveNodes() const override {
    std::lock_guard lock(mu_);
    return live_;
  }
  std::string LocalGossipAddr() const override {
    std::lock_guard lock(mu_);
    return addr_;
  }
  void SwitchSecret(const std::string& secret) override {
    std::lock_guard lock(mu_);
    secrets_.push_back(secret);
    calls_.push_back("switch secret " + secret);
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    calls_.push_back("stop");
  }

  void SetLiveNodes(std::vector<models::Node> nodes) {
    std::lock_guard lock(mu_);
    live_ = std::move(nodes);
  }
  void SetLocalGossipAddr(std::string addr) {
    std::lock_guard lock(mu_);
    addr_ = std::move(addr);
  }
  // nullopt: joins succeed.
  void SetJoinError(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    joinError_ = std::move(err);
  }
  std::vector<std::vector<std::string>> Joins() const {
    std::lock_guard lock(mu_);
    return joins_;
  }
  std::vector<std::string> Secrets() const {
    std::lock_guard lock(mu_);
    return secrets_;
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // The secret switches and stops in the order they came.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<models::Node> live_;
  std::string addr_ = "127.0.0.1:7946";
  std::optional<Error> joinError_;
  std::vector<std::vector<std::string>> joins_;
  std::vector<std::string> secrets_;
  int stops_ = 0;
  std::vector<std::string> calls_;
};

// Answers every sync with `result` (its camera id filled in) and keeps what it
// was asked.
class FakeTimeSync final : public timesync::ClockSync {
 public:
  timesync::SyncResult result;
  std::optional<onvif::Credentials> creds;
  int calls = 0;
  timesync::SyncResult SyncCamera(const Context&, const onvif::Credentials* c,
                                  const models::Camera& cam) override {
    ++calls;
    creds = c ? std::optional(*c) : std::nullopt;
    timesync::SyncResult r = result;
    r.CameraID = cam.ID;
    return r;
  }
};

// The token service's store over another one, whose user lookup fails with
// `failure` while it is set (a busy or failing database), or ends the
// caller's context once it has answered while `leaveAfterLookup` is set (a
// client that leaves while its token is checked).
class FlakyUsers final : public auth::ClientUserStore {
 public:
  explicit FlakyUsers(auth::ClientUserStore& inner) : inner_(inner) {}
  // auth::ClientUserStore
  Result<models::ClientUser> GetClientUser(const Context& ctx, const models::UUID& id) override {
    std::optional<Error> fail;
    bool leave = false;
    {
      std::lock_guard lock(mu_);
      fail = failure_;
      leave = leave_;
    }
    if (fail) return Fail(*fail);
    Result<models::ClientUser> user = inner_.GetClientUser(ctx, id);
    if (leave) ctx.Cancel();
    return user;
  }
  Result<models::ClientUser> GetClientUserByLogin(const Context& ctx,
                                                  std::string_view login) override {
    return inner_.GetClientUserByLogin(ctx, login);
  }
  Result<std::string> GetConfig(const Context& ctx, std::string_view key) override {
    return inner_.GetConfig(ctx, key);
  }
  Result<models::Group> GetGroup(const Context& ctx, const models::UUID& id) override {
    return inner_.GetGroup(ctx, id);
  }
  nvr::Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_.SetConfig(ctx, key, value);
  }

  void SetFailure(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  void SetLeaveAfterLookup(bool leave) {
    std::lock_guard lock(mu_);
    leave_ = leave;
  }

 private:
  auth::ClientUserStore& inner_;
  std::mutex mu_;
  std::optional<Error> failure_;
  bool leave_ = false;
};

}  // namespace nvr::api::testing
