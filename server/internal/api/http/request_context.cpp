/*
 * Keeps the request id and the client's identity in the request's attributes and reads them back
 * for later handlers. The getters return copies and give empty values when nothing was set, so an
 * empty user id can mean that no identity was stored.
 */
#include "server/internal/api/http/request_context.h"

#include <utility>

namespace nvr::api {

namespace {

// Setter and getter pass the address of the same constant.
constexpr contextKey kRequestIDKey{"request_id"};
constexpr contextKey kClientKey{"client"};

const clientIdentity& identity(http::Request& r) {
  // Static because a reference to it is returned; a plain local would be gone by then.
  static const clientIdentity kNone;
  const clientIdentity* id = r.Attrs().Get<clientIdentity>(&kClientKey);
  return id != nullptr ? *id : kNone;
}

}  // namespace

void setRequestID(http::Request& r, std::string id) {
  r.Attrs().Set(&kRequestIDKey, std::move(id));
}

std::string requestID(http::Request& r) {
  const std::string* id = r.Attrs().Get<std::string>(&kRequestIDKey);
  return id != nullptr ? *id : std::string();
}

void setClientIdentity(http::Request& r, clientIdentity id) {
  r.Attrs().Set(&kClientKey, std::move(id));
}

std::string clientUserID(http::Request& r) { return identity(r).UserID; }
std::string clientLogin(http::Request& r) { return identity(r).Login; }
std::string clientGroupID(http::Request& r) { return identity(r).GroupID; }
std::vector<models::Permission> clientPermissions(http::Request& r) {
  return identity(r).Permissions;
}
std::vector<models::UUID> clientCameraGroupIDs(http::Request& r) {
  return identity(r).CameraGroupIDs;
}

}  // namespace nvr::api
