#pragma once

// Capture's stores on the real storage for peer tests. The node's adapters live in its wiring,
// which capture does not include; these tests always have a storage path with room, so errors
// pass unchanged.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/capture/recording_sink.h"
#include "server/internal/capture/segment_files.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/storage.h"
#include "server/pkg/logger/logger.h"

namespace nvr::capture::testing {

// Segment files under one storage path of a LocalFileStore.
class localFiles final : public SegmentFileStore {
 public:
  explicit localFiles(std::string path) { store_.SetPaths({std::move(path)}); }
  Result<CreatedSegmentFile> Create(const models::UUID& id, std::string_view key) override {
    auto created = store_.Create(id, key);
    if (!created) return Fail(created.error());
    return CreatedSegmentFile{std::make_unique<file>(std::move(created->writer)),
                              std::move(created->storagePath)};
  }
  Status DeleteAll(std::string_view prefix) override { return store_.DeleteAll(prefix); }

 private:
  class file final : public SegmentFile {
   public:
    explicit file(std::unique_ptr<storage::FileWriter> w) : w_(std::move(w)) {}
    Result<size_t> Write(std::span<const uint8_t> data) override { return w_->Write(data); }
    Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
      return w_->WriteGather(pieces);
    }
    Result<int64_t> Close() override { return w_->Close(); }
    void Remove() override { w_->Remove(); }

   private:
    std::unique_ptr<storage::FileWriter> w_;
  };

  storage::LocalFileStore store_{log::Logger()};
};

// The segment index and the schedules of a real store; no camera group, no schedule.
class storeRows final : public SegmentStore, public ScheduleStore {
 public:
  explicit storeRows(storage::Storage& store) : store_(store) {}
  Status CreateSegment(const Context& ctx, const models::Segment& segment) override {
    return store_.CreateSegment(ctx, segment);
  }
  Result<std::vector<models::Schedule>> GetSchedulesForCamera(
      const Context& ctx, const models::UUID& cameraID) override {
    auto schedules = store_.GetSchedulesForCamera(ctx, cameraID);
    if (!schedules) return Fail(schedules.error());
    return schedules->value_or(std::vector<models::Schedule>{});
  }

 private:
  storage::Storage& store_;
};

}  // namespace nvr::capture::testing
