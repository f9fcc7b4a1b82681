/*
 * Puts a node that records a fake camera under load from a Python client, then checks that it
 * answered and went on recording. One cluster, camera and growing list of viewers serve the whole
 * suite. SetUp notes how many segments exist, and ExpectNodeWell later waits for that number to
 * rise. Start launches the client with its output in a file; Run reads JSON lines from that file,
 * through Printed while the client may still be running and through Finish after it has exited.
 */
#include "test/e2e/client_roads.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "server/internal/cluster/rendezvous.h"
#include "server/platform/core/time.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace nvr::testnodes {

namespace {

using namespace std::chrono_literals;

// Made for every road; the rest when a road asks for them.
constexpr int kViewers = 4;

}  // namespace

std::unique_ptr<NodeCluster> ClientRoads::cluster_;
std::unique_ptr<testpeers::FakeCamera> ClientRoads::camera_;
std::string ClientRoads::cameraID_, ClientRoads::streamURL_;
// Login tokens, where index k - 1 belongs to viewer k.
std::vector<std::string> ClientRoads::viewers_;
std::string ClientRoads::groupID_;
// Numbers the output files, so that one road does not overwrite another's.
int ClientRoads::runs_ = 0;

// A failed ASSERT only leaves this function and the tests would still run, which is why SetUp
// checks the node again. The camera comes up first because its URL goes into the request that
// registers it.
void ClientRoads::SetUpTestSuite() {
  camera_ = std::make_unique<testpeers::FakeCamera>(
      testpeers::FakeCameraOptions{.mounts = {{"/door", "h264"}}});
  ASSERT_TRUE(Succeeded(camera_->Start()));
  // The second node starts only for the road that needs it.
  cluster_ = std::make_unique<NodeCluster>(2, "roads");
  Node().LimitOpenFiles(kOpenFiles);
  ASSERT_TRUE(Succeeded(Node().Start()));
  ASSERT_TRUE(Succeeded(Node().SetUpAdmin("admin1")));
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
  groupID_ = group.body.value("id", "");
  Viewers(kViewers);
  ASSERT_EQ(int(viewers_.size()), kViewers);
  // Waits for a first finished recording, so that every test starts with footage to ask for.
  ASSERT_TRUE(Eventually([] { return segmentCount() > 0; })) << Node().Complaints();
}

void ClientRoads::TearDownTestSuite() {
  // The node goes before the camera it is reading from.
  cluster_.reset();
  camera_.reset();
}

void ClientRoads::SetUp() {
  if (!cluster_ || !Node().Running()) GTEST_SKIP() << "the node did not start";
  segmentsBefore_ = segmentCount();
}

void ClientRoads::TearDown() {
  if (!HasFailure() || !cluster_) return;
  // Cluster nodes are numbered from 1.
  for (int n = 1; n <= cluster_->Size(); ++n) {
    NodeProcess& node = (*cluster_)[n];
    if (node.Running())
      std::cerr << "--- node " << n << ": warnings and errors\n" << node.Complaints();
  }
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

int ClientRoads::Road::Asks(const std::string& loop) const {
  int asked = 0;
  for (const auto& [what, count] : outcomes.items()) {
    // Keys read as a loop's name, a space and the outcome. The space stops one name from matching
    // a longer one: with "play 200": 9, "play 503": 1 and "playback 200": 5, asking for "play"
    // gives 10.
    if (what.starts_with(loop + " ")) asked += count.get<int>();
  }
  return asked;
}

// `output_` has to copy the path before `proc_` moves it away, which relies on `output_` being the
// member declared first.
ClientRoads::Run::Run(std::vector<std::string> args, std::filesystem::path output)
    : output_(output), proc_(std::move(args), std::move(output)) {}

// Polls the file from the start each time and returns the value from the first line holding `key`,
// or a null Json after 120 seconds.
Json ClientRoads::Run::Printed(const std::string& key) {
  Json found;
  Eventually(
      [&] {
        std::istringstream lines(testsupport::ReadFile(output_));
        for (std::string line; std::getline(lines, line);) {
          // With exceptions off, plain text or a half-written last line yields a value that is no
          // object. It is skipped, and a later poll sees it complete.
          Json j = Json::parse(line, nullptr, false);
          if (j.is_object() && j.contains(key)) {
            found = j[key];
            return true;
          }
        }
        return false;
      },
      120s);
  return found;
}

void ClientRoads::Run::EndHold() { proc_.Signal(SIGUSR1); }

ClientRoads::Road ClientRoads::Run::Finish() {
  // The client must have exited before the file is read, or its summary could be missing.
  proc_.Wait();
  Road r{.output = testsupport::ReadFile(output_)};
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line, nullptr, false);
    // The last line with "outcomes" wins. If there is none the probe count is not filled in from
    // the output, and ExpectNodeWell's check for probes is there to catch it.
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
  // With sources = 2 and first = 5 this lists the addresses ending in 105 and 106. The probe uses
  // 99, below that range, so /health is asked from an address that carries none of the load.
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
  // Guards the comparison below, which would also hold for 0 of 0.
  EXPECT_GT(r.probes, 0) << r.output;
  EXPECT_EQ(r.health, r.probes) << "/health from another address went unanswered\n" << r.output;
  // A segment closed since the road began: recording went on through it.
  EXPECT_TRUE(Eventually([&] { return segmentCount() > segmentsBefore_; }, 30s))
      << Node().Complaints();
  EXPECT_EQ(Node().Call("GET", "/client-api/cameras/" + cameraID_ + "/status", Admin())
                .body.value("state", ""),
            "recording");
}

