#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "server/internal/discovery/camera.h"
#include "server/internal/discovery/discoverer.h"
#include "server/internal/discovery/subnet.h"
#include "server/internal/discovery/wsdiscovery.h"
#include "server/internal/onvif/onvif.h"

namespace nvr::discovery {
namespace {

TEST(Discovery, EnumerateHosts) {
  struct {
    std::string cidr;
    size_t count;
    std::string first, last, err;
  } cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254", ""},
      {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254", ""},
      {"10.0.0.0/16", 65534, "10.0.0.1", "10.0.255.254", ""},
      {"10.0.0.255/23", 510, "10.0.0.1", "10.0.1.254", ""},  // carry into the byte before
      {"127.0.0.8/29", 6, "127.0.0.9", "127.0.0.14", ""},
      {"10.0.0.4/31", 2, "10.0.0.4", "10.0.0.5", ""},
      {"10.0.0.4/32", 1, "10.0.0.4", "10.0.0.4", ""},
      {"fd00::/126", 2, "fd00::1", "fd00::2", ""},
      {"fd00::/112", 65534, "fd00::1", "fd00::fffe", ""},
      {"10.0.0.0/15", 0, "", "", "subnet too large: /15 (max /16)"},
      {"fd00::/111", 0, "", "", "subnet too large: /111 (max /112)"},
      {"10.0.0.0", 0, "", "", "invalid CIDR address: 10.0.0.0"},
      {"10.0.0.0/33", 0, "", "", "invalid CIDR address: 10.0.0.0/33"},
      {"host/24", 0, "", "", "invalid CIDR address: host/24"},
  };
  for (const auto& c : cases) {
    auto hosts = enumerateHosts(c.cidr);
    if (!c.err.empty()) {
      ASSERT_FALSE(hosts) << c.cidr;
      EXPECT_EQ(hosts.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(hosts) << c.cidr << ": " << hosts.error();
    ASSERT_EQ(hosts->size(), c.count) << c.cidr;
    EXPECT_EQ(hosts->front(), c.first) << c.cidr;
    EXPECT_EQ(hosts->back(), c.last) << c.cidr;
  }
}

TEST(Discovery, AddressForms) {
  log::Logger quiet;
  struct {
    std::string in, xaddr, devAddr, dial;
  } cases[] = {
      {"http://192.168.1.20:8080/onvif/device_service",
       "http://192.168.1.20:8080/onvif/device_service", "192.168.1.20:8080", "192.168.1.20:8080"},
      {"http://192.168.1.20", "http://192.168.1.20/onvif/device_service", "192.168.1.20",
       "192.168.1.20:80"},
      {"http://192.168.1.20/", "http://192.168.1.20/onvif/device_service", "192.168.1.20",
       "192.168.1.20:80"},
      {"http://192.168.1.20/?x=1", "http://192.168.1.20/onvif/device_service?x=1", "192.168.1.20",
       "192.168.1.20:80"},
      {"192.168.1.20", "192.168.1.20", "192.168.1.20", "192.168.1.20:80"},
      {"192.168.1.20:8899", "192.168.1.20:8899", "192.168.1.20:8899", "192.168.1.20:8899"},
      {"http://[fe80::10]:8080/x", "http://[fe80::10]:8080/x", "[fe80::10]:8080",
       "[fe80::10]:8080"},
      {"fe80::1", "fe80::1", "fe80::1", "[fe80::1]:80"},
      {"[fe80::1]", "[fe80::1]", "[fe80::1]", "[fe80::1]:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeXAddr(c.in, quiet), c.xaddr) << c.in;
    EXPECT_EQ(onvif::NormalizeDevAddr(c.in), c.devAddr) << c.in;
    EXPECT_EQ(onvif::DialAddress(onvif::NormalizeDevAddr(c.in)), c.dial) << c.in;
  }
  std::string dialled;
  EXPECT_FALSE(onvif::HostReachable("fe80::1", [&](std::string_view hp, auto) {
    dialled = hp;
    return false;
  }));
  EXPECT_EQ(dialled, "[fe80::1]:80");
}

TEST(Discovery, RewriteHostname) {
  struct {
    std::string uri, dev, want;
  } cases[] = {
      {"rtsp://10.0.0.5:554/s", "http://192.168.1.20:8080/onvif", "rtsp://192.168.1.20:554/s"},
      {"rtsp://10.0.0.5/s?a=b", "http://192.168.1.20:8080/onvif", "rtsp://192.168.1.20/s?a=b"},
      {"rtsp://u:p@10.0.0.5:554/s", "http://192.168.1.20", "rtsp://u:p@192.168.1.20:554/s"},
      {"rtsp://10.0.0.5:554/s", "http://[fe80::10]/onvif", "rtsp://[fe80::10]:554/s"},
      {"rtsp://10.0.0.5:554/s", "192.168.1.20:8080", "rtsp://10.0.0.5:554/s"},  // no scheme
      {"not a url", "http://192.168.1.20", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteHostname(c.uri, c.dev), c.want) << c.uri;
}

TEST(Discovery, ProbeMessageBytes) {
  std::string msg = probeMessage("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(msg.size(), 644u);
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 15);
  EXPECT_NE(msg.back(), '\n');
  EXPECT_NE(
      msg.find("\n    <a:MessageID>uuid:0f8fad5b-d9cb-469f-a165-70867728950e</a:MessageID>\n"),
      std::string::npos);
  EXPECT_NE(msg.find("\n      <d:Types>dn:NetworkVideoTransmitter</d:Types>\n"), std::string::npos);
  EXPECT_TRUE(msg.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Envelope xmlns="));
  EXPECT_TRUE(msg.ends_with("\n  </Body>\n</Envelope>"));
}

TEST(Discovery, ParseXAddrs) {
  auto match = [](std::string xaddrs) {
    return "<d:ProbeMatch><d:XAddrs>" + xaddrs + "</d:XAddrs></d:ProbeMatch>";
  };
  auto env = [](std::string matches) {
    return "<s:Envelope xmlns:s=\"e\" xmlns:d=\"d\"><s:Body><d:ProbeMatches>" + matches +
           "</d:ProbeMatches></s:Body></s:Envelope>";
  };
  struct {
    std::string name, datagram;
    std::vector<std::string> want;
  } cases[] = {
      {"schemes",
       env(match("http://10.0.0.1/onvif/device_service HTTPS://10.0.0.1/o urn:x /rel ftp://x")),
       {"http://10.0.0.1/onvif/device_service", "HTTPS://10.0.0.1/o"}},
      {"repeats across matches",
       env(match(" http://a/x\n\thttp://b/x ") + match("http://a/x")),
       {"http://a/x", "http://b/x"}},
      {"any root, no namespaces",
       "<Foo><Body><ProbeMatches><ProbeMatch><XAddrs>http://c/</XAddrs>"
       "</ProbeMatch></ProbeMatches></Body></Foo>",
       {"http://c/"}},
      {"no ProbeMatches", "<s:Envelope><s:Body><d:Hello/></s:Body></s:Envelope>", {}},
      {"garbage", "\x01\x02 not xml", {}},
      {"truncated", env(match("http://a/x")).substr(0, 60), {}},
      {"entity",
       "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>" + env(match("&e;")),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseXAddrs(c.datagram), c.want) << c.name;
}

TEST(Discovery, PickByArea) {
  auto prof = [](int w, int h) { return MediaProfile{"t", "n", w, h, "rtsp://x/"}; };
  struct {
    std::string name;
    std::vector<MediaProfile> profiles;
    size_t main, sub;
  } cases[] = {
      {"three", {prof(1920, 1080), prof(640, 360), prof(1920, 1080)}, 0, 1},
      {"equal", {prof(640, 360), prof(640, 360)}, 0, 0},
      {"no sizes", {prof(0, 0), prof(0, 360)}, 0, 0},
      {"sized after unsized", {prof(0, 0), prof(640, 360), prof(1280, 720)}, 2, 1},
  };
  for (const auto& c : cases) {
    auto p = pickByArea(c.profiles);
    EXPECT_EQ(p.main, c.main) << c.name;
    EXPECT_EQ(p.sub, c.sub) << c.name;
  }
}

TEST(Discovery, JsonOfUnenrichedAndEnriched) {
  DiscoveredCamera c;
  c.XAddr = "http://a";
  c.Name = "http://a";
  models::Json j = c;
  EXPECT_TRUE(j["profiles"].is_null());
  EXPECT_FALSE(j.contains("rtsp_username"));
  EXPECT_FALSE(j.contains("existing_id"));
  c.Profiles = {{"p0", "main", 1, 2, "rtsp://a/"}};
  c.RTSPUsername = "u";
  j = c;
  EXPECT_EQ(
      j.dump(),
      R"({"x_addr":"http://a","manufacturer":"","model":"","firmware_version":"",)"
      R"("serial_number":"","hardware_id":"","mac_address":"","name":"http://a","rtsp_url":"",)"
      R"("sub_stream_url":"","profiles":[{"token":"p0","name":"main","width":1,"height":2,)"
      R"("url":"rtsp://a/"}],"rtsp_username":"u","enriched":false})");
  EXPECT_EQ(j.get<DiscoveredCamera>().Profiles.size(), 1u);
}

// Records dials; nothing is dialled.
class recordingEnv final : public NetEnv {
 public:
  Result<std::vector<std::string>> Interfaces() override { return Fail("list interfaces: none"); }
  Endpoint WsDiscoveryTarget() override { return {"127.0.0.1", 9}; }
  bool Dial(const Context&, std::string_view hp, std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    dialled.insert(std::string(hp));
    return hp == "[fd00::2]:80" || hp == "10.0.0.1:80";
  }
  std::mutex mu;
  std::set<std::string> dialled;
};

TEST(Discovery, SubnetScanDialsEveryHostAndPort) {
  recordingEnv env;
  auto found =
      subnetScan(Context(), env, log::Logger(), {"fd00::/126", "10.0.0.0/15", "10.0.0.0/30"}, {});
  EXPECT_EQ(env.dialled, (std::set<std::string>{"[fd00::1]:80", "[fd00::1]:8080", "[fd00::1]:8899",
                                                "[fd00::2]:80", "[fd00::2]:8080", "[fd00::2]:8899",
                                                "10.0.0.1:80", "10.0.0.1:8080", "10.0.0.1:8899",
                                                "10.0.0.2:80", "10.0.0.2:8080", "10.0.0.2:8899"}));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"http://10.0.0.1:80/onvif/device_service",
                                             "http://[fd00::2]:80/onvif/device_service"}));
}

TEST(Discovery, ScanDedupesAndReportsEachKeptCamera) {
  recordingEnv env;
  std::mutex mu;
  std::vector<std::string> enriched;
  auto fake = [&](const Context&, std::string_view xaddr, const Credentials* creds,
                  const log::Logger&) {
    std::lock_guard lock(mu);
    enriched.emplace_back(xaddr);
    EnrichResult r;
    r.cam.XAddr = std::string(xaddr);
    r.cam.RTSPUsername = creds ? creds->Username : "";
    if (xaddr.find("10.0.0.2") != std::string_view::npos) {
      r.status = Fail(Error::Wrapping("device unreachable: connect", ErrDeviceUnreachable));
    } else if (xaddr.find("10.0.0.3") != std::string_view::npos) {
      r.status = Fail("onvif setup failed (device reachable): x");
    } else {
      r.cam.Enriched = true;
    }
    return r;
  };
  auto d = New(log::Logger(),
               {"http://10.0.0.1:80/onvif/device_service", "http://10.0.0.2", "http://10.0.0.3",
                "http://10.0.0.1:80/onvif/device_service"},
               env, fake);
  std::vector<std::string> seen;
  ScanOptions opts{.Creds = Credentials{"u", "p"}, .Subnets = {"10.0.0.0/30"}, .Ports = {80}};
  opts.OnCamera = [&](const DiscoveredCamera& c) { seen.push_back(c.XAddr); };
  auto cams = d->Scan(Context(), opts);
  ASSERT_TRUE(cams);
  ASSERT_EQ(cams->size(), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"http://10.0.0.1:80/onvif/device_service"});
  EXPECT_EQ((*cams)[0].RTSPUsername, "u");
  std::sort(enriched.begin(), enriched.end());
  EXPECT_EQ(enriched, (std::vector<std::string>{"http://10.0.0.1:80/onvif/device_service",
                                                "http://10.0.0.2/onvif/device_service",
                                                "http://10.0.0.3/onvif/device_service"}));

  // Without credentials the reachable but undescribed device stays, unenriched.
  auto devices = d->ScanDevices(Context());
  ASSERT_TRUE(devices);
  std::set<std::string> kept;
  for (const auto& c : *devices) kept.insert(c.XAddr + (c.Enriched ? " enriched" : ""));
  EXPECT_EQ(kept, (std::set<std::string>{"http://10.0.0.1:80/onvif/device_service enriched",
                                         "http://10.0.0.3/onvif/device_service"}));
}

}  // namespace
}  // namespace nvr::discovery
