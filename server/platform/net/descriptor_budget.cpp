/*
 * Shares a limited number of descriptor places among client addresses, closing less useful
 * connections when a new one needs room. Admit, Prove and TakeExtra go through settle(), which
 * plans under mu_ and then commits, refuses, or asks one holder to close and plans again. The
 * leases and claims handed out return their places when destroyed. entries_ holds the places, and
 * the per-address tables and counters are derived from it, so they have to change together. The
 * private helpers after settle() expect mu_ to be held.
 */
#include "server/platform/net/descriptor_budget.h"

#include <algorithm>

namespace nvr::net {

// Moving empties the source's budget_, so its destructor gives nothing back and the place is
// released once.
BudgetLease::BudgetLease(BudgetLease&& o) noexcept
    : budget_(std::move(o.budget_)), id_(std::exchange(o.id_, 0)) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& o) noexcept {
  if (this != &o) {
    // The place held so far is returned before the new one is taken over. Without the self-check,
    // a self-move would give up its own place.
    Release();
    budget_ = std::move(o.budget_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

BudgetLease::~BudgetLease() { Release(); }

// An empty lease holds no place and has nothing to be refused, so the answer is true.
bool BudgetLease::Prove(Life life) { return !budget_ || budget_->prove(id_, life); }

void BudgetLease::SetBusy(bool busy) {
  if (budget_) budget_->setBusy(id_, busy);
}

void BudgetLease::Served() {
  if (budget_) budget_->served(id_);
}

void BudgetLease::Release() {
  if (!budget_) return;
  budget_->release(id_);
  budget_.reset();
}

LongLivedClaim::LongLivedClaim(LongLivedClaim&& o) noexcept
    : budget_(std::move(o.budget_)),
      host_(std::move(o.host_)),
      places_(std::exchange(o.places_, 0)) {}

LongLivedClaim& LongLivedClaim::operator=(LongLivedClaim&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::move(o.budget_);
    host_ = std::move(o.host_);
    places_ = std::exchange(o.places_, 0);
  }
  return *this;
}

LongLivedClaim::~LongLivedClaim() { Release(); }

void LongLivedClaim::Release() {
  // budget_ is cleared first, so a second call finds nothing to return.
  if (auto budget = std::exchange(budget_, nullptr))
    budget->unclaim(host_, std::exchange(places_, 0));
}

// Leases hold the budget through shared_from_this(), which needs an object owned by a shared_ptr.
std::shared_ptr<DescriptorBudget> DescriptorBudget::Make(Limits limits, ShedFunc onShed) {
  return std::make_shared<DescriptorBudget>(limits, std::move(onShed));
}

DescriptorBudget::DescriptorBudget(Limits limits, ShedFunc onShed)
    : limits_([&] {
        // At least one place of each kind, and room for proven ones.
        limits.total = std::max<size_t>(limits.total, 2);
        // Each bound builds on those already adjusted, so the order matters. With total 10,
        // unproven 20, newcomers 8, reserve 3 and long_lived 0, the result is unproven 9,
        // newcomers 4, room 7 and long_lived 7. The bounds also keep the subtractions in later
        // checks from going below zero.
        limits.unproven = std::clamp<size_t>(limits.unproven, 1, limits.total - 1);
        limits.unproven_per_client =
            std::clamp<size_t>(limits.unproven_per_client, 1, limits.unproven);
        limits.unproven_newcomers = std::min(limits.unproven_newcomers, limits.unproven / 2);
        limits.reserve = std::clamp<size_t>(limits.reserve, 1, limits.total - 1);
        const size_t room = limits.total - limits.reserve;
        limits.long_lived = limits.long_lived == 0 ? room : std::min(limits.long_lived, room);
        limits.long_lived_newcomers = std::min(limits.long_lived_newcomers, limits.long_lived / 2);
        return limits;
      }()),
      onShed_(std::move(onShed)) {}

// A new connection starts unproven. The holder is kept as a weak pointer, so the budget does not
// keep a closed connection alive. A refusal gives an empty lease.
BudgetLease DescriptorBudget::Admit(const std::string& host, std::weak_ptr<BudgetHolder> holder) {
  uint64_t id = 0;
  bool room = settle(
      host, [&](const Declined& d) { return planAdmit(host, d); },
      [&] {
        // Runs under the same lock as the plan that found room, so nobody can take the place in
        // between.
        id = nextID_++;
        entries_.emplace(id, Entry{.host = host, .holder = std::move(holder), .since = Clock::now()});
        addUnproven(id, host);
      });
  if (!room) return {};
  return BudgetLease(shared_from_this(), id);
}

// An extra place has no address, so no per-client limit applies, and it starts proven and busy,
// which keeps it out of the eviction candidates.
BudgetLease DescriptorBudget::TakeExtra() {
  uint64_t id = 0;
  bool room = settle(
      {}, [&](const Declined& d) { return planProven({}, d, true); },
      [&] {
        id = nextID_++;
        entries_.emplace(id, Entry{.proven = true, .busy = true});
      });
  if (!room) return {};
  return BudgetLease(shared_from_this(), id);
}

LongLivedClaim DescriptorBudget::ClaimLongLived(const std::string& host, size_t places) {
  std::lock_guard lock(mu_);
  // Claims never push anyone out: without room the caller gets an empty claim at once. The places
  // count towards longLived_ but add nothing to entries_.
  if (!longLivedRoom(host, places)) return {};
  addLongLived(host, places);
  return LongLivedClaim(shared_from_this(), host, places);
}

DescriptorBudget::Counts DescriptorBudget::Snapshot() const {
  std::lock_guard lock(mu_);
  return Counts{.held = entries_.size(),
                .unproven = unproven_,
                .idle = idleProven_.size(),
                .refused = refused_,
                .closed = closed_,
                .long_lived = longLived_};
}

bool DescriptorBudget::prove(uint64_t id, Life life) {
  const bool longLived = life == Life::kLong;
  // Nothing left to do: given away already (the holder is closing, nothing
  // is refused), or proven as it asks.
  auto settled = [&](Entries::const_iterator it) {
    return it == entries_.end() || (it->second.proven && (it->second.longLived || !longLived));
  };
  std::string host;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (settled(it)) return true;
    // Copied because the entry can disappear once the lock is released.
    host = it->second.host;
  }
  return settle(
      host,
      [&](const Declined& d) {
        // settle() releases mu_ between rounds, so the entry is looked up anew each time; it may
        // have been given away or proven meanwhile.
        auto it = entries_.find(id);
        if (settled(it)) return Step{Step::kRoom};
        // Closing another connection is not tried for long-lived room, so this is a refusal
        // straight away.
        if (longLived && !longLivedRoom(host, 1)) return Step{Step::kRefuse, Cap::kLongLived};
        // A proven connection that becomes long-lived keeps its place and needs no other room.
        if (it->second.proven) return Step{Step::kRoom};
        return planProven(host, d, false);
      },
      [&] {
        auto it = entries_.find(id);
        if (settled(it)) return;
        Entry& e = it->second;
        if (longLived) {
          e.longLived = true;
          addLongLived(e.host, 1);
        }
        if (e.proven) return;
        // The entry moves from the unproven tables to the proven ones; the number of places held
        // stays the same.
        removeUnproven(id, e.host);
        e.proven = true;
        addProven(e.host);
        // A busy connection joins the idle set later, when setBusy(false) is called.
        if (!e.busy) idleProven_.insert(id);
      });
}

void DescriptorBudget::unclaim(const std::string& host, size_t places) {
  std::lock_guard lock(mu_);
  removeLongLived(host, places);
}

void DescriptorBudget::setBusy(uint64_t id, bool busy) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.busy = busy;
  // For an unproven entry the flag is just stored; prove() reads it when deciding whether the
  // connection is idle.
  if (!it->second.proven) return;
  if (busy) {
    idleProven_.erase(id);
  } else {
    idleProven_.insert(id);
  }
}

