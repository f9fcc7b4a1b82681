/*
 * Plays a camera's recordings over a WebSocket. The handler checks access, upgrades the connection
 * and runs a session, whose reading loop starts a background stream for a start or seek message.
 * The stream lists segments page by page, paces them by the clock and sends their init and
 * fragments as binary messages, with JSON events for gaps, errors and the end. Loop and stream
 * both write to the socket, so writes take a mutex. The remuxer and the last init belong to the
 * stream, so an old stream is joined before a new one starts.
 */
#include "server/internal/api/recordings/playback_mse.h"

#include <nlohmann/json.hpp>

#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/recordings/segment_read.h"

namespace nvr::api {

using models::Segment;
using models::UUID;

archiveSession::archiveSession(UUID camera, std::shared_ptr<ws::Conn> conn, archiveSource src,
                               log::Logger log, Clock& clock)
    : camera_(camera),
      conn_(std::move(conn)),
      src_(std::move(src)),
      log_(log.With({{"camera_id", camera.String()}, {"component", "playback-mse"}})),
      clock_(clock) {}

// The stream's task uses this object, so it has to be finished before the members go.
archiveSession::~archiveSession() { stopStream(); }

void archiveSession::run(const Context& ctx) {
  // The socket ends with the request; that ends the read below.
  Context::Registration closer = ctx.OnCancel([c = conn_] { c->Close(); });
  while (true) {
    Result<ws::Message> msg = conn_->Read();
    if (!msg) {
      const ws::CloseError* ce = msg.error().Payload<ws::CloseError>();
      // 1000 is a normal closure and 1001 means the peer is going away, as when a page is left.
      if (ce != nullptr && (ce->code == 1000 || ce->code == 1001)) {
        log_.Debug("client closed connection");
      } else {
        log_.Debug("ws read error", {{"err", msg.error()}});
      }
      break;
    }
    nlohmann::json j = nlohmann::json::parse(msg->data, nullptr, false);
    // The types are checked before value() is called below, because it throws when a key holds
    // something other than a string. Text that is not JSON parses to a discarded value and fails
    // is_object().
    const bool valid = j.is_object() && (!j.contains("action") || j["action"].is_string()) &&
                       (!j.contains("from") || j["from"].is_string());
    if (!valid) {
      log_.Debug("invalid message", {{"err", Error("not a JSON object of strings")}});
      continue;
    }
    const std::string action = j.value("action", "");
    if (action != "start" && action != "seek") continue;
    Result<Time> from = ParseTime(j.value("from", ""));
    // A missing "from" ends up here too, as an empty time. The stream that is playing goes on,
    // since it is stopped only after the new time has parsed.
    if (!from) {
      sendEvent(std::nullopt, false, "error", 0, "invalid 'from' time");
      continue;
    }
    stopStream();
    // Derived from the request's context, so the stream ends with the request, or earlier when a
    // seek cancels it alone.
    Context streamCtx = ctx.WithCancel();
    cancel_ = streamCtx;
    // The context, time and flag are copied into the task, as the loop's own variables are gone by
    // the next message.
    stream_.Go(log_, "playback stream", [this, streamCtx, at = *from, seeked = action == "seek"] {
      streamFrom(streamCtx, at, seeked);
    });
  }
  stopStream();
}

void archiveSession::stopStream() {
  // Cancelling comes before the join; otherwise the join would wait for the stream to play to its
  // end.
  if (cancel_) {
    cancel_->Cancel();
    cancel_.reset();
  }
  stream_.Join();
}

void archiveSession::streamFrom(const Context& ctx, Time from, bool seeked) {
  // A new stream starts a new timeline, and the cleared init makes sure nothing from the previous
  // stream counts as already sent.
  remuxer_.Reset();
  prevInit_.clear();
  log_.Debug("stream start", {{"from", from}, {"seeked", seeked}});
  Time cursor = from;
  const Clock::Steady started = clock_.SteadyNow();
  // The end the next segment's gap counts from: the latest seen, as a
  // segment may lie within a longer one before it.
  Time paceFrom = from, prevEnd = from;
  bool first = true;
  while (true) {
    if (ctx.Done()) return;
    auto page = src_.listFrom(ctx, camera_, cursor, kPlaybackPage);
    if (!page) {
      // A listing that fails because the stream was cancelled is no error to report to the client.
      if (ctx.Done()) return;
      log_.Error("list segments", {{"err", page.error()}});
      sendEvent(std::nullopt, false, "error", 0, "failed to list segments");
      return;
    }
    if (page->empty()) break;
    Time latest = cursor;
    for (const Segment& seg : *page) {
      if (ctx.Done()) return;
      if (!first) {
        // Negative when the segment overlaps an earlier one, and then neither limit applies.
        const auto gap = seg.StartTime - prevEnd;
        if (gap > kGapEnd) {
          log_.Info("large gap, ending stream", {{"gap", FormatDuration(gap)}});
          sendEvent(std::nullopt, false, "ended");
          return;
        }
        if (gap > kGapReport) {
          log_.Debug("gap detected", {{"gap", FormatDuration(gap)}});
          sendEvent(std::nullopt, false, "gap", std::chrono::duration<double>(gap).count());
          remuxer_.Skip(gap);
        }
      } else {
        // Pacing counts from the first recording, not from a "from" long before it.
        paceFrom = std::max(from, seg.StartTime);
      }
      // Media time up to this segment's end minus the real time since the start. If the segment
      // ends 40 s into playback and 10 s have passed, the stream is 30 s ahead and sleeps for
      // whatever exceeds kPlaybackLead.
      const auto ahead = (seg.EndTime - paceFrom) - (clock_.SteadyNow() - started);
      if (ahead > kPlaybackLead) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::nanoseconds>(ahead - kPlaybackLead);
        log_.Debug("throttling", {{"wait", FormatDuration(wait)}});
        if (!clock_.Sleep(ctx, wait)) return;
      }
      if (Status st = processSegment(ctx, seg, first, seeked); !st) {
        if (ctx.Done()) return;
        log_.Error("process segment", {{"err", st.error()}, {"key", seg.StorageKey}});
        sendEvent(std::nullopt, false, "error", 0, "failed to process segment");
        return;
      }
      // After segments 0..60 and 10..20 this stays at 60, so one that starts at 60 shows no gap;
      // counting from 20 would report 40 s.
      prevEnd = first ? seg.EndTime : std::max(prevEnd, seg.EndTime);
      latest = std::max(latest, seg.EndTime);
      first = false;
      seeked = false;
    }
    // The latest end seen: with overlapping segments the page's last one may
    // end before an earlier, longer one.
    if (latest <= cursor) break;
    cursor = latest;
  }
  // A cancelled stream stays silent, as an "ended" here could be taken for the end of the stream
  // that replaces it.
  if (!ctx.Done()) sendEvent(std::nullopt, false, "ended");
}

