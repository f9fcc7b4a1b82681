/*
 * Answers the recording routes: segment listings, recording ranges, timelines and segment files,
 * once for peer nodes and once for clients. The node-to-node handlers read this node's index and
 * files and make no camera access check, while the client handlers call checkCameraAccess and take
 * listings, ranges and timelines through the cluster calls. A segment id is looked up on this
 * node, so a file held elsewhere is fetched by proxySegmentFile from the peer's API and checked
 * against the camera the peer names. Local and proxied bodies both leave through
 * pieceDeadlineWriter, which bounds how long a stalled client can hold a file or socket.
 */
#include "server/internal/api/recordings/recording_endpoints.h"

#include <charconv>
#include <cstdio>

#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/platform/http/content.h"

namespace nvr::api {

namespace {

using models::Json;
using models::Segment;
using models::UUID;

// The body limit of a batch timeline.
constexpr uint64_t kBatchBodyLimit = 4096;
// The 400 reply in batchTimeline spells this number out as "1..9", so the two change together.
constexpr size_t kBatchMaxCameras = 9;

// Accepts the text only if the whole of it is one decimal number: "12x" fails because parsing
// stops before the end, and a value beyond 64 bits fails through ec. A minus sign is accepted, so
// callers that need a positive number check the range themselves.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// 1..kSegmentsFromMax, else nothing.
std::optional<int> parseLimit(std::string_view s) {
  std::optional<int64_t> v = parseInt(s);
  // The range is checked on the 64-bit value before narrowing, so 4294967297 is refused instead of
  // wrapping to 1. The callers' error texts say 1..100 and have to follow kSegmentsFromMax.
  if (!v || *v < 1 || *v > kSegmentsFromMax) return std::nullopt;
  return int(*v);
}

// An absent time becomes JSON null, so the key stays in the reply.
Json timeOrNull(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return FormatRFC3339(*t);
}

// A camera without recordings gives both keys with null values, not an empty object or an error.
Json rangeJSON(const recordingBounds& b) {
  return Json{{"earliest", timeOrNull(b.earliest)}, {"latest", timeOrNull(b.latest)}};
}

Json segmentsJSON(const std::vector<Segment>& segs) {
  // Starting from an array makes an empty listing [] and not null.
  Json out = Json::array();
  for (const Segment& s : segs) out.push_back(Json(s));
  return out;
}

// The client form of a listing: each segment with its node.
Json clusterSegsToResp(const std::vector<clusterSeg>& segs) {
  Json out = Json::array();
  for (const clusterSeg& s : segs) {
    Json j = s.seg;
    // A client hands this back as `node` when it asks for the file: without it, serveSegment looks
    // the id up in this node's own index.
    j["node_id"] = s.nodeID.String();
    out.push_back(std::move(j));
  }
  return out;
}

Json spansJSON(const std::vector<TimeSpan>& spans) {
  Json out = Json::array();
  for (const TimeSpan& s : spans) out.push_back(Json(s));
  return out;
}

// A segment file as the content server reads it.
class segmentContent final : public http::FileReader {
 public:
  // Borrows the file, which must stay open and alive for as long as the content is being served.
  explicit segmentContent(storage::FileReader& f) : f_(f) {}
  // Turns a positioned read into a seek and a read on the file's single position, so two reads on
  // the same object must not run at once. The count returned is the file's own and may be less
  // than the span's size.
  Result<size_t> ReadAt(uint64_t off, std::span<std::byte> out) override {
    if (Result<int64_t> at = f_.Seek(int64_t(off), SEEK_SET); !at) return Fail(at.error());
    return f_.Read(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }
  uint64_t Size() const override { return uint64_t(f_.Size()); }

 private:
  storage::FileReader& f_;
};

// Closes the file when the reply ends, on every path.
struct closeOnExit {
  // Declared after the opened file in both callers, so it is destroyed first and closes a file
  // that still exists. The result of Close is dropped because the reply has already been written
  // by then.
  storage::FileReader& f;
  ~closeOnExit() { (void)f.Close(); }
};

// The ids stay as the text the client sent, because batchTimeline uses that same text for the keys
// of its reply.
struct batchRequest {
  std::vector<std::string> CameraIDs;
  std::string From;
  std::string To;
};
void from_json(const Json& j, batchRequest& v) {
  models::detail::Reader{j}("camera_ids", v.CameraIDs)("from", v.From)("to", v.To);
}

// One camera's slot while the batch's tasks run.
struct tlResult {
  // When err is set, spans and partial keep their defaults and mean nothing, so err is looked at
  // first.
  std::vector<TimeSpan> spans;
  bool partial = false;
  std::optional<Error> err;
};

}  // namespace

// The peers are kept by address and have to outlive the handlers. The one store serves as both the
// segment index and the camera groups. The file store may be null, which openSegment turns into a
// missing file.
std::shared_ptr<recordingHandlers> newRecordingHandlers(const handlers& h,
                                                        const internalPeers& peers) {
  auto rec = std::make_shared<recordingHandlers>();
  rec->log = h.log;
  rec->nodeID = h.nodeID;
  rec->segments = h.store;
  rec->peers = &peers;
  rec->files = h.fileStore;
  rec->budget = h.budget;
  rec->writeTimeout = h.segmentWriteTimeout;
  rec->cameraGroups = h.store;
  return rec;
}

// --- node-to-node routes ---

void recordingHandlers::internalListSegments(http::ResponseWriter& w, http::Request& r) const {
  std::optional<UUID> cameraID = UUID::Parse(r.Query("camera_id"));
  if (!cameraID) return error(w, "invalid camera_id", 400);
  Result<Time> from = ParseTime(r.Query("from"));
  if (!from) return error(w, "invalid 'from': expected RFC3339", 400);
  std::string limitText = r.Query("limit");
  std::string toText = r.Query("to");
  // Two forms share this route. A limit without `to` asks for a page of segments starting at
  // `from`; anything else is a window and needs a valid `to`. When both are given, `to` wins and
  // the limit is not even parsed. listSegments chooses by the same test.
  if (!limitText.empty() && toText.empty()) {
    std::optional<int> limit = parseLimit(limitText);
    if (!limit) return error(w, "'limit' must be 1..100", 400);
    auto segs = segments->ListSegmentsFrom(r.Ctx(), *cameraID, *from, *limit);
    if (!segs) return internalError(w, "internal list segments from", segs.error());
    log.Debug("internal: list segments from", {{"camera_id", cameraID->String()},
                                               {"from", *from},
                                               {"limit", *limit},
                                               {"count", int64_t(segs->size())}});
    return json(w, segmentsJSON(*segs));
  }
  Result<Time> to = ParseTime(toText);
  if (!to) return error(w, "invalid 'to': expected RFC3339", 400);
  // The window form takes no limit from the caller, so kSegmentListCap is what bounds the reply.
  auto segs = segments->ListSegments(r.Ctx(), *cameraID, *from, *to, kSegmentListCap);
  if (!segs) return internalError(w, "internal list segments", segs.error());
  log.Debug("internal: list segments", {{"camera_id", cameraID->String()},
                                        {"from", *from},
                                        {"to", *to},
                                        {"count", int64_t(segs->size())}});
  json(w, segmentsJSON(*segs));
}

void recordingHandlers::internalServeSegment(http::ResponseWriter& w, http::Request& r) const {
  std::optional<int64_t> id = parseInt(r.PathValue("segmentId"));
  if (!id) return error(w, "invalid segment id", 400);
  Result<Segment> seg = segments->GetSegment(r.Ctx(), *id);
  if (!seg) return storeError(w, seg.error(), 404, "segment not found", "internal get segment");
  // Set before the file is opened, so that the 404 and 503 replies below name the camera too. The
  // asking node's proxySegmentFile decides from this header whether its caller may see the reply
  // at all.
  w.Header().Set(kCameraIDHeader, seg->CameraID.String());
  auto file = openSegment(*seg);
  if (!file) {
    // A file that is gone is a lasting 404; any other failure to open may pass and becomes a 503.
    if (!segmentFileMissing(file.error())) return openFailed(w, file.error());
    log.Warn("internal: segment file not on disk",
             {{"segment_id", *id}, {"storage_key", seg->StorageKey}, {"err", file.error()}});
    return error(w, "segment file not available", 404);
  }
  closeOnExit closer{*file->file};
  log.Debug("internal: serve segment", {{"segment_id", *id}, {"size", seg->FileSize}});
  sendSegment(w, r, *seg, *file->file);
}

void recordingHandlers::internalTimeline(http::ResponseWriter& w, http::Request& r) const {
  std::optional<UUID> cameraID = UUID::Parse(r.Query("camera_id"));
  if (!cameraID) return error(w, "invalid camera_id", 400);
  Result<Time> from = ParseTime(r.Query("from"));
  if (!from) return error(w, "invalid 'from': expected RFC3339", 400);
  Result<Time> to = ParseTime(r.Query("to"));
  if (!to) return error(w, "invalid 'to': expected RFC3339", 400);
  // The same kTimelineGap is used by the client's timeline and batchTimeline, so holes are judged
  // by one measure across all three.
  auto spans = segments->Timeline(r.Ctx(), *cameraID, *from, *to, kTimelineGap);
  if (!spans) return internalError(w, "internal timeline", spans.error());
  log.Debug("internal: timeline",
            {{"camera_id", cameraID->String()}, {"spans", int64_t(spans->size())}});
  json(w, spansJSON(*spans));
}

void recordingHandlers::internalRecordingRange(http::ResponseWriter& w, http::Request& r) const {
  std::optional<UUID> cameraID = UUID::Parse(r.Query("camera_id"));
  if (!cameraID) return error(w, "invalid camera_id", 400);
  Result<TimeSpan> span = segments->RecordingRange(r.Ctx(), *cameraID);
  if (!span) return internalError(w, "internal recording-range", span.error());
  recordingBounds b;
  // A zero start stands for no recordings. The bounds are then left empty and go out as nulls,
  // where copying the span would have reported the zero time as a real date.
  if (!IsZero(span->Start)) b = {span->Start, span->End};
  log.Debug("internal: recording-range",
            {{"camera_id", cameraID->String()}, {"has_data", b.earliest.has_value()}});
  json(w, rangeJSON(b));
}

Result<servedFile> recordingHandlers::openSegment(const Segment& seg) const {
  if (files == nullptr) {
    // Wrapped as ErrFileNotFound so that segmentFileMissing recognises it and a node without a
    // file store answers 404, just as for a lost file.
    return Fail(Error::Wrapping("no segment file store", storage::ErrFileNotFound));
  }
  return openServedFile(*files, budget, seg.StorageKey);
}

// For failures that segmentFileMissing has already ruled out. Both outcomes are 503, but running
// out of descriptors goes through shed, which adds a time to retry and has its own way of logging.
void recordingHandlers::openFailed(http::ResponseWriter& w, const Error& err) const {
  Error failed = Wrap("open segment file", err);
  if (!Is(err, ErrNoDescriptorRoom)) return error(w, failed, 503);
  shed(w, failed);
}

void recordingHandlers::shed(http::ResponseWriter& w, const Error& err) const {
  // A client can ask for any number of files while the budget is full.
  shedLines->Log(log, log::Level::Error, "api error", {{"err", err}, {"code", 503}});
  // Has to be set before WriteError, which sends the headers. The client sees only a general text,
  // while the actual error goes to the log.
  w.Header().Set("Retry-After", "1");
  http::WriteError(w, "internal error", 503);
}

// Tells a file that is not there from one that could not be opened now: callers answer 404 for the
// first and go to openFailed for the second.
bool recordingHandlers::segmentFileMissing(const Error& err) {
  return Is(err, storage::ErrFileNotFound) || Is(err, storage::ErrStorageNotConfigured);
}

namespace {

// Each piece of a segment's body must leave within the write limit: a client
// that stops reading gives its connection and the open file back.
class pieceDeadlineWriter final : public http::ForwardingWriter {
 public:
  pieceDeadlineWriter(http::ResponseWriter& inner, std::chrono::milliseconds limit)
      : ForwardingWriter(inner), limit_(limit) {}
  // The deadline is moved forward before each write, so the limit covers one piece and not the
  // whole body. With a limit of 10 s, a file of 20 pieces may take over three minutes to a slow
  // client, yet a client that stops reading is dropped after about 10 s. The result of setting the
  // deadline is ignored and the write goes ahead regardless.
  Result<size_t> Write(std::span<const std::byte> d) override {
    (void)inner_.SetWriteDeadline(std::chrono::steady_clock::now() + limit_);
    return inner_.Write(d);
  }
  // Through Write above, piece by piece.
  Result<uint64_t> ReadFrom(http::BodyReader& body) override {
    // Passing *this is what brings each piece back through Write. Handing the body to the inner
    // writer would leave the copy without renewed deadlines.
    return http::CopyBody(*this, body, kSegmentPiece);
  }