void DescriptorBudget::served(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // Once served, a connection may be asked to give way without waiting out the grace period.
  if (it != entries_.end()) it->second.served = true;
}

void DescriptorBudget::release(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // given away already
  drop(it);
}

// `plan` and `commit` run with mu_ held, so they must not lock it. GiveWay and onShed_ are called
// without it, since a closing holder may release its lease, which takes mu_. After each eviction
// the plan starts over, because another caller may have taken the freed place. Every round that
// does not finish removes a place or adds a holder to `declined`, so the same holder is not asked
// twice.
bool DescriptorBudget::settle(const std::string& host,
                              const std::function<Step(const Declined&)>& plan,
                              const std::function<void()>& commit) {
  Declined declined;
  for (;;) {
    Step step{Step::kRoom};
    std::shared_ptr<BudgetHolder> holder;
    std::string victimHost;
    {
      std::lock_guard lock(mu_);
      step = plan(declined);
      if (step.kind == Step::kRoom) {
        commit();
        return true;
      }
      if (step.kind == Step::kRefuse) {
        ++refused_;
      } else {
        Entry& e = entries_.at(step.victim);
        e.leaving = true;  // no other caller counts on this place meanwhile
        holder = e.holder.lock();
        victimHost = e.host;
      }
    }
    if (step.kind == Step::kRefuse) {
      if (onShed_) onShed_(Shed{.cap = step.cap, .host = host, .refused = true});
      return false;
    }
    // One already gone has closed itself.
    const bool gone = !holder || holder->GiveWay();
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      // Looked up again because the lock was released while the holder decided.
      auto it = entries_.find(step.victim);
      const bool present = it != entries_.end();
      // A holder that gave way may have closed and let its place go before
      // this: it was still closed to make room.
      if (gone && (present || holder)) {
        ++closed_;
        closed = true;
        if (present) drop(it);
      } else if (present) {
        // The holder stays. Other callers may choose it again, but this one will not.
        it->second.leaving = false;
        declined.insert(step.victim);
      }
    }
    if (closed && onShed_) onShed_(Shed{.cap = step.cap, .host = victimHost, .refused = false});
  }
}

