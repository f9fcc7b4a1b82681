#pragma once

// Segment files opened for clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/internal/api/cluster/peer_client.h"
#include "server/internal/storage/file_store.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/net/descriptor_budget.h"

namespace nvr::api {

// A segment's file open to serve a client, and its place in the descriptor
// budget, given back once the file is closed.
struct servedFile {
  net::BudgetLease place;
  std::unique_ptr<storage::FileReader> file;
};

// The clients' part of the descriptor budget is full.
inline const Error ErrNoDescriptorRoom = Error::Fixed("too many open files for clients");

// Every file a client's request opens takes a place first (a null budget
// counts nothing); a failure is storage's error, or ErrNoDescriptorRoom.
Result<servedFile> openServedFile(storage::FileStore& files, net::DescriptorBudget* budget,
                                  std::string_view key);

// A segment file of a peer as it arrives, and the place its socket holds in
// the descriptor budget, given back after the socket is done with.
struct peerSegment {
  net::BudgetLease place;
  http::ClientResponse resp;
};

struct peerSegmentRequest {
  std::string_view method = "GET";  // or "HEAD"
  std::string_view addr;            // the peer's API address
  int64_t segmentID = 0;
  std::string range;  // the Range header passed on; empty for none
  // Each piece of the body must arrive within it, so a peer that stops
  // sending without closing gives back the client's request and the socket.
  std::chrono::milliseconds pieceLimit{0};
};

// Asks the peer for a segment's file once the socket takes a place in the
// budget (a null budget counts nothing), as a file opened for a client
// would; a failure is the client's error, or ErrNoDescriptorRoom.
Result<peerSegment> fetchPeerSegment(const internalPeers& peers, net::DescriptorBudget* budget,
                                     const Context& ctx, const peerSegmentRequest& want);

}  // namespace nvr::api
