#pragma once

#include "server/platform/core/error.h"

namespace nvr::storage {

// The outcomes of the segment file store that its users tell apart, compared
// by identity; the store's own error stays the text. Users that must not
// depend on the storage itself (capture) include this face alone.
inline const Error ErrStorageNotConfigured = Error::Fixed("storage not configured");
inline const Error ErrNoFreeStoragePath = Error::Fixed("no storage path with free space");
// The cause of a write, sync or close that failed because the disk (or the quota) is full.
inline const Error ErrNoSpace = Error::Fixed("no space left on device");
// A segment file found under no storage path.
inline const Error ErrFileNotFound = Error::Fixed("no such file");

}  // namespace nvr::storage
