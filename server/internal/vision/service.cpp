/*
 * Keeps the analyzer's set of jobs in step with the store. Each pass reads cameras, scenarios,
 * groups and zone configurations, builds the full map of wanted jobs by id, compares it with
 * active_, the specs handed out before, and sends the sink only upserts and deletes. Run makes a
 * pass at once, then on every tick and trigger, while the sink's own loop runs beside it under the
 * same context. The relay password is part of every source URL, so a new cluster secret makes the
 * specs differ and sends the jobs again.
 */
#include "server/internal/vision/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "server/pkg/media/relay_auth.h"

namespace nvr::vision {

namespace {

using models::Camera;
using models::UUID;

constexpr std::string_view kThresholdClearAfter = "clear_after";
constexpr std::string_view kThresholdSeverity = "severity";
constexpr double kClearAfter = 2;
constexpr int kMaxSeverity = 10;

int orDefault(int v, int def) { return v < 1 ? def : v; }

Source sourceOf(std::string_view rtspAddr, std::string_view secret, const Camera& cam) {
  return Source{
      .CameraID = cam.ID.String(), .RTSPURL = sourceURL(rtspAddr, secret, cam), .Label = cam.Name};
}

// A spec without the key reads as 0, so specEqual sees no difference between a missing threshold
// and one of 0.
double severityThreshold(const JobSpec& s) {
  auto it = s.Thresholds.find(std::string(kThresholdSeverity));
  return it == s.Thresholds.end() ? 0 : it->second;
}

// The four-iterator std::equal also compares the lengths. Rules are matched by position, so the
// same rules in another order count as a change.
bool analysisEqual(const Analysis& a, const Analysis& b) {
  return a.SceneContext == b.SceneContext && a.Guidance == b.Guidance &&
         std::equal(a.Rules.begin(), a.Rules.end(), b.Rules.begin(), b.Rules.end(),
                    [](const Rule& x, const Rule& y) {
                      return x.Key == y.Key && x.Mode == y.Mode && x.Severity == y.Severity;
                    });
}

}  // namespace

// The dangers listed here are also category values in kVerdictSchema, so the two texts must change
// together.
const std::string_view kZoneInstruction =
    "Это кадры с нескольких камер одного помещения (зоны) за короткий интервал. Оцени "
    "КОМПЛЕКСНО, есть ли опасность (огонь, дым, драка, падение человека, проникновение, "
    "авария), и укажи, на какой камере. Ответь строго по схеме.";

const std::string_view kVerdictSchema =
    R"({"type":"object","properties":{"danger":{"type":"boolean"},)"
    R"("severity":{"type":"integer","minimum":0,"maximum":10},)"
    R"("category":{"type":"string","enum":["огонь","дым","драка","падение человека",)"
    R"("проникновение","авария","нет"]},"camera":{"type":"string"},"reason":{"type":"string"}},)"
    R"("required":["danger","severity","category","camera","reason"]})";

// ---- the store as the service reads it

Result<std::vector<models::CameraGroup>> StoreConfig::ListCameraGroups(const Context& ctx) {
  auto groups = store_.ListCameraGroups(ctx);
  if (!groups) return Fail(groups.error());
  return groups->value_or(std::vector<models::CameraGroup>{});
}

Result<std::vector<Camera>> StoreConfig::ListCameras(const Context& ctx) {
  // An absent list becomes an empty one, while a failed read stays an error. The difference
  // matters to reconcile, which drops the jobs on an empty camera list but keeps them on an error.
  auto cams = store_.ListCameras(ctx);
  if (!cams) return Fail(cams.error());
  return cams->value_or(std::vector<Camera>{});
}

Result<std::vector<models::DetectionScenario>> StoreConfig::ListDetectionScenarios(
    const Context& ctx) {
  return store_.ListDetectionScenarios(ctx);
}

Result<std::vector<models::VisionZoneConfig>> StoreConfig::ListVisionZoneConfigs(
    const Context& ctx) {
  return store_.ListVisionZoneConfigs(ctx);
}

// ---- jobs

std::map<UUID, std::vector<Rule>> rulesByCamera(
    const std::vector<models::DetectionScenario>& scenarios, Time now) {
  // A camera named by two active scenarios gets two rules, in list order; a camera named by none
  // has no entry. Any mode other than "absent" becomes kModePresent.
  std::map<UUID, std::vector<Rule>> out;
  for (const models::DetectionScenario& sc : scenarios) {
    if (!sc.Enabled || !sc.ActiveAt(now)) continue;
    Rule rule{.Key = sc.PrimitiveKey,
              .Mode = sc.Mode == "absent" ? kModeAbsent : kModePresent,
              .Severity = sc.Severity};
    for (const UUID& cam : sc.CameraIDs.value_or(std::vector<UUID>{})) out[cam].push_back(rule);
  }
  return out;
}

// The password is made from the secret and the camera id. With "relay.local:8555" and a sub
// stream, the part after the @ is relay.local:8555/cameras/, the id, and /sub. The result holds a
// credential, so it must stay out of the logs.
std::string sourceURL(std::string_view rtspAddr, std::string_view clusterSecret,
                      const Camera& cam) {
  std::string id = cam.ID.String();
  std::string path = cam.SubStreamURL().empty() ? fmt::format("cameras/{}", id)
                                                : fmt::format("cameras/{}/sub", id);
  return fmt::format("rtsp://{}:{}@{}/{}", media::kRelayUser,
                     media::RelayPassword(clusterSecret, id), rtspAddr, path);
}

JobSpec specFromScenarios(const std::vector<Rule>& rules, std::string_view rtspAddr,
                          std::string_view clusterSecret, const Camera& cam) {
  // The threshold is the lowest positive rule severity, capped at 10: severities 7 and 3 give 3, 0
  // and 12 give 10, and a lone 0 gives 10.
  int threshold = kMaxSeverity;
  for (const Rule& r : rules) {
    if (r.Severity > 0) threshold = std::min(threshold, r.Severity);
  }
  return JobSpec{.ID = "cam-" + cam.ID.String(),
                 .Zone = false,
                 .Sources = {sourceOf(rtspAddr, clusterSecret, cam)},
                 .Analysis = Analysis{.Rules = rules},
                 .FPS = 1,
                 .Frames = 3,
                 .MaxEdge = 512,
                 .IntervalSec = 5,
                 .Thresholds = {{std::string(kThresholdClearAfter), kClearAfter},
                                {std::string(kThresholdSeverity), double(threshold)}}};
}

// SeverityThreshold is taken as it is, so 0 stays 0, while the settings passed through orDefault
// take their default when below 1. Analysis stays empty: a zone is judged by its instruction and
// schema, not by rules.
JobSpec specFromZoneConfig(const std::vector<Camera>& cameras, std::string_view rtspAddr,
                           std::string_view clusterSecret, const models::CameraGroup& group,
                           const models::VisionZoneConfig& cfg) {
  JobSpec s{
      .ID = "zone-" + group.ID.String(),
      .Zone = true,
      .Instruction = cfg.Instruction.empty() ? std::string(kZoneInstruction) : cfg.Instruction,
      .Schema = std::string(kVerdictSchema),
      .FPS = orDefault(cfg.FPS, 1),
      .Frames = orDefault(cfg.Frames, 5),
      .MaxEdge = orDefault(cfg.MaxEdge, 512),
      .IntervalSec = orDefault(cfg.IntervalSec, 15),
      .Thresholds = {{std::string(kThresholdClearAfter), kClearAfter},
                     {std::string(kThresholdSeverity), double(cfg.SeverityThreshold)}}};
  // Sources keep the order of cameras, and specEqual compares them by position, so the caller has
  // to pass a stable order.
  for (const Camera& cam : cameras) s.Sources.push_back(sourceOf(rtspAddr, clusterSecret, cam));
  return s;
}

// The URL stands for the whole source: camera id, choice of sub stream, relay address and password
// are all in it.
bool specEqual(const JobSpec& a, const JobSpec& b) {
  return a.Instruction == b.Instruction && a.FPS == b.FPS && a.Frames == b.Frames &&
         a.MaxEdge == b.MaxEdge && a.IntervalSec == b.IntervalSec &&
         std::equal(a.Sources.begin(), a.Sources.end(), b.Sources.begin(), b.Sources.end(),
                    [](const Source& x, const Source& y) { return x.RTSPURL == y.RTSPURL; }) &&
         analysisEqual(a.Analysis, b.Analysis) && severityThreshold(a) == severityThreshold(b);
}

// ---- the service

Service::Service(jobSink& sink, configStore& store, UUID nodeID, std::string rtspAddr,
                 SecretFunc clusterSecret, log::Logger log, Clock& clock)
    : sink_(sink),
      store_(store),
      nodeID_(nodeID),
      rtspAddr_(std::move(rtspAddr)),
      clusterSecret_(std::move(clusterSecret)),
      log_(log.GetHandler() ? std::move(log) : log::Stderr()),
      clock_(clock) {}

Service::~Service() { Stop(); }

std::unique_ptr<Service> NewService(jobSink& sink, configStore& store, UUID nodeID,
                                    std::string rtspAddr, SecretFunc clusterSecret,
                                    log::Logger log) {
  return std::make_unique<Service>(sink, store, nodeID, std::move(rtspAddr),
                                   std::move(clusterSecret), std::move(log));
}

// started_ is never cleared, so a second Start does nothing, even after Stop. The task gets a
// child context, which Stop can cancel without ending the caller's.
void Service::Start(const Context& ctx) {
  std::lock_guard lock(runMu_);
  if (started_) return;
  started_ = true;
  runCtx_ = ctx.WithCancel();
  task_.Go(log_, "vision job service", [this, c = runCtx_] { Run(c); });
}

// The lock is released before Join, so runMu_ is not held while the last pass finishes.
void Service::Stop() {
  {
    std::lock_guard lock(runMu_);
    if (started_) runCtx_.Cancel();
  }
  task_.Join();
}

// A request made during a pass stays in the channel and brings another pass afterwards, so a
// change that the running pass read too early to see is picked up.
void Service::TriggerReconcile() {
  // Full means a pass is already asked for.
  (void)trigger_.TrySend(true);
}

void Service::Run(const Context& ctx) {
  TaskGroup sinkTask;
  sinkTask.Go(log_, "vision client", [this, ctx] { sink_.Run(ctx); });
  reconcile(ctx, clock_.Now());
  // A ticker: triggers add passes without moving the next tick.
  auto next = std::chrono::steady_clock::now() + period_;
  while (!ctx.Done()) {
    // The wait is zero when the tick is overdue. Only a timeout moves next, and by one period: a
    // trigger 10 seconds in runs a pass, and the tick at 15 seconds still comes. Ticks missed
    // during a long pass are made up one after another.
    auto got = trigger_.RecvFor(ctx, std::max(next - std::chrono::steady_clock::now(),
                                              std::chrono::steady_clock::duration::zero()));
    // Without this check a cancelled wait would still lead to one more pass.
    if (ctx.Done()) break;
    if (!got && got.error() == ChanStatus::Timeout) next += period_;
    reconcile(ctx, clock_.Now());
  }
  sinkTask.Join();
}

// A failed read of cameras or scenarios returns before active_ is touched, so the analyzer keeps
// its jobs until a later pass can read them.
void Service::reconcile(const Context& ctx, Time now) {
  auto cameras = store_.ListCameras(ctx);
  if (!cameras) {
    log_.Warn("vision reconcile: list cameras", {{"err", cameras.error()}});
    return;
  }
  auto scenarios = store_.ListDetectionScenarios(ctx);
  if (!scenarios) {
    log_.Warn("vision reconcile: list scenarios", {{"err", scenarios.error()}});
    return;
  }
  // Read at every pass: after a join or a leave every source changes, and
  // the changed URLs re-send the jobs.
  std::string secret = clusterSecret_ ? clusterSecret_() : std::string();
  std::map<UUID, std::vector<Rule>> rules = rulesByCamera(*scenarios, now);

  std::map<std::string, JobSpec> wanted;
  for (const Camera& cam : *cameras) {
    if (!cam.Enabled || cam.AssignedNodeID != nodeID_) continue;
    auto r = rules.find(cam.ID);
    if (r == rules.end() || r->second.empty()) continue;
    JobSpec desired = specFromScenarios(r->second, rtspAddr_, secret, cam);
    wanted.emplace(desired.ID, std::move(desired));
  }
  addZoneJobs(ctx, *cameras, secret, wanted);

  // Taken after the store reads, so they do not run under the lock. The sink is called under it,
  // which keeps its calls and active_ in step.
  std::lock_guard lock(mu_);
  int upserted = 0, deleted = 0;
  for (auto& [id, desired] : wanted) {
    auto it = active_.find(id);
    if (it != active_.end() && specEqual(it->second, desired)) continue;
    sink_.Upsert(desired);
    // Only the spec is moved out; its key stays in wanted, where the delete loop looks it up.
    active_[id] = std::move(desired);
    ++upserted;
  }
  for (auto it = active_.begin(); it != active_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    // Delete comes before erase, which destroys the key string passed here.
    sink_.Delete(it->first);
    it = active_.erase(it);
    ++deleted;
  }
  if (upserted > 0 || deleted > 0) {
    log_.Info("vision reconcile",
              {{"active", active_.size()}, {"upserted", upserted}, {"deleted", deleted}});
  }
}

// A failed read here costs jobs, unlike one in reconcile: wanted gets no zone jobs, so the pass
// deletes the active ones, and a later pass that can read sends them again. Camera jobs are not
// affected.
void Service::addZoneJobs(const Context& ctx, const std::vector<Camera>& cameras,
                          const std::string& secret, std::map<std::string, JobSpec>& wanted) {
  auto groups = store_.ListCameraGroups(ctx);
  if (!groups) {
    log_.Warn("vision reconcile: list camera groups", {{"err", groups.error()}});
    return;
  }
  auto configs = store_.ListVisionZoneConfigs(ctx);
  if (!configs) {
    log_.Warn("vision reconcile: list zone configs", {{"err", configs.error()}});
    return;
  }
  if (configs->empty()) return;
  std::map<UUID, const models::VisionZoneConfig*> byGroup;
  // Both maps hold pointers into configs and cameras, so neither list may change while they are in
  // use. If two configurations name one group, the later one wins.
  for (const models::VisionZoneConfig& c : *configs) byGroup[c.GroupID] = &c;
  std::map<UUID, const Camera*> byID;
  for (const Camera& c : cameras) byID[c.ID] = &c;

  for (const models::CameraGroup& g : *groups) {
    auto cfg = byGroup.find(g.ID);
    if (cfg == byGroup.end() || !cfg->second->Enabled) continue;
    std::vector<Camera> members;
    for (const UUID& id : g.CameraIDs.value_or(std::vector<UUID>{})) {
      auto cam = byID.find(id);
      if (cam != byID.end() && cam->second->Enabled) members.push_back(*cam->second);
    }
    if (members.empty()) continue;
    // Disabled cameras were left out above and do not count: with A here and B elsewhere the zone
    // is skipped, but once B is disabled it runs here with A alone.
    bool allHere = std::all_of(members.begin(), members.end(),
                               [&](const Camera& c) { return c.AssignedNodeID == nodeID_; });
    if (!allHere) {
      log_.Info("vision zone skipped: cameras split across nodes", {{"group", g.ID.String()}});
      continue;
    }
    // A fixed order keeps a reordered group from looking like a change to specEqual.
    std::sort(members.begin(), members.end(),
              [](const Camera& a, const Camera& b) { return a.ID.String() < b.ID.String(); });
    JobSpec desired = specFromZoneConfig(members, rtspAddr_, secret, g, *cfg->second);
    wanted.emplace(desired.ID, std::move(desired));
  }
}

}  // namespace nvr::vision
