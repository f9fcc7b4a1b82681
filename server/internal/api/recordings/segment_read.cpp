/*
 * Opens a segment's file for a client, either from the local store or by an internal HTTP request
 * to a peer. Both ways take a place in the descriptor budget first and return it in the same
 * struct as the file or response, so the two are held together.
 */
#include "server/internal/api/recordings/segment_read.h"

#include <fmt/format.h>

namespace nvr::api {

Result<servedFile> openServedFile(storage::FileStore& files, net::DescriptorBudget* budget,
                                  std::string_view key) {
  servedFile out;
  if (budget != nullptr) {
    // Taken before the open, so a full budget fails without touching storage; if the open fails,
    // the lease goes with `out`.
    out.place = budget->TakeExtra();
    if (!out.place) return Fail(ErrNoDescriptorRoom);
  }
  auto file = files.Open(key);
  if (!file) return Fail(file.error());
  out.file = std::move(*file);
  return out;
}

Result<peerSegment> fetchPeerSegment(const internalPeers& peers, net::DescriptorBudget* budget,
                                     const Context& ctx, const peerSegmentRequest& want) {
  net::BudgetLease place;
  if (budget != nullptr) {
    place = budget->TakeExtra();
    if (!place) return Fail(ErrNoDescriptorRoom);
  }
  Result<http::ClientRequest> req = peers.newInternalRequest(
      want.method, want.addr, fmt::format("/internal/segments/{}/file", want.segmentID));
  if (!req) return Fail(req.error());
  // Without this header the peer is asked for the whole file.
  if (!want.range.empty()) req->headers.Set("Range", want.range);
  req->body_read_timeout = want.pieceLimit;
  Result<http::ClientResponse> resp = peers.send(ctx, std::move(*req));
  if (!resp) return Fail(resp.error());
  return peerSegment{.place = std::move(place), .resp = std::move(*resp)};
}

}  // namespace nvr::api
