#pragma once

// The values that the request chain attaches to a request and the handlers
// read: the request id and the caller's identity from its access token.

#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/user.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/http/request.h"

namespace nvr::api {

// The keys of the API's request values. Attributes are keyed by address, so a
// key of this type never equals one of another library.
struct contextKey {
  std::string_view name;
};

// The caller as its access token describes it.
struct clientIdentity {
  std::string UserID;
  std::string Login;
  std::string GroupID;
  std::vector<models::Permission> Permissions;
  std::vector<models::UUID> CameraGroupIDs;  // empty: every camera
};

// Set by the request stage for every request.
void setRequestID(http::Request& r, std::string id);
// "" when none was set.
std::string requestID(http::Request& r);

// Set by the token check before a client route runs.
void setClientIdentity(http::Request& r, clientIdentity id);
// Empty values when no identity was set.
std::string clientUserID(http::Request& r);
std::string clientLogin(http::Request& r);
std::string clientGroupID(http::Request& r);
std::vector<models::Permission> clientPermissions(http::Request& r);
std::vector<models::UUID> clientCameraGroupIDs(http::Request& r);

}  // namespace nvr::api
