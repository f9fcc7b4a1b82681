// Every road of the node's clients at once, against the node under the
// 1,024 open-file limit (client_roads.h), in two rounds on one node:
//  - live sockets of ten users, one host's relay readers, strangers'
//    keep-alives from many addresses and WebRTC offers whose viewers never
//    connect (offers without candidates, and Chromium's, posted before its
//    gathering ends and closed at the answer): /health, a logged-in request,
//    a login, a segment download and a relay reader from another host are
//    answered throughout, and every session ends at the ICE timeout and gives
//    back what the node held for it, down to its descriptors and threads;
//  - downloads of another node's segment, passed on by this node and never
//    read: the node records on without a gap, answers /health, and cuts them
//    at the write limit.
#include <fmt/format.h>

#include <cctype>
#include <iostream>
#include <map>

#include "server/platform/core/time.h"
#include "test/e2e/client_roads.h"
#include "test/peers/chromium.h"
#include "test/peers/fake_camera.h"
#include "test/support/files.h"
#include "test/support/process.h"

namespace nvr::testnodes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The node's bounds (README): a WebRTC session whose viewer never connects
// ends at its ICE timeout; a piece of a served segment file that does not
// leave within the write limit ends its download.
constexpr auto kICETimeout = 30s;
constexpr auto kWriteLimit = 60s;
// A session closes within this past its timeout, and what it held is given
// back within this past its close (its pipeline stopped, its threads joined).
constexpr auto kSessionTeardown = 15s;

// The node's descriptors and threads when no client holds anything. The
// request handlers' threads are left out: each waits 60 s idle for the next
// request before it exits, a bound of its own.
struct Held {
  int descriptors = 0, threads = 0;
};

constexpr std::string_view kHandlerThread = "net: worker";

Held heldBy(const NodeProcess& n) {
  std::map<std::string, int> threads = n.ThreadsByName();
  int own = 0;
  for (const auto& [name, count] : threads) own += name == kHandlerThread ? 0 : count;
  return {n.OpenDescriptors(), own};
}

// Back to `idle` but for what the node's own work may add meanwhile: a
// segment file and a database handle or two, sockets to the other node.
constexpr int kOwnWork = 12;

// Passing on downloads also leaves the node-to-node client's idle sockets to
// the other node, up to its pool's 32 (outside the budget by design).
constexpr int kPeerPool = 32;

bool backTo(const NodeProcess& n, Held idle, int pooled = 0) {
  Held now = heldBy(n);
  return now.descriptors <= idle.descriptors + kOwnWork + pooled && now.threads <= idle.threads;
}

std::string describe(const NodeProcess& n, Held idle) {
  Held now = heldBy(n);
  std::string names;
  for (const auto& [name, count] : n.ThreadsByName()) {
    names += fmt::format("{}{} × {}", names.empty() ? "" : ", ", name, count);
  }
  return fmt::format("descriptors {} (idle {}), threads {} (idle {}): {}\nsockets:\n{}",
                     now.descriptors, idle.descriptors, now.threads, idle.threads, names,
                     n.Sockets());
}

// The log's lines of `msg`, counted without reading each line.
int logged(const NodeProcess& n, std::string_view msg) {
  const std::string log = n.Log(), line = fmt::format("\"msg\":\"{}\"", msg);
  int count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}
int sessionsStarted(const NodeProcess& n) { return logged(n, "webrtc session started"); }
int sessionsClosed(const NodeProcess& n) { return logged(n, "webrtc session closed"); }

// From its start to its close, by the log's times, of every session closed.
std::map<std::string, std::chrono::milliseconds> sessionLives(const NodeProcess& n) {
  std::map<std::string, Time> starts;
  for (const Json& line : n.LogLines("webrtc session started")) {
    starts[line.value("session", "")] = ParseTime(line.value("time", "")).value_or(kZeroTime);
  }
  std::map<std::string, std::chrono::milliseconds> lives;
  for (const Json& line : n.LogLines("webrtc session closed")) {
    const std::string session = line.value("session", "");
    Time end = ParseTime(line.value("time", "")).value_or(kZeroTime);
    if (starts.contains(session)) {
      lives[session] = std::chrono::duration_cast<std::chrono::milliseconds>(end - starts[session]);
    }
  }
  return lives;
}

