#pragma once

// The store's audit log as the audit wrapper (insert) and the audit-log
// route (list) use it.

#include <vector>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/accounts/audit_endpoint.h"
#include "server/internal/storage/audit.h"

namespace nvr::api {

class storeAuditLog final : public auditInserter, public auditStore {
 public:
  explicit storeAuditLog(storage::AuditStore& store) : store_(store) {}

  // auditInserter
  Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override {
    return store_.InsertAuditEntry(ctx, e);
  }
  // auditStore
  Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context& ctx,
                                                           const storage::AuditFilter& f) override {
    return store_.ListAuditEntries(ctx, f);
  }

 private:
  storage::AuditStore& store_;
};

}  // namespace nvr::api
