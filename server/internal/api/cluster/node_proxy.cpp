#include "server/internal/api/cluster/node_proxy.h"

namespace nvr::api {

void internalNodeProxy::proxyRequestToNode(http::ResponseWriter& w, http::Request& r,
                                           std::string_view path, const models::UUID& nodeID,
                                           const acceptedReply& onAccepted) {
  std::optional<std::string> addr = peers_.nodeAPIAddr(nodeID);
  if (!addr) {
    return error(w, fmt::format("node {} not found or not alive", nodeID.String()), 404);
  }
  if (peers_.secret().empty()) {
    return error(w, "cluster secret not configured; cannot reach remote node", 503);
  }
  std::string target(path);
  if (!r.RawQuery().empty()) target += fmt::format("?{}", r.RawQuery());
  Result<http::ClientRequest> req = peers_.newInternalRequest(r.Method(), *addr, target);
  if (!req) return internalError(w, "proxy request", req.error());
  // The client's body streams through; a request that declared none sends none.
  if (r.ContentLength().value_or(0) > 0 || !r.Header("Transfer-Encoding").empty()) {
    req->body = r.BodyPtr();
    req->length = r.ContentLength();
  }
  if (std::string ct = r.Header("Content-Type"); !ct.empty()) req->headers.Set("Content-Type", ct);
  Result<http::ClientResponse> resp = peers_.send(r.Ctx(), std::move(*req));
  if (!resp) {
    return error(w, Wrap(fmt::format("proxy to {}", nodeID.String()), resp.error()), 502);
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(resp->StatusCode());
  auto copyEnded = [&](const Error& err) {
    log.Debug("node proxy: copy ended", {{"node", nodeID.String()}, {"err", err}});
  };
  const bool accepted = resp->StatusCode() >= 200 && resp->StatusCode() < 300;
  if (!accepted || !onAccepted) {
    if (Result<uint64_t> n = w.ReadFrom(resp->Body()); !n) copyEnded(n.error());
    return;
  }
  // An accepted change: its reply is kept for the record and goes on as it came.
  readAheadBytes ahead = readAhead(resp->Body(), kBodyCaptureLimit);
  if (Result<size_t> n = http::WriteString(w, ahead.head); !n) {
    copyEnded(n.error());
  } else if (ahead.failure) {
    copyEnded(*ahead.failure);
  } else if (!ahead.ended) {
    if (Result<uint64_t> rest = w.ReadFrom(resp->Body()); !rest) copyEnded(rest.error());
  }
  onAccepted(ahead.ended ? std::string_view(ahead.head) : std::string_view());
}

}  // namespace nvr::api
