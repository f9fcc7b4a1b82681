/*
 * Moves nodes in and out of a cluster by node-to-node HTTP calls, from both ends of each call.
 * AddPeer probes a target and posts it this node's cluster id, secret and gossip address;
 * AcceptJoin handles such a request by storing them, switching the running identity and joining
 * gossip. RemovePeer asks a node to leave, and Leave swaps its identity for a fresh random one.
 * Both identity changes go in the same order: stored config first, then the shared in-memory
 * identity, then gossip. Failures mostly carry an HTTP status as a payload on the error.
 */
#include "server/internal/api/cluster/cluster_membership.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "server/pkg/models/json.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/time.h"
#include "server/platform/gossip/membership.h"

namespace nvr::api {

namespace {

using models::Json;

// 64 << 10 is 65536 bytes, the limit passed to each read of another node's reply.
constexpr size_t kMaxReply = 64 << 10;
constexpr size_t kClusterIDLength = 16;
constexpr size_t kSecretLength = 32;

// AcceptJoin's refusal once left_ is set; nothing here clears that flag, so a restart is the way
// back.
constexpr std::string_view kLeftCluster =
    "node left its cluster and is out of the gossip membership until it restarts; restart it, "
    "then create a join token there and add it again";

Error failure(int status, std::string msg) { return membershipFailure(status, std::move(msg)); }

// The node's API address as "host:port"; the "http://host:port" form that
// NVR_API_ADDRESS takes is read as the same.
Result<std::string> apiHostPort(std::string_view address) {
  std::string_view hostPort = address;
  if (hostPort.starts_with("http://")) {
    hostPort.remove_prefix(std::string_view("http://").size());
    if (hostPort.ends_with('/')) hostPort.remove_suffix(1);
  }
  if (Status st = validateHostPort(hostPort); !st)
    return Fail(failure(400, fmt::format("invalid address: {}; want the node's API address as "
                                         "host:port or http://host:port",
                                         st.error().Message())));
  return std::string(hostPort);
}

// The text member `key` of an object; nullopt for anything else.
std::optional<std::string> textMember(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The join stays stored: the refused node joins its stored peer at its next
// start, so a restart under another name is all it takes.
Error nameTaken(std::string_view name) {
  return failure(409, fmt::format("node name {} is taken in the cluster; set NVR_NODE_NAME to a "
                                  "name unique in the cluster and restart the joining node: it "
                                  "completes the join by itself",
                                  Quote(name)));
}

}  // namespace

// The text becomes both the error's message and the payload's msg. Moving msg in the argument is
// fine because C++17 evaluates Error(msg) before the arguments of WithPayload.
Error membershipFailure(int status, std::string msg) {
  return Error(msg).WithPayload(membershipError{status, std::move(msg)});
}

// Gives nullopt for an error without this payload, such as the plain Fail in AcceptJoin when there
// is no gossip, so callers need a status of their own for those.
std::optional<membershipError> membershipStatus(const Error& err) {
  if (const membershipError* e = err.Payload<membershipError>()) return *e;
  return std::nullopt;
}

// Splits the address into host and port, checks the host's characters only, and then the port's
// range. No name is looked up, and a host that passes may still not exist.
Status validateHostPort(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    // In "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6. "[::1]" alone has no colon after the bracket and is refused here.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return Fail("want host:port");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.empty() || !std::ranges::all_of(host, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return Fail("bad IPv6 address");
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // refuses it: "::1:80" without brackets gives the host "::1" and "bad host".
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.empty()) return Fail("missing host");
    if (!std::ranges::all_of(host, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        }))
      return Fail("bad host");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" is caught by the end check.
  // "99999999999" sets ec, "70000" parses but is over the range, and a sign is not accepted for an
  // unsigned value.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535)
    return Fail("bad port");
  return Ok();
}

http::ClientOptions membershipClientOptions() {
  http::ClientOptions o;
  o.timeout = membershipService::kRequestTimeout;
  // A redirect then comes back as a plain reply, which AddPeer and RemovePeer treat as a refusal
  // since it is not 200; the secret in the request is not sent on to another address.
  o.follow_redirects = false;
  return o;
}

membershipService::membershipService(clusterService& identity, storage::ConfigStore& config,
                                     clusterGossip* gossip, http::Client& client,
                                     joinTokens& tokens, log::Logger log)
    : identity_(identity),
      config_(config),
      gossip_(gossip),
      client_(client),
      tokens_(tokens),
      log_(std::move(log)) {}

// The leave task holds the raw gossip pointer, so the gossip object must outlive this service.
membershipService::~membershipService() { tasks_.Join(); }