TEST_F(ClientRoads, EveryRoadAtOnceBesideChromiumViewersThatLeaveAtTheAnswer) {
  // When each step came, from the start: printed at the end.
  const Clock::time_point began = Clock::now();
  std::string timeline;
  auto mark = [&](std::string_view step) {
    timeline +=
        fmt::format("{}{} {} s", timeline.empty() ? "" : ", ", step,
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count());
  };
  // Far more a segment than any socket buffers hold: snow does not compress.
  testpeers::FakeCamera yard(
      {.mounts = {{"/yard", "h264"}}, .bitrate_kbps = 12000, .pattern = "snow"});
  ASSERT_TRUE(Succeeded(yard.Start()));
  const std::string proxied = JoinSecondNode(yard, "/yard");
  ASSERT_FALSE(proxied.empty());
  mark("joined");
  const std::string file = FirstSegmentFile();
  ASSERT_FALSE(file.empty());
  const std::string users = Viewers(kMaxViewers);
  const std::string stream = fmt::format("/client-api/cameras/{}/stream", CameraID());

  // GStreamer's own threads and descriptors, made once per process, are no
  // session's.
  Road warm = Drive({"offer", stream, "--count", "1", "--token", Viewers(1), "--stop"});
  ASSERT_EQ(warm.Count("stop 204"), 1) << warm.output;
  ASSERT_TRUE(Eventually([&] { return sessionsClosed(Node()) == 1; }, 30s));
  const Held idle = heldBy(Node());
  ASSERT_GT(idle.descriptors, 0);
  const auto recordingFrom = std::chrono::system_clock::now();

  // The never-connecting offers first, so that their sessions are started;
  // one user's offers without candidates, another's from Chromium.
  std::unique_ptr<Run> offers =
      Start({"offer", stream, "--count", "30", "--token", Viewers(1), "--hold", "300"}, 1, 0);
  std::unique_ptr<Run> trickle =
      Start({"trickle", stream, "--count", "5", "--token", ViewerToken(2), "--hold", "300"}, 1, 1);
  const Json page = trickle->Printed("serving");
  ASSERT_TRUE(page.is_string()) << "no page";
  testsupport::Process browser(testpeers::ChromiumArgs(Dir() / "profile", page.get<std::string>()),
                               Dir() / "chromium.log");
  ASSERT_TRUE(offers->Held());
  ASSERT_TRUE(trickle->Held()) << testsupport::ReadFile(Dir() / "chromium.log");
  mark("answered");
  offers->EndHold();
  trickle->EndHold();
  const Road offered = offers->Finish(), trickled = trickle->Finish();
  EXPECT_GT(offered.Count("200"), 0) << offered.output;
  EXPECT_EQ(trickled.Count("200"), 5) << trickled.output;
  const int started = sessionsStarted(Node());
  EXPECT_EQ(started, 1 + offered.Count("200") + trickled.Count("200"));
  browser.Stop();

  // Every other road at once beside them.
  const std::string mse = fmt::format("/client-api/cameras/{}/mse", CameraID());
  std::vector<std::unique_ptr<Run>> load;
  load.push_back(
      Start({"ws", "/client-api/ws", "--count", "600", "--token", users, "--hold", "300"}, 10, 2));
  load.push_back(Start({"ws", mse, "--count", "200", "--token", users, "--hold", "300"}, 10, 12));
  load.push_back(Start({"relay", StreamURL(), "--count", "300", "--hold", "300"}, 1, 22));
  load.push_back(Start({"keepalive", "--count", "1250", "--hold", "300"}, 50, 30));
  // Asked from the first of the load's clients to the last one's place;
  // logins from twenty addresses in turn, so that they are asked as often as
  // the other loops (the moment strangers fill the unproven share may refuse
  // one ask of each) without meeting the login limiter.
  std::unique_ptr<Run> ask =
      Start({"ask", file, "--count", "0", "--token", Admin(), "--relay", StreamURL(), "--ask",
             "health,token,segment,relay,login", "--login",
             ViewerLogin(kMaxViewers) + ":" + std::string(kAdminPassword), "--hold", "300"},
            21, 80);
  for (size_t i = 0; i < load.size(); ++i) {
    ASSERT_TRUE(load[i]->Held());
    mark(fmt::format("load {} held", i));
  }
  ask->EndHold();
  const Road asked = ask->Finish();
  for (auto& run : load) run->EndHold();
  for (const std::string loop : {"health", "token", "segment", "login"}) {
    ExpectAnswered(asked, loop);
  }
  // A reader from another host plays: while live sockets, sessions and one
  // host's readers fill the long-lived share, the places kept for addresses
  // holding none of it stay for it. Its asks come one after another, and one
  // may find the place of the one before not yet given back (its host then
  // still holds one and is refused 503), so not every ask plays; without the
  // kept places 1 of 54 and 36 of 74 did, with them at least two in three.
  const int relayAsks = asked.Asks("relay");
  EXPECT_EQ(asked.Count("relay playing") + asked.Count("relay 503"), relayAsks) << asked.output;
  EXPECT_GE(asked.Count("relay playing") * 3, relayAsks * 2) << asked.output;
  std::vector<Road> roads;
  for (auto& run : load) roads.push_back(run->Finish());
  mark("load gone");
  // Strangers' keep-alives are let go once idle; the others' are held.
  for (size_t i = 0; i < roads.size(); ++i) {
    if (i != 3) EXPECT_EQ(roads[i].Count("closed"), 0) << roads[i].output;
    ExpectNodeWell(roads[i]);
  }
  // One host plays no more than its part of the relay, whatever room the
  // long-lived share has left.
  EXPECT_GT(roads[2].Count("playing"), 0) << roads[2].output;
  EXPECT_LE(roads[2].Count("playing"), 128) << "one host's part of the relay\n" << roads[2].output;

  // Every session the offers started ended at its timeout, and the node is
  // back to what it held before them once the other roads' clients are gone.
  EXPECT_TRUE(Eventually([&] { return sessionsClosed(Node()) == started; }, kICETimeout + 30s))
      << sessionsClosed(Node()) << " of " << started << " sessions closed";
  for (const auto& [session, life] : sessionLives(Node())) {
    EXPECT_LE(life, kICETimeout + kSessionTeardown) << "session " << session;
  }
  EXPECT_TRUE(Eventually([&] { return backTo(Node(), idle); }, kSessionTeardown))
      << describe(Node(), idle);
  mark("given back");

  // Never-read downloads of the second node's segment, passed on by this
  // node: more than its room for short requests holds.
  constexpr auto kDownloadsHold = 300s;
  std::unique_ptr<Run> downloads =
      Start({"download", proxied, "--count", "500", "--token", users, "--hold",
             std::to_string(kDownloadsHold.count())},
            5, 0);
  std::unique_ptr<Run> health =
      Start({"ask", "--count", "0", "--ask", "health", "--hold", "300"}, 1, 80);
  ASSERT_TRUE(downloads->Held());
  const Clock::time_point heldAt = Clock::now();
  EXPECT_FALSE(backTo(Node(), idle, kPeerPool))
      << "the downloads hold nothing: " << describe(Node(), idle);
  // Each is cut a write limit after its socket stopped taking pieces, and on a
  // loaded machine filling 250 sockets' buffers through two nodes takes a
  // while of its own; a download never cut outlasts the road's hold.
  EXPECT_TRUE(
      Eventually([&] { return backTo(Node(), idle, kPeerPool); }, kDownloadsHold - kWriteLimit / 2))
      << "downloads not cut at the write limit: " << describe(Node(), idle);
  mark(
      fmt::format("downloads cut {} s after they were held",
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - heldAt).count()));
  downloads->EndHold();
  health->EndHold();
  const Road downloaded = downloads->Finish(), probed = health->Finish();
  EXPECT_GT(downloaded.Count("200"), 0) << downloaded.output;
  // Each answered with a status, none cut before it.
  for (const auto& [outcome, _] : downloaded.outcomes.items()) {
    EXPECT_TRUE(outcome.size() == 3 && std::isdigit(outcome[0])) << downloaded.output;
  }
  EXPECT_EQ(downloaded.Total(), 500) << downloaded.output;
  ExpectAnswered(probed, "health");
  ExpectNodeWell(downloaded);
  ExpectNoFootageGap(recordingFrom);
  EXPECT_EQ(Node().Log().find("Too many open files"), std::string::npos);
  std::cout << "asked beside the load " << asked.outcomes.dump() << "\ndownloads "
            << downloaded.outcomes.dump() << "\nfrom the start: " << timeline << std::endl;
}

}  // namespace
}  // namespace nvr::testnodes
