/*
 * Translates between the node's plain structs and the analyzer's protobuf messages, jobs on the
 * way out and primitives on the way in. Both directions only copy their argument and keep no
 * state; Manager::Upsert stores the job built here, and each resync sends it again.
 */
#include "server/internal/vision/jobs.h"

#include <cstdint>

namespace nvr::vision {

namespace v1 = ::vision::v1;

v1::Job toProto(const JobSpec& desired) {
  v1::Job job;
  job.set_id(desired.ID);
  job.set_kind(desired.Zone ? v1::KIND_ZONE : v1::KIND_CAMERA);
  for (const Source& s : desired.Sources) {
    v1::StreamSource* src = job.add_sources();
    src->set_camera_id(s.CameraID);
    src->set_rtsp_url(s.RTSPURL);
    src->set_label(s.Label);
  }
  job.set_instruction(desired.Instruction);
  job.set_schema(desired.Schema);
  // Touching the submessage makes it present even when all three values are 0.
  v1::WindowSpec* window = job.mutable_window();
  window->set_fps(int32_t(desired.FPS));
  window->set_frames(int32_t(desired.Frames));
  window->set_max_edge(int32_t(desired.MaxEdge));
  // Trigger-only wins over an interval: a job with IntervalSec 5 and TriggerOnly set goes out
  // without the 5.
  if (desired.TriggerOnly) {
    job.mutable_cadence()->set_trigger_only(true);
  } else {
    job.mutable_cadence()->set_interval_sec(int32_t(desired.IntervalSec));
  }
  job.mutable_thresholds()->insert(desired.Thresholds.begin(), desired.Thresholds.end());
  // Without rules the scene context and the guidance are left out too, and has_analysis() stays
  // false.
  if (!desired.Analysis.Rules.empty()) {
    v1::Analysis* a = job.mutable_analysis();
    a->set_scene_context(desired.Analysis.SceneContext);
    for (const Rule& r : desired.Analysis.Rules) {
      v1::Rule* rule = a->add_rules();
      rule->set_key(r.Key);
      // Any mode but kModeAbsent goes out as present.
      rule->set_mode(r.Mode == kModeAbsent ? v1::MODE_ABSENT : v1::MODE_PRESENT);
      rule->set_severity(int32_t(r.Severity));
    }
    a->set_guidance(desired.Analysis.Guidance);
  }
  return job;
}

models::VisionPrimitive fromProto(const v1::Primitive& p) {
  return models::VisionPrimitive{.Key = p.key(),
                                 .Label = p.label(),
                                 .Description = p.description(),
                                 .DefaultSeverity = p.default_severity(),
                                 .Icon = p.icon(),
                                 .AbsenceHint = p.absence_hint(),
                                 .SupportsAbsence = p.supports_absence()};
}

}  // namespace nvr::vision
