#include "server/internal/api/recordings/export_endpoint.h"

#include <cstdio>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/recordings/archive_remuxer.h"
#include "server/internal/api/recordings/segment_read.h"
#include "server/internal/storage/db.h"
#include "server/platform/fmp4/fragment_reader.h"
#include "server/platform/http/client.h"

namespace nvr::api {

namespace {

using models::UUID;

std::string sanitizeFilename(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '"' || c == '/' || c == '\\') c = '_';
  }
  return s;
}

// 2024-05-01_13-00 in the offset the time was written in.
std::string fileTime(const ParsedTime& t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t.instant) + std::chrono::seconds(t.offsetSeconds));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// Gives the export slot back on every way out, an abort included.
struct slotHold {
  Channel<bool>& slot;
  ~slotHold() { (void)slot.TryRecv(); }
};

const Error kChangedWhileRead = Error::Fixed("segment file changed while read");

// Why a segment is left out.
struct skipCause {
  std::string_view reason;
  Error err;
};

// One read of a segment file from its start: a file of this node, or the
// body of the peer that holds it. The file is closed when it goes.
struct segmentStream {
  servedFile local;
  std::optional<peerSegment> remote;  // with the place its socket holds
  bool readFailed = false;

  segmentStream() = default;
  segmentStream(segmentStream&&) = default;
  segmentStream& operator=(segmentStream&& o) noexcept {
    close();
    local = std::move(o.local);
    remote = std::move(o.remote);
    readFailed = o.readFailed;
    return *this;
  }
  ~segmentStream() { close(); }

  fmp4::FragmentReader reader() {
    return fmp4::FragmentReader(
        [this](std::span<uint8_t> out) {
          Result<size_t> n =
              remote ? remote->resp.Body().Read(std::as_writable_bytes(out)) : local.file->Read(out);
          if (!n) readFailed = true;
          return n;
        },
        kArchiveReadLimits);
  }
  // A failure of the reader: the stream's, or the file's content.
  skipCause cause(const Error& err) const { return {readFailed ? "unreadable" : "corrupt", err}; }

 private:
  void close() {
    if (local.file) (void)local.file->Close();
    local.file.reset();
  }
};

// A segment as its first read found it: the init part, and every fragment's
// samples without their payloads, each fragment's seq its place in the file.
struct segmentPlan {
  fmp4::Bytes init;
  fmp4::Init tracks;
  std::vector<fmp4::Fragment> parts;
  segmentStream rest;  // the stream read, for the second read
};

// The planned fragment's samples take their payloads from the fragment read
// again; the samples a cut dropped were at the front of each track fragment.
bool takePayloads(fmp4::Fragment& planned, const fmp4::Fragment& read) {
  if (planned.trafs.size() != read.trafs.size()) return false;
  for (size_t i = 0; i < planned.trafs.size(); ++i) {
    std::vector<fmp4::Sample>& want = planned.trafs[i].samples;
    const std::vector<fmp4::Sample>& got = read.trafs[i].samples;
    if (got.size() < want.size()) return false;
    const size_t dropped = got.size() - want.size();
    for (size_t k = 0; k < want.size(); ++k) want[k].payload = got[dropped + k].payload;
  }
  return true;
}

// One export request's state.
class exportRun {
 public:
  exportRun(const exportHandlers& h, http::ResponseWriter& w, http::Request& r, UUID camera)
      : h_(h), w_(w), r_(r), camera_(camera) {}

  // The body bytes through the limiter, chunk by chunk; a failed write aborts
  // the response, a request that ended drops the rest.
  void write(std::span<const uint8_t> data) {
    while (!data.empty()) {
      size_t n = std::min(kExportChunk, data.size());
      if (h_.limiter != nullptr && !h_.limiter->WaitN(r_.Ctx(), int64_t(n))) return;
      (void)w_.SetWriteDeadline(std::chrono::steady_clock::now() + kExportWriteTimeout);
      Result<size_t> wrote = w_.Write(std::as_bytes(data.first(n)));
      if (!wrote) {
        h_.log.Warn("export: client write failed, aborting", {{"camera_id", camera_.String()},
                                                              {"streamed", streamed},
                                                              {"bytes", bytes},
                                                              {"err", wrote.error()}});
        http::Abort();
      }
      bytes += int64_t(*wrote);
      data = data.subspan(n);
    }
  }

