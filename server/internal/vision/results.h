#pragma once

// The analyzer's results on the node: each becomes a vision event that is
// stored, pushed to the clients allowed to see its anchor camera and handed to
// the incident engine.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/vision/jobs.h"
#include "server/internal/vision/manager.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/json_bounds.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "vision/v1/analysis.pb.h"

namespace nvr::vision {

// How long storing an event and handing it to the incident engine may take.
inline constexpr std::chrono::seconds kResultDeadline{3};

// What the node takes of one result; a result beyond them is dropped whole.
inline constexpr models::JSONBounds kVerdictBounds{.maxBytes = 8 * 1024,
                                                  .maxDepth = models::kRawJSONBounds.maxDepth};
inline constexpr size_t kMaxResultJobIDBytes = 128;
inline constexpr int kMaxResultCameras = 256;

// The cameras of the job the node gave the analyzer under an id; nothing for
// an id it never gave (or no longer runs).
using JobCameras = std::optional<std::vector<std::string>>;

// Why the result is refused: a verdict beyond kVerdictBounds (one that is not
// JSON passes, and is kept as null), a job id or camera list beyond theirs, a
// time before 1970 or past what the node's clock holds (2262), a job the node
// did not give (`given` is nothing) or a camera that is not one of its.
Status CheckResult(const ::vision::v1::Result& r, const JobCameras& given);

// An analyzer result as the node's event (id 0: the store assigns it). A
// verdict that is not JSON is kept as null: the event is embedded as JSON in
// replies and pushes, where the raw bytes would break them.
models::VisionEvent ResultToEvent(const ::vision::v1::Result& r, const models::UUID& nodeID);

// Where an event goes after it is made.
struct ResultOutlets {
  // Stores the event and sets its id.
  std::function<Status(const Context&, models::VisionEvent&)> store;
  // The "vision_event" push.
  std::function<void(const models::VisionEvent&)> broadcast;
  // The incident engine.
  std::function<void(const Context&, const models::VisionEvent&)> ingest;
  // What the node gave the analyzer (Manager::GivenCameras).
  std::function<JobCameras(const std::string& jobID)> given;
};

// The node's result handler: drops a result that CheckResult refuses or whose
// anchor camera (one of the node's, or none) is over its rate (cameraRate),
// with a throttled warning;
// stores each other event under its own deadline (a failure is logged and the
// event goes on with id 0), pushes it, then hands it to the incident engine
// under the same deadline.
ResultHandler NewResultHandler(models::UUID nodeID, log::Logger log, ResultOutlets out,
                               Clock& clock = Clock::Real());

}  // namespace nvr::vision
