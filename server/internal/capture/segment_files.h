#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/internal/storage/errors.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/error.h"

namespace nvr::capture {

// The outcomes of the segment file store that recording tells apart: the
// store's own identities (no storage path at all, none with free space, a
// write or a close that ran out of room).
using storage::ErrNoFreeStoragePath;
using storage::ErrNoSpace;
using storage::ErrStorageNotConfigured;

// A new segment file. Belongs to the task that created it.
class SegmentFile {
 public:
  virtual ~SegmentFile() = default;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Writes the pieces one after the other, as Write does one; gives the bytes
  // written. The pieces are only read during the call.
  virtual Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) = 0;
  // Forces the data to disk and closes; gives the final size in bytes.
  virtual Result<int64_t> Close() = 0;
  // Closes and deletes the file (an abandoned segment); outcomes are ignored.
  virtual void Remove() = 0;
};

struct CreatedSegmentFile {
  std::unique_ptr<SegmentFile> file;
  std::string storagePath;  // the storage path the file was created under
};

// The segment file store, as capture uses it.
class SegmentFileStore {
 public:
  virtual ~SegmentFileStore() = default;
  virtual Result<CreatedSegmentFile> Create(const models::UUID& cameraID, std::string_view key) = 0;
  // Removes the directory of a key prefix (a camera id) under every storage path.
  virtual Status DeleteAll(std::string_view prefix) = 0;
};

}  // namespace nvr::capture
