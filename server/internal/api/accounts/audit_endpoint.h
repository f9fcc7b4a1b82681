#pragma once

// GET /client-api/audit-log: this node's audit log, which holds the entries
// of every node.

#include <vector>

#include "server/internal/api/http/reply.h"
#include "server/internal/storage/audit.h"
#include "server/pkg/models/records.h"
#include "server/platform/core/context.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// Newest first; 50 rows when the filter's limit is 0 or less.
class auditStore {
 public:
  virtual ~auditStore() = default;
  virtual Result<std::vector<models::AuditEntry>> ListAuditEntries(
      const Context& ctx, const storage::AuditFilter& f) = 0;
};

// The query's filter. Malformed numbers count as 0 and malformed times as
// absent: the list never answers 400.
storage::AuditFilter parseAuditFilter(const http::Request& r);

struct auditHandlers : base {
  auditStore* store = nullptr;

  void list(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace nvr::api
