#pragma once

// The node metrics routes: the client routes answer for this node or forward
// to the named peer; the node-to-node routes give this node's own answers.

#include <functional>
#include <string_view>
#include <vector>

#include "server/internal/api/http/reply.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/error.h"
#include "server/platform/core/time.h"
#include "server/platform/http/json.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// What the routes need of the metrics collector, samples in their JSON form.
class nodeMetricsSource {
 public:
  virtual ~nodeMetricsSource() = default;
  // The newest sample (the zero sample when there is none).
  virtual nvr::json::Ordered Current() = 0;
  // Stored samples from..to, oldest first.
  virtual Result<std::vector<nvr::json::Ordered>> History(Time from, Time to) = 0;
};

// The peer's reply to a forwarded change it accepted (2xx): its body when it
// was read whole, else empty.
using acceptedReply = std::function<void(std::string_view reply)>;

// Forwards a client request to a peer's node-to-node `path` and answers with
// the peer's reply (or 404/503/502 when the peer cannot be reached). With
// `onAccepted`, a 2xx reply is also handed to it, so that this node can
// record what the peer did.
class nodeProxy {
 public:
  virtual ~nodeProxy() = default;
  virtual void proxyRequestToNode(http::ResponseWriter& w, http::Request& r, std::string_view path,
                                  const models::UUID& nodeID, const acceptedReply& onAccepted) = 0;
};

// The longest history window answered; a longer one keeps its last week.
inline constexpr std::chrono::hours kMaxMetricsWindow{7 * 24};

struct metricsHandlers : base {
  models::UUID nodeID;
  nodeMetricsSource* metrics = nullptr;
  nodeProxy* proxy = nullptr;

  // GET /client-api/metrics/node/{nodeId}/system
  void proxyNodeMetrics(http::ResponseWriter& w, http::Request& r) const;
  // GET /client-api/metrics/node/{nodeId}/history?from=&to=
  void proxyNodeMetricsHistory(http::ResponseWriter& w, http::Request& r) const;
  // GET /internal/metrics/system
  void internalSystemMetrics(http::ResponseWriter& w, http::Request& r) const;
  // GET /internal/metrics/history?from=&to=
  void internalMetricsHistory(http::ResponseWriter& w, http::Request& r) const;

 private:
  void metricsHistory(http::ResponseWriter& w, http::Request& r) const;
  // Runs `local` for this node's id, else forwards to the peer's `path`.
  template <class Local>
  void forNode(http::ResponseWriter& w, http::Request& r, std::string_view path,
               Local&& local) const {
    auto id = pathUUID(w, r, "nodeId");
    if (!id) return;
    if (*id == nodeID) {
      local();
    } else {
      proxy->proxyRequestToNode(w, r, path, *id, {});
    }
  }
};

}  // namespace nvr::api
