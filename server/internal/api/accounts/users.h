#pragma once

// Client accounts: list, create, read, update and delete, for administrators.
// Every change is stored, recorded for the peers and pushed to the account's
// own connections.

#include "server/internal/api/http/reply.h"
#include "server/internal/api/push/client_push.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/users.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// An account body is a small record.
inline constexpr uint64_t kUserBodyLimit = 4096;

class clientUserHandlers : public base {
 public:
  clientUserHandlers(base b, EventBus& eb, storage::AccountStore& users,
                     storage::GroupStore& groups, ClientPush& ws, Clock& clock = Clock::Real());

  void listClientUsers(http::ResponseWriter& w, http::Request& r);
  void createClientUser(http::ResponseWriter& w, http::Request& r);
  void getClientUser(http::ResponseWriter& w, http::Request& r);
  void updateClientUser(http::ResponseWriter& w, http::Request& r);
  void deleteClientUser(http::ResponseWriter& w, http::Request& r);

 private:
  // False when the group does not exist or cannot be read (answered).
  bool groupExists(http::ResponseWriter& w, const http::Request& r, const models::UUID& id);
  // The stored record, with its group name; `fallback` when it cannot be read.
  models::ClientUser readBack(const http::Request& r, const models::ClientUser& fallback);

  EventBus& eb_;
  storage::AccountStore& users_;
  storage::GroupStore& groups_;
  ClientPush& ws_;
  Clock& clock_;
};

}  // namespace nvr::api