// The order matters: the secret is posted only after /health has answered with the app name "nvr".
// Failures are 400 for a bad address or another kind of server, 502 when a request gets no reply,
// 409 for a live member, and otherwise the status the target refused with.
Status membershipService::AddPeer(const Context& ctx, const std::string& given,
                                  const std::string& joinToken) {
  Result<std::string> target = apiHostPort(given);
  if (!target) return Fail(target.error());
  const std::string& address = *target;
  const std::string base = "http://" + address;

  http::ClientRequest health{.method = "GET", .url = base + "/health"};
  auto hr = client_.Do(ctx.WithTimeout(kHealthTimeout), std::move(health));
  if (!hr)
    return Fail(
        failure(502, fmt::format("cannot reach node at {}: {}", address, hr.error().Message())));
  // Read to kMaxReply only, and never copied: parse and destruction walk
  // the value without recursion, whatever its depth.
  auto hbody = hr->ReadAll(kMaxReply);
  // With exceptions off, bad JSON gives a discarded value, and a failed read gives null. Neither
  // is an object, so textMember finds no "app" and the target is refused with 400.
  const Json info = hbody ? Json::parse(*hbody, nullptr, false) : Json();
  if (textMember(info, "app") != "nvr") return Fail(failure(400, "target is not an NVR node"));
  // Only a member that gossip still sees counts: a join that failed halfway
  // left the target with our id but outside the membership, and may be
  // tried again.
  if (gossip_ != nullptr && textMember(info, "cluster_id") == identity_.ClusterID()) {
    const std::string nodeID = textMember(info, "node_id").value_or("");
    for (const models::Node& n : gossip_->LiveNodes())
      if (n.ID.String() == nodeID) return Fail(failure(409, "node is already in this cluster"));
  }

  Json payload;  // keys in this order
  payload["cluster_id"] = identity_.ClusterID();
  payload["cluster_secret"] = identity_.Secret();
  // Without gossip the address is empty, and AcceptJoin refuses an empty gossip_peer.
  payload["gossip_peer"] = gossip_ ? gossip_->LocalGossipAddr() : std::string();
  payload["join_token"] = joinToken;
  http::ClientRequest join{.method = "POST", .url = base + "/internal/cluster/join"};
  std::string body = payload.dump();
  join.headers.Set("Content-Type", "application/json");
  // The length must be taken before the next line moves the body away.
  join.length = body.size();
  join.body = std::make_shared<http::StringBody>(std::move(body));
  auto jr = client_.Do(ctx.WithTimeout(kRequestTimeout), std::move(join));
  if (!jr) return Fail(failure(502, fmt::format("join request failed: {}", jr.error().Message())));
  auto reply = jr->ReadAll(kMaxReply);
  // Just 200 counts as joined; a 204, say, would be reported as a rejection.
  if (jr->StatusCode() == 200) {
    log_.Info("node added to cluster", {{"address", address}});
    return Ok();
  }
  // The refusal's text goes to the caller: not one that echoes the secret
  // the target was just sent.
  std::string msg = reply ? std::string(TrimSpace(*reply)) : std::string();
  const std::string secret = identity_.Secret();
  // An empty secret is left out of the search because find matches an empty string in any text,
  // which would hide each refusal's reason.
  if (msg.empty() || (!secret.empty() && msg.find(secret) != std::string::npos))
    msg = fmt::format("join rejected with status {}", jr->StatusCode());
  return Fail(failure(jr->StatusCode(), std::move(msg)));
}

