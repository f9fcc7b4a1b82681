#pragma once

#include <cstdint>

namespace nvr::codec {

// `v` ticks of a clock with `from` ticks a second, on a clock with `to` ticks a second, rounded
// toward zero. The product is taken in 128 bits, so no 64-bit time overflows on the way; `from`
// is not 0.
constexpr int64_t Rescale(int64_t v, int64_t from, int64_t to) {
  __extension__ using int128 = __int128;
  if (from == to) return v;
  return int64_t(int128(v) * to / from);
}

// `v` ticks of a media clock of `clockRate` ticks a second on the 90 kHz clock
// of the frames; a clock rate of 0 (unknown) leaves `v` as it is.
constexpr int64_t To90k(int64_t v, uint32_t clockRate) {
  return clockRate == 0 ? v : Rescale(v, clockRate, 90000);
}

}  // namespace nvr::codec
