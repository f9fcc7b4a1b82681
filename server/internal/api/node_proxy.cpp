/*
 * Forwards a client's request to another cluster node and streams the answer back. The target's
 * address comes from the live members and the cluster secret from this node's identity; either one
 * missing ends the request before anything is sent. Errors can be reported only until the peer's
 * status is written, since after that the body is just copied.
 */
#include "server/internal/api/node_proxy.h"

#include <fmt/format.h>

namespace nvr::api {

http::ClientOptions peerClientOptions() {
  http::ClientOptions o;
  o.response_header_timeout = kPeerHeaderTimeout;
  o.max_idle_per_host = 32;
  o.idle_timeout = std::chrono::seconds(90);
  o.follow_redirects = false;
  return o;
}

void peerProxy::proxyRequestToNode(http::ResponseWriter& w, http::Request& r, std::string_view path,
                                   const models::UUID& nodeID) {
  std::string address;
  for (const models::Node& n : cls_.LiveNodes()) {
    if (n.ID == nodeID) address = n.APIAddress;
  }
  if (address.empty()) {
    return base_.error(w, fmt::format("node {} not found or not alive", nodeID.String()), 404);
  }
  std::string secret = identity_.Secret();
  if (secret.empty()) {
    return base_.error(w, "cluster secret not configured; cannot reach remote node", 503);
  }
  while (address.ends_with('/')) address.pop_back();

  http::ClientRequest req;
  req.method = std::string(r.Method());
  req.url = address + std::string(path);
  if (!r.RawQuery().empty()) req.url += "?" + std::string(r.RawQuery());
  req.headers.Set("X-Cluster-Secret", std::move(secret));
  if (std::string ct = r.Header("Content-Type"); !ct.empty()) req.headers.Set("Content-Type", ct);
  // An unknown length counts as 1, so a body sent without a declared length is still forwarded;
  // only a declared 0 skips it.
  if (r.ContentLength().value_or(1) != 0) {
    req.body = r.BodyPtr();
    req.length = r.ContentLength();
  }
  Result<http::ClientResponse> resp = client_.Do(r.Ctx(), std::move(req));
  if (!resp) {
    return base_.error(
        w, fmt::format("proxy to {}: {}", http::RedactURL(address), resp.error().Message()), 502);
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(resp->StatusCode());
  // A client that went away, or a peer that broke off, ends the copy; the
  // status is already sent.
  (void)w.ReadFrom(resp->Body());
}

}  // namespace nvr::api
