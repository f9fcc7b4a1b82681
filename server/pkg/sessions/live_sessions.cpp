/*
 * Counts the descriptor places that long-lived sessions hold, per user and in total, and refuses a
 * session that would pass either bound. Take checks and books under one lock and returns a ticket;
 * the ticket's release or destruction books the places out again. With a descriptor budget, the
 * node-wide decision is the budget's, and the ticket carries that claim too.
 */
#include "server/pkg/sessions/live_sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nvr::sessions {

LiveSessions::Bounds LiveSessions::BoundsFor(size_t clientPlaces) {
  // The floor of 1 keeps a tiny budget usable: 3 places give 3 / 2 = 1 in total and 3 / 4 = 0,
  // raised to 1, per user.
  return {.total = std::max<size_t>(clientPlaces / 2, 1),
          .per_user = std::max<size_t>(clientPlaces / 4, 1)};
}

std::shared_ptr<LiveSessions> LiveSessions::Make(Bounds bounds,
                                                 std::shared_ptr<net::DescriptorBudget> budget) {
  return std::make_shared<LiveSessions>(bounds, std::move(budget));
}

LiveSessions::LiveSessions(Bounds bounds, std::shared_ptr<net::DescriptorBudget> budget)
    : budget_(std::move(budget)), bounds_([&] {
        // Reads budget_, not the moved-from parameter; this works because budget_ is declared
        // before bounds_ and so initialized first.
        if (budget_) bounds.total = budget_->Bounds().long_lived;
        return bounds;
      }()) {}

Result<LiveSessions::Ticket> LiveSessions::Take(const std::string& userID, const std::string& host,
                                                size_t places) {
  std::lock_guard lock(mu_);
  // Looking up a new user inserts a zero entry, so both refusals below erase it again; otherwise
  // refused users would pile up in the map.
  size_t& mine = byUser_[userID];
  if (mine + places > bounds_.per_user) {
    if (mine == 0) byUser_.erase(userID);
    return Fail(Error::Wrapping(
        fmt::format("{} ({} places)", ErrUserFull.Message(), bounds_.per_user), ErrUserFull));
  }
  net::LongLivedClaim claim;
  if (budget_) claim = budget_->ClaimLongLived(host, places);
  // With a budget only its claim counts, as others hold places of the same share that held_ does
  // not include.
  if (budget_ ? !claim : held_ + places > bounds_.total) {
    if (mine == 0) byUser_.erase(userID);
    return Fail(Error::Wrapping(fmt::format("{} ({} places)", ErrNodeFull.Message(), bounds_.total),
                                ErrNodeFull));
  }
  mine += places;
  held_ += places;
  // The ticket keeps this object alive, which requires it to be owned by a shared_ptr, as Make
  // arranges.
  return Ticket(shared_from_this(), userID, places, std::move(claim));
}

size_t LiveSessions::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t LiveSessions::HeldBy(const std::string& userID) const {
  std::lock_guard lock(mu_);
  auto it = byUser_.find(userID);
  return it == byUser_.end() ? 0 : it->second;
}

void LiveSessions::give(const std::string& userID, size_t places) {
  std::lock_guard lock(mu_);
  held_ -= places;
  auto it = byUser_.find(userID);
  if (it != byUser_.end() && (it->second -= places) == 0) byUser_.erase(it);
}

LiveSessions::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::move(o.owner_)),
      user_(std::move(o.user_)),
      places_(std::exchange(o.places_, 0)),
      claim_(std::move(o.claim_)) {}

LiveSessions::Ticket& LiveSessions::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::move(o.owner_);
    user_ = std::move(o.user_);
    places_ = std::exchange(o.places_, 0);
    claim_ = std::move(o.claim_);
  }
  return *this;
}

LiveSessions::Ticket::~Ticket() { Release(); }

void LiveSessions::Ticket::Release() {
  // Clearing owner_ first makes a repeated release, or one on a moved-from ticket, leave the
  // counts alone.
  if (auto owner = std::exchange(owner_, nullptr)) owner->give(user_, std::exchange(places_, 0));
  claim_.Release();
}

}  // namespace nvr::sessions