// The address's own limit comes first, so a client at its limit replaces one of its own
// connections and not a stranger's. With a limit of 4, the fifth connection needs one of those
// four to give way.
DescriptorBudget::Step DescriptorBudget::planAdmit(const std::string& host,
                                                   const Declined& declined) const {
  auto own = unprovenByHost_.find(host);
  if (own != unprovenByHost_.end() && own->second.size() >= limits_.unproven_per_client) {
    uint64_t victim = unprovenCandidate(host, declined);
    if (victim == 0) return {Step::kRefuse, Cap::kUnprovenPerClient};
    return {Step::kEvict, Cap::kUnprovenPerClient, victim};
  }
  // An address reopening its many keep-alives makes room from its own
  // unproven connections, whatever number of them are still young or being
  // served. Its idle proven ones stay: closing them would only have its
  // clients open more, and leave nothing idle for another address's proof.
  if (std::optional<Cap> bound = manyHoldersBound(host)) {
    uint64_t victim = unprovenCandidate(host, declined);
    if (victim == 0) return {Step::kRefuse, *bound};
    return {Step::kEvict, *bound, victim};
  }
  // The unproven limit is checked first; if it has space, the total decides.
  const Cap cap = unproven_ >= limits_.unproven ? Cap::kUnproven : Cap::kTotal;
  if (cap == Cap::kTotal && entries_.size() < limits_.total) return {Step::kRoom};
  // Proven clients never hold the reserve, so unproven connections are there
  // to make room whenever the budget is full.
  uint64_t victim = unprovenCandidate(declined);
  if (victim == 0) return {Step::kRefuse, cap};
  return {Step::kEvict, cap, victim};
}

