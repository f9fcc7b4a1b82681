#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nvr::net {

class DescriptorBudget;

// How long a proven holder keeps its place: for a request, or for a session
// (a live socket, a relay reader), which also takes a place of the budget's
// long-lived share.
enum class Life { kShort, kLong };

// What holds a connection's place: asked to close it when a newer connection
// needs the room.
class BudgetHolder {
 public:
  virtual ~BudgetHolder() = default;
  // Closes the connection and says so; false when it cannot give way now
  // (bytes of a request wait to be read), and another one is chosen. Any
  // thread, never under the budget's lock; must not block.
  virtual bool GiveWay() = 0;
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
  // The holder proved who sent it: it leaves the unproven share and gives
  // way only to other proven clients. False when no proven place could be
  // made (the holder stays unproven and should refuse what it was asked);
  // true for a default lease, which counts nothing. A kLong holder also
  // takes a place of the long-lived share, and is refused when that is full.
  [[nodiscard]] bool Prove(Life life = Life::kShort);
  // While busy, a holder is never asked to give way: a request of its is
  // being served.
  void SetBusy(bool busy);
  // A request of the holder was answered: an idle connection now, its grace
  // is over whatever its age.
  void Served();
  void Release();

 private:
  friend class DescriptorBudget;
  BudgetLease(std::shared_ptr<DescriptorBudget> budget, uint64_t id)
      : budget_(std::move(budget)), id_(id) {}

  std::shared_ptr<DescriptorBudget> budget_;
  uint64_t id_ = 0;
};

// Places of the long-lived share claimed for a session whose descriptors
// hold places of their own, given back when released or destroyed.
// Move-only; one thread at a time.
class LongLivedClaim {
 public:
  LongLivedClaim() = default;
  LongLivedClaim(LongLivedClaim&& o) noexcept;
  LongLivedClaim& operator=(LongLivedClaim&& o) noexcept;
  ~LongLivedClaim();

  // False for a refused claim (and a default one).
  explicit operator bool() const { return budget_ != nullptr; }
  void Release();

 private:
  friend class DescriptorBudget;
  LongLivedClaim(std::shared_ptr<DescriptorBudget> budget, std::string host, size_t places)
      : budget_(std::move(budget)), host_(std::move(host)), places_(places) {}

  std::shared_ptr<DescriptorBudget> budget_;
  std::string host_;
  size_t places_ = 0;
};

