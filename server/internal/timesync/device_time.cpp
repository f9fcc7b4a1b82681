/*
 * Turns the date and time in ONVIF clock messages into node time and back. Decode copies six
 * integers from the reply without checking them, so a reply with no UTCDateTime still decodes, to
 * zeros. The range check comes in FromDeviceUTC, and a caller that wants to tell an absent date
 * from a wrong one has to look for the zeros first.
 */
#include "server/internal/timesync/device_time.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "server/platform/onvif/xml.h"

namespace nvr::timesync {

namespace {

int intText(pugi::xml_node n, std::string_view local) {
  std::string s = onvif::ChildText(n, local);
  int v = 0;
  // On empty, non-numeric or overflowing text from_chars leaves v at 0; "07" gives 7.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

Result<GetSystemDateAndTimeResponse> GetSystemDateAndTimeResponse::Decode(pugi::xml_node n) {
  GetSystemDateAndTimeResponse r;
  pugi::xml_node utc = onvif::Child(onvif::Child(n, "SystemDateAndTime"), "UTCDateTime");
  pugi::xml_node date = onvif::Child(utc, "Date");
  pugi::xml_node time = onvif::Child(utc, "Time");
  r.UTC = {intText(date, "Year"), intText(date, "Month"),  intText(date, "Day"),
           intText(time, "Hour"), intText(time, "Minute"), intText(time, "Second")};
  return r;
}

std::string SetSystemDateAndTime::Xml() const {
  return fmt::format(
      "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
      "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime>"
      "<tt:Date><tt:Year>{}</tt:Year><tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date>"
      "<tt:Time><tt:Hour>{}</tt:Hour><tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time>"
      "</tds:UTCDateTime></tds:SetSystemDateAndTime>",
      UTC.Year, UTC.Month, UTC.Day, UTC.Hour, UTC.Minute, UTC.Second);
}

DeviceUTC ToDeviceUTC(Time t) {
  using namespace std::chrono;
  // floor, not a cast, so that a time before 1970 also gives a valid time of day: half a second
  // before the epoch is 1969-12-31 23:59:59.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

Result<Time> FromDeviceUTC(const DeviceUTC& u) {
  using namespace std::chrono;
  year_month_day ymd{year(u.Year), month(unsigned(u.Month)), day(unsigned(u.Day))};
  // Second 60 passes, as in a leap second, and carries over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (!ymd.ok() || u.Hour < 0 || u.Hour > 23 || u.Minute < 0 || u.Minute > 59 || u.Second < 0 ||
      u.Second > 60)
    return Fail(Errorf("camera returned invalid UTCDateTime {}-{}-{}", u.Year, u.Month, u.Day));
  return Time(sys_days(ymd) + hours(u.Hour) + minutes(u.Minute) + seconds(u.Second));
}

}  // namespace nvr::timesync