DescriptorBudget::Step DescriptorBudget::planProven(const std::string& host,
                                                    const Declined& declined, bool newPlace) const {
  // Zero turns this limit off, and places without an address are exempt. Otherwise a client at its
  // limit has to give up one of its own idle proven connections.
  if (limits_.proven_per_client > 0 && !host.empty()) {
    auto own = provenByHost_.find(host);
    if (own != provenByHost_.end() && own->second >= limits_.proven_per_client) {
      uint64_t victim = idleProvenCandidate(declined, host);
      if (victim == 0) return {Step::kRefuse, Cap::kProvenPerClient};
      return {Step::kEvict, Cap::kProvenPerClient, victim};
    }
  }
  const bool provenFull = proven() >= provenRoom();
  // Proving an existing connection adds no entry, so a full total matters just for a new place.
  if (!provenFull && (!newPlace || entries_.size() < limits_.total)) return {Step::kRoom};
  // The proven room is full, or (for a new place) strangers hold the rest.
  uint64_t victim = provenFull ? 0 : unprovenCandidate(declined);
  // When the proven room is full, closing an unproven connection would not lower the proven count,
  // so an idle proven one has to go. Otherwise it is the fallback when no unproven one may.
  if (victim == 0) victim = idleProvenCandidate(declined);
  if (victim == 0) return {Step::kRefuse, Cap::kTotal};
  return {Step::kEvict, Cap::kTotal, victim};
}

bool DescriptorBudget::holdsMany(const std::string& host) const {
  auto own = provenByHost_.find(host);
  // With a reserve of 4, an address counts as holding many from its fifth proven connection on.
  return own != provenByHost_.end() && own->second > limits_.reserve;
}

std::optional<DescriptorBudget::Cap> DescriptorBudget::manyHoldersBound(
    const std::string& host) const {
  if (!holdsMany(host)) return std::nullopt;
  // With 10 unproven places and 3 for newcomers, all the addresses holding many share 7, and the
  // last 3 stay open to others.
  if (unprovenOfMany_ >= limits_.unproven - limits_.unproven_newcomers) return Cap::kUnproven;
  if (entries_.size() >= provenRoom()) return Cap::kTotal;
  return std::nullopt;
}

uint64_t DescriptorBudget::unprovenCandidate(const std::string& host,
                                             const Declined& declined) const {
  auto own = unprovenByHost_.find(host);
  if (own == unprovenByHost_.end()) return 0;
  // Ids grow with each admission and the set is sorted, so the oldest connection that may go is
  // chosen. Zero means there is none.
  for (uint64_t id : own->second) {
    if (mayGiveWay(id, entries_.at(id), declined)) return id;
  }
  return 0;
}

uint64_t DescriptorBudget::unprovenCandidate(const Declined& declined) const {
  // The address holding the most gives way (of a tie, the one that sorts
  // last); past those whose connections may not.
  for (auto h = hostsByUnproven_.rbegin(); h != hostsByUnproven_.rend(); ++h) {
    if (uint64_t id = unprovenCandidate(h->second, declined)) return id;
  }
  return 0;
}

uint64_t DescriptorBudget::idleProvenCandidate(const Declined& declined,
                                               const std::string& host) const {
  for (uint64_t id : idleProven_) {
    const Entry& e = entries_.at(id);
    // An empty host matches any address.
    if ((host.empty() || e.host == host) && mayGiveWay(id, e, declined)) return id;
  }
  return 0;
}

bool DescriptorBudget::mayGiveWay(uint64_t id, const Entry& e, const Declined& declined) const {
  // An idle connection that was never served is protected until `grace` has passed. One already
  // leaving is excluded, so two callers do not count on the same place.
  return !e.busy && !e.leaving && (e.served || Clock::now() - e.since >= limits_.grace) &&
         !declined.contains(id);
}

