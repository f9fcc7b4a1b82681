/*
 * Drives the event debouncer with a fake clock, so that window edges are hit exactly and without
 * waiting. The wrapped callback records or counts what gets through, and the tests compare that
 * with what should have passed.
 */
#include "server/internal/capture/debounce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;

TEST(EventDebounce, ConnectionEventsPassAtMostOncePerWindow) {
  FakeClock clock;
  std::vector<std::string> passed;
  EventFunc emit = wrapEventDebounce(
      [&](std::string_view cam, std::string_view type, std::string_view msg) {
        passed.push_back(std::string(cam) + " " + std::string(type) + " " + std::string(msg));
      },
      clock);
  struct Step {
    std::chrono::seconds after;  // since the previous step
    std::string_view cam, type, msg;
    bool passes;
  };
  // Time adds up over the steps: camera a's rtsp_error passes at 0 s, is dropped at 10 s and 59 s,
  // passes at 60 s and is dropped again at 119 s.
  for (const Step& s : {
           Step{0s, "a", "rtsp_error", "refused", true},
           Step{10s, "a", "rtsp_error", "refused", false},
           Step{0s, "a", "rtsp_connecting", "rtsp://h/a", true},
           Step{0s, "b", "rtsp_error", "refused", true},
           Step{0s, "a", "rtsp_connected", "rtsp://h/a", true},
           Step{0s, "a", "rtsp_connected", "rtsp://h/a", true},
           Step{0s, "a", "recording_started", "", true},
           Step{49s, "a", "rtsp_error", "dropped, and it does not extend the window", false},
           Step{1s, "a", "rtsp_error", "sixty seconds after the last one passed", true},
           Step{59s, "a", "rtsp_error", "too soon", false},
       }) {
    clock.Advance(s.after);
    size_t before = passed.size();
    emit(s.cam, s.type, s.msg);
    SCOPED_TRACE(std::string(s.msg));
    EXPECT_EQ(passed.size() > before, s.passes);
    if (s.passes) {
      EXPECT_EQ(passed.back(),
                std::string(s.cam) + " " + std::string(s.type) + " " + std::string(s.msg));
    }
  }
}

TEST(EventDebounce, ForgetsExpiredPairsOnlyPastItsBound) {
  FakeClock clock;
  int passed = 0;
  EventFunc emit = wrapEventDebounce(
      [&](std::string_view, std::string_view, std::string_view) { ++passed; }, clock);
  // The last of these brings the map to 5001 entries and starts a prune, which removes nothing
  // because no entry has aged yet.
  for (int i = 0; i < 5001; ++i) emit(std::to_string(i), "rtsp_error", "");
  clock.Advance(60s);
  emit("fresh", "rtsp_error", "");  // prunes the 5001 expired pairs
  emit("0", "rtsp_error", "");
  EXPECT_EQ(passed, 5003);
  // Still inside its window, so it is dropped: the prune must have kept the entry that set it off.
  // The total stays at 5001 + 2.
  emit("fresh", "rtsp_error", "");
  EXPECT_EQ(passed, 5003);
}

TEST(EventDebounce, Windows) {
  EXPECT_EQ(debounceWindow("rtsp_connecting"), 60s);
  EXPECT_EQ(debounceWindow("rtsp_error"), 60s);
  EXPECT_EQ(debounceWindow("rtsp_connected"), std::nullopt);
}

}  // namespace
}  // namespace nvr::capture