  // One read of the segment file from its start, of this node or of the
  // peer holding it.
  Result<segmentStream> openSegment(const clusterSeg& s) {
    segmentStream out;
    if (s.apiAddr.empty()) {
      if (h_.files == nullptr) return Fail("no segment file store");
      auto f = openServedFile(*h_.files, h_.budget, s.seg.StorageKey);
      if (!f) return Fail(f.error());
      out.local = std::move(*f);
      return out;
    }
    auto fetched =
        fetchPeerSegment(*h_.peers, h_.budget, r_.Ctx(),
                         {.addr = s.apiAddr, .segmentID = s.seg.ID, .pieceLimit = h_.peerPieceLimit});
    if (!fetched) return Fail(fetched.error());
    http::ClientResponse& resp = fetched->resp;
    if (resp.StatusCode() != 200) {
      return Fail(fmt::format("remote segment {}: status {}", s.seg.ID, resp.StatusCode()));
    }
    out.remote = std::move(*fetched);
    return out;
  }

  // The segment read once to learn its samples: those before a first
  // window's origin and the fit within its row need all of them before the
  // first goes out.
  std::expected<segmentPlan, skipCause> plan(const clusterSeg& s) {
    auto opened = openSegment(s);
    if (!opened) return std::unexpected(skipCause{"unreadable", opened.error()});
    fmp4::FragmentReader reader = opened->reader();
    segmentPlan out;
    if (Status st = reader.ReadInit(); !st) return std::unexpected(opened->cause(st.error()));
    out.init.assign(reader.InitBytes().begin(), reader.InitBytes().end());
    out.tracks = reader.Tracks();
    for (uint32_t index = 0;; ++index) {
      auto frag = nextFragment(reader);
      if (!frag) return std::unexpected(opened->cause(frag.error()));
      if (!*frag) break;
      // Its place in the file, until it is renumbered.
      (*frag)->seq = index;
      for (fmp4::TrackFragment& tf : (*frag)->trafs) {
        for (fmp4::Sample& smp : tf.samples) smp.payload = {};
      }
      out.parts.push_back(std::move(**frag));
    }
    // What a recording cut short left complete is exported; the rest is not there.
    if (reader.Truncated()) {
      h_.log.Warn("export: segment file ends inside a fragment",
                  {{"camera_id", camera_.String()}, {"segment_id", s.seg.ID}});
    }
    out.rest = std::move(*opened);
    return out;
  }

  // The planned fragments with their payloads, from the segment read again,
  // each through `send`.
  Status stream(const clusterSeg& s, segmentPlan& p,
                const std::function<void(const fmp4::Bytes&)>& send) {
    segmentStream again = std::move(p.rest);
    if (again.remote) {
      again = segmentStream{};  // the first reply's connection goes back first
      auto opened = openSegment(s);
      if (!opened) return Fail(opened.error());
      again = std::move(*opened);
    } else if (auto at = again.local.file->Seek(0, SEEK_SET); !at) {
      return Fail(at.error());
    }
    fmp4::FragmentReader reader = again.reader();
    if (Status st = reader.ReadInit(); !st) return st;
    if (!std::ranges::equal(reader.InitBytes(), p.init)) return Fail(kChangedWhileRead);
    auto want = p.parts.begin();
    for (uint32_t index = 0; want != p.parts.end(); ++index) {
      auto frag = nextFragment(reader);
      if (!frag) return Fail(frag.error());
      if (!*frag) return Fail(kChangedWhileRead);
      if (index != want->seq) continue;  // all before the cut
      if (!takePayloads(*want, **frag)) return Fail(kChangedWhileRead);
      auto parts = remuxer.RemuxParts(std::span(&*want, 1));
      if (!parts) return Fail(parts.error());
      send(parts->front());
      ++want;
    }
    return Ok();
  }

  archiveRemuxer remuxer;
  fmp4::Bytes firstInit;
  int64_t streamed = 0, skipped = 0, bytes = 0;
  bool partial = false;
  bool started = false;  // the status and headers are sent