// Sends the init if it is needed and then the segment's fragments one by one. Cancellation between
// fragments counts as success, and the caller notices it by checking ctx.
Status archiveSession::processSegment(const Context& ctx, const Segment& seg, bool first,
                                      bool seeked) {
  Result<servedFile> opened = src_.open(seg.StorageKey);
  if (!opened) return Fail(Wrap("open file", opened.error()));
  storage::FileReader& file = *opened->file;
  // Closes the file on each way out of the function, including the early returns on errors.
  struct closeOnExit {
    storage::FileReader& f;
    ~closeOnExit() { (void)f.Close(); }
  } closer{file};
  // A fragment at a time: a session holds one, whatever the file's size.
  fmp4::FragmentReader reader([&](std::span<uint8_t> out) { return file.Read(out); },
                              kArchiveReadLimits);
  if (Status st = reader.ReadInit(); !st) return Fail(Wrap("read segment", st.error()));
  // The codecs string and init bytes read below are the remuxer's, so it has to take this
  // segment's init first.
  remuxer_.TakeInit(reader.InitBytes(), reader.Tracks());
  // Parameter sets live only in the init: a new one goes out even when the
  // codecs string stays the same.
  const std::string& codecs = remuxer_.CodecString();
  if (first || !std::ranges::equal(remuxer_.InitBytes(), prevInit_)) {
    // The event goes ahead of the init, so the client knows the codecs before the first binary
    // data arrives.
    sendEvent(codecs, first && seeked, "");
    if (Status st = sendBinary(remuxer_.InitBytes()); !st) {
      return Fail(Wrap("send init", st.error()));
    }
    log_.Debug("init sent", {{"codecs", codecs}, {"size", int64_t(remuxer_.InitBytes().size())}});
    prevInit_ = remuxer_.InitBytes();
  }
  int64_t parts = 0;
  for (;; ++parts) {
    if (ctx.Done()) return Ok();
    auto frag = nextFragment(reader);
    // Three outcomes: an error, an empty value at the end of the file, or a fragment to send.
    if (!frag) return Fail(Wrap("read segment", frag.error()));
    if (!*frag) break;
    // One fragment goes in, so the part to send is the front of the result.
    auto part = remuxer_.RemuxParts(std::span(&**frag, 1));
    if (!part) return Fail(Wrap("remux parts", part.error()));
    if (Status st = sendBinary(part->front()); !st) return Fail(Wrap("send part", st.error()));
  }
  log_.Debug("segment sent", {{"key", seg.StorageKey},
                              {"fileSize", file.Size()},
                              {"initSize", int64_t(remuxer_.InitBytes().size())},
                              {"parts", parts}});
  // What a recording cut short left complete plays; the rest is not there.
  if (reader.Truncated()) {
    log_.Warn("segment file ends inside a fragment", {{"key", seg.StorageKey}});
  }
  if (parts == 0) log_.Warn("no parts in segment", {{"key", seg.StorageKey}});
  return Ok();
}