void ClientRoads::ExpectAnswered(const Road& r, const std::string& loop,
                                 const std::string& outcome) {
  const int asked = r.Asks(loop);
  EXPECT_GT(asked, 0) << loop << "\n" << r.output;
  // At least 95 in 100 must have this outcome, kept in whole numbers: of 40 asked, 38 pass (3800
  // >= 3800) and 37 do not. With nothing asked it would hold trivially, hence the check for more
  // than zero.
  EXPECT_GE(r.Count(loop + " " + outcome) * 100, asked * 95) << loop << "\n" << r.output;
}

std::string ClientRoads::ViewerLogin(int k) { return fmt::format("viewer{}", k); }

std::string ClientRoads::ViewerToken(int k) {
  // Creates viewers up to number k if they are not there yet. The result is "" for k below 1,
  // above the limit, or when creation failed.
  Viewers(k);
  return k >= 1 && k <= int(viewers_.size()) ? viewers_[k - 1] : "";
}

std::string ClientRoads::Viewers(int n) {
  // Only the missing users are created, so tokens from earlier calls stay in use.
  while (int(viewers_.size()) < std::min(n, kMaxViewers)) {
    const std::string login = ViewerLogin(int(viewers_.size()) + 1);
    Reply user =
        Node().Call("POST", "/client-api/client-users", Admin(),
                    Json{{"login", login}, {"password", kAdminPassword}, {"group_id", groupID_}});
    EXPECT_EQ(user.status, 201) << user.text;
    // Without the break a refused user would leave the list as short as before and the loop would
    // never end.
    if (user.status != 201) break;
    viewers_.push_back(Node().Login(login, kAdminPassword));
  }
  std::string out;
  // Joins the first n tokens with commas, or fewer if fewer exist.
  for (int i = 0; i < n && i < int(viewers_.size()); ++i) out += (i ? "," : "") + viewers_[i];
  return out;
}

Reply ClientRoads::segments(const std::string& cameraID) {
  const auto now = std::chrono::system_clock::now();
  // The window reaches an hour to either side of now. In a suite running longer than that the
  // oldest segments would drop out and the count could stop rising.
  return Node().Call("GET",
                     fmt::format("/client-api/cameras/{}/segments?from={}&to={}", cameraID,
                                 RFC3339(now - 1h), RFC3339(now + 1h)),
                     Admin());
}

int ClientRoads::segmentCount() {
  Reply r = segments();
  // A reply that is no list counts as no segments, so a caller inside Eventually just tries again.
  return r.body.is_array() ? int(r.body.size()) : 0;
}

