// Which recording schedules a camera group accepts.

#include "server/internal/api/cameras/camera_groups_endpoints.h"

#include <gtest/gtest.h>

namespace nvr::api {
namespace {

using Days = std::map<std::string, std::vector<models::TimeRange>>;

// Each case runs through validateSchedule once, and a refusal is compared by its whole message, so
// the mode, day key or range must be quoted as it was sent, down to a trailing blank. An empty
// mode, "always" and "never" are accepted whatever the days hold; their rows carry day keys that
// "custom" would refuse, to show that the days are not looked at.
TEST(ValidateSchedule, ModesDaysAndRanges) {
  struct Case {
    std::string_view name, mode;
    Days days;
    std::string_view err;  // "" when accepted
  };
  // The two ends of a range differ: 24:00 is taken as an end, so 00:00-24:00 covers a whole day,
  // but it is refused as a start.
  for (const Case& c : {
           Case{"no mode", "", {{"monday", {{"x", "y"}}}}, ""},
           Case{"always ignores the days", "always", {{"monday", {{"99:00", "1"}}}}, ""},
           Case{"never ignores the days", "never", {{"x", {}}}, ""},
           Case{"office hours", "custom", {{"mon", {{"08:00", "18:00"}}}}, ""},
           Case{"until midnight", "custom", {{"sun", {{"00:00", "24:00"}}}}, ""},
           Case{"overlaps and an empty day",
                "custom",
                {{"tue", {{"01:00", "05:00"}, {"03:00", "04:00"}}}, {"wed", {}}},
                ""},
           Case{"text after the hour is not read",
                "custom",
                {{"fri", {{"08:00:00", "09:00Z"}}}},
                ""},
           Case{"no days at all", "custom", {}, ""},
           Case{"mode in capitals", "Custom", {}, "invalid schedule mode: Custom"},
           Case{"mode with a blank", "always ", {}, "invalid schedule mode: always "},
           Case{"long day name",
                "custom",
                {{"monday", {{"08:00", "18:00"}}}},
                "invalid day key: monday"},
           Case{"day in capitals", "custom", {{"Mon", {}}}, "invalid day key: Mon"},
           Case{"starts at 24",
                "custom",
                {{"mon", {{"24:00", "24:00"}}}},
                "invalid time range: 24:00-24:00"},
           Case{"empty range",
                "custom",
                {{"mon", {{"09:00", "09:00"}}}},
                "invalid time range: 09:00-09:00"},
           Case{"backwards",
                "custom",
                {{"mon", {{"18:00", "08:00"}}}},
                "invalid time range: 18:00-08:00"},
           Case{"half hours",
                "custom",
                {{"mon", {{"08:30", "09:00"}}}},
                "invalid time range: 08:30-09:00"},
           Case{"one digit",
                "custom",
                {{"mon", {{"8:00", "09:00"}}}},
                "invalid time range: 8:00-09:00"},
           Case{"past midnight",
                "custom",
                {{"mon", {{"00:00", "25:00"}}}},
                "invalid time range: 00:00-25:00"},
       }) {
    // The checks below print only the error or the message, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.name);
    Status st = validateSchedule(c.mode, c.days);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      // Reading the error needs a failed status, so an unexpected success ends the test here and
      // the later rows are not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace nvr::api
