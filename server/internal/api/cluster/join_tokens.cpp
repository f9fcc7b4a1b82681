#include "server/internal/api/cluster/join_tokens.h"

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::api {

joinTokens::issued joinTokens::create() {
  issued t{RandomText(kLength), clock_.Now() + kValidity};
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second <= now; });
  tokens_[t.token] = t.expiresAt;
  return t;
}

bool joinTokens::consume(const std::string& token) {
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  // Compared in constant time, so the comparison gives away no prefix.
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    if (!ConstantTimeEqual(it->first, token)) continue;
    bool valid = it->second > now;
    tokens_.erase(it);
    return valid;
  }
  return false;
}

}  // namespace nvr::api
