#pragma once

// Segment files opened for clients, and whole ones into memory for the
// remuxer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "server/internal/storage/file_store.h"
#include "server/platform/core/error.h"
#include "server/platform/net/descriptor_budget.h"

namespace nvr::api {

// A segment's file open to serve a client, and its place in the descriptor
// budget, given back once the file is closed.
struct servedFile {
  net::BudgetLease place;
  std::unique_ptr<storage::FileReader> file;
};

// The clients' part of the descriptor budget is full.
inline const Error ErrNoDescriptorRoom = Error::Fixed("too many open files for clients");

// Every file a client's request opens takes a place first (a null budget
// counts nothing); a failure is storage's error, or ErrNoDescriptorRoom.
Result<servedFile> openServedFile(storage::FileStore& files, net::DescriptorBudget* budget,
                                  std::string_view key);

// Fills `buf` (emptied first, its capacity kept for the next file) through
// `read` until it gives 0 or `limit` bytes are in. `sizeHint` (the file's
// size when known, else 0) sizes the buffer once, so a file does not take
// twice its size while it grows. A read failure is returned as it is.
Status readAll(std::vector<uint8_t>& buf, size_t limit, size_t sizeHint,
               const std::function<Result<size_t>(std::span<uint8_t>)>& read);

}  // namespace nvr::api