// The descriptors that clients may hold, kept under the process's open-file
// limit so that what is left over (recording files, the database, camera
// sockets) is never taken by a client.
//
// A new connection is unproven. Unproven connections may hold at most a
// bounded share of the budget, and one client address a bounded part of that.
// A connection that meets either bound, or finds the budget full, takes the
// place of the oldest idle unproven connection of its own address (at the
// per-address bound) or of the address holding the most, so a user behind
// the same NAT or proxy as a flood still gets in and proves itself. Proven
// connections and the files served to them may take every place but a small
// reserve that stays for newcomers; when they hold all of it, the oldest idle
// proven connection (a kept-alive one between requests) gives way to a
// proof or a file, as servers reuse keep-alive connections when they run
// short. An address that holds more proven places than the reserve has is
// no newcomer: it never takes the reserve, nor the last places of the
// unproven share, which stay for the others; at either bound its new
// connection takes the place of its own oldest unproven one or is refused,
// so that however many connections a host reopening its keep-alives has in
// their first second, a newcomer finds a place, and its idle proven ones are
// there for the newcomer's proof. Where one address may hold only a part of the proven
// places, its proof at that part takes the place of its own oldest idle
// proven connection, or is refused. A connection younger than the grace and not yet
// served, busy, or with bytes waiting (its holder declines) is never chosen;
// with nothing to choose the newcomer is refused.
//
// Long-lived holders (live sockets, sessions, relay readers) together hold
// at most the long-lived share of the proven room, so that what is left of
// it always stays for short requests; a holder past the share is refused,
// never given room by closing another. The last places of the share are only
// for an address that holds none of it, so that while some hosts fill the
// rest a host holding nothing (another NVR, viewer or analyzer) still finds
// one.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
 public:
  struct Limits {
    size_t total = 0;     // every place
    size_t unproven = 0;  // the most unproven connections hold; below total
    size_t unproven_per_client = 0;
    // Of the unproven share, the places that an address holding more proven
    // places than the reserve never takes; at most half the share.
    size_t unproven_newcomers = 0;
    // Places proven clients never take, so that a newcomer always finds one;
    // at least one, below total.
    size_t reserve = 1;
    // The most places long-lived holders hold together; 0 (or more than the
    // proven room): the proven room.
    size_t long_lived = 0;
    // Of the long-lived share, the places only an address holding none of it
    // may take; at most half the share.
    size_t long_lived_newcomers = 0;
    // A connection this young, none of its requests answered yet (Served),
    // is taken to be still sending its first one.
    std::chrono::milliseconds grace{std::chrono::seconds(1)};
    // The most proven connections of one address, so that other addresses
    // find room while one holds many; 0 for no such part.
    size_t proven_per_client = 0;
  };
  enum class Cap {
    kTotal,              // the whole budget
    kUnproven,           // the unproven share
    kUnprovenPerClient,  // one address's part of the unproven share
    kProvenPerClient,    // one address's part of the proven places
    kLongLived,          // the long-lived share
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
    size_t idle = 0;      // proven connections between requests, which may give way
    uint64_t refused = 0;
    uint64_t closed = 0;    // connections that gave way
    size_t long_lived = 0;  // places of the long-lived share taken
  };

  static std::shared_ptr<DescriptorBudget> Make(Limits limits, ShedFunc onShed = {});
  DescriptorBudget(Limits limits, ShedFunc onShed);

  const Limits& Bounds() const { return limits_; }
  // A place for a connection just accepted from `host` (an address without
  // the port); an empty lease when no room can be made.
  BudgetLease Admit(const std::string& host, std::weak_ptr<BudgetHolder> holder);
  // A place for one more descriptor of a proven client (a file opened to
  // serve its request); never given away. Empty when no room is left beyond
  // the newcomers' reserve.
  BudgetLease TakeExtra();
  // `places` of the long-lived share for a session of `host` (empty when
  // unknown: never a newcomer) whose descriptors take their places in the
  // budget by leases of their own; empty when the share has no room for them.
  LongLivedClaim ClaimLongLived(const std::string& host, size_t places);
  Counts Snapshot() const;

 private:
  friend class BudgetLease;
  friend class LongLivedClaim;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string host;
    std::weak_ptr<BudgetHolder> holder;
    Clock::time_point since{};
    bool proven = false;
    bool busy = false;
    bool served = false;     // past its first request
    bool leaving = false;    // asked to give way, the answer not in yet
    bool longLived = false;  // holds a place of the long-lived share
  };
  using Entries = std::map<uint64_t, Entry>;  // ids grow: the first is the oldest
  using Declined = std::set<uint64_t>;        // holders that declined to give way
  // What a caller can do, decided under the lock: take its place, ask a
  // connection to give way first, or be refused by `cap`.
  struct Step {
    enum Kind { kRoom, kEvict, kRefuse } kind;
    Cap cap = Cap::kTotal;
    uint64_t victim = 0;
  };

  bool prove(uint64_t id, Life life);
  void unclaim(const std::string& host, size_t places);
  void setBusy(uint64_t id, bool busy);
  void served(uint64_t id);
  void release(uint64_t id);

  // Asks connections to give way, one at a time outside the lock, until
  // `plan` finds room and `commit` takes it (both under the lock); false, and
  // counted as a refusal, when `plan` refuses. `host` names the caller in
  // what a refusal reports.
  bool settle(const std::string& host, const std::function<Step(const Declined&)>& plan,
              const std::function<void()>& commit);

  // Under mu_.
  Step planAdmit(const std::string& host, const Declined& declined) const;
  // `host` is the proving connection's address; empty for a file.
  Step planProven(const std::string& host, const Declined& declined, bool newPlace) const;
  // The oldest unproven connection of `host`, or of the address holding the
  // most, that may be asked to give way; 0 when none.
  uint64_t unprovenCandidate(const std::string& host, const Declined& declined) const;
  uint64_t unprovenCandidate(const Declined& declined) const;
  // The oldest idle proven connection, of `host` when it is not empty.
  uint64_t idleProvenCandidate(const Declined& declined, const std::string& host = {}) const;
  bool mayGiveWay(uint64_t id, const Entry& e, const Declined& declined) const;
  void drop(Entries::iterator it);  // forgets a place, given back or away
  void addUnproven(uint64_t id, const std::string& host);
  void removeUnproven(uint64_t id, const std::string& host);
  size_t unprovenOf(const std::string& host) const;
  void addProven(const std::string& host);
  void removeProven(const std::string& host);
  // Whether `host` holds more proven places than the reserve: more than a
  // newcomer's handful (a browser's few keep-alives).
  bool holdsMany(const std::string& host) const;
  // Whether `host`, holding many, has met a bound that it leaves to
  // newcomers, and which.
  std::optional<Cap> manyHoldersBound(const std::string& host) const;
  // Whether `host` may take `places` more of the long-lived share: into the
  // newcomers' part only while it holds none of the share.
  bool longLivedRoom(const std::string& host, size_t places) const;
  void addLongLived(const std::string& host, size_t places);
  void removeLongLived(const std::string& host, size_t places);
  size_t provenRoom() const { return limits_.total - limits_.reserve; }
  // Proven connections and extras: every place an unproven connection does not hold.
  size_t proven() const { return entries_.size() - unproven_; }

  const Limits limits_;
  const ShedFunc onShed_;
  mutable std::mutex mu_;
  uint64_t nextID_ = 1;
  Entries entries_;
  std::unordered_map<std::string, std::set<uint64_t>> unprovenByHost_;
  std::set<std::pair<size_t, std::string>> hostsByUnproven_;  // (count, host)
  std::set<uint64_t> idleProven_;                             // proven connections, not busy
  std::unordered_map<std::string, size_t> provenByHost_;      // proven connections, not files
  size_t unproven_ = 0;
  size_t unprovenOfMany_ = 0;  // held by addresses that hold many proven places
  size_t longLived_ = 0;  // entries and claims in the long-lived share
  std::unordered_map<std::string, size_t> longLivedByHost_;  // of which each address's
  uint64_t refused_ = 0, closed_ = 0;
};

}  // namespace nvr::net
