#pragma once

// The replicated event log and the sync position of each peer. Nothing is
// ErrNotFound here: a peer never pulled reads as 0. The event lists may be
// absent.

#include <cstdint>
#include <string>
#include <vector>

#include "server/internal/storage/results.h"

namespace nvr::storage {

class EventLogStore {
 public:
  virtual ~EventLogStore() = default;
  // Gives the event the next sequence number of its origin; sets Seq and LocalID.
  virtual Status AppendEvent(const Context& ctx, models::ClusterEvent& ev) = 0;
  // True when the event was new; an event already held changes nothing.
  virtual Result<bool> AppendRemoteEvent(const Context& ctx, const models::ClusterEvent& ev) = 0;
  virtual Result<int64_t> DeleteEventsByLocalIDs(const Context& ctx,
                                                 const std::vector<int64_t>& localIDs) = 0;
  // 0 for a peer never pulled.
  virtual Result<int64_t> GetPeerSyncID(const Context& ctx, const models::UUID& peerID) = 0;
  // The local id of the row that holds each origin's highest sequence number.
  // The next local event of an origin is numbered after that row, so deleting
  // it would hand the number out again.
  virtual Result<std::vector<int64_t>> HighestSeqLocalIDs(const Context& ctx) = 0;
  virtual Result<MaybeList<models::ClusterEvent>> ListEventsBefore(const Context& ctx,
                                                                   int64_t before, int limit) = 0;
  virtual Result<MaybeList<models::ClusterEvent>> ListEventsSince(const Context& ctx, int64_t after,
                                                                  int limit) = 0;
  // The events of the given types created at `from` or later, and possibly
  // some of up to a second before it (stored times compare as text); in
  // local order.
  virtual Result<std::vector<models::ClusterEvent>> ListEventsOfTypesFrom(
      const Context& ctx, const std::vector<std::string>& types, Time from) = 0;
  virtual Result<int64_t> MaxLocalID(const Context& ctx) = 0;
  virtual Status SetPeerSyncID(const Context& ctx, const models::UUID& peerID,
                               int64_t lastLocalID) = 0;
};

}  // namespace nvr::storage
