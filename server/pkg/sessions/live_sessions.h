#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/platform/core/error.h"
#include "server/platform/net/descriptor_budget.h"

namespace nvr::sessions {

// Refusals, compared by identity: the node holds all the long-lived
// sessions it may, or the user holds its part of them.
inline const Error ErrNodeFull = Error::Fixed("too many live sessions");
inline const Error ErrUserFull = Error::Fixed("too many live sessions of this user");

// The long-lived sessions clients hold (event, live MSE and playback
// sockets, WebRTC sessions), counted in the descriptor places each keeps for
// its life: a socket one, a WebRTC session what its peer connection holds.
// Bounded node-wide and per user from the clients' part of the descriptor
// budget, so that sessions never take the room short requests, logins and
// probes need, and one user never takes every session's room. Within a
// budget the node-wide bound is the budget's long-lived share, which the
// relay's readers hold places of too.
class LiveSessions : public std::enable_shared_from_this<LiveSessions> {
 public:
  struct Bounds {
    size_t total = 0;     // places all sessions hold together
    size_t per_user = 0;  // of which one user's
  };
  // Half of the clients' places node-wide (the long-lived share), a quarter
  // per user.
  static Bounds BoundsFor(size_t clientPlaces);

  // A session's places, given back when it is destroyed or released.
  // Move-only; one thread at a time.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket();
    void Release();

   private:
    friend class LiveSessions;
    Ticket(std::shared_ptr<LiveSessions> owner, std::string user, size_t places,
           net::LongLivedClaim claim)
        : owner_(std::move(owner)),
          user_(std::move(user)),
          places_(places),
          claim_(std::move(claim)) {}
    std::shared_ptr<LiveSessions> owner_;
    std::string user_;
    size_t places_ = 0;
    net::LongLivedClaim claim_;
  };

  // With a budget, `bounds.total` gives way to the budget's long-lived share.
  static std::shared_ptr<LiveSessions> Make(Bounds bounds,
                                            std::shared_ptr<net::DescriptorBudget> budget = {});
  LiveSessions(Bounds bounds, std::shared_ptr<net::DescriptorBudget> budget);

  const Bounds& Limits() const { return bounds_; }
  // `places` more for a session of `userID` from the address `host` (empty
  // when unknown), which the budget's long-lived share judges; ErrUserFull or
  // ErrNodeFull (identities, with the bound in the text) when they do not fit.
  Result<Ticket> Take(const std::string& userID, const std::string& host, size_t places);
  size_t Held() const;
  size_t HeldBy(const std::string& userID) const;

 private:
  void give(const std::string& userID, size_t places);

  const std::shared_ptr<net::DescriptorBudget> budget_;
  const Bounds bounds_;
  mutable std::mutex mu_;
  size_t held_ = 0;  // by the sessions here
  std::unordered_map<std::string, size_t> byUser_;
};

}  // namespace nvr::sessions
