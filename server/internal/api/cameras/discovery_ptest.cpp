// The discovery routes on a real API server's loopback listener with curl as
// the administrator's client: subnet scans of 127.0.0.8/29 against fake ONVIF
// devices (JSON and server-sent events), the probe, the stream test against
// the fake camera, and import.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "server/internal/discovery/discoverer.h"
#include "server/internal/discovery/discovery_testing.h"
#include "test/peers/fake_camera.h"
#include "test/peers/fake_onvif.h"
#include "test/support/api_routes_testing.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"

namespace nvr::api {
namespace {

using models::Json;

// Built before the server that is handed the discoverer: it looks on
// loopback only, where nothing answers WS-Discovery.
struct LoopbackDiscovery {
  // Members are destroyed in reverse order, so the discoverer goes away before the environment it
  // was built from.
  discovery::testing::LoopbackNetEnv env{testsupport::FreeLoopbackPort()};
  std::unique_ptr<discovery::Discoverer> real;
};

// Bases are constructed left to right, so `env` and `real` already exist when RouteTest takes the
// lambda that fills them. They are also destroyed after RouteTest, which matters because the
// server is handed a raw pointer to the discoverer that `real` owns.
class DiscoveryPeer : protected LoopbackDiscovery, public testing::RouteTest {
 protected:
  DiscoveryPeer()
      : RouteTest([this](testing::TestNode& n, ServerDeps& d) {
          real = discovery::New(testing::LoggerTo(n.logs), {}, env);
          d.Discoverer = real.get();
        }) {}
  testsupport::TempDir tmp;

  // A fatal failure here makes googletest skip the test body, so curl() can dereference the port
  // without checking it.
  void SetUp() override {
    ASSERT_TRUE(node.srv->Start());
    ASSERT_TRUE(node.srv->Port());
  }

