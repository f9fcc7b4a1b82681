#include "server/internal/api/cluster/node_access.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/http/body_fields.h"
#include "server/internal/api/http/middleware.h"
#include "server/platform/core/url_text.h"

namespace nvr::api {

namespace {

// The URL without "user:password@" in its authority.
std::string withoutUserInfo(std::string_view url) {
  std::optional<URLParts> parts = SplitURL(url);
  if (!parts || !parts->userinfo) return std::string(url);
  return fmt::format("{}://{}{}", parts->scheme, parts->hostport, parts->tail);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

struct remoteAccessBody {
  bool Enabled = false;
};
void from_json(const nvr::json::Ordered& j, remoteAccessBody& b) {
  b.Enabled = fieldOr(j, "enabled", false);
}

}  // namespace

std::string tunnelToPublicURL(std::string_view relayURL, std::string_view clusterID) {
  std::string u = withoutUserInfo(relayURL);
  if (u.ends_with("/tunnel")) u.resize(u.size() - std::string_view("/tunnel").size());
  if (u.ends_with('/')) u.pop_back();
  replaceAll(u, "wss://", "https://");
  replaceAll(u, "ws://", "http://");
  if (!clusterID.empty()) u += "/" + std::string(clusterID);
  return u;
}

void to_json(models::Json& j, const nodeResponse& v) {
  j = models::Json(v.node);
  j["is_current"] = v.IsCurrent;
}

void to_json(models::Json& j, const remoteAccessState& v) {
  j = models::Json{{"can_disable", v.CanDisable},
                   {"enabled", v.Enabled},
                   {"relay_url", v.RelayURL},
                   {"status", v.Status}};
}

void nodeAccessHandlers::listNodes(http::ResponseWriter& w, http::Request&) {
  std::optional<models::UUID> self = models::UUID::Parse(h_.cls->LocalNodeID());
  std::vector<nodeResponse> out;
  for (models::Node& n : h_.cls->LiveNodes()) {
    bool current = self && n.ID == *self;
    out.push_back(nodeResponse{std::move(n), current});
  }
  json(w, out);
}

bool nodeAccessHandlers::storedEnabled(const Context& ctx) const {
  auto stored = h_.store->GetConfig(ctx, kRemoteAccessKey);
  if (!stored) return false;
  auto v = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return false;
  auto it = v.find("enabled");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

remoteAccessState nodeAccessHandlers::state(http::Request& r, bool enabled) const {
  remoteAccessState s{.CanDisable = !viaTunnel(r), .Enabled = enabled};
  if (h_.tunnel == nullptr) {
    s.Status = "not_configured";
  } else {
    s.Status = h_.tunnel->Status();
    s.RelayURL = tunnelToPublicURL(h_.tunnel->RelayURL(), h_.getClusterID());
  }
  return s;
}

void nodeAccessHandlers::getRemoteAccess(http::ResponseWriter& w, http::Request& r) {
  json(w, state(r, storedEnabled(r.Ctx())));
}

void nodeAccessHandlers::setRemoteAccess(http::ResponseWriter& w, http::Request& r) {
  remoteAccessBody in;
  if (!decodeJSON(w, r, in)) return;
  if (h_.tunnel == nullptr) return error(w, "relay not configured", 400);
  if (!in.Enabled && viaTunnel(r)) {
    return error(w, "remote access can only be disabled from a local connection", 403);
  }
  models::Json value{{"enabled", in.Enabled}};
  if (auto st = h_.store->SetConfig(r.Ctx(), kRemoteAccessKey, value.dump()); !st) {
    log.Error("remote access: save config", {{"err", st.error()}});
    // The one 500 whose text reaches the client: the operator can act on it.
    return http::WriteError(w, "failed to save configuration", 500);
  }
  if (in.Enabled) {
    // The connection outlives this request: it ends at shutdown or Stop.
    h_.tunnel->Start(h_.appCtx);
    log.Info("remote access enabled");
  } else {
    h_.tunnel->Stop();
    log.Info("remote access disabled");
  }
  auditLog(r, "remote_access_updated", "node", h_.nodeID.String(),
           nvr::json::Sorted{{"enabled", in.Enabled}});
  json(w, state(r, in.Enabled));
}

}  // namespace nvr::api