void archiveSession::sendEvent(const std::optional<std::string>& codecs, bool seeked,
                               std::string_view event, double duration, std::string_view error) {
  // Empty, zero and false values are left out, so a client reads a missing key as "not so". An
  // event with codecs alone announces a new init.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (codecs && !codecs->empty()) j["codecs"] = *codecs;
  if (seeked) j["seeked"] = true;
  if (!event.empty()) j["event"] = event;
  if (duration != 0) j["duration"] = duration;
  if (!error.empty()) j["error"] = error;
  // The reading loop can report a bad time while the stream is sending, and both go through this
  // lock.
  std::lock_guard lock(writeMu_);
  (void)conn_->WriteText(j.dump());
}

Status archiveSession::sendBinary(std::span<const uint8_t> data) {
  std::lock_guard lock(writeMu_);
  return conn_->Write(ws::MessageType::Binary, std::as_bytes(data));
}

std::shared_ptr<playbackHandlers> newPlaybackHandlers(const handlers& h) {
  auto p = std::make_shared<playbackHandlers>();
  p->log = h.log;
  p->cameraGroups = h.store;
  storage::SegmentStore* store = h.store;
  storage::FileStore* files = h.fileStore;
  p->src.listFrom = [store](const Context& ctx, const UUID& camera, Time from, int limit) {
    return store->ListSegmentsFrom(ctx, camera, from, limit);
  };
  // A missing file store is reported when a segment is opened, so the handlers can be built
  // without one.
  p->src.open = [files, budget = h.budget](const std::string& key) -> Result<servedFile> {
    if (files == nullptr) return Fail("no segment file store");
    return openServedFile(*files, budget, key);
  };
  return p;
}

void playbackHandlers::playbackMSE(http::ResponseWriter& w, http::Request& r) const {
  std::optional<UUID> camera = pathUUID(w, r, "id");
  // No status is written here; the checks up to the upgrade leave the response to the helpers they
  // call.
  if (!camera) return;
  if (!checkCameraAccess(*this, *cameraGroups, w, r, *camera)) return;
  auto conn = ws::Upgrade(w, r);
  if (!conn) return upgradeFailed(w, "playback-mse: ws upgrade", conn.error());
  {
    // The inner scope destroys the session, which joins its stream, before the connection is
    // closed below.
    archiveSession session(*camera, *conn, src, log);
    session.run(r.Ctx());
  }
  (*conn)->Close();
}

}  // namespace nvr::api
