/*
 * Decides whether a camera group records at a given moment. A time is shifted by a zone offset and
 * split into weekday and hour, and the hour is held against that day's ranges; JSON functions
 * carry schedules and groups in and out.
 */
#include "server/pkg/models/camera_group.h"

#include <ctime>

namespace nvr::models {

namespace {
// Indexed by WeekHour::weekday, so Sunday must stay first.
constexpr std::string_view kWeekdayKeys[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Rounds toward minus infinity, where plain division rounds toward zero: -1 by 86400 gives -1, not
// 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// Only whole hours pass: "07:30" and "7:00" give -1.
int ParseHour(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 5 || !digit(s[0]) || !digit(s[1]) || s.substr(2, 3) != ":00") return -1;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

int32_t LocalOffsetSeconds(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

WeekHour WeekHourAt(Time t, int32_t offsetSeconds) {
  // One second before the epoch at offset 0 gives day -1, second 86399 and weekday (-1 + 7 + 4) %
  // 7 = 3: Wednesday, hour 23.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  secs += offsetSeconds;
  int64_t days = floorDiv(secs, 86400);
  int64_t secOfDay = secs - days * 86400;
  // 1970-01-01 was a Thursday (4).
  int64_t weekday = (days % 7 + 7 + 4) % 7;
  return WeekHour{static_cast<int>(weekday), static_cast<int>(secOfDay / 3600)};
}

bool Schedule::IsActive(Time t, int32_t offsetSeconds) const {
  if (Mode == kScheduleNever) return false;
  // A mode other than "never" and "custom" counts as always, an unknown one included.
  if (Mode != kScheduleCustom) return true;
  WeekHour wh = WeekHourAt(t, offsetSeconds);
  auto it = Days.find(std::string(kWeekdayKeys[wh.weekday]));
  if (it == Days.end()) return false;
  for (const TimeRange& r : it->second) {
    int from = ParseHour(r.From);
    int to = ParseHour(r.To);
    // The end hour is excluded: "07:00" to "09:00" covers hours 7 and 8. "22:00" to "06:00"
    // matches no hour, so a night takes two ranges, split at midnight.
    if (from >= 0 && to >= 0 && from <= wh.hour && wh.hour < to) return true;
  }
  return false;
}

bool Schedule::IsActive(Time t) const { return IsActive(t, LocalOffsetSeconds(t)); }

void to_json(Json& j, const TimeRange& v) { detail::Writer{j}("from", v.From)("to", v.To); }

void from_json(const Json& j, TimeRange& v) { detail::Reader{j}("from", v.From)("to", v.To); }

void to_json(Json& j, const Schedule& v) {
  detail::Writer{j}("mode", v.Mode).OmitEmpty("days", v.Days);
}

void from_json(const Json& j, Schedule& v) { detail::Reader{j}("mode", v.Mode)("days", v.Days); }

void to_json(Json& j, const CameraGroup& v) {
  detail::Writer{j}("id", v.ID)("name", v.Name)("description", v.Description)("color", v.Color)(
      "schedule", v.Schedule)("camera_ids", v.CameraIDs)("created_at", v.CreatedAt)("updated_at",
                                                                                    v.UpdatedAt);
}

void from_json(const Json& j, CameraGroup& v) {
  detail::Reader{j}("id", v.ID)("name", v.Name)("description", v.Description)("color", v.Color)(
      "schedule", v.Schedule)("camera_ids", v.CameraIDs)("created_at", v.CreatedAt)("updated_at",
                                                                                    v.UpdatedAt);
}

}  // namespace nvr::models
