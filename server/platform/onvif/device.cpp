/*
 * Talks to an ONVIF device over HTTP. Opening a handle asks the device service for its
 * capabilities, which supply the device and media URLs for later calls. A call wraps its operation
 * element in a SOAP envelope, posts it through one process-wide client, answers at most one 401
 * challenge and parses the reply; a decoder then copies the wanted values out of the returned
 * element. Once open, a handle is only read by its calls.
 */
#include "server/platform/onvif/device.h"

#include <fmt/format.h>

#include <charconv>

#include "server/platform/core/ids.h"
#include "server/platform/core/url_text.h"
#include "server/platform/http/client.h"
#include "server/platform/net/runtime.h"
#include "server/platform/onvif/xml.h"
#include "server/platform/rtsp/auth.h"

namespace nvr::onvif {

namespace {

// One client for every device handle: handles come and go per call, the
// keep-alive pool stays. Deliberately never destroyed, so that no handle in
// a late task meets a stopped runtime at exit.
http::Client& sharedClient() {
  // Initialised once even when several threads arrive together; later calls reuse the pointer.
  static http::Client* client = [] {
    auto* rt = new net::Runtime(1);
    return new http::Client(*rt, http::ClientOptions{});
  }();
  return *client;
}

// The body up to kMaxReplyBytes; the rest is left unread.
Result<std::string> readCut(http::BodyReader& body) {
  std::string out;
  std::byte buf[16384];
  while (out.size() < kMaxReplyBytes) {
    // The last read is shortened so that out stops at exactly kMaxReplyBytes. A longer reply is
    // not an error here: its cut text goes on to ParseReply.
    size_t want = std::min(sizeof buf, kMaxReplyBytes - out.size());
    auto n = body.Read(std::span(buf, want));
    if (!n) return Fail(Wrap("read response", n.error()));
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// The target that the Authorization answer is computed for; an empty or unsplittable URL tail
// becomes "/".
std::string requestURI(std::string_view url) {
  auto parts = SplitURL(url);
  if (!parts || parts->tail.empty()) return "/";
  return std::string(parts->tail);
}

// Lenient parsing: " 1920px" gives 1920, while empty text, letters or a number too large for int
// give 0, since from_chars leaves v untouched on failure.
int intText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// Keeps calls on the address the caller reached, even if the device reports another one: host
// "inner:80" with path "/onvif/media" and addr "cam:8080" becomes "cam:8080" with the same path
// and scheme.
std::string ReplaceHostPort(std::string_view xaddr, std::string_view addr) {
  auto parts = SplitURL(xaddr);
  if (!parts) return std::string(xaddr);
  return fmt::format("{}://{}{}", parts->scheme, addr, parts->tail);
}

Device::Device(std::string addr, std::optional<Credentials> creds)
    : addr_(std::move(addr)),
      creds_(std::move(creds)),
      deviceURL_(fmt::format("http://{}/onvif/device_service", addr_)) {}

Result<Device> Device::Open(std::string addr, std::optional<Credentials> creds) {
  Device d(std::move(addr), std::move(creds));
  // This first call goes to the default path set by the constructor; the reported device address,
  // if there is one, replaces it only afterwards.
  auto caps = d.post(d.deviceURL_,
                     "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>");
  if (!caps) {
    return Fail(Error::Wrapping(fmt::format("camera is not available at {} or it does not support "
                                            "ONVIF services",
                                            d.addr_),
                                caps.error()));
  }
  pugi::xml_node c = Child(caps->body, "Capabilities");
  if (std::string x = ChildText(Child(c, "Device"), "XAddr"); !x.empty()) {
    d.deviceURL_ = ReplaceHostPort(x, d.addr_);
  }
  // Without a media address mediaURL_ stays empty, Open still succeeds, and Call refuses media
  // operations.
  if (std::string x = ChildText(Child(c, "Media"), "XAddr"); !x.empty()) {
    d.mediaURL_ = ReplaceHostPort(x, d.addr_);
  }
  return d;
}

Result<Reply> Device::Call(Service svc, std::string_view operationXml) const {
  const std::string& url = svc == Service::Device ? deviceURL_ : mediaURL_;
  if (url.empty()) return Fail("target endpoint service not found");
  return post(url, operationXml);
}

Result<Reply> Device::post(const std::string& url, std::string_view operationXml) const {
  std::optional<std::string> authorization;
  // At most two rounds: a second 401 arrives with attempt == 1, skips the challenge branch and
  // ends as "ONVIF HTTP 401".
  for (int attempt = 0;; ++attempt) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Content-Type", "application/soap+xml; charset=utf-8");
    if (authorization) req.headers.Set("Authorization", *authorization);
    // Built anew in each round, so a retry carries a fresh nonce and creation time.
    std::string body = BuildEnvelope(operationXml, creds_ ? &*creds_ : nullptr,
                                     TokenInput{RandomBytes(16), std::chrono::system_clock::now()});
    req.length = body.size();
    req.body = std::make_shared<http::StringBody>(std::move(body));
    // The timeout starts again with each round, so a call that is challenged may take longer than
    // kExchangeTimeout.
    auto resp = sharedClient().Do(Context().WithTimeout(kExchangeTimeout), std::move(req));
    if (!resp) return Fail(resp.error());
    int status = resp->StatusCode();
    if (status == 401 && attempt == 0 && creds_) {
      std::vector<std::string> values = resp->Header().Values("WWW-Authenticate");
      // These are views into values, which must stay alive while the challenges are read.
      std::vector<std::string_view> challenges(values.begin(), values.end());
      rtsp::auth::ClientAuth auth(creds_->Username, creds_->Password);
      if (auth.Accept(challenges)) {
        authorization = auth.Header("POST", requestURI(url));
        continue;
      }
    }
    // Only a 200 reply is parsed; with another status the body is not read and the caller sees
    // just the number.
    if (status != 200) return Fail(fmt::format("ONVIF HTTP {}", status));
    auto bytes = readCut(resp->Body());
    if (!bytes) return Fail(bytes.error());
    return ParseReply(*bytes);
  }
}

Result<GetDeviceInformationResponse> GetDeviceInformationResponse::Decode(pugi::xml_node n) {
  return GetDeviceInformationResponse{ChildText(n, "Manufacturer"), ChildText(n, "Model"),
                                      ChildText(n, "FirmwareVersion"), ChildText(n, "SerialNumber"),
                                      ChildText(n, "HardwareId")};
}

Result<GetNetworkInterfacesResponse> GetNetworkInterfacesResponse::Decode(pugi::xml_node n) {
  GetNetworkInterfacesResponse out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (LocalName(c.name()) != "NetworkInterfaces") continue;
    // A later interface without Info leaves the earlier address in place, and with no Info at all
    // HwAddress stays unset.
    if (auto info = Child(c, "Info")) out.HwAddress = ChildText(info, "HwAddress");
  }
  return out;
}

Result<GetProfilesResponse> GetProfilesResponse::Decode(pugi::xml_node n) {
  GetProfilesResponse out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (LocalName(c.name()) != "Profiles") continue;
    Profile p;
    p.Token = c.attribute("token").value();
    p.Name = ChildText(c, "Name");
    pugi::xml_node res = Child(Child(c, "VideoEncoderConfiguration"), "Resolution");
    // A missing or unreadable size becomes 0 through intText, and the profile is still listed.
    p.Width = intText(ChildText(res, "Width"));
    p.Height = intText(ChildText(res, "Height"));
    out.Profiles.push_back(std::move(p));
  }
  return out;
}

Result<GetStreamUriResponse> GetStreamUriResponse::Decode(pugi::xml_node n) {
  return GetStreamUriResponse{ChildText(Child(n, "MediaUri"), "Uri")};
}

std::string GetStreamUri::Xml() const {
  // The values are escaped because a profile token containing '&' or '<' would otherwise break the
  // request's XML.
  return fmt::format(
      "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>{}</tt:Stream><tt:Transport>"
      "<tt:Protocol>{}</tt:Protocol></tt:Transport></trt:StreamSetup>"
      "<trt:ProfileToken>{}</trt:ProfileToken></trt:GetStreamUri>",
      XmlEscape(Stream), XmlEscape(Protocol), XmlEscape(ProfileToken));
}

}  // namespace nvr::onvif
