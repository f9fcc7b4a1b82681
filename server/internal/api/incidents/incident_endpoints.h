#pragma once

// The incident routes: operators list, open, read, acknowledge and resolve
// incidents. A caller limited to camera groups sees the incidents of the
// cameras it may see and those without a camera; any other answers as one
// that does not exist. Changes go through the incident engine, which stores,
// pushes and replicates them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/http/reply.h"
#include "server/internal/api/services.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/incidents.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

class incidentHandlers : public base {
 public:
  // `engine` null: the changing routes answer 500.
  incidentHandlers(base b, storage::IncidentStore& store, storage::CameraGroupStore& groups,
                   IncidentEngine* engine);

  // GET /client-api/incidents
  void list(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/incidents
  void create(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/incidents/{id}
  void get(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/incidents/{id}/ack
  void ack(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/incidents/{id}/resolve
  void resolve(http::ResponseWriter& w, http::Request& r);

 private:
  // The incident when the caller may see it; otherwise answers (404 or 500)
  // and gives nothing.
  std::optional<models::Incident> loadVisible(http::ResponseWriter& w, http::Request& r,
                                              const models::UUID& id);
  // The path's incident id and the caller's user id, once the caller may see
  // the incident; otherwise answers.
  struct actor {
    models::UUID incident;
    models::UUID user;
  };
  std::optional<actor> incidentActor(http::ResponseWriter& w, http::Request& r);
  // The engine's refusals as replies; anything else is 500 logged as `op`.
  void incidentError(http::ResponseWriter& w, std::string_view op, const Error& err) const;
  bool needEngine(http::ResponseWriter& w, std::string_view op) const;

  storage::IncidentStore& store_;
  storage::CameraGroupStore& groups_;
  IncidentEngine* engine_;
};

// The items of a comma-separated list, stripped of spaces at both ends; empty
// items are dropped.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace nvr::api
