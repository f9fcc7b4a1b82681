#include "server/internal/api/accounts/audit_endpoint.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "server/platform/core/time.h"

namespace nvr::api {

namespace {

// A decimal integer with an optional sign; anything else, or a value out of
// range, is 0.
int64_t decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// An unset bound when empty or not RFC 3339.
Time timeBound(const std::string& s) {
  if (s.empty()) return kZeroTime;
  Result<Time> t = ParseTime(s);
  return t ? *t : kZeroTime;
}

}  // namespace

storage::AuditFilter parseAuditFilter(const http::Request& r) {
  storage::AuditFilter f;
  f.BeforeID = decimal(r.Query("before_id"));
  // The store takes no upper bound; a larger number is still "many rows".
  f.Limit = static_cast<int>(std::clamp<int64_t>(
      decimal(r.Query("limit")), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  f.Action = r.Query("action");
  f.ActorType = r.Query("actor_type");
  f.ActorLogin = r.Query("actor_login");
  f.ResourceType = r.Query("resource_type");
  f.ResourceID = r.Query("resource_id");
  f.Search = r.Query("search");
  f.From = timeBound(r.Query("from"));
  f.To = timeBound(r.Query("to"));
  return f;
}

void auditHandlers::list(http::ResponseWriter& w, http::Request& r) const {
  auto entries = store->ListAuditEntries(r.Ctx(), parseAuditFilter(r));
  if (!entries) {
    internalError(w, "list audit log", entries.error());
    return;
  }
  json(w, *entries);
}

}  // namespace nvr::api
