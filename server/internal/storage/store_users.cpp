// User groups and client users.
// Not written yet: every operation fails with "not implemented".

#include "server/internal/storage/store.h"

namespace nvr::storage {

Result<int64_t> store::CountUsersByGroup(const Context&, const models::UUID&) {
  return notImplemented();
}

Status store::CreateClientUser(const Context&, const models::ClientUser&) {
  return notImplemented();
}

Status store::CreateGroup(const Context&, const models::Group&) { return notImplemented(); }

Status store::DeleteClientUser(const Context&, const models::UUID&) { return notImplemented(); }

Status store::DeleteGroup(const Context&, const models::UUID&) { return notImplemented(); }

Result<models::ClientUser> store::GetClientUser(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<models::ClientUser> store::GetClientUserByLogin(const Context&, std::string_view) {
  return notImplemented();
}

Result<models::Group> store::GetGroup(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<MaybeList<models::ClientUser>> store::ListClientUsers(const Context&) {
  return notImplemented();
}

Result<MaybeList<models::Group>> store::ListGroups(const Context&) { return notImplemented(); }

Status store::UpdateClientUser(const Context&, const models::ClientUser&) {
  return notImplemented();
}

Status store::UpdateGroup(const Context&, const models::Group&) { return notImplemented(); }

Status store::UpsertClientUser(const Context&, const models::ClientUser&) {
  return notImplemented();
}

Status store::UpsertGroup(const Context&, const models::Group&) { return notImplemented(); }

}  // namespace nvr::storage
