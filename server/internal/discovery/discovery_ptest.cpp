// Enrichment and scans against the fake ONVIF device on 127.0.0.x.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "server/internal/discovery/camera.h"
#include "server/internal/discovery/discoverer.h"
#include "server/internal/discovery/discovery_testing.h"
#include "server/internal/discovery/wsdiscovery.h"
#include "test/peers/fake_onvif.h"
#include "test/support/log_capture.h"
#include "test/support/loopback.h"

namespace nvr::discovery {
namespace {

using testpeers::FakeOnvif;
using testpeers::FakeOnvifOptions;

std::string url(const FakeOnvif& d) { return "http://" + d.Addr() + "/onvif/device_service"; }

TEST(DiscoveryPeer, EnrichByAuthMode) {
  const Credentials good{"admin", "secret"};
  struct {
    std::string auth;
    bool withCreds;
    std::string err;  // prefix; empty: enriched
    // The authorization schemes of the capabilities exchange, in order.
    std::vector<std::string> capsAuth;
  } cases[] = {
      {"none", false, "", {""}},
      {"digest", true, "", {"", "Digest"}},
      {"basic", true, "", {"", "Basic"}},
      {"wsse", true, "", {""}},
      {"digest", false, "onvif setup failed (device reachable): camera is not available at", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth + (c.withCreds ? " with credentials" : " anonymous"));
    FakeOnvif dev({.host = "127.0.0.10", .auth = c.auth});
    ASSERT_TRUE(dev.Start());
    auto r = EnrichCamera(Context(), url(dev), c.withCreds ? &good : nullptr, log::Logger());
    if (!c.err.empty()) {
      ASSERT_FALSE(r.status);
      EXPECT_TRUE(r.status.error().Message().starts_with(c.err)) << r.status.error();
      EXPECT_EQ(r.cam.Name, url(dev));
      EXPECT_FALSE(r.cam.Enriched);
    } else {
      ASSERT_TRUE(r.status) << r.status.error();
      EXPECT_TRUE(r.cam.Enriched);
      EXPECT_EQ(r.cam.Name, "Acme X1");
      EXPECT_EQ(r.cam.MACAddress, "AA:BB:CC:DD:EE:10");
      EXPECT_EQ(r.cam.RTSPURL, "rtsp://127.0.0.10:554/stream/p0");
      EXPECT_EQ(r.cam.SubStreamURL, "rtsp://127.0.0.10:554/stream/p1");
      EXPECT_EQ(r.cam.Profiles.size(), 3u);
      EXPECT_EQ(r.cam.RTSPPassword, c.withCreds ? "secret" : "");
    }
    std::vector<std::string> capsAuth;
    for (const auto& req : dev.Requests()) {
      if (req["op"] != "GetCapabilities") continue;
      std::string a = req["authorization"];
      capsAuth.push_back(a.substr(0, a.find(' ')));
      EXPECT_EQ(req["wsse"], c.withCreds);
      EXPECT_EQ(req["content_type"], "application/soap+xml; charset=utf-8");
    }
    EXPECT_EQ(capsAuth, c.capsAuth);
    for (const auto& req : dev.Requests()) {
      // The media service reported on 10.0.0.5:8000 is reached on the handle's address.
      if (req["op"] == "GetProfiles") {
        EXPECT_EQ(req["path"], "/onvif/media_service");
      }
    }
  }
}

TEST(DiscoveryPeer, EnrichFailures) {
  struct {
    std::string mode, err;
  } cases[] = {
      {"fault", "GetProfiles: soap fault: Action failed"},
      {"big", "GetProfiles: unmarshal envelope"},
  };
  for (const auto& c : cases) {
    FakeOnvif dev({.host = "127.0.0.11", .mode = c.mode});
    ASSERT_TRUE(dev.Start());
    auto r = EnrichCamera(Context(), dev.Addr(), nullptr, log::Logger());
    ASSERT_FALSE(r.status) << c.mode;
    EXPECT_TRUE(r.status.error().Message().starts_with(c.err)) << r.status.error();
    EXPECT_EQ(r.cam.Name, dev.Addr()) << "device information failed as well";
    EXPECT_TRUE(r.cam.Profiles.empty());
  }
  // Nothing listens: the error is found through its wrapping.
  std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  auto r =
      EnrichCamera(Context(), "http://" + addr + "/onvif/device_service", nullptr, log::Logger());
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(ErrDeviceUnreachable)) << r.status.error();
}

TEST(DiscoveryPeer, SubnetScanAndWsDiscovery) {
  FakeOnvif a({.host = "127.0.0.10", .mac = "aa:00:00:00:00:0a"});
  FakeOnvif b({.host = "127.0.0.12", .mac = "aa:00:00:00:00:0c"});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  FakeOnvif responder(
      {.host = "127.0.0.1", .wsDiscovery = true, .xaddrs = url(a) + " urn:uuid:x " + url(a)});
  ASSERT_TRUE(responder.Start());

  testing::LoopbackNetEnv env(responder.UdpPort());

  auto d = New(log::Logger(), {}, env);
  int calls = 0;
  ScanOptions opts{.Subnets = {"127.0.0.8/29"}, .Ports = {a.Port(), b.Port()}};
  opts.OnCamera = [&](const DiscoveredCamera&) { ++calls; };
  auto cams = d->Scan(Context(), opts);
  ASSERT_TRUE(cams);
  std::set<std::string> found;
  for (const auto& c : *cams) found.insert(c.XAddr);
  // The WS-Discovery address and the subnet address of the same device differ
  // in text (explicit port, same) and are one entry; device b only by the scan.
  EXPECT_TRUE(found.contains(url(a)));
  EXPECT_TRUE(found.contains(url(b)));
  EXPECT_EQ(static_cast<size_t>(calls), cams->size());
  auto probes = responder.Requests();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0]["ws_probe"].get<std::string>().size(), 644u);
}

// Device addresses may carry credentials; the debug log and the error texts
// show them without.
TEST(DiscoveryPeer, LoggedAddressesCarryNoCredentials) {
  auto logs = std::make_shared<testsupport::LogCapture>();
  log::Logger log(log::JsonLines(logs, "test"));
  const std::string unreachable =
      "http://admin:s3cret@127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) +
      "/onvif/device_service";
  FakeOnvif responder({.host = "127.0.0.1", .wsDiscovery = true, .xaddrs = unreachable});
  ASSERT_TRUE(responder.Start());
  testing::LoopbackNetEnv env(responder.UdpPort());

  auto found = wsDiscoverOn(Context(), "127.0.0.1", env, log);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<std::string>{unreachable});  // the caller gets it whole
  EXPECT_EQ(normalizeXAddr("1http://admin:s3cret@cam/", log), "1http://admin:s3cret@cam/");
  auto d = New(log, {}, env);
  auto cams = d->ScanDevices(Context());
  ASSERT_TRUE(cams);
  EnrichResult r = EnrichCamera(Context(), unreachable, nullptr, log);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message().find("s3cret"), std::string::npos) << r.status.error();

  std::vector<std::string> lines = logs->Lines();
  std::set<std::string> msgs;
  for (const std::string& line : lines) {
    msgs.insert(nlohmann::json::parse(line).value("msg", ""));
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  for (std::string_view m : {"discovery: WS-Discovery response", "discovery: invalid xaddr",
                             "discovery: device unreachable, skipping"}) {
    EXPECT_TRUE(msgs.contains(std::string(m))) << m;
  }
}

}  // namespace
}  // namespace nvr::discovery
