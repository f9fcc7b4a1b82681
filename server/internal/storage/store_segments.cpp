// Segment index.
// Not written yet: every operation fails with "not implemented".

#include "server/internal/storage/store.h"

namespace nvr::storage {

Status store::CreateSegment(const Context&, const models::Segment&) { return notImplemented(); }

Result<MaybeList<models::Segment>> store::DeleteOldestSegments(const Context&, int) {
  return notImplemented();
}

Result<MaybeList<models::Segment>> store::DeleteOldestSegmentsOnPath(const Context&,
                                                                     std::string_view, int) {
  return notImplemented();
}

DeleteCount store::DeleteSegmentsBefore(const Context&, Time, const SegmentBatchFunc&) {
  return DeleteCount{0, notImplemented().error()};
}

Result<int64_t> store::DeleteSegmentsByCamera(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<models::Segment> store::GetSegment(const Context&, int64_t) { return notImplemented(); }

Result<std::vector<models::Segment>> store::ListSegments(const Context&, const models::UUID&, Time,
                                                         Time, int) {
  return notImplemented();
}

Result<std::vector<models::Segment>> store::ListSegmentsFrom(const Context&, const models::UUID&,
                                                             Time, int) {
  return notImplemented();
}

Result<TimeSpan> store::RecordingRange(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<std::vector<TimeSpan>> store::Timeline(const Context&, const models::UUID&, Time, Time,
                                              std::chrono::nanoseconds) {
  return notImplemented();
}

}  // namespace nvr::storage
