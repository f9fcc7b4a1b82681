#pragma once

#include <string_view>
#include <vector>

#include "server/internal/capture/recording_sink.h"
#include "server/internal/capture/segment_files.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/storage.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::node {

// The node's store as capture uses it; a camera in no camera group has no
// schedule.
class StoreViews final : public capture::SegmentStore, public capture::ScheduleStore {
 public:
  explicit StoreViews(storage::Storage& store) : store_(store) {}
  // capture::SegmentStore
  Status CreateSegment(const Context& ctx, const models::Segment& segment) override;
  // capture::ScheduleStore
  Result<std::vector<models::Schedule>> GetSchedulesForCamera(
      const Context& ctx, const models::UUID& cameraID) override;

 private:
  storage::Storage& store_;
};

// The node's segment file store as capture uses it: the store's errors keep their texts and
// carry capture's identities for a missing storage path, a full store and a full disk.
class SegmentFiles final : public capture::SegmentFileStore {
 public:
  explicit SegmentFiles(storage::FileStore& files) : files_(files) {}
  // capture::SegmentFileStore
  Result<capture::CreatedSegmentFile> Create(const models::UUID& cameraID,
                                             std::string_view key) override;
  Status DeleteAll(std::string_view prefix) override;

 private:
  storage::FileStore& files_;
};

}  // namespace nvr::node
