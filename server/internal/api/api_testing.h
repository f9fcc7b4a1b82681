#pragma once

// Test helpers of the API: in-memory requests, a logger whose lines can be
// read back as JSON, fakes of the event bus and the WebSocket hub, and the
// token service's view of a real store.

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/client_push.h"
#include "server/internal/api/event_bus.h"
#include "server/internal/api/services.h"
#include "server/internal/auth/client_auth.h"
#include "server/internal/auth/storage_users_test_util.h"
#include "server/internal/storage/storage.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/http/request.h"
#include "test/support/log_capture.h"

namespace nvr::api::testing {

// A log sink that keeps the records, to be read back parsed.
class MemoryLog final : public testsupport::LogCapture {
 public:
  // Every record so far, parsed.
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& l : Lines()) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  // The records whose "msg" is `msg`.
  std::vector<nlohmann::ordered_json> WithMsg(std::string_view msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
};

// A logger at debug level into `sink`.
inline log::Logger LoggerTo(std::shared_ptr<MemoryLog> sink) {
  return log::Logger(log::JsonLines(std::move(sink), "test", log::Level::Debug));
}

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  http::Headers headers;
  std::string body;
  std::string remoteAddr;
};

inline http::Request MakeRequest(RequestSpec s) {
  http::RequestInit init;
  init.method = std::move(s.method);
  init.target = std::move(s.target);
  init.headers = std::move(s.headers);
  init.remoteAddr = std::move(s.remoteAddr);
  init.contentLength = s.body.size();
  init.body = std::make_shared<http::StringBody>(std::move(s.body));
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
  void OnEvent(EventListener listener) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }
  std::vector<models::Node> LiveNodes() const override {
    std::lock_guard lock(mu_);
    return live_;
  }

  void SetLiveNodes(std::vector<models::Node> nodes) {
    std::lock_guard lock(mu_);
    live_ = std::move(nodes);
  }

  models::UUID NodeID() const { return nodeID_; }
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
  std::vector<models::Node> live_;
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

  // As the engine does after a stored change.
  void Deliver(const models::Incident& inc, bool isNew) const { deliver_(inc, isNew); }
  bool HasDeliverFunc() const { return static_cast<bool>(deliver_); }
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
};

}  // namespace nvr::api::testing
