#pragma once

// A handle on one ONVIF device: its device and media service addresses, and
// SOAP calls to them over HTTP with a 5 s limit each. Authentication never
// hands the password over unasked: the first request carries no Authorization
// header (only the WS-Security digest), and a 401 is answered once with
// Digest, or with Basic when that is all the device offers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/onvif/soap.h"

namespace nvr::onvif {

inline constexpr std::chrono::seconds kExchangeTimeout{5};

enum class Service { Device, Media };

class Device {
 public:
  // Asks "http://<addr>/onvif/device_service" for its capabilities; `addr`
  // is host or host:port.
  static Result<Device> Open(std::string addr, std::optional<Credentials> creds);

  // Posts the operation element to its service: the first element of the
  // reply's Body.
  Result<Reply> Call(Service svc, std::string_view operationXml) const;

  // Typed operations: a request record with kService, Xml() and a Response
  // type whose Decode reads the reply element.
  template <class Req>
  Result<typename Req::Response> Do(const Req& req) const {
    auto reply = Call(Req::kService, req.Xml());
    if (!reply) return Fail(reply.error());
    return Req::Response::Decode(reply->body);
  }

  const std::string& Addr() const { return addr_; }
  const std::string& DeviceURL() const { return deviceURL_; }
  const std::string& MediaURL() const { return mediaURL_; }  // "" when not reported

 private:
  Device(std::string addr, std::optional<Credentials> creds);
  Result<Reply> post(const std::string& url, std::string_view operationXml) const;

  std::string addr_;
  std::optional<Credentials> creds_;
  std::string deviceURL_;
  std::string mediaURL_;
};

// `xaddr` with its host:port replaced by `addr`, path kept; unchanged when it
// is no absolute URL.
std::string ReplaceHostPort(std::string_view xaddr, std::string_view addr);

// --- device service ---

struct GetDeviceInformationResponse {
  std::string Manufacturer, Model, FirmwareVersion, SerialNumber, HardwareId;
  static Result<GetDeviceInformationResponse> Decode(pugi::xml_node n);
};
struct GetDeviceInformation {
  using Response = GetDeviceInformationResponse;
  static constexpr Service kService = Service::Device;
  std::string Xml() const { return "<tds:GetDeviceInformation/>"; }
};

struct GetNetworkInterfacesResponse {
  // Of the last interface that reports an Info part.
  std::optional<std::string> HwAddress;
  static Result<GetNetworkInterfacesResponse> Decode(pugi::xml_node n);
};
struct GetNetworkInterfaces {
  using Response = GetNetworkInterfacesResponse;
  static constexpr Service kService = Service::Device;
  std::string Xml() const { return "<tds:GetNetworkInterfaces/>"; }
};

// --- media service ---

struct Profile {
  std::string Token;
  std::string Name;
  int Width = 0;  // 0 when the video encoder gives no resolution
  int Height = 0;
};
struct GetProfilesResponse {
  std::vector<Profile> Profiles;
  static Result<GetProfilesResponse> Decode(pugi::xml_node n);
};
struct GetProfiles {
  using Response = GetProfilesResponse;
  static constexpr Service kService = Service::Media;
  std::string Xml() const { return "<trt:GetProfiles/>"; }
};

struct GetStreamUriResponse {
  std::string Uri;
  static Result<GetStreamUriResponse> Decode(pugi::xml_node n);
};
struct GetStreamUri {
  using Response = GetStreamUriResponse;
  static constexpr Service kService = Service::Media;
  std::string ProfileToken;
  std::string Stream = "RTP-Unicast";
  std::string Protocol = "RTSP";
  std::string Xml() const;
};

}  // namespace nvr::onvif
