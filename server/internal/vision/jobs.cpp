#include "server/internal/vision/jobs.h"

#include <cstdint>

namespace nvr::vision {

namespace v1 = ::vision::v1;

v1::Job toProto(const JobSpec& spec) {
  v1::Job job;
  job.set_id(spec.ID);
  job.set_kind(spec.Zone ? v1::KIND_ZONE : v1::KIND_CAMERA);
  for (const Source& s : spec.Sources) {
    v1::StreamSource* src = job.add_sources();
    src->set_camera_id(s.CameraID);
    src->set_rtsp_url(s.RTSPURL);
    src->set_label(s.Label);
  }
  job.set_instruction(spec.Instruction);
  job.set_schema(spec.Schema);
  v1::WindowSpec* window = job.mutable_window();
  window->set_fps(int32_t(spec.FPS));
  window->set_frames(int32_t(spec.Frames));
  window->set_max_edge(int32_t(spec.MaxEdge));
  if (spec.TriggerOnly) {
    job.mutable_cadence()->set_trigger_only(true);
  } else {
    job.mutable_cadence()->set_interval_sec(int32_t(spec.IntervalSec));
  }
  job.mutable_thresholds()->insert(spec.Thresholds.begin(), spec.Thresholds.end());
  if (!spec.Analysis.Rules.empty()) {
    v1::Analysis* a = job.mutable_analysis();
    a->set_scene_context(spec.Analysis.SceneContext);
    for (const Rule& r : spec.Analysis.Rules) {
      v1::Rule* rule = a->add_rules();
      rule->set_key(r.Key);
      rule->set_mode(r.Mode == kModeAbsent ? v1::MODE_ABSENT : v1::MODE_PRESENT);
      rule->set_severity(int32_t(r.Severity));
    }
    a->set_guidance(spec.Analysis.Guidance);
  }
  return job;
}

Primitive fromProto(const v1::Primitive& p) {
  return Primitive{.Key = p.key(),
                   .Label = p.label(),
                   .Description = p.description(),
                   .DefaultSeverity = p.default_severity(),
                   .Icon = p.icon(),
                   .AbsenceHint = p.absence_hint(),
                   .SupportsAbsence = p.supports_absence()};
}

}  // namespace nvr::vision
