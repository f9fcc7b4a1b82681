#pragma once

// The administrators' group: the group of the first account, which must always
// hold every permission, so that deleting or editing accounts can never lock
// the node out for good.

#include <optional>
#include <string_view>
#include <vector>

#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/users.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/user.h"
#include "server/platform/core/clock.h"

namespace nvr::api {

inline constexpr std::string_view kAdminGroupName = "Administrators";

// Every node makes its administrators' group under this one id, so that the
// groups of nodes set up apart become one group when they join (under random
// ids the peer's group would clash with ours on the unique name).
models::UUID adminGroupID();

// Exactly the 14 permissions, in any order.
bool permsEqual(const std::vector<models::Permission>& perms);

// The first group named exactly "Administrators", or nullopt.
std::optional<models::Group> findAdminGroup(const std::vector<models::Group>& groups);

// Gives the group every permission (in their fixed order) and stores it, when
// it lacks any. True when it was changed.
Result<bool> restoreAdminPermissions(const Context& ctx, storage::GroupStore& groups,
                                     models::Group& g, Time now);

// Once at start, before the first request: restores the administrators'
// group and records the change. Failures are logged, never returned.
void reconcileAdminPermissions(const Context& ctx, storage::GroupStore& groups, EventBus& eb,
                               const log::Logger& log, Clock& clock = Clock::Real());

}  // namespace nvr::api
