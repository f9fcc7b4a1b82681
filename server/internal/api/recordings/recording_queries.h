#pragma once

// What has been recorded of a camera anywhere in the cluster: this node's
// store, asked together with every live peer, merged into one answer. Every
// query also says whether the answer is partial (a peer or the local listing
// failed, or a listing was cut); none fails because of a peer.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/api/cluster/peer_client.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/storage/segments.h"
#include "server/pkg/models/node.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/context.h"
#include "server/platform/core/time.h"

namespace nvr::api {

using storage::TimeSpan;

// A window listing's cap on every source (the store here, each peer there).
inline constexpr int kSegmentListCap = 5000;
// The longest listing from a time.
inline constexpr int kSegmentsFromMax = 100;
// The first window of a windowed listing, and the shortest one it splits.
inline constexpr std::chrono::hours kListWindow{1};
inline constexpr std::chrono::seconds kMinListWindow{60};
// Segments closer than this join into one stretch of a timeline.
inline constexpr std::chrono::seconds kTimelineGap{2};

// One segment of a cluster-wide listing and the node that holds it.
struct clusterSeg {
  models::Segment seg;
  models::UUID nodeID;
  std::string apiAddr;  // empty for a segment of this node
};

// One peer's answer to a listing.
struct peerSegs {
  models::Node node;
  std::vector<models::Segment> segs;
};

// The earliest start and the latest end; either unset.
struct recordingBounds {
  std::optional<Time> earliest;
  std::optional<Time> latest;
};

template <class T>
struct clusterAnswer {
  T value;
  bool partial = false;
};

struct cappedSegments {
  std::vector<clusterSeg> segs;
  bool partial = false;
  bool capped = false;
};

// Stable sort by start (this node first, then peers in fan-out order), then
// keeps a segment only when it ends later than every one kept before it: a
// segment seen twice, or lying within a longer one, goes.
void mergeClusterSegments(std::vector<clusterSeg>& segs);
// Sorted by start, each span beginning more than `gap` after the end of the
// one before it.
std::vector<TimeSpan> mergeSpans(std::vector<TimeSpan> spans, std::chrono::nanoseconds gap);

// One window of the windowed listing.
struct window {
  Time from;
  Time to;
};

// The cluster-wide recording queries over this node's segment index and its
// peers.
struct clusterRecordings : base {
  models::UUID nodeID;
  storage::SegmentStore* segments = nullptr;
  const internalPeers* peers = nullptr;

  // The segments of one peer: window mode with limit 0, else the first
  // `limit` that end after from.
  Result<std::vector<models::Segment>> fetchPeerSegments(const Context& ctx,
                                                         std::string_view baseURL, Time from,
                                                         int limit, const models::UUID& cameraID,
                                                         Time to) const;
  Result<recordingBounds> fetchPeerRange(const Context& ctx, const models::Node& peer,
                                         const models::UUID& cameraID) const;
  Result<std::vector<TimeSpan>> fetchPeerTimeline(const Context& ctx, const models::Node& peer,
                                                  const models::UUID& cameraID, Time from,
                                                  Time to) const;

  // The local rows (or the local failure, which only makes it partial) and
  // every peer's listing, merged.
  template <class PerPeer>
  clusterAnswer<std::vector<clusterSeg>> gatherClusterSegments(
      const Context& ctx, const Result<std::vector<models::Segment>>& local,
      PerPeer&& listPeer) const {
    std::vector<clusterSeg> all;
    if (local) {
      for (const models::Segment& s : *local) all.push_back({s, nodeID, ""});
    }
    auto [answers, partial] =
        fanoutPeers<peerSegs>(ctx, *peers, log, "segments",
                              [&](const Context& c, const models::Node& peer) -> Result<peerSegs> {
                                Result<std::vector<models::Segment>> segs = listPeer(c, peer);
                                if (!segs) return Fail(segs.error());
                                return peerSegs{peer, std::move(*segs)};
                              });
    for (peerSegs& a : answers) {
      for (models::Segment& s : a.segs) all.push_back({std::move(s), a.node.ID, a.node.APIAddress});
    }
    mergeClusterSegments(all);
    return {std::move(all), partial || !local};
  }

  // Every source's segments overlapping [from, to), each source cut at
  // kSegmentListCap; capped when a source was cut.
  cappedSegments clusterListSegmentsCapped(const Context& ctx, Time from, Time to,
                                           const models::UUID& cameraID) const;
  // Partial also when capped.
  clusterAnswer<std::vector<clusterSeg>> clusterListSegments(const Context& ctx, Time from, Time to,
                                                             const models::UUID& cameraID) const;
  // Any length of range, hour by hour, halving a window that was capped.
  clusterAnswer<std::vector<clusterSeg>> clusterListSegmentsWindowed(
      const Context& ctx, Time from, Time to, const models::UUID& cameraID) const;
  // The first `limit` segments of the cluster that end after from.
  clusterAnswer<std::vector<clusterSeg>> clusterListSegmentsFrom(
      const Context& ctx, Time from, int limit, const models::UUID& cameraID) const;
  // A failure of the local store is the error; no peer is asked then.
  Result<clusterAnswer<recordingBounds>> clusterRecordingRange(const Context& ctx,
                                                               const models::UUID& cameraID) const;
  Result<clusterAnswer<std::vector<TimeSpan>>> clusterTimeline(const Context& ctx, Time from,
                                                               Time to,
                                                               const models::UUID& cameraID,
                                                               std::chrono::nanoseconds gap) const;
};

}  // namespace nvr::api
