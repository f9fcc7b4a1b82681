#pragma once

// When a store checks one of its bounds: at the first write after it opened
// (an earlier run may have left up to a window unchecked), then once a window
// of writes holds `every` writes or `everyBytes` bytes, whichever comes
// first. Once a write has returned and its check (if due) has run, at most
// every - 1 writes and fewer than everyBytes bytes lie beyond the bound.

#include <cstdint>
#include <mutex>

namespace nvr::storage {

class boundCheck {
 public:
  boundCheck(int64_t every, int64_t everyBytes) : every_(every), everyBytes_(everyBytes) {}

  // Counts one write of `bytes`, made before this call; true when the bound
  // is to be checked now (and a new window begins).
  bool Due(int64_t bytes) {
    std::lock_guard lock(mu_);
    ++writes_;
    bytes_ += bytes;
    if (checked_ && writes_ < every_ && bytes_ < everyBytes_) return false;
    checked_ = true;
    writes_ = bytes_ = 0;
    return true;
  }

 private:
  const int64_t every_, everyBytes_;
  std::mutex mu_;  // guards the window
  bool checked_ = false;
  int64_t writes_ = 0, bytes_ = 0;
};

}  // namespace nvr::storage
