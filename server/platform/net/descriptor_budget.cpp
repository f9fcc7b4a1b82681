#include "server/platform/net/descriptor_budget.h"

#include <algorithm>

namespace nvr::net {

BudgetLease::BudgetLease(BudgetLease&& o) noexcept
    : budget_(std::move(o.budget_)), id_(std::exchange(o.id_, 0)) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::move(o.budget_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

BudgetLease::~BudgetLease() { Release(); }

void BudgetLease::Prove() {
  if (budget_) budget_->prove(id_);
}

void BudgetLease::SetBusy(bool busy) {
  if (budget_) budget_->setBusy(id_, busy);
}

void BudgetLease::Release() {
  if (!budget_) return;
  budget_->release(id_);
  budget_.reset();
}

std::shared_ptr<DescriptorBudget> DescriptorBudget::Make(Limits limits, ShedFunc onShed) {
  return std::make_shared<DescriptorBudget>(limits, std::move(onShed));
}

DescriptorBudget::DescriptorBudget(Limits limits, ShedFunc onShed)
    : limits_([&] {
        // At least one place of each kind, and room for proven ones.
        limits.total = std::max<size_t>(limits.total, 2);
        limits.unproven = std::clamp<size_t>(limits.unproven, 1, limits.total - 1);
        limits.unproven_per_client =
            std::clamp<size_t>(limits.unproven_per_client, 1, limits.unproven);
        return limits;
      }()),
      onShed_(std::move(onShed)) {}

BudgetLease DescriptorBudget::Admit(const std::string& host, std::weak_ptr<BudgetHolder> holder) {
  Victims victims;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto own = unprovenByHost_.find(host);
    bool room = true;
    if (own != unprovenByHost_.end() && own->second.size() >= limits_.unproven_per_client) {
      room = evictUnproven(host, Cap::kUnprovenPerClient, victims);
      if (!room) victims.push_back({nullptr, Cap::kUnprovenPerClient, host, true});
    } else if (unproven_ >= limits_.unproven) {
      // The address holding the most gives way (of a tie, the one that sorts
      // last); past those whose connections are all busy.
      room = false;
      for (auto h = hostsByUnproven_.rbegin(); h != hostsByUnproven_.rend() && !room; ++h) {
        room = evictUnproven(h->second, Cap::kUnproven, victims);
      }
      if (!room) victims.push_back({nullptr, Cap::kUnproven, host, true});
    }
    if (room) {
      id = nextID_++;
      entries_.emplace(id, Entry{.host = host, .holder = std::move(holder)});
      addUnproven(id, host);
    } else {
      ++refused_;
    }
  }
  report(victims);
  if (id == 0) return {};
  return BudgetLease(shared_from_this(), id);
}

BudgetLease DescriptorBudget::TakeExtra() {
  Victims victims;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (proven() < provenRoom() || evictIdleProven(victims)) {
      id = nextID_++;
      entries_.emplace(id, Entry{.proven = true, .busy = true});
    } else {
      ++refused_;
      victims.push_back({nullptr, Cap::kTotal, {}, true});
    }
  }
  report(victims);
  if (id == 0) return {};
  return BudgetLease(shared_from_this(), id);
}

DescriptorBudget::Counts DescriptorBudget::Snapshot() const {
  std::lock_guard lock(mu_);
  return Counts{
      .held = entries_.size(), .unproven = unproven_, .refused = refused_, .closed = closed_};
}

void DescriptorBudget::prove(uint64_t id) {
  Victims victims;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.proven) return;
    if (proven() >= provenRoom() && !evictIdleProven(victims)) return;
    Entry& e = it->second;
    removeUnproven(id, e.host);
    e.proven = true;
    if (!e.busy) idleProven_.insert(id);
  }
  report(victims);
}

void DescriptorBudget::setBusy(uint64_t id, bool busy) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.busy = busy;
  if (!it->second.proven) return;
  if (busy) {
    idleProven_.erase(id);
  } else {
    idleProven_.insert(id);
  }
}

void DescriptorBudget::release(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // given away already
  drop(it);
}

bool DescriptorBudget::evictUnproven(const std::string& host, Cap cap, Victims& victims) {
  auto own = unprovenByHost_.find(host);
  if (own == unprovenByHost_.end()) return false;
  for (uint64_t id : own->second) {
    auto it = entries_.find(id);
    if (it->second.busy) continue;
    evict(it, cap, victims);
    return true;
  }
  return false;
}

bool DescriptorBudget::evictIdleProven(Victims& victims) {
  if (idleProven_.empty()) return false;
  evict(entries_.find(*idleProven_.begin()), Cap::kTotal, victims);
  return true;
}

void DescriptorBudget::evict(std::map<uint64_t, Entry>::iterator it, Cap cap, Victims& victims) {
  ++closed_;
  victims.push_back({it->second.holder.lock(), cap, it->second.host});
  drop(it);
}

void DescriptorBudget::drop(std::map<uint64_t, Entry>::iterator it) {
  if (it->second.proven) {
    idleProven_.erase(it->first);
  } else {
    removeUnproven(it->first, it->second.host);
  }
  entries_.erase(it);
}

void DescriptorBudget::addUnproven(uint64_t id, const std::string& host) {
  std::set<uint64_t>& ids = unprovenByHost_[host];
  if (!ids.empty()) hostsByUnproven_.erase({ids.size(), host});
  ids.insert(id);
  hostsByUnproven_.emplace(ids.size(), host);
  ++unproven_;
}

void DescriptorBudget::removeUnproven(uint64_t id, const std::string& host) {
  auto own = unprovenByHost_.find(host);
  if (own == unprovenByHost_.end() || own->second.erase(id) == 0) return;
  hostsByUnproven_.erase({own->second.size() + 1, host});
  if (own->second.empty()) {
    unprovenByHost_.erase(own);
  } else {
    hostsByUnproven_.emplace(own->second.size(), host);
  }
  --unproven_;
}

void DescriptorBudget::report(Victims& victims) {
  for (const Victim& v : victims) {
    if (v.holder) v.holder->GiveWay();  // one already gone has closed itself
    if (onShed_) onShed_(Shed{.cap = v.cap, .host = v.host, .refused = v.refused});
  }
}

}  // namespace nvr::net