 private:
  const std::chrono::milliseconds limit_;
};

}  // namespace

// Shared by the node-to-node and client routes. The content and the timed writer are locals that
// borrow `file` and `w`, so serving must be complete on return; closing the file stays with the
// caller.
void recordingHandlers::sendSegment(http::ResponseWriter& w, const http::Request& r,
                                    const Segment& seg, storage::FileReader& file) const {
  w.Header().Set("Content-Type", "video/mp4");
  segmentContent content(file);
  pieceDeadlineWriter timed(w, writeTimeout);
  http::ServeContent(timed, r, "segment.mp4", seg.StartTime, content);
}

// --- client routes ---

void recordingHandlers::listSegments(http::ResponseWriter& w, http::Request& r) const {
  std::string raw(r.PathValue("id"));
  Result<UUID> id = parseUUID(raw);
  if (!id) {
    log.Debug("playback: listSegments bad camera id", {{"raw", raw}, {"err", id.error()}});
    return error(w, id.error(), 400);
  }
  UUID cameraID = *id;
  // checkCameraAccess writes the refusal itself, so on false the handler must return without
  // writing anything more. It comes before the query is parsed, so a refused caller gets no
  // comment on its other parameters.
  if (!checkCameraAccess(*this, *cameraGroups, w, r, cameraID)) {
    log.Debug("playback: listSegments access denied", {{"camera_id", cameraID.String()}});
    return;
  }
  std::string fromText = r.Query("from");
  Result<Time> from = ParseTime(fromText);
  if (!from) {
    log.Debug("playback: listSegments bad 'from'", {{"raw", fromText}, {"err", from.error()}});
    return error(w, Wrap("invalid 'from'", from.error()), 400);
  }
  std::string limitText = r.Query("limit");
  std::string toText = r.Query("to");
  if (!limitText.empty() && toText.empty()) {
    std::optional<int> limit = parseLimit(limitText);
    if (!limit) return error(w, "'limit' must be 1..100", 400);
    log.Debug("playback: ListSegmentsFrom",
              {{"camera_id", cameraID.String()}, {"from", *from}, {"limit", *limit}});
    auto got = clusterListSegmentsFrom(r.Ctx(), *from, *limit, cameraID);
    log.Debug("playback: ListSegmentsFrom result", {{"camera_id", cameraID.String()},
                                                    {"count", int64_t(got.value.size())},
                                                    {"partial", got.partial}});
    // The cluster listing carries a partial flag and no error. The flag goes to the log, and the
    // body stays a plain array.
    return json(w, clusterSegsToResp(got.value));
  }
  Result<Time> to = ParseTime(toText);
  if (!to) {
    log.Debug("playback: listSegments bad 'to'", {{"raw", toText}, {"err", to.error()}});
    return error(w, Wrap("invalid 'to'", to.error()), 400);
  }
  // Equal times are refused as well as reversed ones, so the window is never empty.
  if (!(*from < *to)) return error(w, "'from' must be before 'to'", 400);
  log.Debug("playback: ListSegments",
            {{"camera_id", cameraID.String()}, {"from", *from}, {"to", *to}});
  auto got = clusterListSegments(r.Ctx(), *from, *to, cameraID);
  log.Debug("playback: ListSegments result", {{"camera_id", cameraID.String()},
                                              {"count", int64_t(got.value.size())},
                                              {"partial", got.partial}});
  json(w, clusterSegsToResp(got.value));
}

void recordingHandlers::recordingRange(http::ResponseWriter& w, http::Request& r) const {
  std::optional<UUID> cameraID = pathUUID(w, r, "id");
  // pathUUID has already answered the bad id.
  if (!cameraID) return;
  if (!checkCameraAccess(*this, *cameraGroups, w, r, *cameraID)) return;
  log.Debug("playback: RecordingRange", {{"camera_id", cameraID->String()}});
  auto got = clusterRecordingRange(r.Ctx(), *cameraID);
  if (!got) {
    // A client that went away is no failure; internalError tells it apart.
    if (!Is(got.error(), ErrCanceled)) {
      log.Error("playback: RecordingRange failed",
                {{"camera_id", cameraID->String()}, {"err", got.error()}});
    }
    return internalError(w, "recording range", got.error());
  }
  // Both bounds empty is a normal 200 reply with nulls: has_data in the log is simply whether
  // there is an earliest time.
  const recordingBounds& b = got->value;
  log.Debug("playback: RecordingRange result",
            {{"camera_id", cameraID->String()},
             {"earliest", b.earliest ? FormatRFC3339(*b.earliest) : std::string()},
             {"latest", b.latest ? FormatRFC3339(*b.latest) : std::string()},
             {"has_data", b.earliest.has_value()},
             {"partial", got->partial}});
  json(w, rangeJSON(b));
}

void recordingHandlers::timeline(http::ResponseWriter& w, http::Request& r) const {
  std::optional<UUID> cameraID = pathUUID(w, r, "id");
  if (!cameraID) return;
  if (!checkCameraAccess(*this, *cameraGroups, w, r, *cameraID)) return;
  Result<Time> from = ParseTime(r.Query("from"));
  if (!from) return error(w, Wrap("invalid 'from'", from.error()), 400);
  Result<Time> to = ParseTime(r.Query("to"));
  if (!to) return error(w, Wrap("invalid 'to'", to.error()), 400);
  if (!(*from < *to)) return error(w, "'from' must be before 'to'", 400);
  log.Debug("playback: Timeline",
            {{"camera_id", cameraID->String()}, {"from", *from}, {"to", *to}});
  auto got = clusterTimeline(r.Ctx(), *from, *to, *cameraID, kTimelineGap);
  if (!got) {
    if (!Is(got.error(), ErrCanceled)) {
      log.Error("playback: Timeline failed",
                {{"camera_id", cameraID->String()}, {"err", got.error()}});
    }
    return internalError(w, "timeline", got.error());
  }
  log.Debug("playback: Timeline result", {{"camera_id", cameraID->String()},
                                          {"spans", int64_t(got->value.size())},
                                          {"partial", got->partial}});
  json(w, spansJSON(got->value));
}

// Checks the whole request first, then queries all cameras in parallel, and finally builds the
// reply on the request's own thread. One bad id, one refused camera or one failed query fails the
// batch; there is no reply for only some of the cameras.
void recordingHandlers::batchTimeline(http::ResponseWriter& w, http::Request& r) const {
  limitBody(r, kBatchBodyLimit);
  batchRequest req;
  if (!decodeJSON(w, r, req)) return;
  if (req.CameraIDs.empty() || req.CameraIDs.size() > kBatchMaxCameras) {
    return error(w, "camera_ids must contain 1..9 items", 400);
  }
  // Comparing each id with those before it costs at most 36 comparisons for nine ids. The text is
  // compared because it becomes the key in per_camera, where a repeated key would overwrite the
  // earlier entry.
  for (size_t i = 1; i < req.CameraIDs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (req.CameraIDs[i] == req.CameraIDs[j]) {
        return error(w, fmt::format("duplicate camera_id {}", Quote(req.CameraIDs[i])), 400);
      }
    }
  }
  Result<Time> from = ParseTime(req.From);
  if (!from) return error(w, Wrap("invalid 'from'", from.error()), 400);
  Result<Time> to = ParseTime(req.To);
  if (!to) return error(w, Wrap("invalid 'to'", to.error()), 400);
  if (!(*from < *to)) return error(w, "'from' must be before 'to'", 400);
  std::vector<UUID> cameras;
  for (const std::string& text : req.CameraIDs) {
    std::optional<UUID> id = UUID::Parse(text);
    if (!id) return error(w, fmt::format("invalid camera ID {}", Quote(text)), 400);
    // Done here and not in the tasks, because a refusal writes to `w`, which belongs to this
    // thread.
    if (!checkCameraAccess(*this, *cameraGroups, w, r, *id)) return;
    // Keeps the order of the request: cameras[i], slots[i] and req.CameraIDs[i] are the same
    // camera in everything that follows.
    cameras.push_back(*id);
  }

