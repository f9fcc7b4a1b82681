#pragma once

// Cluster membership: an administrator tells one node (the inviting node) to
// add another by its API address; the inviting node hands over its cluster
// id, secret and gossip address, and the new node takes them as its own and
// joins the gossip membership. Removing a node asks it to leave: it takes a
// fresh identity and stops gossiping until it restarts; until then it refuses
// invitations, before it stores anything.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/cluster/join_tokens.h"
#include "server/internal/api/services.h"
#include "server/internal/storage/config.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/http/client.h"

namespace nvr::api {

// An error with the HTTP status the client is answered with.
struct membershipError {
  int status = 500;
  std::string msg;
};
// The error carrying it; membershipStatus reads it back.
Error membershipFailure(int status, std::string msg);
std::optional<membershipError> membershipStatus(const Error& err);

// The join request: keys in this order.
struct joinRequest {
  std::string clusterID;
  std::string clusterSecret;
  std::string gossipPeer;
  std::string joinToken;
};

// What a removal came to: a node that could not be told stays a member (it
// holds the cluster's secret and rejoins when it runs).
struct removal {
  bool told = false;
  bool restartRequired = false;  // as the leaving node answered
  std::string reason;            // why the node could not be told
};

// "host:port" with a host name, an IPv4 address or a bracketed IPv6 address
// and a port of 1 to 65535; the reason otherwise.
Status validateHostPort(std::string_view address);

// The membership client: 10 s per request, no redirects, no proxy.
http::ClientOptions membershipClientOptions();

class membershipService {
 public:
  static constexpr std::chrono::seconds kHealthTimeout{5};
  static constexpr std::chrono::seconds kRequestTimeout{10};

  // `gossip` may be null (a node without a gossip membership): joins and
  // leaves then fail with 500.
  membershipService(clusterService& identity, storage::ConfigStore& config, clusterGossip* gossip,
                    http::Client& client, joinTokens& tokens, log::Logger log);
  ~membershipService();  // waits for a leave's gossip stop

  // Invites the node at `address` (its API "host:port") with the join token
  // its administrator created there.
  Status AddPeer(const Context& ctx, const std::string& address, const std::string& joinToken);
  Status AcceptJoin(const Context& ctx, const joinRequest& req);
  Result<removal> RemovePeer(const Context& ctx, const std::string& address);
  // The new cluster id.
  Result<std::string> Leave(const Context& ctx);

  clusterGossip* gossip() const { return gossip_; }
  joinTokens& tokens() { return tokens_; }

 private:
  clusterService& identity_;
  storage::ConfigStore& config_;
  clusterGossip* gossip_;
  http::Client& client_;
  joinTokens& tokens_;
  log::Logger log_;
  std::atomic<bool> left_{false};  // gossip stopped by a leave, for the process's life
  TaskGroup tasks_;                // the gossip stop after a leave
};

}  // namespace nvr::api
