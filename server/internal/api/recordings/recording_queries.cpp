/*
 * Answers cluster-wide questions about a camera's recordings by joining the local segment store's
 * rows with the JSON replies of the peers. Each query reads the store first, then fans out to the
 * peers through the fetch functions and merges what came back. Segment listings treat a store
 * failure as a partial answer, while the range and the timeline return it before any peer is
 * asked. The windowed listing runs the capped one over short windows, halves those that were cut,
 * and merges the gathered pieces once more. The queries are const and keep nothing between calls.
 */
#include "server/internal/api/recordings/recording_queries.h"

#include <algorithm>

namespace nvr::api {

namespace {

// A zero time stands for no recording. Left as a real time it would be compared with the peers'
// bounds in clusterRecordingRange and win as the earliest.
std::optional<Time> optionalTime(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// The first JSON value of a peer's reply as T.
template <class T>
Result<T> decodeFirst(std::string_view body) {
  Result<models::Json> v = json::Decode(body);
  if (!v) return Fail(v.error());
  try {
    // get throws when the JSON has another shape than T, such as an object where a list is
    // expected. The catch turns that into a failed Result, so a malformed reply is handled like
    // any other failed fetch.
    return v->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

// A time of a range reply: RFC 3339 text or null.
Result<std::optional<Time>> rangeField(const models::Json& obj, std::string_view key) {
  const models::Json* f = obj.is_object() ? models::detail::Find(obj, key) : nullptr;
  // A missing key, a null and an obj that is no object all give an unset bound, not a failure.
  // Only a value that is present but is not a readable time fails.
  if (f == nullptr || f->is_null()) return std::optional<Time>();
  if (!f->is_string()) return Fail(fmt::format("{}: expected a time", key));
  Result<Time> t = ParseTime(f->get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  return std::optional<Time>(*t);
}

}  // namespace

// Compacts in place: the slots before `kept` hold the survivors, and `latest` is the greatest end
// among them.
void mergeClusterSegments(std::vector<clusterSeg>& segs) {
  std::ranges::stable_sort(segs, {}, [](const clusterSeg& s) { return s.seg.StartTime; });
  size_t kept = 0;
  Time latest = kZeroTime;
  for (clusterSeg& s : segs) {
    // Starts are in order, so a segment ending no later than `latest` lies within a kept one.
    // After 0-100, both 10-20 and 30-40 go. The test on `kept` lets the first segment in whatever
    // its end, since `latest` means nothing before that.
    if (kept > 0 && s.seg.EndTime <= latest) continue;
    latest = kept == 0 ? s.seg.EndTime : std::max(latest, s.seg.EndTime);
    // Until something is dropped, s is already in its slot, and moving a string onto itself would
    // leave its value unspecified.
    if (&segs[kept] != &s) segs[kept] = std::move(s);
    ++kept;
  }
  segs.resize(kept);
}

std::vector<TimeSpan> mergeSpans(std::vector<TimeSpan> spans, std::chrono::nanoseconds gap) {
  std::vector<TimeSpan> out;
  if (spans.empty()) return out;
  std::ranges::sort(spans, {}, &TimeSpan::Start);
  out.push_back(spans.front());
  for (size_t i = 1; i < spans.size(); ++i) {
    const TimeSpan& s = spans[i];
    // The comparison is strict, so a pause of exactly the gap joins: with a gap of 2 s, 0-10 and
    // 12-20 become 0-20. Overlapping spans give a negative difference and join too.
    if (s.Start - out.back().End > gap) {
      out.push_back(s);
    } else if (s.End > out.back().End) {
      // The end only grows. After 0-30, a contained 5-10 must not pull it back to 10.
      out.back().End = s.End;
    }
  }
  return out;
}

Result<std::vector<models::Segment>> clusterRecordings::fetchPeerSegments(
    const Context& ctx, std::string_view baseURL, Time from, int limit,
    const models::UUID& cameraID, Time to) const {
  std::string path =
      fmt::format("/internal/segments?camera_id={}&from={}", cameraID.String(), wireTime(from));
  // A positive limit selects the peer's listing from a time, and `to` is then not sent at all.
  if (limit > 0) {
    path += fmt::format("&limit={}", limit);
  } else {
    path += "&to=" + wireTime(to);
  }
  Result<std::string> body = peerQuery(ctx, *peers, baseURL, path, kPeerListCap);
  if (!body) return Fail(body.error());
  Result<std::vector<models::Segment>> segs = decodeFirst<std::vector<models::Segment>>(*body);
  if (!segs) return Fail(Wrap("decode segments", segs.error()));
  return segs;
}

Result<recordingBounds> clusterRecordings::fetchPeerRange(const Context& ctx,
                                                          const models::Node& peer,
                                                          const models::UUID& cameraID) const {
  Result<std::string> body =
      peerQuery(ctx, *peers, peer.APIAddress,
                "/internal/recording-range?camera_id=" + cameraID.String(), kPeerRangeCap);
  if (!body) return Fail(body.error());
  Result<models::Json> v = decodeFirst<models::Json>(*body);
  if (!v) return Fail(v.error());
  // rangeField takes a non-object for an unset bound, so without this check a reply such as a list
  // would pass as a peer with no recordings.
  if (!v->is_object()) return Fail("recording range: expected an object");
  Result<std::optional<Time>> earliest = rangeField(*v, "earliest");
  if (!earliest) return Fail(earliest.error());
  Result<std::optional<Time>> latest = rangeField(*v, "latest");
  if (!latest) return Fail(latest.error());
  return recordingBounds{*earliest, *latest};
}

Result<std::vector<TimeSpan>> clusterRecordings::fetchPeerTimeline(const Context& ctx,
                                                                   const models::Node& peer,
                                                                   const models::UUID& cameraID,
                                                                   Time from, Time to) const {
  // The gap is not part of the request. clusterTimeline applies its own gap to the spans that come
  // back, which can join them further but never separate them.
  std::string path = fmt::format("/internal/timeline?camera_id={}&from={}&to={}", cameraID.String(),
                                 wireTime(from), wireTime(to));
  Result<std::string> body = peerQuery(ctx, *peers, peer.APIAddress, path, kPeerListCap);
  if (!body) return Fail(body.error());
  return decodeFirst<std::vector<TimeSpan>>(*body);
}

cappedSegments clusterRecordings::clusterListSegmentsCapped(const Context& ctx, Time from, Time to,
                                                            const models::UUID& cameraID) const {
  Result<std::vector<models::Segment>> local =
      segments->ListSegments(ctx, cameraID, from, to, kSegmentListCap);
  // A full list counts as cut, because exactly 5000 rows look the same as the start of a longer
  // list. The flag is atomic so that the peer calls below may set it concurrently.
  std::atomic<bool> capped = local && local->size() >= size_t(kSegmentListCap);
  auto [segs, partial] = gatherClusterSegments(
      ctx, local,
      [&](const Context& c, const models::Node& peer) -> Result<std::vector<models::Segment>> {
        auto got = fetchPeerSegments(c, peer.APIAddress, from, 0, cameraID, to);
        if (got && got->size() >= size_t(kSegmentListCap)) capped = true;
        return got;
      });
  log.Debug("cluster list-segments", {{"camera_id", cameraID.String()},
                                      {"local", local ? int64_t(local->size()) : int64_t(0)},
                                      {"total", int64_t(segs.size())},
                                      {"partial", partial}});
  // `capped` was judged on each source's own list before merging. Two nodes with 3000 rows each
  // can give 6000 segments without being capped.
  return {std::move(segs), partial, capped.load()};
}

clusterAnswer<std::vector<clusterSeg>> clusterRecordings::clusterListSegments(
    const Context& ctx, Time from, Time to, const models::UUID& cameraID) const {
  cappedSegments got = clusterListSegmentsCapped(ctx, from, to, cameraID);
  if (got.capped) {
    log.Warn(
        "cluster list-segments truncated: range too wide",
        {{"camera_id", cameraID.String()}, {"from", from}, {"to", to}, {"limit", kSegmentListCap}});
  }
  return {std::move(got.segs), got.partial || got.capped};
}

clusterAnswer<std::vector<clusterSeg>> clusterRecordings::clusterListSegmentsWindowed(
    const Context& ctx, Time from, Time to, const models::UUID& cameraID) const {
  // The earliest window on top.
  std::vector<window> stack;
  // Windows are cut backwards from `to`, so the short remainder is the earliest: 10:00 to 13:20
  // gives three full hours and then 10:00-10:20, pushed last and listed first. When `to` is not
  // after `from` nothing is pushed, and the answer is empty and complete.
  for (Time end = to; end > from;) {
    Time start = std::max(end - std::chrono::duration_cast<Time::duration>(kListWindow), from);
    stack.push_back({start, end});
    end = start;
  }
  std::vector<clusterSeg> gathered;
  bool partial = false;
  while (!stack.empty()) {
    // Windows are still waiting on the stack here, so the answer is partial whatever was gathered.
    if (ctx.Done()) {
      mergeClusterSegments(gathered);
      return {std::move(gathered), true};
    }
    // A copy, because the split below overwrites the top of the stack before it reads w.from.
    window w = stack.back();
    cappedSegments got = clusterListSegmentsCapped(ctx, w.from, w.to, cameraID);
    partial = partial || got.partial;
    // The cut rows are dropped and both halves asked again. The later half replaces the window and
    // the earlier goes on top, which keeps the listing in time order. A window of 60 s or less is
    // not split, so an hour can shrink to 56.25 s, by way of 112.5 s.
    if (got.capped && w.to - w.from > kMinListWindow) {
      Time mid = w.from + (w.to - w.from) / 2;
      stack.back() = {mid, w.to};
      stack.push_back({w.from, mid});
      continue;
    }
    if (got.capped) {
      log.Warn("cluster list-segments windowed: truncated at minimum window",
               {{"camera_id", cameraID.String()},
                {"from", w.from},
                {"to", w.to},
                {"limit", kSegmentListCap}});
      partial = true;
    }
    std::ranges::move(got.segs, std::back_inserter(gathered));
    stack.pop_back();
  }
  // A segment that crosses a window boundary was listed by both windows; this merge leaves it
  // once.
  mergeClusterSegments(gathered);
  log.Debug("cluster list-segments windowed", {{"camera_id", cameraID.String()},
                                               {"from", from},
                                               {"to", to},
                                               {"total", int64_t(gathered.size())},
                                               {"partial", partial}});
  return {std::move(gathered), partial};
}

clusterAnswer<std::vector<clusterSeg>> clusterRecordings::clusterListSegmentsFrom(
    const Context& ctx, Time from, int limit, const models::UUID& cameraID) const {
  Result<std::vector<models::Segment>> local =
      segments->ListSegmentsFrom(ctx, cameraID, from, limit);
  auto got = gatherClusterSegments(ctx, local, [&](const Context& c, const models::Node& peer) {
    // The empty Time is never sent as long as `limit` is above 0. Callers must keep to that, since
    // 0 would switch fetchPeerSegments to window mode.
    return fetchPeerSegments(c, peer.APIAddress, from, limit, cameraID, Time());
  });
  // Each source may return up to `limit` rows of its own, so three nodes with a limit of 100 can
  // give 300 before this cut.
  if (got.value.size() > size_t(limit)) got.value.resize(size_t(limit));
  log.Debug("cluster list-segments-from", {{"camera_id", cameraID.String()},
                                           {"limit", limit},
                                           {"total", int64_t(got.value.size())},
                                           {"partial", got.partial}});
  return got;
}

Result<clusterAnswer<recordingBounds>> clusterRecordings::clusterRecordingRange(
    const Context& ctx, const models::UUID& cameraID) const {
  Result<TimeSpan> local = segments->RecordingRange(ctx, cameraID);
  if (!local) return Fail(local.error());
  auto [answers, partial] = fanoutPeers<recordingBounds>(
      ctx, *peers, log, "recording-range", [&](const Context& c, const models::Node& peer) {
        return fetchPeerRange(c, peer, cameraID);
      });
  recordingBounds b{optionalTime(local->Start), optionalTime(local->End)};
  for (const recordingBounds& a : answers) {
    // The two bounds are taken independently, so the earliest may come from one node and the
    // latest from another. An unset bound loses to any set one.
    if (a.earliest && (!b.earliest || *a.earliest < *b.earliest)) b.earliest = a.earliest;
    if (a.latest && (!b.latest || *a.latest > *b.latest)) b.latest = a.latest;
  }
  log.Debug("cluster recording-range",
            {{"camera_id", cameraID.String()},
             {"peers", int64_t(peers->peers().size())},
             {"earliest", b.earliest ? FormatRFC3339(*b.earliest) : std::string()},
             {"latest", b.latest ? FormatRFC3339(*b.latest) : std::string()},
             {"partial", partial}});
  return clusterAnswer<recordingBounds>{b, partial};
}

Result<clusterAnswer<std::vector<TimeSpan>>> clusterRecordings::clusterTimeline(
    const Context& ctx, Time from, Time to, const models::UUID& cameraID,
    std::chrono::nanoseconds gap) const {
  Result<std::vector<TimeSpan>> local = segments->Timeline(ctx, cameraID, from, to, gap);
  if (!local) return Fail(local.error());
  auto [answers, partial] = fanoutPeers<std::vector<TimeSpan>>(
      ctx, *peers, log, "timeline", [&](const Context& c, const models::Node& peer) {
        return fetchPeerTimeline(c, peer, cameraID, from, to);
      });
  size_t localSpans = local->size();
  std::vector<TimeSpan> all = std::move(*local);
  for (std::vector<TimeSpan>& a : answers) std::ranges::move(a, std::back_inserter(all));
  // Spans of different nodes can touch or overlap even though each list was joined on its own:
  // 0-10 here and 11-20 on a peer become 0-20 with a gap of 2 s.
  std::vector<TimeSpan> merged = mergeSpans(std::move(all), gap);
  log.Debug("cluster timeline", {{"camera_id", cameraID.String()},
                                 {"local_spans", int64_t(localSpans)},
                                 {"peers", int64_t(peers->peers().size())},
                                 {"merged_spans", int64_t(merged.size())},
                                 {"partial", partial}});
  return clusterAnswer<std::vector<TimeSpan>>{std::move(merged), partial};
}

}  // namespace nvr::api
