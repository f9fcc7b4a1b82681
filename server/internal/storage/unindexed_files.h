#pragma once

// Segment files that the index does not list. A process killed while it
// recorded leaves the segment it had open (often no more than its init
// segment), and a database that could not take a row leaves a whole segment
// that nothing lists and retention never deletes. The check at start gives
// each such file of an earlier run a row, or removes it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/internal/storage/results.h"
#include "server/pkg/logger/logger.h"

namespace nvr::storage {

// The segment index as the check uses it. CreateSegment is SegmentStore's, with the same
// signature, so that the store implements both with one method.
class SegmentFileIndex {
 public:
  virtual ~SegmentFileIndex() = default;
  virtual Status CreateSegment(const Context& ctx, const models::Segment& s) = 0;
  // The storage keys of the camera's rows that start in [from, to), and perhaps of a few rows
  // just outside.
  virtual Result<std::vector<std::string>> SegmentKeysStartingIn(const Context& ctx,
                                                                 const models::UUID& cameraID,
                                                                 Time from, Time to) = 0;
  // Those of `keys` that some row of the camera has, wherever the row starts: one read of the
  // camera's rows, however many keys are asked.
  virtual Result<std::vector<std::string>> SegmentKeysAmong(const Context& ctx,
                                                            const models::UUID& cameraID,
                                                            std::span<const std::string> keys) = 0;
};

// What the check of one storage path did.
struct UnindexedFiles {
  // Whole segments that got a row.
  int64_t indexed = 0;
  // Files that are no whole segment, or whose camera is gone, and their bytes.
  int64_t removed = 0;
  int64_t removedBytes = 0;
  // Whole segments the index did not take, and their bytes: tried again at the next start.
  int64_t left = 0;
  int64_t leftBytes = 0;
};

// Checks the files <camera id>/<year-month-day>/<Unix milliseconds>.mp4 under `storagePath`
// that were last changed before `before` (the start of this run: files being written now are
// newer) and have no row. A file that reads as a whole segment (an init segment with a video
// track, then complete fragments to its end) gets a row that starts at its name's time and
// lasts as long as its video; any other file is removed, and so is a whole segment whose camera
// the index no longer has. Other names are left alone.
UnindexedFiles CheckUnindexedFiles(const Context& ctx, const std::string& storagePath,
                                   SegmentFileIndex& index, Time before, log::Logger& log);

}  // namespace nvr::storage
