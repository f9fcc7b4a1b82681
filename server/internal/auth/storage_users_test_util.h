#pragma once

// For tests: the real store seen through the token service's interface, as the
// node wires it.

#include "server/internal/auth/client_auth.h"
#include "server/internal/storage/storage.h"

namespace nvr::auth::testing {

// A missing user, group (storage::ErrNotFound) or setting (storage::ErrNoRows)
// becomes auth's ErrNotFound, keeping its text.
class StorageUsers final : public ClientUserStore {
 public:
  explicit StorageUsers(storage::Storage& s) : s_(s) {}
  // ClientUserStore
  Result<models::ClientUser> GetClientUser(const Context& ctx, const models::UUID& id) override {
    return mapped(s_.GetClientUser(ctx, id));
  }
  Result<models::ClientUser> GetClientUserByLogin(const Context& ctx,
                                                  std::string_view login) override {
    return mapped(s_.GetClientUserByLogin(ctx, login));
  }
  Result<std::string> GetConfig(const Context& ctx, std::string_view key) override {
    return mapped(s_.GetConfig(ctx, key));
  }
  Result<models::Group> GetGroup(const Context& ctx, const models::UUID& id) override {
    return mapped(s_.GetGroup(ctx, id));
  }
  Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) override {
    return s_.SetConfig(ctx, key, value);
  }

 private:
  template <class T>
  static Result<T> mapped(Result<T> r) {
    if (!r && (Is(r.error(), storage::ErrNotFound) || Is(r.error(), storage::ErrNoRows))) {
      return Fail(Error::Wrapping(r.error().Message(), ErrNotFound));
    }
    return r;
  }
  storage::Storage& s_;
};

}  // namespace nvr::auth::testing
