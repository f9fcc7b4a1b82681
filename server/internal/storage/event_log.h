#pragma once

// The replicated event log and the sync position of each peer. Nothing is
// ErrNotFound here: a peer never pulled reads as 0. The event lists may be
// absent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/storage/results.h"

namespace nvr::storage {

// An event over models::kMaxEventBytes, refused by both appends: compared by identity.
extern const Error ErrEventTooLarge;

// The log kept whatever peers send: past this many events, or this many bytes
// of their types and payloads, the oldest go, whoever their origins are (the
// numbers this node gives are kept apart from the log). A peer that had not
// pulled them by then never gets them. Checked at the first append after the
// store opens, then once kEventTrimEvery events or kEventTrimBytes of them
// were appended since the last check: once an append has returned, the log
// holds at most 999 events and less than 32 MiB beyond the bound.
inline constexpr int64_t kMaxLogEvents = 500000;
inline constexpr int64_t kMaxLogBytes = int64_t(512) << 20;
inline constexpr int kEventTrimEvery = 1000;
inline constexpr int64_t kEventTrimBytes = int64_t(32) << 20;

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
  virtual Result<MaybeList<models::ClusterEvent>> ListEventsBefore(const Context& ctx,
                                                                   int64_t before, int limit) = 0;
  virtual Result<MaybeList<models::ClusterEvent>> ListEventsSince(const Context& ctx, int64_t after,
                                                                  int limit) = 0;
  // A page for a peer that pulls: the events after `after`, at most `limit`,
  // and only while their types and payloads stay within `maxBytes` (the first
  // always comes). Events over models::kMaxEventBytes (stored before that
  // bound) are left out: no peer would store them.
  virtual Result<std::vector<models::ClusterEvent>> ListSyncPage(const Context& ctx, int64_t after,
                                                                 int limit, size_t maxBytes) = 0;
  // The events whose compaction key (models::CompactKey) is `key`, created
  // at `from` or later, and possibly some of up to a second before it (stored
  // times compare as text); in local order. Reads the index of keys, not the log.
  virtual Result<std::vector<models::ClusterEvent>> ListEventsOfKeyFrom(const Context& ctx,
                                                                        std::string_view key,
                                                                        Time from) = 0;
  virtual Result<int64_t> MaxLocalID(const Context& ctx) = 0;
  virtual Status SetPeerSyncID(const Context& ctx, const models::UUID& peerID,
                               int64_t lastLocalID) = 0;
};

}  // namespace nvr::storage
