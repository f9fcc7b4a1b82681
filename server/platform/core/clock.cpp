#include "server/platform/core/clock.h"

namespace nvr {

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

}  // namespace nvr
