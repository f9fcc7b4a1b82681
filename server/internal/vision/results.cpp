#include "server/internal/vision/results.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "server/internal/vision/camera_rate.h"
#include "server/internal/vision/throttled_log.h"
#include "server/platform/core/time.h"

namespace nvr::vision {

namespace {

// The member's value when it is there with the type asked for.
template <class T>
std::optional<T> member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else {
    if (!it->is_string()) return std::nullopt;
  }
  return it->get<T>();
}

// The node's instants are nanoseconds since 1970 in 64 bits.
constexpr int64_t kMaxResultMillis =
    std::chrono::duration_cast<std::chrono::milliseconds>(Time::max().time_since_epoch()).count();

}  // namespace

Status CheckResult(const ::vision::v1::Result& r, const JobCameras& given) {
  if (r.job_id().size() > kMaxResultJobIDBytes) {
    return Fail(fmt::format("job id longer than {} bytes", kMaxResultJobIDBytes));
  }
  if (r.camera_ids_size() > kMaxResultCameras) {
    return Fail(fmt::format("more than {} camera ids", kMaxResultCameras));
  }
  if (r.at_unix_ms() < 0 || r.at_unix_ms() > kMaxResultMillis) return Fail("time out of range");
  // Each result of a job the node did not give, or of a camera it does not
  // have, would be an event and an incident of its own.
  if (!given) return Fail("job not given by this node");
  for (const std::string& id : r.camera_ids()) {
    if (std::find(given->begin(), given->end(), id) == given->end()) {
      return Fail("camera not in the job");
    }
  }
  if (Status st = models::CheckJSON(r.verdict(), kVerdictBounds);
      !st && !Is(st.error(), models::ErrNotJSON)) {
    return Fail(Wrap("verdict", st.error()));
  }
  return Ok();
}

models::VisionEvent ResultToEvent(const ::vision::v1::Result& r, const models::UUID& nodeID) {
  models::VisionEvent ev;
  ev.JobID = r.job_id();
  ev.Severity = r.severity();
  ev.NodeID = nodeID;
  std::vector<models::UUID> ids;
  for (const std::string& text : r.camera_ids()) {
    if (auto id = models::UUID::Parse(text)) ids.push_back(*id);
  }
  for (const models::UUID& id : ids) {
    if (!id.IsNil()) {
      ev.AnchorCameraID = id;
      break;
    }
  }
  ev.CameraIDs = std::move(ids);
  auto verdict = models::ParseJSON<nlohmann::json>(r.verdict(), kVerdictBounds);
  if (!verdict) {
    ev.Verdict = models::RawJSON{"null"};
  } else {
    ev.Verdict = models::RawJSON{r.verdict()};
    if (verdict->is_object()) {
      ev.Danger = member<bool>(*verdict, "danger").value_or(false);
      ev.Category = member<std::string>(*verdict, "category").value_or("");
      ev.Reason = member<std::string>(*verdict, "reason").value_or("");
    }
  }
  ev.CreatedAt = FromUnixMillis(r.at_unix_ms());
  return ev;
}

ResultHandler NewResultHandler(models::UUID nodeID, log::Logger log, ResultOutlets out,
                               Clock& clock) {
  auto dropped = std::make_shared<throttledLog>(log, clock);
  auto rate = std::make_shared<cameraRate>(clock);
  return [nodeID, log = std::move(log), out = std::move(out), dropped,
          rate](const ::vision::v1::Result& r) {
    if (Status st = CheckResult(r, out.given(r.job_id())); !st) {
      dropped->Log(log::Level::Warn, "vision result dropped", {{"err", st.error()}});
      return;
    }
    models::VisionEvent ev = ResultToEvent(r, nodeID);
    if (!rate->Allow(ev.AnchorCameraID)) {
      dropped->Log(log::Level::Warn, "vision result dropped",
                   {{"err", "camera over its result rate"},
                    {"job", ev.JobID},
                    {"camera", ev.AnchorCameraID.String()}});
      return;
    }
    Context ctx = Context::Background().WithTimeout(kResultDeadline);
    if (Status st = out.store(ctx, ev); !st) {
      log.Warn("insert vision event", {{"err", st.error()}});
      ev.ID = 0;
    }
    out.broadcast(ev);
    out.ingest(ctx, ev);
  };
}

}  // namespace nvr::vision