void DescriptorBudget::drop(Entries::iterator it) {
  if (it->second.longLived) removeLongLived(it->second.host, 1);
  if (it->second.proven) {
    idleProven_.erase(it->first);
    removeProven(it->second.host);
  } else {
    removeUnproven(it->first, it->second.host);
  }
  // Erased last, because the helpers above read the host string stored in this entry.
  entries_.erase(it);
}

bool DescriptorBudget::longLivedRoom(const std::string& host, size_t places) const {
  // An address with no long-lived places yet may use the whole limit; others stop short of the
  // newcomers' share. With a limit of 10 and 3 for newcomers, a known address is refused once the
  // total would pass 7. Places without an address count as known.
  const bool newcomer = !host.empty() && !longLivedByHost_.contains(host);
  const size_t room =
      newcomer ? limits_.long_lived : limits_.long_lived - limits_.long_lived_newcomers;
  return longLived_ + places <= room;
}

void DescriptorBudget::addLongLived(const std::string& host, size_t places) {
  longLived_ += places;
  if (!host.empty()) longLivedByHost_[host] += places;
}

void DescriptorBudget::removeLongLived(const std::string& host, size_t places) {
  longLived_ -= places;
  auto own = longLivedByHost_.find(host);
  // Removing the address at zero makes it a newcomer again. Without an address there is no entry
  // here, and just the total shrinks.
  if (own != longLivedByHost_.end() && (own->second -= places) == 0) longLivedByHost_.erase(own);
}

void DescriptorBudget::addUnproven(uint64_t id, const std::string& host) {
  std::set<uint64_t>& ids = unprovenByHost_[host];
  // hostsByUnproven_ is sorted by count, so the old pair goes before the count changes: from 2 to
  // 3 connections, {2, host} is replaced by {3, host}.
  if (!ids.empty()) hostsByUnproven_.erase({ids.size(), host});
  ids.insert(id);
  hostsByUnproven_.emplace(ids.size(), host);
  ++unproven_;
  if (holdsMany(host)) ++unprovenOfMany_;
}

void DescriptorBudget::removeUnproven(uint64_t id, const std::string& host) {
  auto own = unprovenByHost_.find(host);
  if (own == unprovenByHost_.end() || own->second.erase(id) == 0) return;
  // The id is already erased, so the pair to remove carries the earlier count, one more than the
  // present size.
  hostsByUnproven_.erase({own->second.size() + 1, host});
  if (own->second.empty()) {
    unprovenByHost_.erase(own);
  } else {
    hostsByUnproven_.emplace(own->second.size(), host);
  }
  --unproven_;
  if (holdsMany(host)) --unprovenOfMany_;
}

size_t DescriptorBudget::unprovenOf(const std::string& host) const {
  auto own = unprovenByHost_.find(host);
  return own == unprovenByHost_.end() ? 0 : own->second.size();
}

void DescriptorBudget::addProven(const std::string& host) {
  if (host.empty()) return;  // a file
  // When the address passes the reserve, all its unproven connections join unprovenOfMany_ at
  // once. With a reserve of 4, its fifth proven connection and 2 unproven ones add 2; after that,
  // addUnproven and removeUnproven adjust the counter singly.
  if (++provenByHost_[host] == limits_.reserve + 1) unprovenOfMany_ += unprovenOf(host);
}

void DescriptorBudget::removeProven(const std::string& host) {
  auto own = provenByHost_.find(host);
  if (own == provenByHost_.end()) return;
  // Compares the count before the decrement: going from 5 to 4 with a reserve of 4 takes the
  // address's unproven connections out again, mirroring addProven.
  if (own->second-- == limits_.reserve + 1) unprovenOfMany_ -= unprovenOf(host);
  if (own->second == 0) provenByHost_.erase(own);
}

}  // namespace nvr::net
