#pragma once

// User groups: the permissions and camera groups their members' tokens carry.
// Every change is stored, recorded for the peers and pushed to the members'
// connections, whose clients then fetch new tokens.

#include <string>
#include <vector>

#include "server/internal/api/http/reply.h"
#include "server/internal/api/push/client_push.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/users.h"
#include "server/pkg/models/user.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// A group body is a small record.
inline constexpr uint64_t kGroupBodyLimit = 4096;

// Every entry must be one of the 14 permissions, compared exactly ("unknown
// permission: <entry>" for the first that is not); duplicates are dropped,
// keeping the first of each in order.
Result<std::vector<models::Permission>> checkPermissions(const std::vector<std::string>& names);

class groupHandlers : public base {
 public:
  groupHandlers(base b, EventBus& eb, storage::GroupStore& groups, ClientPush& ws,
                Clock& clock = Clock::Real());

  void listGroups(http::ResponseWriter& w, http::Request& r);
  void createGroup(http::ResponseWriter& w, http::Request& r);
  void listPermissions(http::ResponseWriter& w, http::Request& r);
  void getGroup(http::ResponseWriter& w, http::Request& r);
  void updateGroup(http::ResponseWriter& w, http::Request& r);
  void deleteGroup(http::ResponseWriter& w, http::Request& r);

 private:
  EventBus& eb_;
  storage::GroupStore& groups_;
  ClientPush& ws_;
  Clock& clock_;
};

}  // namespace nvr::api
