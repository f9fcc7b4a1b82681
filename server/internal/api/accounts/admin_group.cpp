/*
 * Looks up the administrators' group by its name and brings it back to the full permission set
 * when it has drifted. At start, reconciliation lists the groups, picks the administrators' one
 * and hands it to the restore step, which compares, changes and stores it. The event and the log
 * line follow only a stored change, so a start that finds the group intact leaves no trace. Client
 * setup uses the same lookup and restore steps.
 */
#include "server/internal/api/accounts/admin_group.h"

#include <algorithm>

#include "server/pkg/models/event_log.h"

namespace nvr::api {

models::UUID adminGroupID() {
  static const models::UUID id = *models::UUID::Parse("6a3f1c2e-9b4d-4e8a-a1f0-5d2c7b9e0a11");
  return id;
}

bool permsEqual(const std::vector<models::Permission>& perms) {
  const std::vector<models::Permission> all = models::AllPermissions();
  // Equal size plus every known permission found leaves no room for extras: 14 entries with one
  // repeated must lack another, so they fail.
  return perms.size() == all.size() && std::ranges::all_of(all, [&](const models::Permission& p) {
           return std::ranges::find(perms, p) != perms.end();
         });
}

std::optional<models::Group> findAdminGroup(const std::vector<models::Group>& groups) {
  auto it = std::ranges::find(groups, kAdminGroupName, &models::Group::Name);
  if (it == groups.end()) return std::nullopt;
  return *it;
}

Result<bool> restoreAdminPermissions(const Context& ctx, storage::GroupStore& groups,
                                     models::Group& g, Time now) {
  // A group without a permission list counts as holding none and is restored.
  if (permsEqual(g.Permissions.value_or(std::vector<models::Permission>{}))) return false;
  // The caller's group is changed before the write, so after a failed update it differs from the
  // stored row.
  g.Permissions = models::AllPermissions();
  g.UpdatedAt = now;
  if (Status s = groups.UpdateGroup(ctx, g); !s) return Fail(s.error());
  return true;
}

void reconcileAdminPermissions(const Context& ctx, storage::GroupStore& groups, EventBus& eb,
                               const log::Logger& log, Clock& clock) {
  auto list = groups.ListGroups(ctx);
  if (!list) {
    log.Error("reconcile admin permissions: list groups", {{"err", list.error()}});
    return;
  }
  std::optional<models::Group> admin = findAdminGroup(list->value_or(std::vector<models::Group>{}));
  if (!admin) return;
  auto changed = restoreAdminPermissions(ctx, groups, *admin, clock.Now());
  if (!changed) {
    log.Error("reconcile admin permissions: update group",
              {{"err", changed.error()}, {"group", admin->Name}});
    return;
  }
  if (!*changed) return;
  // The restore step changed this copy in place, so the payload carries the new permissions and
  // update time.
  eb.broadcastEvent(ctx, models::kEventGroupUpdated, models::Json(models::GroupPayload{*admin}));
  log.Info("reconciled admin group to full permission set",
           {{"group", admin->Name}, {"permissions", int64_t(admin->Permissions->size())}});
}

}  // namespace nvr::api
