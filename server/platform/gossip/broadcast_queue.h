#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/platform/gossip/types.h"

namespace nvr::gossip {

struct Broadcast {
  Bytes msg;
  // A newer broadcast with the same key replaces one still queued (membership
  // messages about one member); user broadcasts have none.
  std::optional<std::string> invalidates;
  // Called once when the broadcast reached its retransmit limit or was
  // replaced; never with the queue's lock held.
  std::function<void()> on_finished;
};

// Broadcasts piggy-backed on outgoing packets, each sent a bounded number of
// times: mult × ceil(log10(n + 1)) for n members. Thread-safe.
class BroadcastQueue {
 public:
  BroadcastQueue(int retransmit_mult, std::function<int()> num_nodes);

  void Queue(Broadcast b);
  // The broadcasts that fit in `limit` bytes when each costs `overhead` more
  // than its size, fewest transmits first (newest first among equals). Each one
  // returned counts a transmit.
  std::vector<Bytes> Get(size_t overhead, size_t limit);
  size_t Len() const;
  void Reset();

  static int RetransmitLimit(int mult, int num_nodes);

 private:
  struct Item {
    Broadcast b;
    int transmits = 0;
    uint64_t id = 0;
  };
  const int mult_;
  std::function<int()> numNodes_;
  mutable std::mutex mu_;
  std::list<Item> items_;
  uint64_t nextId_ = 0;
};

}  // namespace nvr::gossip
