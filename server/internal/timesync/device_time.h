#pragma once

// The device service's clock operations.

#include <string>

#include "server/platform/core/error.h"
#include "server/platform/core/time.h"
#include "server/platform/onvif/device.h"

namespace nvr::timesync {

// The UTC date and time a device reports; all zero when it gives none.
struct DeviceUTC {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

struct GetSystemDateAndTimeResponse {
  DeviceUTC UTC;
  static Result<GetSystemDateAndTimeResponse> Decode(pugi::xml_node n);
};
struct GetSystemDateAndTime {
  using Response = GetSystemDateAndTimeResponse;
  static constexpr onvif::Service kService = onvif::Service::Device;
  std::string Xml() const { return "<tds:GetSystemDateAndTime/>"; }
};

struct SetSystemDateAndTimeResponse {
  static Result<SetSystemDateAndTimeResponse> Decode(pugi::xml_node) { return {}; }
};
// "Manual", no daylight saving, no time zone.
struct SetSystemDateAndTime {
  using Response = SetSystemDateAndTimeResponse;
  static constexpr onvif::Service kService = onvif::Service::Device;
  DeviceUTC UTC;
  std::string Xml() const;
};

// `t` in whole seconds.
DeviceUTC ToDeviceUTC(Time t);
// Fails on dates that do not exist.
Result<Time> FromDeviceUTC(const DeviceUTC& u);

}  // namespace nvr::timesync
