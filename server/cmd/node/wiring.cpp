/*
 * Connects capture, streaming, storage, metrics, auth and the API through thin adapters: a call is
 * forwarded to a held object, and arguments or results are rebuilt where the two sides use
 * different types. Errors normally travel back unchanged; the auth lookups translate storage
 * misses, and recordCaptureEvent logs a failed insert instead of returning it. NodeCollector goes
 * further and builds a metrics collector on top of three of these views, which NodeMetrics-style
 * readers then see as ordered JSON.
 */
#include "server/cmd/node/wiring.h"

#include <chrono>
#include <memory>
#include <utility>

namespace nvr::node {

namespace {

using namespace std::chrono_literals;

constexpr auto kCameraEventTimeout = 3s;

// Owns a storage writer behind capture's interface, and byte counts and errors are the writer's
// own. Destroying the wrapper destroys the writer but calls neither Close nor Remove itself, so
// the holder has to choose one explicitly.
class segmentFile final : public capture::SegmentFile {
 public:
  explicit segmentFile(std::unique_ptr<storage::FileWriter> w) : w_(std::move(w)) {}
  // capture::SegmentFile
  Result<size_t> Write(std::span<const uint8_t> data) override { return w_->Write(data); }
  Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    return w_->WriteGather(pieces);
  }
  Result<int64_t> Close() override { return w_->Close(); }
  void Remove() override { w_->Remove(); }

 private:
  std::unique_ptr<storage::FileWriter> w_;
};

// Both storage misses, ErrNotFound and ErrNoRows, come out as auth::ErrNotFound with the original
// message text. Success and other errors pass through untouched, so a failing database is not
// mistaken for an absent user.
template <class T>
Result<T> asAuthNotFound(Result<T> r) {
  if (!r && (Is(r.error(), storage::ErrNotFound) || Is(r.error(), storage::ErrNoRows))) {
    return Fail(Error::Wrapping(r.error().Message(), auth::ErrNotFound));
  }
  return r;
}

}  // namespace

Status StoreViews::CreateSegment(const Context& ctx, const models::Segment& segment) {
  return store_.CreateSegment(ctx, segment);
}

Result<std::vector<models::Schedule>> StoreViews::GetSchedulesForCamera(
    const Context& ctx, const models::UUID& cameraID) {
  auto schedules = store_.GetSchedulesForCamera(ctx, cameraID);
  if (!schedules) return Fail(schedules.error());
  // The store's successful result is itself optional. An absent list becomes an empty vector, so
  // the caller sees a camera without schedules and not an error.
  return schedules->value_or(std::vector<models::Schedule>{});
}

Result<capture::CreatedSegmentFile> SegmentFiles::Create(const models::UUID& cameraID,
                                                         std::string_view key) {
  auto created = files_.Create(cameraID, key);
  if (!created) return Fail(created.error());
  // Ownership of the writer moves into the wrapper and with it to the caller. The storage path is
  // moved out too, so created must not be read after this.
  return capture::CreatedSegmentFile{std::make_unique<segmentFile>(std::move(created->writer)),
                                     std::move(created->storagePath)};
}

Status SegmentFiles::DeleteAll(std::string_view prefix) { return files_.DeleteAll(prefix); }

std::vector<metrics::CameraSample> CameraMetricsView::AllMetrics() {
  std::vector<metrics::CameraSample> out;
  for (const capture::CameraMetrics& m : cap_.AllMetrics()) {
    // The id becomes text here because the metrics sample carries it as a string. No cameras gives
    // an empty vector.
    out.push_back({.CameraID = m.CameraID.String(),
                   .CameraName = m.CameraName,
                   .State = m.State,
                   .Error = m.Error,
                   .Reconnects = m.Reconnects,
                   .BitrateBps = m.BitrateBps});
  }
  return out;
}

Result<api::Answer> StreamerForAPI::StartSession(const Context& ctx, const models::UUID& cameraID,
                                                 const api::Offer& offer, const std::string& userID,
                                                 const std::string& host) {
  // The offer is rebuilt by position, SDP first and role second, as is the answer below.
  // Reordering fields of the same type in either struct would still compile but swap their values.
  auto a = s_.StartSession(ctx, cameraID, {offer.SDP, offer.StreamRole}, userID, host);
  if (!a) return Fail(a.error());
  return api::Answer{a->Type, a->SDP, a->SessionID};
}

Status StreamerForAPI::StopSession(const std::string& sessionID, const std::string& userID) {
  return s_.StopSession(sessionID, userID);
}

Status StreamerForAPI::StartMSESession(const Context& ctx, const models::UUID& cameraID,
                                       ws::Conn& conn, const std::string& userID) {
  return s_.StartMSESession(ctx, cameraID, conn, userID);
}

// Works on its own copy of opts and replaces budget and live whatever the caller had put there;
// the other options are kept as given.
streaming::StreamerOptions NodeStreamerOptions(std::shared_ptr<net::DescriptorBudget> clients,
                                               std::shared_ptr<sessions::LiveSessions> live,
                                               streaming::StreamerOptions opts) {
  opts.budget = std::move(clients);
  opts.live = std::move(live);
  return opts;
}

