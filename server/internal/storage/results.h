#pragma once

// What the store's operations give back beyond their records. Every
// operation takes a cancellation context first. Each aggregate's header says
// once which lookups report a missing row as ErrNotFound, which as ErrNoRows
// (the database's own "no rows" error) and which as an empty value, and which
// lists may be absent.

#include <optional>
#include <vector>

#include "server/internal/storage/db.h"
#include "server/pkg/models/models.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/time.h"

namespace nvr::storage {

// "not found": compared by identity.
extern const Error ErrNotFound;

// A list that "may be absent": nullopt when nothing matched (written as null
// in JSON), as opposed to an empty list.
template <class T>
using MaybeList = std::optional<std::vector<T>>;

}  // namespace nvr::storage
