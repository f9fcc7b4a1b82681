/*
 * Drops repeats of chosen event types from one camera while letting other events straight through.
 * A wrapped callback and its copies share one debouncer, which remembers per camera and type when
 * an event last passed. Its lock covers only that decision: inner runs after the lock is released,
 * so several callers may be inside inner at once.
 */
#include "server/internal/capture/debounce.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace nvr::capture {

namespace {

using namespace std::chrono_literals;

// Failing cameras retry every few seconds; the node would store every try.
constexpr std::array<std::pair<std::string_view, std::chrono::seconds>, 2> kDebounceWindows{{
    {"rtsp_connecting", 60s},
    {"rtsp_error", 60s},
}};

// Past this many remembered pairs, the expired ones are forgotten.
constexpr size_t kMaxRemembered = 5000;

struct debounceKey {
  std::string cameraID;
  std::string eventType;
  auto operator<=>(const debounceKey&) const = default;
};

struct debouncer {
  EventFunc inner;
  Clock& clock;
  std::mutex mu;  // guards passed
  std::map<debounceKey, Clock::Steady> passed;

  bool admit(std::string_view cameraID, std::string_view eventType, std::chrono::seconds window) {
    std::lock_guard lock(mu);
    Clock::Steady now = clock.SteadyNow();
    debounceKey key{std::string(cameraID), std::string(eventType)};
    auto it = passed.find(key);
    // A refusal returns before the stored moment is touched. With a 60 s window and a pass at 0 s,
    // an event at 59 s is dropped and one at 60 s passes.
    if (it != passed.end() && now - it->second < window) return false;
    passed.insert_or_assign(std::move(key), now);
    if (passed.size() > kMaxRemembered) {
      std::erase_if(passed, [&](const auto& entry) {
        // The dereference relies on admit being called only for types that have a window.
        return now - entry.second >= *debounceWindow(entry.first.eventType);
      });
    }
    return true;
  }
};

}  // namespace

std::optional<std::chrono::seconds> debounceWindow(std::string_view eventType) {
  for (const auto& [type, window] : kDebounceWindows) {
    if (type == eventType) return window;
  }
  return std::nullopt;
}

EventFunc wrapEventDebounce(EventFunc inner, Clock& clock) {
  auto d = std::make_shared<debouncer>(std::move(inner), clock);
  return [d](std::string_view cameraID, std::string_view eventType, std::string_view message) {
    if (auto window = debounceWindow(eventType); window && !d->admit(cameraID, eventType, *window))
      return;
    d->inner(cameraID, eventType, message);
  };
}

}  // namespace nvr::capture
