#pragma once

// Nodes, floor plans and account preferences. A missing node is ErrNoRows;
// a missing floor plan is ErrNotFound (also for update and delete); missing
// preferences read as "{}". ListNodes and ListFloorPlans may be absent.

#include <string>
#include <string_view>

#include "server/internal/storage/results.h"

namespace nvr::storage {

class NodeStore {
 public:
  virtual ~NodeStore() = default;
  virtual Status CreateFloorPlan(const Context& ctx, const models::FloorPlan& p) = 0;
  virtual Status DeleteFloorPlan(const Context& ctx, const models::UUID& id) = 0;
  virtual Status DeleteNode(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::FloorPlan> GetFloorPlan(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::Node> GetNode(const Context& ctx, const models::UUID& id) = 0;
  // "{}" for an account without preferences.
  virtual Result<std::string> GetUserPreferences(const Context& ctx,
                                                 const models::UUID& userID) = 0;
  virtual Result<MaybeList<models::FloorPlan>> ListFloorPlans(const Context& ctx) = 0;
  virtual Result<MaybeList<models::Node>> ListNodes(const Context& ctx) = 0;
  virtual Status SetUserPreferences(const Context& ctx, const models::UUID& userID,
                                    std::string_view data, Time updatedAt) = 0;
  virtual Status UpdateFloorPlan(const Context& ctx, const models::FloorPlan& p) = 0;
  virtual Status UpsertNode(const Context& ctx, const models::Node& n) = 0;
};

}  // namespace nvr::storage