std::vector<api::ICEServerConfig> StreamerForAPI::ICEServers() {
  std::vector<api::ICEServerConfig> out;
  for (const streaming::ICEServerConfig& s : s_.ICEServers()) {
    out.push_back({s.URLs, s.Username, s.Credential});
  }
  return out;
}

metrics::StreamMetrics StreamMetricsView::Metrics() {
  streaming::StreamingMetrics m = streamer_.Metrics();
  // TotalBitrate takes over the value unscaled, so it keeps the unit of TotalBitrateBps.
  return {.ActiveSessions = m.ActiveSessions, .TotalBitrate = m.TotalBitrateBps};
}

// The collector receives pointers to this object's own three views and to host and connections.
// All of them must stay alive at the same address for as long as the collector uses them, so host
// and connections have to outlive that use.
NodeCollector::NodeCollector(capture::Capturer& cap, streaming::Streamer& streamer,
                             storage::Storage& store, metrics::HostReader& host,
                             metrics::ConnectionSource& connections, log::Logger log,
                             std::chrono::nanoseconds interval)
    : cameras_(cap),
      streams_(streamer),
      history_(store),
      collector_(metrics::CollectorDeps{.cap = &cameras_,
                                        .stream = &streams_,
                                        .store = &history_,
                                        .host = &host,
                                        .connections = &connections,
                                        .log = std::move(log),
                                        .interval = interval}) {}

Status MetricsHistory::CleanupMetrics(const Context& ctx, Time cutoff) {
  return store_.CleanupMetrics(ctx, cutoff);
}

Result<std::vector<metrics::HistoryRow>> MetricsHistory::QueryMetrics(const Context& ctx, Time from,
                                                                      Time to) {
  auto rows = store_.QueryMetrics(ctx, from, to);
  if (!rows) return Fail(rows.error());
  std::vector<metrics::HistoryRow> out;
  out.reserve(rows->size());
  // Each row's text is moved, not copied, which leaves rows spent after the loop. The store's
  // order is kept.
  for (storage::MetricsRecord& r : *rows) out.push_back({r.Timestamp, std::move(r.Data.text)});
  return out;
}

Status MetricsHistory::SaveMetrics(const Context& ctx, Time at, std::string_view data) {
  return store_.SaveMetrics(ctx, at, data);
}

Result<models::ClientUser> ClientUsers::GetClientUser(const Context& ctx, const models::UUID& id) {
  return asAuthNotFound(store_.GetClientUser(ctx, id));
}

Result<models::ClientUser> ClientUsers::GetClientUserByLogin(const Context& ctx,
                                                             std::string_view login) {
  return asAuthNotFound(store_.GetClientUserByLogin(ctx, login));
}

// A missing key is reported as auth::ErrNotFound, just like a missing user or group, so callers
// can tell an unset value from a failed read.
Result<std::string> ClientUsers::GetConfig(const Context& ctx, std::string_view key) {
  return asAuthNotFound(store_.GetConfig(ctx, key));
}

Result<models::Group> ClientUsers::GetGroup(const Context& ctx, const models::UUID& id) {
  return asAuthNotFound(store_.GetGroup(ctx, id));
}

Status ClientUsers::SetConfig(const Context& ctx, std::string_view key, std::string_view value) {
  return store_.SetConfig(ctx, key, value);
}

nvr::json::Ordered NodeMetrics::Current() { return nvr::json::Ordered(collector_.Current()); }

Result<std::vector<nvr::json::Ordered>> NodeMetrics::History(Time from, Time to) {
  auto samples = collector_.History(from, to);
  if (!samples) return Fail(samples.error());
  std::vector<nvr::json::Ordered> out;
  out.reserve(samples->size());
  // Goes through the same conversion as Current, so a past sample and the present one have the
  // same JSON form.
  for (const metrics::SystemMetrics& m : *samples) out.emplace_back(m);
  return out;
}

void recordCaptureEvent(storage::Storage& store, const log::Logger& log, std::string_view nodeID,
                        std::string_view cameraID, std::string_view eventType,
                        std::string_view message, Clock& clock) {
  // An id that does not parse is stored as the nil UUID, so the event is kept. With cameraID
  // "cam-1", the record gets kNilUUID, while the warning below would still show "cam-1".
  models::CameraEvent event{.CameraID = models::UUID::Parse(cameraID).value_or(models::kNilUUID),
                            .EventType = std::string(eventType),
                            .Message = std::string(message),
                            .NodeID = models::UUID::Parse(nodeID).value_or(models::kNilUUID),
                            .CreatedAt = clock.Now()};
  // Derived from Background and not from a caller's context, so a shutdown that cancels the root
  // does not cancel this insert. The 3 s timeout gives the insert a deadline of its own.
  Context ctx = Context::Background().WithTimeout(kCameraEventTimeout);
  if (auto st = store.InsertCameraEvent(ctx, event); !st) {
    log.Warn("insert camera event",
             {{"err", st.error()}, {"event_type", eventType}, {"camera_id", cameraID}});
  }
}

}  // namespace nvr::node
