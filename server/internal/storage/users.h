#pragma once

// User groups and client users. A missing group or client user is
// ErrNotFound; ListGroups and ListClientUsers may be absent.

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/internal/storage/results.h"

namespace nvr::storage {

class GroupStore {
 public:
  virtual ~GroupStore() = default;
  virtual Result<int64_t> CountUsersByGroup(const Context& ctx, const models::UUID& groupID) = 0;
  virtual Status CreateGroup(const Context& ctx, const models::Group& g) = 0;
  virtual Status DeleteGroup(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::Group> GetGroup(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<MaybeList<models::Group>> ListGroups(const Context& ctx) = 0;
  virtual Status UpdateGroup(const Context& ctx, const models::Group& g) = 0;
  virtual Status UpsertGroup(const Context& ctx, const models::Group& g) = 0;
};

// Client accounts, and the group query that deleting a camera group needs.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  virtual Status CreateClientUser(const Context& ctx, const models::ClientUser& u) = 0;
  virtual Status DeleteClientUser(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::ClientUser> GetClientUser(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::ClientUser> GetClientUserByLogin(const Context& ctx,
                                                          std::string_view login) = 0;
  virtual Result<MaybeList<models::ClientUser>> ListClientUsers(const Context& ctx) = 0;
  virtual Status UpdateClientUser(const Context& ctx, const models::ClientUser& u) = 0;
  virtual Status UpsertClientUser(const Context& ctx, const models::ClientUser& u) = 0;

  // User groups whose only camera group is the given one: deleting that camera
  // group would leave them with no link, which means every camera.
  virtual Result<std::vector<models::Group>> ListGroupsOnlyScopedToCameraGroup(
      const Context& ctx, const models::UUID& cameraGroupID) = 0;
};

}  // namespace nvr::storage
