#pragma once

#include <chrono>
#include <thread>

namespace nvr::testsupport {

// Polls `cond` every `poll` until it holds or `limit` passes, and gives its
// last answer: a sync point for what another thread or process does, never
// a timing assertion, so the limit is generous.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace nvr::testsupport
