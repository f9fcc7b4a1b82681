// The node program with error reporting on (the fake error receiver) and a
// fake ONVIF device whose stream URIs carry credentials in their query, as
// some cameras' do: no such password reaches nvr.log or what the receiver is
// sent, from any carrier (the ONVIF lines, the access log's bodies of probe,
// stream test and camera create, the "test-stream" record, capture), and
// camera replies show it masked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/cmd/node/node_program_testing.h"
#include "server/pkg/models/json.h"
#include "test/peers/error_receiver.h"
#include "test/peers/fake_onvif.h"

namespace nvr::node {
namespace {

using models::Json;

// One password per carrier, so that a failure names its road.
constexpr std::string_view kOnvifSecret = "Qv7onvifZr", kTestSecret = "Qv7probeZr",
                           kCameraSecret = "Qv7cameraZr";

class LogSecrets : public testing::NodeProgram {
 protected:
  std::vector<Json> logRecords() {
    std::vector<Json> out;
    for (const std::string& line : testsupport::FinishedLines(nodeLog()))
      out.push_back(Json::parse(line));
    return out;
  }
};

TEST_F(LogSecrets, NoQueryPasswordReachesTheLogOrTheReports) {
  testpeers::ErrorReceiver rx;
  testpeers::FakeOnvif dev(
      {.host = "127.0.0.41", .streamQuery = fmt::format("user=admin&password={}", kOnvifSecret)});
  ASSERT_TRUE(dev.Start());
  startNode({"NVR_SENTRY_DSN=" + rx.Dsn()});
  ASSERT_TRUE(testing::eventually([&] { return call("GET", "/health").status == 200; }))
      << nodeLog();
  reply setup = call("POST", "/client-api/auth/setup",
                     Json{{"login", "admin"}, {"password", "log-secrets-pass"}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  token_ = setup.body.value("access_token", "");

  reply probed = call("POST", "/client-api/discovery/probe",
                      Json{{"address", "http://" + dev.Addr() + "/onvif/device_service"}});
  ASSERT_EQ(probed.status, 200) << probed.body;
  reply tested =
      call("POST", "/client-api/discovery/test-stream",
           Json{{"url", fmt::format("rtsp://127.0.0.1:1/s?usr=admin&pwd={}", kTestSecret)}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  const std::string cameraURL =
      fmt::format("rtsps://127.0.0.1:1/s?password={}&ch=1", kCameraSecret);
  reply created = call("POST", "/client-api/cameras",
                       Json{{"name", "query credentials"},
                            {"enabled", true},
                            {"streams", {{{"url", cameraURL}, {"role", "main"}}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body["streams"][0]["url"], "rtsps://127.0.0.1:1/s?password=********&ch=1");
  reply listed =
      call("GET", "/client-api/cameras/" + created.body.value("id", "") + "?detail=full");
  EXPECT_EQ(listed.body["streams"][0]["url"], "rtsps://127.0.0.1:1/s?password=********&ch=1")
      << listed.body;
  // Sent back as shown, the stored password is kept.
  reply kept = call("PUT", "/client-api/cameras/" + created.body.value("id", ""),
                    Json{{"streams", listed.body["streams"]}});
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(stopNode(), 0);

  // The lines that carry the URLs are there, masked.
  std::map<std::string, Json> first;
  for (const Json& r : logRecords()) first.try_emplace(r.value("msg", ""), r);
  ASSERT_TRUE(first.contains("onvif: enriched")) << nodeLog();
  EXPECT_NE(first["onvif: enriched"].value("rtsp_url", "").find("password=xxxxx"),
            std::string::npos)
      << first["onvif: enriched"];
  ASSERT_TRUE(first.contains("test-stream"));
  EXPECT_EQ(first["test-stream"]["url"], "rtsp://127.0.0.1:1/s?usr=admin&pwd=xxxxx");
  const std::string log = nodeLog();
  std::string reports;
  for (const auto& env : rx.Envelopes()) {
    for (const auto& line : env.lines) reports += line.dump() + "\n";
  }
  EXPECT_NE(reports.find("onvif: enriched"), std::string::npos) << "the reports carry the lines";
  EXPECT_NE(reports.find("test-stream"), std::string::npos);
  for (std::string_view secret : {kOnvifSecret, kTestSecret, kCameraSecret}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(reports.find(secret), std::string::npos) << reports;
  }
}

}  // namespace
}  // namespace nvr::node