 private:
  const exportHandlers& h_;
  http::ResponseWriter& w_;
  http::Request& r_;
  UUID camera_;
};

}  // namespace

std::string exportFileName(std::string_view camera, std::string_view from, std::string_view to) {
  auto f = ParseRFC3339(from);
  auto t = ParseRFC3339(to);
  return sanitizeFilename(
      fmt::format("{}_{}_{}.mp4", camera, f ? fileTime(*f) : "", t ? fileTime(*t) : ""));
}

std::string rfc5987Encode(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    bool attr = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (attr) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string contentDisposition(std::string_view name) {
  // One "_" per character outside printable ASCII: a UTF-8 sequence counts once.
  std::string plain;
  for (unsigned char c : name) {
    if (c >= 32 && c <= 126) {
      plain += char(c);
    } else if ((c & 0xC0) != 0x80) {
      plain += '_';
    }
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain,
                     rfc5987Encode(name));
}

std::shared_ptr<exportHandlers> newExportHandlers(const handlers& h, const internalPeers& peers) {
  auto e = std::make_shared<exportHandlers>();
  e->log = h.log;
  e->nodeID = h.nodeID;
  e->segments = h.store;
  e->peers = &peers;
  e->cameras = h.store;
  e->cameraGroups = h.store;
  e->files = h.fileStore;
  e->budget = h.budget;
  e->slot = h.exportSem;
  e->limiter = h.exportLimiter;
  e->peerPieceLimit = h.segmentWriteTimeout;
  return e;
}

void exportHandlers::streamExport(http::ResponseWriter& w, http::Request& r) const {
  std::optional<UUID> cameraID = UUID::Parse(r.Query("camera_id"));
  if (!cameraID) return error(w, "invalid camera_id", 400);
  const std::string fromText = r.Query("from"), toText = r.Query("to");
  Result<Time> from = ParseTime(fromText);
  if (!from) return error(w, "invalid 'from': expected RFC3339", 400);
  Result<Time> to = ParseTime(toText);
  if (!to) return error(w, "invalid 'to': expected RFC3339", 400);
  if (!(*from < *to)) return error(w, "'from' must be before 'to'", 400);
  if (*to - *from > kExportMaxWindow) {
    return error(w,
                 fmt::format("maximum export range per request is {}; split the export into "
                             "windows sharing one 'origin'",
                             FormatDuration(kExportMaxWindow)),
                 400);
  }
  Time origin = *from;
  if (std::string o = r.Query("origin"); !o.empty()) {
    Result<Time> parsed = ParseTime(o);
    if (!parsed) return error(w, "invalid 'origin': expected RFC3339", 400);
    if (*parsed > *from) return error(w, "'origin' must not be after 'from'", 400);
    origin = *parsed;
  }
  const bool firstWindow = origin == *from;
  const bool sendInit = r.Query("init") != "0";
  const std::string cam = cameraID->String();

  Result<models::Camera> camera = cameras->GetCamera(r.Ctx(), *cameraID);
  if (!camera && Is(camera.error(), storage::ErrNoRows)) return error(w, "camera not found", 404);
  if (!camera) return internalError(w, "get camera", camera.error());
  if (!checkCameraAccess(*this, *cameraGroups, w, r, *cameraID)) return;

  if (slot->TrySend(true) != ChanStatus::Ok) {
    w.Header().Set("Retry-After", "5");
    return error(w, "another export is in progress", 429);
  }
  slotHold hold{*slot};
  log.Info("export: start", {{"camera_id", cam},
                             {"camera", camera->Name},
                             {"from", FormatRFC3339(*from)},
                             {"to", FormatRFC3339(*to)},
                             {"origin", FormatRFC3339(origin)},
                             {"init", sendInit}});

  auto listed = clusterListSegmentsWindowed(r.Ctx(), *from, *to, *cameraID);
  std::vector<clusterSeg> selected;
  for (clusterSeg& s : listed.value) {
    if (firstWindow || s.seg.StartTime >= *from) selected.push_back(std::move(s));
  }
  log.Info("export: segments gathered", {{"camera_id", cam},
                                         {"window", int64_t(selected.size())},
                                         {"overlap_total", int64_t(listed.value.size())},
                                         {"partial", listed.partial}});

  exportRun run(*this, w, r, *cameraID);
  run.partial = listed.partial;
  auto skip = [&](const clusterSeg& s, std::string_view reason, const Error& err) {
    ++run.skipped;
    run.partial = true;
    log.Warn("export: skip segment", {{"segment_id", s.seg.ID},
                                      {"node", s.apiAddr.empty() ? "local" : s.apiAddr},
                                      {"reason", std::string(reason)},
                                      {"err", err}});
  };
  for (const clusterSeg& s : selected) {
    if (r.Ctx().Done()) {
      log.Debug("export: client cancelled mid-stream",
                {{"camera_id", cam}, {"streamed", run.streamed}});
      return;
    }
    auto plan = run.plan(s);
    if (!plan) {
      // Nothing sent yet: the client may try again rather than get a gap.
      if (!run.started && Is(plan.error().err, ErrNoDescriptorRoom)) {
        w.Header().Set("Retry-After", "1");
        return error(w, Wrap("open segment file", plan.error().err), 503);
      }
      skip(s, plan.error().reason, plan.error().err);
      continue;
    }
    if (run.started && plan->init != run.firstInit) {
      skip(s, "stream parameters changed", Error("init segment differs from the first"));
      continue;
    }
    run.remuxer.TakeInit(plan->init, plan->tracks);
    const auto offset = s.seg.StartTime - origin;
    run.remuxer.SeekTo(offset);
    // The first window starts at its origin: of a segment begun before it,
    // what lies before its last keyframe up to the origin is left out.
    if (offset.count() < 0) run.remuxer.DropBefore(plan->parts, -offset);
    // Each segment ends where its row does, so that the next one, placed at
    // its own row's start, does not take the time of this one's last frame.
    run.remuxer.FitWithin(plan->parts, s.seg.EndTime - std::max(s.seg.StartTime, origin));
    // Before the first streamed segment's first fragment (or its end, when
    // it has none).
    auto startBody = [&] {
      if (run.started) return;
      w.Header().Set("Content-Type", "video/mp4");
      w.Header().Set("Content-Disposition",
                     contentDisposition(exportFileName(camera->Name, fromText, toText)));
      w.Header().Set("X-Segment-Count", std::to_string(selected.size()));
      if (run.partial) w.Header().Set("X-Export-Partial", "true");
      w.Header().Set("Trailer", "X-Export-Segments-Streamed, X-Export-Segments-Skipped");
      w.WriteHeader(200);
      run.started = true;
      run.firstInit = plan->init;
      if (sendInit) run.write(run.firstInit);
    };
    Status sent = run.stream(s, *plan, [&](const fmp4::Bytes& part) {
      startBody();
      run.write(part);
    });
    if (!sent) {
      skip(s, "unreadable", sent.error());
      continue;
    }
    startBody();
    ++run.streamed;
    if (w.CanFlush()) {
      (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + kExportWriteTimeout);
      (void)w.Flush();
    }
  }

  if (!run.started) {
    if (run.partial) w.Header().Set("X-Export-Partial", "true");
    log.Info("export: empty window", {{"camera_id", cam},
                                      {"from", FormatRFC3339(*from)},
                                      {"to", FormatRFC3339(*to)},
                                      {"skipped", run.skipped},
                                      {"partial", run.partial}});
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("X-Export-Segments-Streamed", std::to_string(run.streamed));
  w.Header().Set("X-Export-Segments-Skipped", std::to_string(run.skipped));
  log.Info("export: done", {{"camera_id", cam},
                            {"streamed", run.streamed},
                            {"skipped", run.skipped},
                            {"bytes", run.bytes},
                            {"partial", run.partial}});
  auditLog(r, "export_streamed", "camera", cam,
           nvr::json::Sorted{{"from", fromText},
                             {"to", toText},
                             {"origin", FormatRFC3339(origin)},
                             {"segments", run.streamed},
                             {"skipped", run.skipped},
                             {"partial", run.partial}});
}

}  // namespace nvr::api