  // curl's output; `args` go before the URL.
  std::string curl(std::string_view path, std::string_view args) {
    // -N turns off curl's output buffering, and --max-time ends a stream that does not close
    // within 60 seconds. The HTTP status is not part of the output unless `args` asks for it with
    // -w.
    return testsupport::RunCommand(
               fmt::format("curl -s -N --max-time 60 -H 'Authorization: Bearer {}' {} "
                           "http://127.0.0.1:{}/client-api/discovery/{}",
                           admin(), args, *node.srv->Port(), path))
        .output;
  }
  std::string jsonArg(const Json& j) {
    auto p = tmp.Path() / "body.json";
    // The temporary stream closes at the end of the statement, so the body is on disk before curl
    // runs. Another call overwrites the same file: use the returned argument before calling again.
    std::ofstream(p) << j.dump();
    return fmt::format("-H 'Content-Type: application/json' --data-binary @{}", p.string());
  }
};

TEST_F(DiscoveryPeer, SubnetScanAsJsonAndAsEvents) {
  testpeers::FakeOnvif a({.host = "127.0.0.10", .auth = "digest", .mac = "aa:00:00:00:00:0a"});
  testpeers::FakeOnvif b({.host = "127.0.0.12", .auth = "wsse", .mac = "aa:00:00:00:00:0c"});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  Json req = {{"username", "admin"},
              {"password", "secret"},
              {"subnets", {"127.0.0.8/29"}},
              {"ports", {a.Port(), b.Port()}}};

  Json list = Json::parse(curl("subnet-scan", jsonArg(req)));
  ASSERT_EQ(list.size(), 2u) << list.dump();
  std::set<std::string> macs;
  // A set makes the comparison independent of the order in which devices are listed. The fakes'
  // lower-case addresses are expected back in upper case.
  for (const auto& c : list) macs.insert(c["mac_address"]);
  EXPECT_EQ(macs, (std::set<std::string>{"AA:00:00:00:00:0A", "AA:00:00:00:00:0C"}));

  std::string events = curl("subnet-scan", "-H 'Accept: text/event-stream' " + jsonArg(req));
  size_t cameras = 0;
  for (size_t at = events.find("event: camera\ndata: {"); at != std::string::npos;
       at = events.find("event: camera\ndata: {", at + 1)) {
    ++cameras;
  }
  EXPECT_EQ(cameras, 2u) << events;
  EXPECT_TRUE(events.ends_with("event: done\ndata: {\"total\":2}\n\n")) << events;

  // Without credentials nothing can be described: an empty list, no error.
  req.erase("username");
  EXPECT_EQ(curl("subnet-scan", jsonArg(req)), "[]\n");
  // Neither device ever saw the password: Digest after the challenge, the
  // WS-Security digest, never Basic.
  for (const auto* dev : {&a, &b}) {
    for (const auto& r : dev->Requests()) {
      EXPECT_FALSE(r["authorization"].get<std::string>().starts_with("Basic")) << r.dump();
    }
  }
}

TEST_F(DiscoveryPeer, ProbeOneAddress) {
  testpeers::FakeOnvif dev({.host = "127.0.0.13", .auth = "digest"});
  ASSERT_TRUE(dev.Start());
  auto out = tmp.Path() / "out";
  auto probe = [&](Json body) {
    // -o sends the body to a file and -w prints the status, so the lambda returns just the code,
    // such as "200". The doubled braces leave %{http_code} after formatting.
    return curl("probe", fmt::format("-o {} -w '%{{http_code}}' ", out.string()) + jsonArg(body));
  };
  ASSERT_EQ(probe({{"address", dev.Addr()}, {"username", "admin"}, {"password", "secret"}}), "200");
  Json cam = Json::parse(testsupport::ReadFile(out));
  EXPECT_TRUE(cam["enriched"]);
  EXPECT_EQ(cam["rtsp_url"], "rtsp://10.0.0.5:554/stream/p0")
      << "a bare host keeps the reported host";
  EXPECT_EQ(probe({{"address", dev.Addr()}, {"password", "secret"}}), "422");
  EXPECT_TRUE(testsupport::ReadFile(out).starts_with("onvif setup failed (device reachable): "));
  // An address of nothing but spaces counts as missing.
  EXPECT_EQ(probe({{"address", "  "}}), "400");
  EXPECT_EQ(testsupport::ReadFile(out), "address is required\n");
}

TEST_F(DiscoveryPeer, TestStreamAgainstTheFakeCamera) {
  testpeers::FakeCamera cam({.mounts = {{"/cam", "h264"}}, .auth = "digest"});
  ASSERT_TRUE(cam.Start());
  std::string closed = fmt::format("rtsp://127.0.0.1:{}/cam", testsupport::FreeLoopbackPort());
  // The wrong password contains "secret" too, so the leak checks below also cover the failed
  // login.
  struct {
    std::string url, user, pass, status;
  } cases[] = {
      {cam.URL("/cam"), "admin", "secret", "ok"},
      {cam.URL("/cam"), "", "", "auth_required"},
      {cam.URL("/cam"), "admin", "wrong-secret", "auth_required"},
      {cam.URL("/nothing"), "admin", "secret", "not_found"},
      // The probe opens its connection at DESCRIBE: a refused port is "error".
      {closed, "admin", "secret", "error"},
  };
  for (const auto& c : cases) {
    std::string reply =
        curl("test-stream", jsonArg({{"url", c.url}, {"username", c.user}, {"password", c.pass}}));
    Json got = Json::parse(reply);
    EXPECT_EQ(got["status"], c.status) << c.url << " " << reply;
    EXPECT_EQ(reply.find("secret"), std::string::npos) << reply;
  }
  // The fixture builds the discoverer with a logger to the node's log, so these lines include what
  // it wrote during the cases above.
  for (const auto& line : node.logs->Lines())
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(DiscoveryPeer, ImportWithCurl) {
  auto csv = tmp.Path() / "cams.csv";
  std::ofstream(csv) << "name,rtsp_url\nA,rtsp://10.0.2.1/m\nB,rtsp://10.0.2.2/m\n";
  Json body = Json::parse(curl("import", fmt::format("-F file=@{}", csv.string())));
  EXPECT_EQ(body["added"], 2) << body.dump();
  // Opening the file again truncates it, so the second upload holds two rows and no header. C is
  // new and A came in with the first upload, hence one added and one skipped.
  std::ofstream(csv) << "C,rtsp://10.0.2.3/m\nA,rtsp://10.0.2.1/m\n";
  body = Json::parse(
      curl("import", fmt::format("-H 'Content-Type: text/csv' --data-binary @{}", csv.string())));
  EXPECT_EQ(body["added"], 1) << body.dump();
  EXPECT_EQ(body["skipped"], 1);
}

}  // namespace
}  // namespace nvr::api
