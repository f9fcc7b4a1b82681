/*
 * Keeps two process-wide maxima in relaxed atomics; a lower value never replaces a higher one.
 */
#include "server/internal/capture/load_marks.h"

#include <atomic>

namespace nvr::capture {

namespace {

std::atomic<size_t> dialsMark{0}, registrationMark{0};

void raise(std::atomic<size_t>& mark, size_t n) {
  size_t seen = mark.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once n is stored or the mark has reached it.
  while (n > seen && !mark.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

}  // namespace

LoadMarks HighWaterMarks() {
  return {.dialsAtOnce = dialsMark.load(std::memory_order_relaxed),
          .registrationQueue = registrationMark.load(std::memory_order_relaxed)};
}

void noteDialsAtOnce(size_t n) { raise(dialsMark, n); }
void noteRegistrationQueue(size_t n) { raise(registrationMark, n); }

}  // namespace nvr::capture
