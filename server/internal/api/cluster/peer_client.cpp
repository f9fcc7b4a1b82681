#include "server/internal/api/cluster/peer_client.h"

#include <charconv>

#include "server/platform/core/time.h"
#include "server/platform/core/url_text.h"

namespace nvr::api {

namespace {

// http(s)://host[:port] and nothing more: the address comes from gossip, and
// a request must reach exactly that host.
Status checkBaseURL(std::string_view base) {
  std::optional<URLParts> u = SplitURL(base);
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return Fail(fmt::format("invalid peer address {}", Quote(base)));
  }
  if (u->userinfo || !u->tail.empty()) {
    return Fail(fmt::format("invalid peer address {}", Quote(base)));
  }
  Result<HostPort> hp = SplitHostPort(u->hostport);
  if (!hp) return Fail(Wrap(fmt::format("invalid peer address {}", Quote(base)), hp.error()));
  if (hp->host.empty()) return Fail(fmt::format("invalid peer address {}", Quote(base)));
  if (hp->port) {
    std::string_view port = *hp->port;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return Fail(fmt::format("invalid peer address {}", Quote(base)));
    }
  }
  return Ok();
}

// At most `cap` bytes of the body; a longer body is cut, not refused.
Result<std::string> readPrefix(http::BodyReader& body, size_t cap) {
  std::string out;
  std::byte buf[64 << 10];
  while (out.size() < cap) {
    size_t want = std::min(sizeof buf, cap - out.size());
    Result<size_t> n = body.Read(std::span(buf, want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

}  // namespace

http::ClientOptions internalClientOptions() {
  http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.response_header_timeout = std::chrono::seconds(10);
  o.max_idle_per_host = 32;
  o.idle_timeout = std::chrono::seconds(90);
  o.follow_redirects = false;
  return o;
}

std::vector<models::Node> internalPeers::peers() const {
  std::vector<models::Node> out;
  for (models::Node& n : cls_.LiveNodes()) {
    if (n.ID != self_ && !n.APIAddress.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::string> internalPeers::nodeAPIAddr(const models::UUID& id) const {
  for (const models::Node& n : cls_.LiveNodes()) {
    if (n.ID != id) continue;
    if (n.APIAddress.empty()) return std::nullopt;
    return n.APIAddress;
  }
  return std::nullopt;
}

Result<http::ClientRequest> internalPeers::newInternalRequest(std::string_view method,
                                                              std::string_view baseURL,
                                                              std::string_view path) const {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  if (Status ok = checkBaseURL(baseURL); !ok) return Fail(ok.error());
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = fmt::format("{}{}", baseURL, path);
  // Read at each request: a join or a leave replaces it at run time.
  if (std::string s = identity_.Secret(); !s.empty()) req.headers.Set("X-Cluster-Secret", s);
  return req;
}

Result<http::ClientResponse> internalPeers::clusterGet(const Context& ctx, std::string_view baseURL,
                                                       std::string_view path) const {
  Result<http::ClientRequest> req = newInternalRequest("GET", baseURL, path);
  if (!req) return Fail(req.error());
  return send(ctx, std::move(*req));
}

std::string wireTime(Time t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

Result<std::string> peerQuery(const Context& ctx, const internalPeers& p, std::string_view baseURL,
                              std::string_view path, size_t cap) {
  const Context qctx = ctx.WithTimeout(kPeerQueryTimeout);
  struct cancelOnExit {
    const Context& c;
    ~cancelOnExit() { c.Cancel(); }
  } release{qctx};
  Result<http::ClientResponse> resp = p.clusterGet(qctx, baseURL, path);
  if (!resp) return Fail(resp.error());
  if (resp->StatusCode() != 200) return Fail(fmt::format("status {}", resp->StatusCode()));
  return readPrefix(resp->Body(), cap);
}

}  // namespace nvr::api
