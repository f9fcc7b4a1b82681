#pragma once

// One found device as scans and the probe report it, and its enrichment
// through ONVIF.

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/onvif/onvif.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::discovery {

using onvif::Credentials;

struct MediaProfile {
  std::string Token;
  std::string Name;
  int Width = 0;
  int Height = 0;
  std::string URL;  // host replaced by the device's
};

struct DiscoveredCamera {
  std::string XAddr;  // as the caller passed it
  std::string Manufacturer, Model, FirmwareVersion, SerialNumber, HardwareID;
  std::string MACAddress;  // trimmed, upper case
  std::string Name;
  std::string RTSPURL;
  std::string SubStreamURL;
  std::vector<MediaProfile> Profiles;  // JSON null when empty
  std::string RTSPUsername;            // left out when empty
  std::string RTSPPassword;            // left out when empty
  bool Enriched = false;
  std::string ExistingID;  // left out when empty
};

void to_json(models::Json& j, const MediaProfile& v);
void from_json(const models::Json& j, MediaProfile& v);
void to_json(models::Json& j, const DiscoveredCamera& v);
void from_json(const models::Json& j, DiscoveredCamera& v);

// "device unreachable": the device host refuses TCP.
extern const Error ErrDeviceUnreachable;

// The main and sub profile by area (width × height > 0): main the first of the
// largest, sub the first of the smallest; both the first profile when none
// has an area. Indexes into `profiles` (not empty).
struct streamPick {
  size_t main = 0;
  size_t sub = 0;
};
streamPick pickByArea(const std::vector<MediaProfile>& profiles);

// `uri` with the host of `deviceAddr` (a URL), its own port kept; unchanged
// when either does not parse or the device URL has no host.
std::string rewriteHostname(std::string_view uri, std::string_view deviceAddr);

// Describes the device at `xaddr` (device URL or host[:port]). The record is
// filled as far as it got, also on failure.
struct EnrichResult {
  DiscoveredCamera cam;
  Status status;
};
EnrichResult EnrichCamera(const Context& ctx, std::string_view xaddr, const Credentials* creds,
                          const log::Logger& log, const onvif::DialFunc& dial = {});

}  // namespace nvr::discovery
