/*
 * Turns one device address into a camera record by asking the device over ONVIF, and converts such
 * records to and from JSON. Enrichment connects first, then reads device information and network
 * interfaces, whose failure is only logged, and then the media profiles and their stream URIs,
 * without which it fails. The stream URIs get the device's host, and the profile areas decide
 * which become the main and sub streams. A failed run still returns the fields gathered so far,
 * and the kind of error tells the caller whether the host answered at all.
 */
#include "server/internal/discovery/camera.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "server/pkg/models/camera.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/url_text.h"

namespace nvr::discovery {

using models::detail::Reader;
using models::detail::Writer;

// Callers test for this value with Is, so an error meant to match has to wrap it; repeating its
// text is not enough.
const Error ErrDeviceUnreachable = Error::Fixed("device unreachable");

void to_json(models::Json& j, const MediaProfile& v) {
  Writer{j}("token", v.Token)("name", v.Name)("width", v.Width)("height", v.Height)("url", v.URL);
}
void from_json(const models::Json& j, MediaProfile& v) {
  Reader{j}("token", v.Token)("name", v.Name)("width", v.Width)("height", v.Height)("url", v.URL);
}

void to_json(models::Json& j, const DiscoveredCamera& v) {
  Writer w(j);
  w("x_addr", v.XAddr)("manufacturer", v.Manufacturer)("model", v.Model)(
      "firmware_version", v.FirmwareVersion)("serial_number", v.SerialNumber)(
      "hardware_id", v.HardwareID)("mac_address", v.MACAddress)("name", v.Name)(
      "rtsp_url", v.RTSPURL)("sub_stream_url", v.SubStreamURL);
  if (v.Profiles.empty()) {
    j["profiles"] = nullptr;
  } else {
    w("profiles", v.Profiles);
  }
  w.OmitEmpty("rtsp_username", v.RTSPUsername)
      .OmitEmpty("rtsp_password", v.RTSPPassword)("enriched", v.Enriched)
      .OmitEmpty("existing_id", v.ExistingID);
}

// The keys here must stay the same as those in to_json, or a written record no longer reads back.
void from_json(const models::Json& j, DiscoveredCamera& v) {
  Reader{j}("x_addr", v.XAddr)("manufacturer", v.Manufacturer)("model", v.Model)(
      "firmware_version", v.FirmwareVersion)("serial_number", v.SerialNumber)(
      "hardware_id", v.HardwareID)("mac_address", v.MACAddress)("name", v.Name)(
      "rtsp_url", v.RTSPURL)("sub_stream_url", v.SubStreamURL)("profiles", v.Profiles)(
      "rtsp_username", v.RTSPUsername)("rtsp_password", v.RTSPPassword)("enriched", v.Enriched)(
      "existing_id", v.ExistingID);
}

// Sizes 1920x1080, 0x0, 640x360 and 640x360 give main 0 and sub 2: the zero area is skipped, and
// the strict comparisons keep the first of two equal areas. With a single usable profile both
// indexes are the same.
streamPick pickByArea(const std::vector<MediaProfile>& profiles) {
  std::optional<size_t> main, sub;
  int64_t maxArea = 0, minArea = 0;
  for (size_t i = 0; i < profiles.size(); ++i) {
    // Widening before the multiplication keeps large sizes from overflowing int: 50000 x 50000 is
    // 2.5 billion, beyond 32 bits.
    int64_t area = int64_t{profiles[i].Width} * profiles[i].Height;
    if (area <= 0) continue;
    if (!main || area > maxArea) main = i, maxArea = area;
    if (!sub || area < minArea) sub = i, minArea = area;
  }
  // The first positive area sets both main and sub, so testing main alone is enough to dereference
  // both.
  if (!main) return {};
  return {*main, *sub};
}

// Only the host is exchanged; scheme, userinfo, port and tail come from the stream URI. A device
// at cam:8080 and a stream at old:554 give cam:554, because the device's port belongs to its ONVIF
// service and not to the stream.
std::string rewriteHostname(std::string_view uri, std::string_view deviceAddr) {
  auto dev = SplitURL(deviceAddr);
  auto stream = SplitURL(uri);
  if (!dev || !stream) return std::string(uri);
  auto devHost = SplitHostPort(dev->hostport);
  auto streamHost = SplitHostPort(stream->hostport);
  if (!devHost || !streamHost || devHost->host.empty()) return std::string(uri);
  // A colon inside the host means an IPv6 literal, which needs brackets in a URL so that its
  // colons are not taken for the port separator.
  std::string host = devHost->host.find(':') != std::string_view::npos
                         ? fmt::format("[{}]", devHost->host)
                         : std::string(devHost->host);
  std::string out = fmt::format("{}://", stream->scheme);
  if (stream->userinfo) out += fmt::format("{}@", *stream->userinfo);
  out += host;
  if (streamHost->port) out += fmt::format(":{}", *streamHost->port);
  out += stream->tail;
  return out;
}

namespace {

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

EnrichResult EnrichCamera(const Context&, std::string_view xaddr, const Credentials* creds,
                          const log::Logger& log, const onvif::DialFunc& dial) {
  EnrichResult r;
  DiscoveredCamera& cam = r.cam;
  cam.XAddr = std::string(xaddr);
  if (creds != nullptr) {
    cam.RTSPUsername = creds->Username;
    cam.RTSPPassword = creds->Password;
  }
  // Returns a copy of r with the error set, so each early exit hands back what cam holds at that
  // moment.
  auto fail = [&](Error e) {
    r.status = Fail(std::move(e));
    return r;
  };
  // A device URL may carry a user name and password, so the log lines use this redacted form while
  // the record keeps the address as given.
  const std::string xaddrLog = models::RedactURL(xaddr);
  std::string devAddr = onvif::NormalizeDevAddr(xaddr);
  log.Debug("onvif: connecting", {{"xaddr", xaddrLog},
                                  {"dev_addr", models::RedactURL(devAddr)},
                                  {"with_creds", creds != nullptr}});
  auto dev = onvif::NewDevice(devAddr, creds);
  // A failed setup ends in one of two errors. If the host still accepts a connection, the error
  // does not wrap ErrDeviceUnreachable and the record is named after its address, so a device scan
  // can list it. Otherwise the sentinel is wrapped and the scan drops the device.
  if (!dev) {
    if (onvif::HostReachable(devAddr, dial)) {
      log.Debug("onvif: connect failed but host reachable (needs credentials?)",
                {{"xaddr", xaddrLog}, {"err", dev.error()}});
      cam.Name = std::string(xaddr);
      return fail(Errorf("onvif setup failed (device reachable): {}", dev.error().Message()));
    }
    log.Debug("onvif: connect failed, unreachable", {{"xaddr", xaddrLog}, {"err", dev.error()}});
    return fail(Error::Wrapping(fmt::format("{}: connect to {}: {}", ErrDeviceUnreachable.Message(),
                                            xaddrLog, dev.error().Message()),
                                ErrDeviceUnreachable));
  }

  onvif::GetDeviceInformationResponse info;
  if (auto st = onvif::CallMethod(*dev, onvif::GetDeviceInformation{}, info); st) {
    cam.Manufacturer = info.Manufacturer;
    cam.Model = info.Model;
    cam.FirmwareVersion = info.FirmwareVersion;
    cam.SerialNumber = info.SerialNumber;
    cam.HardwareID = info.HardwareId;
    // Trimming removes the joining space when one part is missing; with both missing the name is
    // empty and the address takes its place below.
    cam.Name = TrimSpace(fmt::format("{} {}", info.Manufacturer, info.Model));
    log.Debug("onvif: device info", {{"xaddr", xaddrLog},
                                     {"manufacturer", info.Manufacturer},
                                     {"model", info.Model},
                                     {"firmware", info.FirmwareVersion}});
  } else {
    log.Debug("onvif: GetDeviceInformation failed", {{"xaddr", xaddrLog}, {"err", st.error()}});
  }
  // Covers a failed call as well as a reply without manufacturer and model.
  if (cam.Name.empty()) cam.Name = std::string(xaddr);

  onvif::GetNetworkInterfacesResponse nics;
  if (auto st = onvif::CallMethod(*dev, onvif::GetNetworkInterfaces{}, nics); st) {
    if (nics.HwAddress) {
      if (std::string mac(TrimSpace(*nics.HwAddress)); !mac.empty()) cam.MACAddress = upper(mac);
    }
  } else {
    log.Debug("onvif: GetNetworkInterfaces failed", {{"xaddr", xaddrLog}, {"err", st.error()}});
  }

  onvif::GetProfilesResponse profiles;
  if (auto st = onvif::CallMethod(*dev, onvif::GetProfiles{}, profiles); !st) {
    log.Debug("onvif: GetProfiles failed", {{"xaddr", xaddrLog}, {"err", st.error()}});
    return fail(Wrap("GetProfiles", st.error()));
  }
  if (profiles.Profiles.empty()) {
    log.Debug("onvif: no media profiles", {{"xaddr", xaddrLog}});
    return fail(Error("no media profiles"));
  }
  log.Debug("onvif: profiles received",
            {{"xaddr", xaddrLog}, {"count", static_cast<int64_t>(profiles.Profiles.size())}});

  std::vector<MediaProfile> found;
  // A profile whose URI cannot be fetched or is blank is skipped, so one bad profile does not
  // spoil the rest; the run fails only if none is left.
  for (const auto& p : profiles.Profiles) {
    onvif::GetStreamUriResponse uri;
    if (auto st = onvif::CallMethod(*dev, onvif::GetStreamUri{.ProfileToken = p.Token}, uri); !st) {
      log.Debug("onvif: GetStreamUri failed",
                {{"xaddr", xaddrLog}, {"profile", p.Token}, {"err", st.error()}});
      continue;
    }
    std::string u(TrimSpace(uri.Uri));
    if (u.empty()) continue;
    u = rewriteHostname(u, xaddr);
    log.Debug("onvif: stream uri", {{"xaddr", xaddrLog},
                                    {"profile", p.Token},
                                    {"uri", models::RedactURL(u)},
                                    {"width", p.Width},
                                    {"height", p.Height}});
    found.push_back(MediaProfile{p.Token, p.Name, p.Width, p.Height, std::move(u)});
  }
  if (found.empty()) {
    log.Debug("onvif: no stream URIs found", {{"xaddr", xaddrLog}});
    return fail(Error("no stream URIs found"));
  }
  // The indexes refer to found and not to the device's own list, since skipped profiles shift the
  // positions. The check above ensures that found is not empty, as pickByArea requires.
  streamPick pick = pickByArea(found);
  cam.RTSPURL = found[pick.main].URL;
  // Two profiles of equal size, or with no usable size, give the same index twice; the sub stream
  // URL then stays empty instead of repeating the main one.
  if (found.size() >= 2 && pick.sub != pick.main) cam.SubStreamURL = found[pick.sub].URL;
  // Moving found empties it, so both URLs have to be copied out before this.
  cam.Profiles = std::move(found);
  cam.Enriched = true;
  log.Debug("onvif: enriched", {{"xaddr", xaddrLog},
                                {"name", cam.Name},
                                {"rtsp_url", models::RedactURL(cam.RTSPURL)},
                                {"sub_url", models::RedactURL(cam.SubStreamURL)},
                                {"profiles", static_cast<int64_t>(cam.Profiles.size())}});
  return r;
}

}  // namespace nvr::discovery