  // Every camera at once; each task writes only its own slot.
  std::vector<tlResult> slots(cameras.size());
  {
    // The inner block matters: the tasks hold references to slots, cameras and the times, and
    // slots is read without a lock right after it, so every task must have finished when the group
    // goes out of scope.
    TaskGroup tasks;
    for (size_t i = 0; i < cameras.size(); ++i) {
      // The index is captured by value because the loop moves on while the task runs. The slots
      // were all created beforehand, so no task can cause the vector to reallocate under another.
      tasks.Go(log, "batch timeline", [&, i] {
        auto got = clusterTimeline(r.Ctx(), *from, *to, cameras[i], kTimelineGap);
        if (!got) {
          slots[i].err = got.error();
          return;
        }
        slots[i].spans = std::move(got->value);
        slots[i].partial = got->partial;
      });
    }
  }
  Json perCamera = Json::object();
  std::vector<TimeSpan> combined;
  bool partial = false;
  for (size_t i = 0; i < cameras.size(); ++i) {
    // The first error in request order is the one reported, whichever task failed first in time.
    if (slots[i].err) return internalError(w, "batch timeline", *slots[i].err);
    perCamera[req.CameraIDs[i]] = spansJSON(slots[i].spans);
    partial = partial || slots[i].partial;
    std::ranges::copy(slots[i].spans, std::back_inserter(combined));
  }
  // Joins the cameras' spans into one line of when anything was recorded. Two cameras with
  // 10:00-10:05 and 10:03-10:10 give 10:00-10:10. The gap is 0 because kTimelineGap was already
  // applied per camera, and using it again would hide holes between cameras.
  std::vector<TimeSpan> merged = mergeSpans(std::move(combined), std::chrono::nanoseconds(0));
  log.Debug("playback: batchTimeline", {{"cameras", int64_t(cameras.size())},
                                        {"merged_spans", int64_t(merged.size())},
                                        {"partial", partial}});
  json(w, Json{{"per_camera", std::move(perCamera)}, {"merged", spansJSON(merged)}});
}

void recordingHandlers::serveSegment(http::ResponseWriter& w, http::Request& r) const {
  std::string raw(r.PathValue("segmentId"));
  std::optional<int64_t> id = parseInt(raw);
  if (!id) {
    log.Debug("playback: serveSegment bad id", {{"raw", raw}, {"err", "invalid syntax"}});
    return error(w, "invalid segment id", 400);
  }
  // Only a valid id of another node leads to the proxy. An absent or unreadable `node`, or this
  // node's own id, falls through to the local index. The proxy path makes its own access check,
  // since the camera is not known here yet.
  if (std::optional<UUID> node = UUID::Parse(r.Query("node")); node && *node != nodeID) {
    return proxySegmentFile(w, r, *id, *node);
  }
  log.Debug("playback: serveSegment", {{"segment_id", *id}});
  Result<Segment> seg = segments->GetSegment(r.Ctx(), *id);
  if (!seg) {
    if (Is(seg.error(), storage::ErrNotFound)) {
      log.Debug("playback: segment not found in DB", {{"segment_id", *id}});
      return error(w, "segment not found", 404);
    }
    if (!Is(seg.error(), ErrCanceled)) {
      log.Error("playback: GetSegment failed", {{"segment_id", *id}, {"err", seg.error()}});
    }
    return internalError(w, "failed to load segment", seg.error());
  }
  // Comes after the lookup because the request names only a segment, and its camera is known from
  // the row. It must stay ahead of opening the file, so a refused caller takes no descriptor.
  if (!checkCameraAccess(*this, *cameraGroups, w, r, seg->CameraID)) {
    log.Debug("playback: serveSegment access denied",
              {{"segment_id", *id}, {"camera_id", seg->CameraID.String()}});
    return;
  }
  log.Debug("playback: opening segment file",
            {{"segment_id", *id}, {"storage_key", seg->StorageKey}, {"file_size", seg->FileSize}});
  auto file = openSegment(*seg);
  if (!file) {
    if (!segmentFileMissing(file.error())) return openFailed(w, file.error());
    log.Error("playback: segment file not found on disk",
              {{"segment_id", *id}, {"storage_key", seg->StorageKey}, {"err", file.error()}});
    return error(w, "segment file not available", 404);
  }
  closeOnExit closer{*file->file};
  sendSegment(w, r, *seg, *file->file);
}

void recordingHandlers::proxySegmentFile(http::ResponseWriter& w, http::Request& r,
                                         int64_t segmentID, const UUID& node) const {
  std::optional<std::string> addr = peers->nodeAPIAddr(node);
  if (!addr) return error(w, fmt::format("node {} not live", node.String()), 404);
  // Every method but HEAD is sent on as GET. The client's Range goes along so that the peer cuts
  // the part out and its status and Content-Range can be passed back as they are.
  Result<peerSegment> fetched = fetchPeerSegment(*peers, budget, r.Ctx(),
                                                 {.method = r.Method() == "HEAD" ? "HEAD" : "GET",
                                                  .addr = *addr,
                                                  .segmentID = segmentID,
                                                  .range = r.Header("Range"),
                                                  .pieceLimit = writeTimeout});
  // A lack of descriptors is this node's own shortage and gets the 503 with a retry time; every
  // other failure to fetch is blamed on the peer with a 502.
  if (!fetched && Is(fetched.error(), ErrNoDescriptorRoom)) {
    return shed(w, Wrap("proxy segment", fetched.error()));
  }
  if (!fetched) {
    log.Warn("playback: proxy segment failed",
             {{"node", node.String()}, {"segment_id", segmentID}, {"err", fetched.error()}});
    return error(w, Wrap("proxy segment", fetched.error()), 502);
  }
  http::ClientResponse& resp = fetched->resp;
  int status = resp.StatusCode();
  // A restricted caller learns nothing of a camera it may not see: the
  // peer names the camera before any of its reply is passed on.
  if (!callerCameraGroups(r).ids.empty()) {
    std::string named = resp.Header().Get(kCameraIDHeader);
    std::optional<UUID> camera = UUID::Parse(named);
    // An error that names no camera, such as the peer's 404 for an unknown id, reveals none and is
    // passed on. A success without a readable camera id becomes a 404, as nothing shows the caller
    // may see it. An error that does name a camera is still checked, so a 404 for a lost file does
    // not tell a restricted caller that the segment exists.
    if (!named.empty() || status < 400) {
      if (!camera) return error(w, "camera not found", 404);
      if (!checkCameraAccess(*this, *cameraGroups, w, r, *camera)) return;
    }
  }
  // A peer without room says when to ask again; the client hears it too.
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges",
                           "Last-Modified", "Retry-After"}) {
    // Only the listed headers are copied, and before WriteHeader, after which they could no longer
    // be added. The peer's camera header is not among them, so it stays between nodes.
    if (std::string v = resp.Header().Get(name); !v.empty()) w.Header().Set(name, std::move(v));
  }
  log.Debug("playback: proxied segment",
            {{"node", node.String()}, {"segment_id", segmentID}, {"status", status}});
  w.WriteHeader(status);
  // Piece by piece within the write limit, as a file of this node's: a client
  // that stops reading gives back its connection and the peer's socket, as
  // a peer that stops sending does.
  pieceDeadlineWriter timed(w, writeTimeout);
  // The status has already gone out, so a copy that breaks off can no longer become an error reply
  // and is only logged.
  if (Result<uint64_t> n = timed.ReadFrom(resp.Body()); !n) {
    log.Debug("playback: proxied segment copy ended",
              {{"node", node.String()}, {"segment_id", segmentID}, {"err", n.error()}});
  }
}

}  // namespace nvr::api