// Checks run from cheapest to undo to hardest: up to SetConfigs a refusal changes nothing but the
// token, which consume has used up if it was valid. Another attempt after that needs a new token.
Status membershipService::AcceptJoin(const Context& ctx, const joinRequest& req) {
  // Checked before the token is used up or anything stored: the stopped
  // gossip membership cannot join, and the identity would stay half taken.
  if (left_) return Fail(failure(409, std::string(kLeftCluster)));
  switch (tokens_.consume(req.joinToken)) {
    case joinTokens::verdict::valid:
      break;
    case joinTokens::verdict::expired:
      return Fail(failure(403, "join token expired; create a new one on this node"));
    case joinTokens::verdict::unknown:
      return Fail(failure(403, "invalid join token"));
  }
  // This error has no status payload, unlike the refusals around it.
  if (gossip_ == nullptr) return Fail("no gossip membership on this node");
  // One live node is let through; two or more mean that this node already has company.
  if (gossip_->LiveNodes().size() > 1) return Fail(failure(409, "node is already in a cluster"));
  if (req.clusterID.empty() || req.clusterSecret.empty() || req.gossipPeer.empty())
    return Fail(failure(400, "cluster_id, cluster_secret, and gossip_peer are required"));
  if (Status st = validateHostPort(req.gossipPeer); !st)
    return Fail(failure(400, fmt::format("invalid gossip_peer: {}", st.error().Message())));

  Json peers = Json::array({req.gossipPeer});
  // Storing comes before any change in memory, so a failed save leaves the running node with its
  // old identity and gossip key.
  if (Status st = config_.SetConfigs(ctx, {{"cluster_id", req.clusterID},
                                           {"cluster_secret", req.clusterSecret},
                                           {"gossip_peers", peers.dump()}});
      !st)
    return Fail(Wrap("save cluster config", st.error()));
  identity_.replace(req.clusterID, req.clusterSecret);
  // The key must be switched before Join, since the peer's cluster gossips under the new secret.
  // If Join then fails, neither the stored values nor the identity are rolled back.
  gossip_->SwitchSecret(req.clusterSecret);
  if (Status st = gossip_->Join({req.gossipPeer}); !st) {
    log_.Error("gossip join failed", {{"err", st.error()}, {"peer", req.gossipPeer}});
    if (Is(st.error(), gossip::ErrNameTaken)) return Fail(nameTaken(gossip_->LocalName()));
    return Fail(failure(500, fmt::format("gossip join failed: {}", st.error().Message())));
  }
  log_.Info("joined cluster", {{"cluster_id", req.clusterID}, {"gossip_peer", req.gossipPeer}});
  return Ok();
}

// Has three outcomes: an error when the target refuses, a removal with told false and a reason
// when no reply comes, and one with told true when it agreed. A caller must look at told, as an
// unreachable node is not reported as an error.
Result<removal> membershipService::RemovePeer(const Context& ctx, const std::string& given) {
  Result<std::string> target = apiHostPort(given);
  if (!target) return Fail(target.error());
  const std::string& address = *target;
  http::ClientRequest leave{.method = "POST",
                            .url = "http://" + address + "/internal/cluster/leave"};
  leave.headers.Set("X-Cluster-Secret", identity_.Secret());
  leave.length = 0;
  auto lr = client_.Do(ctx.WithTimeout(kRequestTimeout), std::move(leave));
  if (!lr) {
    log_.Warn("leave request failed, node may be offline",
              {{"err", lr.error()}, {"address", address}});
    return removal{.reason = fmt::format(
                       "node at {} could not be told to leave ({}); it is still a member and "
                       "rejoins with this cluster's secret when it runs: start it, then remove it "
                       "again",
                       address, lr.error().Message())};
  }
  auto reply = lr->ReadAll(kMaxReply);
  std::string text = reply ? std::string(TrimSpace(*reply)) : std::string();
  if (lr->StatusCode() != 200) {
    if (text.empty()) text = fmt::format("leave rejected with status {}", lr->StatusCode());
    return Fail(failure(lr->StatusCode(), std::move(text)));
  }
  const Json answer = Json::parse(text, nullptr, false);
  // An answer that is not an object gives end(), so restartRequired stays false, and so does any
  // value but a JSON true: 1 or "true" does not count. The node is reported as told either way.
  auto restart = answer.is_object() ? answer.find("restart_required") : answer.end();
  log_.Info("node removed from cluster", {{"address", address}});
  return removal{.told = true, .restartRequired = restart != answer.end() && *restart == true};
}

// Takes the node out by giving it an id and secret of its own. It returns once these are in place,
// while gossip is still being stopped in the background.
Result<std::string> membershipService::Leave(const Context& ctx) {
  std::string oldID = identity_.ClusterID();
  std::string newID = RandomText(kClusterIDLength);
  std::string newSecret = RandomText(kSecretLength);
  // All three values go in one call; clearing gossip_peers keeps the old cluster's address from
  // staying stored beside the new identity.
  if (Status st = config_.SetConfigs(
          ctx, {{"cluster_id", newID}, {"cluster_secret", newSecret}, {"gossip_peers", ""}});
      !st)
    return Fail(Wrap("save cluster config", st.error()));
  identity_.replace(newID, newSecret);
  if (gossip_ != nullptr) {
    // Set before the task starts, so AcceptJoin already refuses while gossip is still stopping.
    left_ = true;
    // The leave is spread under the old key, which the members still hold;
    // under the new one they would drop it and only notice the node gone.
    tasks_.Go(log_, "cluster leave", [g = gossip_, newSecret] {
      g->Stop();
      g->SwitchSecret(newSecret);
    });
  }
  log_.Info("left cluster", {{"old_cluster_id", oldID}, {"new_cluster_id", newID}});
  return newID;
}

}  // namespace nvr::api
