#include "test/e2e/client_roads.h"

#include <fmt/format.h>

#include <sstream>

#include "server/platform/core/time.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace nvr::testnodes {

namespace {

using namespace std::chrono_literals;

constexpr int kViewers = 4;

}  // namespace

std::unique_ptr<NodeCluster> ClientRoads::cluster_;
std::unique_ptr<testpeers::FakeCamera> ClientRoads::camera_;
std::string ClientRoads::cameraID_, ClientRoads::streamURL_;
std::vector<std::string> ClientRoads::viewers_;
int ClientRoads::runs_ = 0;

void ClientRoads::SetUpTestSuite() {
  camera_ = std::make_unique<testpeers::FakeCamera>(
      testpeers::FakeCameraOptions{.mounts = {{"/door", "h264"}}});
  ASSERT_TRUE(Succeeded(camera_->Start()));
  cluster_ = std::make_unique<NodeCluster>(1, "roads");
  Node().LimitOpenFiles(kOpenFiles);
  ASSERT_TRUE(Succeeded(cluster_->StartAll()));
  ASSERT_TRUE(Succeeded(cluster_->SetUpAdmins()));
  ASSERT_TRUE(Succeeded(Node().KeepRecordings()));
  Reply cam = Node().Call(
      "POST", "/client-api/cameras", Admin(),
      Json{{"name", "Door"},
           {"enabled", true},
           {"streams", Json::array({Json{{"url", camera_->URL("/door")}, {"role", "main"}}})}});
  ASSERT_EQ(cam.status, 201) << cam.text;
  cameraID_ = cam.body.value("id", "");
  Reply url = Node().Call("GET", "/client-api/cameras/" + cameraID_ + "/stream-url", Admin());
  ASSERT_EQ(url.status, 200) << url.text;
  streamURL_ = url.body.value("url", "");
  Reply group = Node().Call("POST", "/client-api/groups", Admin(),
                            Json{{"name", "viewers"}, {"permissions", {"live_view", "playback"}}});
  ASSERT_EQ(group.status, 201) << group.text;
  for (int i = 1; i <= kViewers; ++i) {
    const std::string login = fmt::format("viewer{}", i);
    Reply user = Node().Call("POST", "/client-api/client-users", Admin(),
                             Json{{"login", login},
                                  {"password", kAdminPassword},
                                  {"group_id", group.body.value("id", "")}});
    ASSERT_EQ(user.status, 201) << user.text;
    viewers_.push_back(Node().Login(login, kAdminPassword));
  }
  ASSERT_TRUE(Eventually([] { return segmentCount() > 0; })) << Node().Complaints();
}

void ClientRoads::TearDownTestSuite() {
  cluster_.reset();
  camera_.reset();
}

void ClientRoads::SetUp() {
  if (!cluster_ || !Node().Running()) GTEST_SKIP() << "the node did not start";
  segmentsBefore_ = segmentCount();
}

std::string ClientRoads::testAddress(int k) {
  const std::string& host = Node().Host();
  return host.substr(0, host.rfind('.') + 1) + std::to_string(k);
}

int ClientRoads::Road::Total() const {
  int n = 0;
  for (const auto& [_, count] : outcomes.items()) n += count.get<int>();
  return n;
}

ClientRoads::Run::Run(std::vector<std::string> args, std::filesystem::path output)
    : output_(output), proc_(std::move(args), std::move(output)) {}

bool ClientRoads::Run::Held() {
  return Eventually(
      [&] { return testsupport::ReadFile(output_).find("\"held\"") != std::string::npos; },
      120s);
}

ClientRoads::Road ClientRoads::Run::Finish() {
  proc_.Wait();
  Road r{.output = testsupport::ReadFile(output_)};
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("outcomes")) continue;
    r.outcomes = j["outcomes"];
    r.health = j.value("health", 0);
    r.probes = j.value("probes", 0);
  }
  return r;
}

std::unique_ptr<ClientRoads::Run> ClientRoads::Start(std::vector<std::string> args, int sources,
                                                      int first) {
  std::string from;
  for (int k = 0; k < sources; ++k) from += (k ? "," : "") + testAddress(100 + first + k);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   testsupport::SourcePath("test/e2e/client_roads.py").string(),
                                   Node().APIAddr()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--from", from, "--probe", testAddress(99)});
  return std::make_unique<Run>(std::move(argv),
                               cluster_->Dir() / fmt::format("road-{}.out", ++runs_));
}

void ClientRoads::ExpectNodeWell(const Road& r) {
  EXPECT_TRUE(Node().Running()) << Node().Complaints();
  EXPECT_GT(r.probes, 0) << r.output;
  EXPECT_EQ(r.health, r.probes) << "/health from another address went unanswered\n" << r.output;
  // A segment closed since the road began: recording went on through it.
  EXPECT_TRUE(Eventually([&] { return segmentCount() > segmentsBefore_; }, 30s))
      << Node().Complaints();
  EXPECT_EQ(Node().Call("GET", "/client-api/cameras/" + cameraID_ + "/status", Admin())
                .body.value("state", ""),
            "recording");
}

std::string ClientRoads::Viewers(int n) {
  std::string out;
  for (int i = 0; i < n && i < int(viewers_.size()); ++i) out += (i ? "," : "") + viewers_[i];
  return out;
}

int ClientRoads::segmentCount() {
  const auto now = std::chrono::system_clock::now();
  Reply r = Node().Call("GET",
                        fmt::format("/client-api/cameras/{}/segments?from={}&to={}", cameraID_,
                                    RFC3339(now - 1h), RFC3339(now + 1h)),
                        Admin());
  return r.body.is_array() ? int(r.body.size()) : 0;
}

}  // namespace nvr::testnodes
