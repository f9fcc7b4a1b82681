#pragma once

// The node's form of an analysis job, as the job service builds it, and its
// protocol form. A job without rules carries no analysis at all; its cadence
// is either an interval or trigger-only, never both.

#include <map>
#include <string>
#include <vector>

#include "server/pkg/models/incident.h"
#include "vision/v1/analysis.pb.h"

namespace nvr::vision {

// 0 present, 1 absent.
using Mode = int;
inline constexpr Mode kModePresent = 0;
inline constexpr Mode kModeAbsent = 1;

struct Rule {
  std::string Key;  // a primitive key
  vision::Mode Mode = kModePresent;
  int Severity = 0;
};

struct Analysis {
  std::string SceneContext;
  std::vector<Rule> Rules;
  std::string Guidance;
};

struct Source {
  std::string CameraID;  // 36-character UUID text
  std::string RTSPURL;   // carries the relay's credentials: never logged
  std::string Label;
};

struct JobSpec {
  std::string ID;  // "cam-<camera id>" or "zone-<camera group id>"
  bool Zone = false;
  std::vector<Source> Sources;
  std::string Instruction;
  std::string Schema;  // JSON Schema text of the verdict; may be empty
  vision::Analysis Analysis;
  int FPS = 0;
  int Frames = 0;
  int MaxEdge = 0;
  int IntervalSec = 0;
  bool TriggerOnly = false;
  std::map<std::string, double> Thresholds;
};

::vision::v1::Job toProto(const JobSpec& desired);
// The primitive as the analyzer offers it, field by field its protocol message.
models::VisionPrimitive fromProto(const ::vision::v1::Primitive& p);

}  // namespace nvr::vision
