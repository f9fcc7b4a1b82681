#pragma once

// The preference document of the caller's own account: any JSON value the
// client application shapes as it likes, replicated to every node.

#include "server/internal/api/http/reply.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/nodes.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr uint64_t kPreferencesBodyLimit = 65536;

class prefHandlers : public base {
 public:
  prefHandlers(base b, EventBus& eb, storage::NodeStore& store, Clock& clock = Clock::Real());

  void get(http::ResponseWriter& w, http::Request& r);
  void set(http::ResponseWriter& w, http::Request& r);

 private:
  EventBus& eb_;
  storage::NodeStore& store_;
  Clock& clock_;
};

}  // namespace nvr::api
