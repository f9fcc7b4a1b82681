#include "server/internal/api/cluster/cluster_endpoints.h"

#include "server/internal/api/accounts/audit.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

using nvr::json::Ordered;
using nvr::json::Sorted;

// The text member `key` of a decoded body; empty when absent or not a text.
std::string text(const Ordered& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Ordered> decodeObject(http::Request& r) {
  Result<Ordered> v = nvr::json::DecodeBody(r.Body());
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

const Sorted kOK = {{"status", "ok"}};

}  // namespace

void clusterHandlers::clusterError(http::ResponseWriter& w, const Error& err) const {
  if (auto m = membershipStatus(err)) return error(w, err, m->status);
  internalError(w, "cluster operation", err);
}

void clusterHandlers::clusterInfo(http::ResponseWriter& w, http::Request&) const {
  std::vector<models::Node> nodes = cls->LiveNodes();
  Ordered list = Ordered::array();
  for (const models::Node& n : nodes) list.push_back(n);
  // The reply's own keys in alphabetical order; the node records keep theirs.
  json(w, Ordered{{"cluster_id", identity->ClusterID()},
                  {"node_count", nodes.size()},
                  {"nodes", std::move(list)}});
}

void clusterHandlers::addNode(http::ResponseWriter& w, http::Request& r) const {
  auto body = decodeObject(r);
  std::string address = body ? text(*body, "address") : std::string();
  if (address.empty()) return error(w, "address is required", 400);
  if (Status st = svc->AddPeer(r.Ctx(), address, text(*body, "join_token")); !st)
    return clusterError(w, st.error());
  auditLog(r, "cluster_node_added", "cluster", "", Sorted{{"address", address}});
  json(w, kOK);
}

void clusterHandlers::removeNode(http::ResponseWriter& w, http::Request& r) const {
  auto body = decodeObject(r);
  std::string address = body ? text(*body, "address") : std::string();
  if (address.empty()) return error(w, "address is required", 400);
  Result<removal> done = svc->RemovePeer(r.Ctx(), address);
  if (!done) return clusterError(w, done.error());
  // Nothing changed anywhere: the node is still a member, which the caller
  // must not take for a removal.
  if (!done->told)
    return json(
        w, Sorted{{"error", done->reason}, {"restart_required", false}, {"status", "unreachable"}},
        502);
  auditLog(r, "cluster_node_removed", "cluster", "", Sorted{{"address", address}});
  json(w, Sorted{{"restart_required", done->restartRequired}, {"status", "ok"}});
}

void clusterHandlers::createJoinToken(http::ResponseWriter& w, http::Request& r) const {
  joinTokens::issued t = svc->tokens().create();
  // The token itself stays out of the audit details.
  auditLog(r, "cluster_join_token_created", "cluster", "");
  json(w, Sorted{{"expires_at", FormatRFC3339(t.expiresAt)}, {"token", t.token}});
}

void clusterHandlers::acceptJoin(http::ResponseWriter& w, http::Request& r) const {
  limitBody(r, kOpenRouteBodyLimit);
  auto body = decodeObject(r);
  if (!body) return error(w, "invalid request", 400);
  joinRequest req{.clusterID = text(*body, "cluster_id"),
                  .clusterSecret = text(*body, "cluster_secret"),
                  .gossipPeer = text(*body, "gossip_peer"),
                  .joinToken = text(*body, "join_token")};
  if (Status st = svc->AcceptJoin(r.Ctx(), req); !st) return clusterError(w, st.error());
  json(w, kOK);
}

void clusterHandlers::leaveCluster(http::ResponseWriter& w, http::Request& r) const {
  Result<std::string> id = svc->Leave(r.Ctx());
  if (!id) return clusterError(w, id.error());
  json(w, Sorted{{"restart_required", true}, {"status", "ok"}});
}

}  // namespace nvr::api
