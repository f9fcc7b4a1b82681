#pragma once

// The segment index. A missing segment is ErrNotFound; ListSegments and
// ListSegmentsFrom are never absent, the rows a delete returns may be.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/storage/results.h"
#include "server/internal/storage/unindexed_files.h"

namespace nvr::storage {

// One continuous stretch of recording.
struct TimeSpan {
  Time Start = kZeroTime;
  Time End = kZeroTime;
  bool operator==(const TimeSpan&) const = default;
};
void to_json(models::Json& j, const TimeSpan& v);
void from_json(const models::Json& j, TimeSpan& v);

// The outcome of a batched delete: the rows deleted so far, and the error
// that ended it early, if any.
struct DeleteCount {
  int64_t Count = 0;
  std::optional<Error> Err;
};

// Receives the segments of each deleted batch, after its transaction committed.
using SegmentBatchFunc = std::function<Status(const std::vector<models::Segment>&)>;

class SegmentStore {
 public:
  virtual ~SegmentStore() = default;
  virtual Status CreateSegment(const Context& ctx, const models::Segment& s) = 0;
  virtual Result<MaybeList<models::Segment>> DeleteOldestSegments(const Context& ctx,
                                                                  int count) = 0;
  // Also deletes rows that carry no path: they count as lying on every path.
  virtual Result<MaybeList<models::Segment>> DeleteOldestSegmentsOnPath(const Context& ctx,
                                                                        std::string_view path,
                                                                        int count) = 0;
  // onBatch may be empty.
  virtual DeleteCount DeleteSegmentsBefore(const Context& ctx, Time cutoff,
                                           const SegmentBatchFunc& onBatch) = 0;
  virtual Result<int64_t> DeleteSegmentsByCamera(const Context& ctx,
                                                 const models::UUID& cameraID) = 0;
  virtual Result<models::Segment> GetSegment(const Context& ctx, int64_t id) = 0;
  virtual Result<std::vector<models::Segment>> ListSegments(const Context& ctx,
                                                            const models::UUID& cameraID, Time from,
                                                            Time to, int limit) = 0;
  virtual Result<std::vector<models::Segment>> ListSegmentsFrom(const Context& ctx,
                                                                const models::UUID& cameraID,
                                                                Time from, int limit) = 0;
  // Earliest start and latest end; two zero times for a camera without rows.
  virtual Result<TimeSpan> RecordingRange(const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<std::vector<TimeSpan>> Timeline(const Context& ctx, const models::UUID& cameraID,
                                                 Time from, Time to,
                                                 std::chrono::nanoseconds gap) = 0;
};

// The segment index as retention uses it, the check of the files without a row included.
// DeleteSegmentsBefore is SegmentStore's, with the same signature, so that the store implements
// both interfaces with one method.
class RetentionIndex : public SegmentFileIndex {
 public:
  // Reads up to `count` of the oldest rows stored on `path`, rows without a storage path
  // included, and deletes the oldest of them whose file sizes add up to `needBytes` (all of
  // them when they do not); gives the deleted rows.
  virtual Result<MaybeList<models::Segment>> DeleteOldestSegmentsCovering(const Context& ctx,
                                                                          std::string_view path,
                                                                          int count,
                                                                          uint64_t needBytes) = 0;
  // Deletes every row that ended before `cutoff`, in batches, handing each batch to `fn` (which
  // may be empty).
  virtual DeleteCount DeleteSegmentsBefore(const Context& ctx, Time cutoff,
                                           const SegmentBatchFunc& onBatch) = 0;
};

// The storage paths that rows carry, as the node brings a path's older spellings to the form
// it loads its storage paths in.
class SegmentPathStore {
 public:
  virtual ~SegmentPathStore() = default;
  // Every storage path that rows carry, each once, in text order; the empty one of rows written
  // before paths were recorded included.
  virtual Result<std::vector<std::string>> SegmentStoragePaths(const Context& ctx) = 0;
  // Gives every row stored on `from` the path `to`, and gives how many rows moved. In batches of
  // their own transactions, so that many rows never hold the database's write lock or grow its
  // log for long; an error (a cancelled `ctx` included) leaves the batches before it done.
  virtual Result<int64_t> MoveSegmentsToPath(const Context& ctx, std::string_view from,
                                             std::string_view to) = 0;
};

}  // namespace nvr::storage
