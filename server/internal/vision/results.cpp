#include "server/internal/vision/results.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace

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
  nlohmann::json verdict = nlohmann::json::parse(r.verdict(), nullptr, /*allow_exceptions=*/false);
  if (verdict.is_discarded()) {
    ev.Verdict = models::RawJSON{"null"};
  } else {
    ev.Verdict = models::RawJSON{r.verdict()};
    if (verdict.is_object()) {
      ev.Danger = member<bool>(verdict, "danger").value_or(false);
      ev.Category = member<std::string>(verdict, "category").value_or("");
      ev.Reason = member<std::string>(verdict, "reason").value_or("");
    }
  }
  ev.CreatedAt = FromUnixMillis(r.at_unix_ms());
  return ev;
}

ResultHandler NewResultHandler(models::UUID nodeID, log::Logger log, ResultOutlets out) {
  return [nodeID, log = std::move(log), out = std::move(out)](const ::vision::v1::Result& r) {
    models::VisionEvent ev = ResultToEvent(r, nodeID);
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
