#include "server/cmd/node/wiring.h"

#include <memory>
#include <utility>

namespace nvr::node {

namespace {

// The same error under capture's identity for the outcomes recording tells apart.
Error forCapture(const Error& err) {
  for (const auto& [from, to] :
       {std::pair{&storage::ErrStorageNotConfigured, &capture::ErrStorageNotConfigured},
        std::pair{&storage::ErrNoFreeStoragePath, &capture::ErrNoFreeStoragePath},
        std::pair{&storage::ErrNoSpace, &capture::ErrNoSpace}}) {
    if (Is(err, *from)) return Error::Wrapping(err.Message(), *to);
  }
  return err;
}

class segmentFile final : public capture::SegmentFile {
 public:
  explicit segmentFile(std::unique_ptr<storage::FileWriter> w) : w_(std::move(w)) {}
  // capture::SegmentFile
  Result<size_t> Write(std::span<const uint8_t> data) override {
    auto n = w_->Write(data);
    if (!n) return Fail(forCapture(n.error()));
    return *n;
  }
  Result<int64_t> Close() override {
    auto size = w_->Close();
    if (!size) return Fail(forCapture(size.error()));
    return *size;
  }
  void Remove() override { w_->Remove(); }

 private:
  std::unique_ptr<storage::FileWriter> w_;
};

}  // namespace

Status StoreViews::CreateSegment(const Context& ctx, const models::Segment& segment) {
  return store_.CreateSegment(ctx, segment);
}

Result<std::vector<models::Schedule>> StoreViews::GetSchedulesForCamera(
    const Context& ctx, const models::UUID& cameraID) {
  auto schedules = store_.GetSchedulesForCamera(ctx, cameraID);
  if (!schedules) return Fail(schedules.error());
  return schedules->value_or(std::vector<models::Schedule>{});
}

Result<capture::CreatedSegmentFile> SegmentFiles::Create(const models::UUID& cameraID,
                                                         std::string_view key) {
  auto created = files_.Create(cameraID, key);
  if (!created) return Fail(forCapture(created.error()));
  return capture::CreatedSegmentFile{std::make_unique<segmentFile>(std::move(created->writer)),
                                     std::move(created->storagePath)};
}

Status SegmentFiles::DeleteAll(std::string_view prefix) { return files_.DeleteAll(prefix); }

}  // namespace nvr::node
