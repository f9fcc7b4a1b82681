#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nvr::net {

class DescriptorBudget;

// What holds a connection's place: asked to close it when a newer connection
// needs the room.
class BudgetHolder {
 public:
  virtual ~BudgetHolder() = default;
  // Any thread, never under the budget's lock; must not block.
  virtual void GiveWay() = 0;
};

// One descriptor's place in a budget, given back when the lease is released or
// destroyed. A lease whose place was given away releases nothing. Move-only;
// one thread at a time.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(BudgetLease&& o) noexcept;
  BudgetLease& operator=(BudgetLease&& o) noexcept;
  ~BudgetLease();

  // False for a refused place (and a default lease).
  explicit operator bool() const { return budget_ != nullptr; }
  // The holder proved who sent it: it leaves the unproven share and is asked
  // to give way no longer. Where the proven share is full it stays unproven.
  void Prove();
  // While busy, a holder is never asked to give way: a request of its is
  // being served.
  void SetBusy(bool busy);
  void Release();

 private:
  friend class DescriptorBudget;
  BudgetLease(std::shared_ptr<DescriptorBudget> budget, uint64_t id)
      : budget_(std::move(budget)), id_(id) {}

  std::shared_ptr<DescriptorBudget> budget_;
  uint64_t id_ = 0;
};

// The descriptors that clients may hold, kept under the process's open-file
// limit so that what is left over (recording files, the database, camera
// sockets) is never taken by a client.
//
// A new connection is unproven: unproven connections share a bounded part
// of the budget, and one client address a bounded part of that. A connection
// that meets either bound is not refused: the oldest idle unproven
// connection of its own address (at the per-address bound) or of the address
// holding the most (at the share's bound) gives way, so a user behind the
// same NAT or proxy as a flood still gets in and proves itself. Proven
// connections and the files served to them take the rest; when that is full,
// the oldest idle proven connection (a kept-alive one between requests)
// gives way, as servers reuse keep-alive connections when they run short.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
 public:
  struct Limits {
    size_t total = 0;     // every place
    size_t unproven = 0;  // of which unproven connections; below total
    size_t unproven_per_client = 0;
  };
  enum class Cap {
    kTotal,              // the whole budget
    kUnproven,           // the unproven share
    kUnprovenPerClient,  // one address's part of the unproven share
  };
  // A connection refused, or closed to make room, by a cap.
  struct Shed {
    Cap cap;
    std::string_view host;
    bool refused;  // else closed
  };
  using ShedFunc = std::function<void(const Shed&)>;
  struct Counts {
    size_t held = 0;      // places taken
    size_t unproven = 0;  // of which unproven connections
    uint64_t refused = 0;
    uint64_t closed = 0;  // connections that gave way
  };

  static std::shared_ptr<DescriptorBudget> Make(Limits limits, ShedFunc onShed = {});
  DescriptorBudget(Limits limits, ShedFunc onShed);

  const Limits& Bounds() const { return limits_; }
  // A place for a connection just accepted from `host` (an address without
  // the port); an empty lease when no room can be made.
  BudgetLease Admit(const std::string& host, std::weak_ptr<BudgetHolder> holder);
  // A place for one more descriptor of a proven client (a file opened to
  // serve its request); never given away. Empty when the budget is full.
  BudgetLease TakeExtra();
  Counts Snapshot() const;

 private:
  friend class BudgetLease;
  struct Entry {
    std::string host;
    std::weak_ptr<BudgetHolder> holder;
    bool proven = false;
    bool busy = false;
  };
  // A connection to close, or a refusal, to tell once the lock is let go.
  struct Victim {
    std::shared_ptr<BudgetHolder> holder;  // null for a refusal
    Cap cap;
    std::string host;
    bool refused = false;
  };
  using Victims = std::vector<Victim>;

  void prove(uint64_t id);
  void setBusy(uint64_t id, bool busy);
  void release(uint64_t id);

  // Under mu_.
  bool evictUnproven(const std::string& host, Cap cap, Victims& victims);
  bool evictIdleProven(Victims& victims);
  void evict(std::map<uint64_t, Entry>::iterator it, Cap cap, Victims& victims);
  void drop(std::map<uint64_t, Entry>::iterator it);  // forgets a place, given back or away
  void addUnproven(uint64_t id, const std::string& host);
  void removeUnproven(uint64_t id, const std::string& host);
  size_t provenRoom() const { return limits_.total - limits_.unproven; }
  // Proven connections and extras: every place an unproven connection does not hold.
  size_t proven() const { return entries_.size() - unproven_; }
  // Outside mu_.
  void report(Victims& victims);

  const Limits limits_;
  const ShedFunc onShed_;
  mutable std::mutex mu_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, Entry> entries_;  // ids grow: the first is the oldest
  std::unordered_map<std::string, std::set<uint64_t>> unprovenByHost_;
  std::set<std::pair<size_t, std::string>> hostsByUnproven_;  // (count, host)
  std::set<uint64_t> idleProven_;                             // proven connections, not busy
  size_t unproven_ = 0;
  uint64_t refused_ = 0, closed_ = 0;
};

}  // namespace nvr::net