std::string ClientRoads::FirstSegmentFile() {
  Reply r = segments();
  EXPECT_TRUE(r.body.is_array() && !r.body.empty()) << r.text;
  if (!r.body.is_array() || r.body.empty()) return "";
  return fmt::format("/client-api/segments/{}/file", r.body[0].value("id", int64_t(0)));
}

}  // namespace nvr::testnodes

namespace nvr::testnodes {

void ClientRoads::ExpectNoFootageGap(std::chrono::system_clock::time_point since) {
  Reply r = segments();
  ASSERT_TRUE(r.body.is_array()) << r.text;
  std::vector<std::pair<Time, Time>> spans;
  for (const Json& s : r.body) {
    Time start = ParseTime(s.value("start_time", "")).value_or(kZeroTime);
    Time end = ParseTime(s.value("end_time", "")).value_or(kZeroTime);
    // Segments that ended before `since` say nothing about the period in question. One that spans
    // it is kept, and the check on the front element needs it.
    if (end >= since) spans.emplace_back(start, end);
  }
  std::ranges::sort(spans);
  ASSERT_FALSE(spans.empty()) << "nothing recorded since";
  EXPECT_LE(spans.front().first, since) << "recording stopped before";
  for (size_t i = 1; i < spans.size(); ++i) {
    // Up to one second between neighbours is allowed. After a segment ending at 10:00:10, one
    // starting at 10:00:10.5 passes and one at 10:00:12 fails; overlapping segments give a
    // negative gap and pass. Sorting by start time is what makes neighbours comparable.
    EXPECT_LE(spans[i].first - spans[i - 1].second, 1s)
        << "footage gap from " << RFC3339(spans[i - 1].second) << " to " << RFC3339(spans[i].first);
  }
}

// Adds a second camera, starts the second node under a chosen name, joins the two and returns the
// path of a segment that node recorded, or "" if any needed step failed.
std::string ClientRoads::JoinSecondNode(const testpeers::FakeCamera& camera,
                                        const std::string& path) {
  Reply cam = Node().Call(
      "POST", "/client-api/cameras", Admin(),
      Json{{"name", "Yard"},
           {"enabled", true},
           {"streams", Json::array({Json{{"url", camera.URL(path)}, {"role", "main"}}})}});
  EXPECT_EQ(cam.status, 201) << cam.text;
  const std::string yard = cam.body.value("id", "");
  // Placement by rendezvous over the members' names: one under which the
  // node under the limit keeps its camera and the second node wins Yard.
  const auto door = models::UUID::Parse(cameraID_), other = models::UUID::Parse(yard);
  if (!door || !other) return "";
  std::string name;
  for (int k = 0; name.empty() && k < 1000; ++k) {
    const std::string candidate = fmt::format("node-2-{}", k);
    using cluster::RendezvousScore;
    // The higher score takes a camera, so a name is accepted only if it loses Door to "node-1" and
    // wins Yard from it. Names are tried in order until one meets both conditions.
    if (RendezvousScore(*door, "node-1") > RendezvousScore(*door, candidate) &&
        RendezvousScore(*other, candidate) > RendezvousScore(*other, "node-1")) {
      name = candidate;
    }
  }
  // The name decides placement, so it is set before the node starts.
  SecondNode().UseNodeName(name);
  EXPECT_TRUE(Succeeded(SecondNode().Start()));
  EXPECT_TRUE(Succeeded(SecondNode().SetUpAdmin("admin2")));
  EXPECT_TRUE(Succeeded(SecondNode().KeepRecordings()));
  EXPECT_TRUE(Succeeded(cluster_->Join(1, 2)));
  // Its first segment of Yard, closed.
  int64_t id = 0;
  EXPECT_TRUE(Eventually([&] {
    Reply r = segments(yard);
    if (!r.body.is_array()) return false;
    for (const Json& s : r.body) {
      // The first node may have recorded Yard before the join, so only a segment carrying the
      // second node's id counts.
      if (s.value("node_id", "") == SecondNode().NodeID()) {
        id = s.value("id", int64_t(0));
        return true;
      }
    }
    return false;
  })) << SecondNode().Complaints();
  if (!id) return "";
  // The list came from the first node, so the path names the node that holds the file.
  return fmt::format("/client-api/segments/{}/file?node={}", id, SecondNode().NodeID());
}

}  // namespace nvr::testnodes
