#include "server/internal/api/recordings/export_endpoint.h"

#include <ctime>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/recordings/archive_remuxer.h"
#include "server/internal/api/recordings/segment_read.h"
#include "server/internal/storage/db.h"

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

  // The segment file of this node or of the peer holding it.
  Status readSegment(const clusterSeg& s) {
    if (s.apiAddr.empty()) {
      if (h_.files == nullptr) return Fail("no segment file store");
      auto f = openServedFile(*h_.files, h_.budget, s.seg.StorageKey);
      if (!f) return Fail(f.error());
      Status st =
          readAll(buf, kExportMaxSegment + 1, size_t(std::max<int64_t>(f->file->Size(), 0)),
                  [&](std::span<uint8_t> out) { return f->file->Read(out); });
      (void)f->file->Close();
      if (!st) return st;
      return checkSize();
    }
    auto resp = h_.peers->clusterGet(r_.Ctx(), s.apiAddr,
                                     fmt::format("/internal/segments/{}/file", s.seg.ID));
    if (!resp) return Fail(resp.error());
    if (resp->StatusCode() != 200) {
      return Fail(fmt::format("remote segment {}: status {}", s.seg.ID, resp->StatusCode()));
    }
    Status st = readAll(buf, kExportMaxSegment + 1, 0, [&](std::span<uint8_t> out) {
      return resp->Body().Read(std::as_writable_bytes(out));
    });
    if (!st) return st;
    return checkSize();
  }

  Status checkSize() const {
    if (buf.size() > kExportMaxSegment) {
      return Fail(fmt::format("segment exceeds {} bytes", kExportMaxSegment));
    }
    return Ok();
  }

  std::vector<uint8_t> buf;
  archiveRemuxer remuxer;
  fmp4::Bytes firstInit;
  int64_t streamed = 0, skipped = 0, bytes = 0;
  bool partial = false;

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
    if (Status st = run.readSegment(s); !st) {
      // Nothing sent yet: the client may try again rather than get a gap.
      if (run.streamed == 0 && Is(st.error(), ErrNoDescriptorRoom)) {
        w.Header().Set("Retry-After", "1");
        return error(w, Wrap("open segment file", st.error()), 503);
      }
      skip(s, "unreadable", st.error());
      continue;
    }
    if (run.streamed > 0) {
      std::span<const uint8_t> init = std::span(run.buf).first(findInitEnd(run.buf));
      if (!std::ranges::equal(init, run.firstInit)) {
        skip(s, "stream parameters changed", Error("init segment differs from the first"));
        continue;
      }
    }
    auto seg = run.remuxer.ReadSegment(run.buf);
    if (!seg) {
      skip(s, "corrupt", seg.error());
      continue;
    }
    const auto offset = s.seg.StartTime - origin;
    run.remuxer.SeekTo(offset);
    // The first window starts at its origin: of a segment begun before it,
    // what lies before its last keyframe up to the origin is left out.
    if (offset.count() < 0) run.remuxer.DropBefore(seg->parts, -offset);
    // Each segment ends where its row does, so that the next one, placed at
    // its own row's start, does not take the time of this one's last frame.
    run.remuxer.FitWithin(seg->parts, s.seg.EndTime - std::max(s.seg.StartTime, origin));
    auto parts = run.remuxer.RemuxParts(seg->parts);
    if (!parts) {
      skip(s, "remux failed", parts.error());
      continue;
    }
    if (run.streamed == 0) {
      w.Header().Set("Content-Type", "video/mp4");
      w.Header().Set("Content-Disposition",
                     contentDisposition(exportFileName(camera->Name, fromText, toText)));
      w.Header().Set("X-Segment-Count", std::to_string(selected.size()));
      if (run.partial) w.Header().Set("X-Export-Partial", "true");
      w.Header().Set("Trailer", "X-Export-Segments-Streamed, X-Export-Segments-Skipped");
      w.WriteHeader(200);
      run.firstInit = seg->init;
      if (sendInit) run.write(run.firstInit);
    }
    for (const fmp4::Bytes& p : *parts) run.write(p);
    ++run.streamed;
    if (w.CanFlush()) {
      (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + kExportWriteTimeout);
      (void)w.Flush();
    }
  }

  if (run.streamed == 0) {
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
