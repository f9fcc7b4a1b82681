/*
 * Issues random tokens and redeems each at most once, with one mutex over the map for both.
 * Expired entries stay until a later create() sweeps them out.
 */
#include "server/internal/api/cluster/join_tokens.h"

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::api {

joinTokens::issued joinTokens::create() {
  issued t{RandomText(kLength), clock_.Now() + kValidity};
  std::lock_guard lock(mu_);
  // Counted from expiry: a token made at noon expires at 12:15 and can be swept from 12:15 the
  // next day.
  Time forgotten = clock_.Now() - kRemembered;
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second <= forgotten; });
  tokens_[t.token] = t.expiresAt;
  return t;
}

joinTokens::verdict joinTokens::consume(const std::string& token) {
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  // Compared in constant time, so the comparison gives away no prefix.
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    if (!ConstantTimeEqual(it->first, token)) continue;
    if (it->second <= now) return verdict::expired;
    tokens_.erase(it);
    return verdict::valid;
  }
  return verdict::unknown;
}

}  // namespace nvr::api
