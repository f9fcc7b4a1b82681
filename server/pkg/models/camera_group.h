#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/time.h"

namespace nvr::models {

using ScheduleMode = std::string;
inline constexpr std::string_view kScheduleAlways = "always";
inline constexpr std::string_view kScheduleNever = "never";
inline constexpr std::string_view kScheduleCustom = "custom";

// Whole hours: "07:00" to "24:00".
struct TimeRange {
  std::string From;
  std::string To;

  bool operator==(const TimeRange&) const = default;
};

// When the member cameras of a camera group record.
struct Schedule {
  ScheduleMode Mode;
  // Weekday key ("sun", "mon", "tue", "wed", "thu", "fri", "sat") to ranges.
  std::map<std::string, std::vector<TimeRange>> Days;

  // Whether the schedule lets member cameras record at t, judged in the zone
  // of the given offset (a time's own zone).
  bool IsActive(Time t, int32_t offsetSeconds) const;
  // The same, in the process's local zone (the zone of "now").
  bool IsActive(Time t) const;

  bool operator==(const Schedule&) const = default;
};

// Hour of a TimeRange bound ("07:00" gives 7, "24:00" gives 24), or -1.
int ParseHour(std::string_view s);

// The offset of the process's local zone at t, in seconds east of UTC.
int32_t LocalOffsetSeconds(Time t);

// Weekday (Sunday = 0) and hour of t in the zone of the given offset.
struct WeekHour {
  int weekday = 0;
  int hour = 0;
};
WeekHour WeekHourAt(Time t, int32_t offsetSeconds);

struct CameraGroup {
  UUID ID;
  std::string Name;
  std::string Description;
  std::string Color;
  models::Schedule Schedule;
  std::optional<std::vector<UUID>> CameraIDs;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  bool operator==(const CameraGroup&) const = default;
};

void to_json(Json& j, const TimeRange& v);
void from_json(const Json& j, TimeRange& v);
void to_json(Json& j, const Schedule& v);
void from_json(const Json& j, Schedule& v);
void to_json(Json& j, const CameraGroup& v);
void from_json(const Json& j, CameraGroup& v);

}  // namespace nvr::models
