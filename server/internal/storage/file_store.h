#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/storage/disks.h"
#include "server/internal/storage/errors.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/node.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/error.h"
#include "server/platform/core/time.h"

namespace nvr::storage {

using models::BuildSegmentKey;

// A new segment file. Belongs to the task that created it.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Writes the pieces one after the other as one stretch of the file, as Write
  // does one; gives the bytes written.
  virtual Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) = 0;
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END; gives the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Forces the data to disk and closes; gives the final size in bytes.
  virtual Result<int64_t> Close() = 0;
  // Closes and deletes the file (an abandoned segment); outcomes are ignored.
  virtual void Remove() = 0;
};

// An open segment file. Belongs to the task that opened it.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Gives 0 at the end of the file.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Status Close() = 0;
  // Taken when the file was opened.
  virtual int64_t Size() const = 0;
  virtual Time ModTime() const = 0;
};

struct CreatedFile {
  std::unique_ptr<FileWriter> writer;
  std::string storagePath;  // the storage path the file was created under
};

// The segment files as capture and retention see them.
class FileStore {
 public:
  virtual ~FileStore() = default;
  virtual Result<CreatedFile> Create(const models::UUID& cameraID, std::string_view key) = 0;
  // A key found under no storage path is not an error.
  virtual Status Delete(std::string_view key) = 0;
  // Removes the directory of a key prefix (a camera id) under every storage path.
  virtual Status DeleteAll(std::string_view prefix) = 0;
  virtual Result<std::unique_ptr<FileReader>> Open(std::string_view key) = 0;
  // One entry per storage path, in order; a path that cannot be queried has status "error".
  virtual Result<std::vector<StoreStats>> Stats() = 0;
  virtual std::string Type() const = 0;
};

// Segment files under the node's storage paths on local disks. Keys are joined to a storage
// path as text, and a key that is empty, absolute, holds a NUL or a ".." segment is never found
// under any path, so a stored key cannot reach a file outside the storage paths.
class LocalFileStore final : public FileStore {
 public:
  static constexpr uint64_t kMinFreeBytes = 1ull
                                            << 30;  // a path needs more than this for new files

  explicit LocalFileStore(log::Logger log, DiskSpaceCache& space = ProcessDiskSpace());

  std::vector<std::string> Paths() const;
  void SetPaths(std::vector<std::string> paths);
  // False when a path with exactly this text is present.
  bool AddPath(std::string path);
  // Removes the first path with exactly this text; false when absent.
  bool RemovePath(std::string_view path);

  // The next storage path round-robin among those with more than 1 GiB free; with a single
  // path, that path without a space check. The camera does not influence the choice.
  Result<std::string> ChoosePath(const models::UUID& cameraID);

  Result<CreatedFile> Create(const models::UUID& cameraID, std::string_view key) override;
  Status Delete(std::string_view key) override;
  Status DeleteAll(std::string_view prefix) override;
  Result<std::unique_ptr<FileReader>> Open(std::string_view key) override;
  Result<std::vector<StoreStats>> Stats() override;
  std::string Type() const override { return "local"; }

 private:
  mutable std::shared_mutex pathsMu_;
  std::vector<std::string> paths_;
  log::Logger log_;
  std::atomic<uint64_t> rrIdx_{0};
  DiskSpaceCache& space_;
};

}  // namespace nvr::storage
