#pragma once

// Process-wide high-water marks of capture's queues: how close a load came to
// the limits that would hold recording up. Read by load benchmarks.

#include <cstddef>

namespace nvr::capture {

struct LoadMarks {
  size_t dialsAtOnce = 0;        // dial gate slots taken at the same time
  size_t registrationQueue = 0;  // closed segments waiting for their row in one sink
};

LoadMarks HighWaterMarks();

void noteDialsAtOnce(size_t n);
void noteRegistrationQueue(size_t n);

}  // namespace nvr::capture
