#pragma once

// The live nodes of the cluster as a client lists them, and remote access:
// the outbound tunnel through which this node is reached from outside, a
// setting of this node kept in node_config and applied at once.

#include <string>
#include <string_view>

#include "server/internal/api/http/handlers.h"
#include "server/pkg/models/node.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr std::string_view kRemoteAccessKey = "remote_access";

// The public address of the cluster at the relay: the relay URL without its
// "/tunnel" suffix, one trailing "/" and any user information, in the http
// scheme of its ws one, followed by "/<cluster id>" when there is one.
std::string tunnelToPublicURL(std::string_view relayURL, std::string_view clusterID);

struct nodeResponse {
  models::Node node;
  bool IsCurrent = false;
};
void to_json(models::Json& j, const nodeResponse& v);

struct remoteAccessState {
  bool CanDisable = false;
  bool Enabled = false;
  std::string RelayURL;
  std::string Status;  // "not_configured", "disabled", "connecting" or "connected"
};
void to_json(models::Json& j, const remoteAccessState& v);

// Reads the shared record at each request: the tunnel is handed to the server
// after the routes are built.
class nodeAccessHandlers : public base {
 public:
  explicit nodeAccessHandlers(const handlers& h) : base(h), h_(h) {}

  // GET /client-api/nodes
  void listNodes(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/remote-access
  void getRemoteAccess(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/remote-access {"enabled"}
  void setRemoteAccess(http::ResponseWriter& w, http::Request& r);

 private:
  // The stored switch; anything but {"enabled": true|false} reads as off.
  bool storedEnabled(const Context& ctx) const;
  remoteAccessState state(http::Request& r, bool enabled) const;

  const handlers& h_;
};

}  // namespace nvr::api
