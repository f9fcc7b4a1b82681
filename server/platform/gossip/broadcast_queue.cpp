/*
 * Keeps the broadcasts waiting to ride on outgoing packets and retires each after enough
 * transmits. Queue adds one and drops those it replaces, and Get picks what fits into a packet.
 * Both collect on_finished callbacks under the lock and run them after releasing it, so a callback
 * may use the queue again.
 */
#include "server/platform/gossip/broadcast_queue.h"

#include <algorithm>
#include <cmath>

namespace nvr::gossip {

BroadcastQueue::BroadcastQueue(int retransmit_mult, std::function<int()> num_nodes)
    : mult_(retransmit_mult), numNodes_(std::move(num_nodes)) {}

int BroadcastQueue::RetransmitLimit(int mult, int num_nodes) {
  // With mult 4, 9 nodes give 4 x 1 = 4 and 10 nodes give 4 x 2 = 8; an empty cluster still gets
  // mult.
  int scale = int(std::ceil(std::log10(double(std::max(num_nodes, 0)) + 1)));
  return mult * std::max(scale, 1);
}

void BroadcastQueue::Queue(Broadcast b) {
  std::vector<std::function<void()>> finished;
  {
    std::lock_guard lock(mu_);
    if (b.invalidates) {
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->b.invalidates == b.invalidates) {
          if (it->b.on_finished) finished.push_back(std::move(it->b.on_finished));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
    items_.push_back(Item{std::move(b), 0, nextId_++});
  }
  for (auto& f : finished) f();
}

std::vector<Bytes> BroadcastQueue::Get(size_t overhead, size_t limit) {
  std::vector<Bytes> out;
  std::vector<std::function<void()>> finished;
  // Asked outside the lock: the callback may read a member list that is
  // itself guarded.
  int maxTransmits = RetransmitLimit(mult_, numNodes_ ? numNodes_() : 1);
  {
    std::lock_guard lock(mu_);
    // List iterators stay valid when other items are erased, so the loop below can erase as it
    // goes.
    std::vector<std::list<Item>::iterator> order;
    for (auto it = items_.begin(); it != items_.end(); ++it) order.push_back(it);
    std::stable_sort(order.begin(), order.end(), [](auto a, auto b) {
      return a->transmits != b->transmits ? a->transmits < b->transmits : a->id > b->id;
    });
    size_t used = 0;
    for (auto it : order) {
      size_t cost = overhead + it->b.msg.size();
      // Skips without stopping, since a smaller message further on may still fit.
      if (used + cost > limit) continue;
      used += cost;
      out.push_back(it->b.msg);
      if (++it->transmits >= maxTransmits) {
        if (it->b.on_finished) finished.push_back(std::move(it->b.on_finished));
        items_.erase(it);
      }
    }
  }
  for (auto& f : finished) f();
  return out;
}

size_t BroadcastQueue::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Drops the items without calling their on_finished.
void BroadcastQueue::Reset() {
  std::lock_guard lock(mu_);
  items_.clear();
}

}  // namespace nvr::gossip
