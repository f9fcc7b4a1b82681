// Node programs recording cameras of the fake camera: each camera is recorded
// by its owner alone; a killed owner's cameras move to the others and come back
// when it returns; every node answers the moved camera's recordings with both
// holders' segments, and serves a segment held by another node. A node that
// stalls keeps true times for what it recorded, and a node that restarts is
// current before it records.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "server/internal/cluster/node.h"
#include "server/platform/core/time.h"
#include "test/e2e/node_cluster.h"
#include "test/peers/fake_camera.h"
#include "test/support/files.h"

namespace nvr::testnodes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr int kMinCameras = 3;
// Cameras are added until placement gives a node what a test needs: node 1
// owns none of 40 about once in 10 million runs, fewer than two about once in
// 500,000 (of 20 it was once in 300).
constexpr int kMaxCameras = 40;

struct Segment {
  int64_t id = 0;
  Time start, end;
  int64_t size = 0;
};

// The nodes whose capture holds the camera (in any state), by their status
// route; nodes that do not answer are left out.
std::vector<int> holders(NodeCluster& c, const std::string& cameraID) {
  std::vector<int> out;
  for (int n = 1; n <= c.Size(); ++n) {
    if (!c[n].Running()) continue;
    Reply r = c[n].Call("GET", "/client-api/cameras/status", c[n].Admin());
    if (!r.body.is_array()) continue;
    for (const Json& s : r.body) {
      if (s.value("camera_id", "") == cameraID) out.push_back(n);
    }
  }
  return out;
}

// Recorded by node n alone.
bool recordedOnlyBy(NodeCluster& c, const std::string& cameraID, int n) {
  if (holders(c, cameraID) != std::vector<int>{n}) return false;
  Reply r = c[n].Call("GET", "/client-api/cameras/" + cameraID + "/status", c[n].Admin());
  return r.body.value("state", "") == "recording";
}

// The camera's segment rows stored on node n itself.
std::vector<Segment> localSegments(const NodeProcess& n, const std::string& cameraID,
                                   const std::string& secret) {
  const auto now = Clock::now();
  Reply r = n.Internal(fmt::format("/internal/segments?camera_id={}&from={}&to={}", cameraID,
                                   RFC3339(now - 1h), RFC3339(now + 1h)),
                       secret);
  std::vector<Segment> out;
  if (!r.body.is_array()) return out;
  for (const Json& s : r.body) {
    out.push_back({.id = s.value("id", int64_t(0)),
                   .start = ParseTime(s.value("start_time", "")).value_or(kZeroTime),
                   .end = ParseTime(s.value("end_time", "")).value_or(kZeroTime),
                   .size = s.value("file_size", int64_t(0))});
  }
  return out;
}

bool ownsOne(const std::map<std::string, int>& owner, int n) {
  return std::ranges::any_of(owner, [&](const auto& o) { return o.second == n; });
}

std::string window() {
  const auto now = Clock::now();
  return fmt::format("from={}&to={}", RFC3339(now - 1h), RFC3339(now + 1h));
}

// The media duration of a segment file, by ffprobe: from the first video
// packet's decode time to the end of the last.
std::optional<double> mediaSeconds(const std::filesystem::path& file) {
  testsupport::CommandResult r =
      testsupport::RunCommand(fmt::format("ffprobe -v error -select_streams v:0 -show_entries "
                                          "packet=dts_time,duration_time -of csv=p=0 "
                                          "{}",
                                          ShellQuoted(file.string())));
  if (r.exitCode != 0) return std::nullopt;
  std::optional<double> first, end;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    double dts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &dts, &duration) != 2) continue;
    first = std::min(first.value_or(dts), dts);
    end = std::max(end.value_or(dts + duration), dts + duration);
  }
  if (!first) return std::nullopt;
  return *end - *first;
}

// Fetches segment `id` of node n into `file`.
bool fetchSegment(const NodeProcess& n, int64_t id, const std::string& secret,
                  const std::filesystem::path& file) {
  testsupport::CommandResult r = testsupport::RunCommand(fmt::format(
      "curl -s -o {} -w '%{{http_code}}' -H {} {}/internal/segments/{}/file",
      ShellQuoted(file.string()), ShellQuoted("X-Cluster-Secret: " + secret), n.Base(), id));
  return r.output == "200";
}

// The fake camera of these tests: kMaxCameras H.264 mounts, /c1 and on.
testpeers::FakeCameraOptions camerasSource() {
  testpeers::FakeCameraOptions source{.bitrate_kbps = 200, .fps = 10, .gop = 10};
  source.mounts.clear();
  for (int k = 1; k <= kMaxCameras; ++k) source.mounts.push_back({fmt::format("/c{}", k), "h264"});
  return source;
}

// Starts every node of c with its recordings kept and joins the others
// through node 1; succeeds once every node lists them all.
testing::AssertionResult FormRecordingCluster(NodeCluster& c) {
  if (auto r = Succeeded(c.StartAll()); !r) return r;
  if (auto r = Succeeded(c.SetUpAdmins()); !r) return r;
  for (int n = 1; n <= c.Size(); ++n)
    if (auto r = Succeeded(c[n].KeepRecordings()); !r) return r;
  std::vector<std::string> all{c[1].NodeID()};
  for (int n = 2; n <= c.Size(); ++n) {
    if (auto r = Succeeded(c.Join(1, n)); !r) return r;
    all.push_back(c[n].NodeID());
  }
  for (int n = 1; n <= c.Size(); ++n)
    if (!Eventually([&] { return c.LiveNodes(n) == all; }))
      return testing::AssertionFailure() << "node " << n << " does not list every node";
  return testing::AssertionSuccess();
}

// Adds a camera of the fake camera through node n; its id.
std::string addCamera(NodeProcess& n, const std::string& name, const std::string& url) {
  Reply r = n.Call("POST", "/client-api/cameras", n.Admin(),
                   Json{{"name", name},
                        {"enabled", true},
                        {"streams", Json::array({Json{{"url", url}, {"role", "main"}}})}});
  EXPECT_EQ(r.status, 201) << r.text;
  return r.body.value("id", "");
}

// Adds camera k of the fake camera through node `via` and waits until one
// node holds it and records it alone: its owner, kept in owner.
testing::AssertionResult addRecordedCamera(NodeCluster& c, int via,
                                           const testpeers::FakeCamera& camera, int k,
                                           std::vector<std::string>& cams,
                                           std::map<std::string, int>& owner) {
  const std::string id =
      addCamera(c[via], fmt::format("cam{}", k), camera.URL(fmt::format("/c{}", k)));
  if (id.empty()) return testing::AssertionFailure() << "camera " << k << " was not added";
  cams.push_back(id);
  bool alone = Eventually([&] {
    std::vector<int> h = holders(c, id);
    if (h.size() != 1) return false;
    owner[id] = h[0];
    return recordedOnlyBy(c, id, h[0]);
  });
  if (!alone) return testing::AssertionFailure() << id;
  return testing::AssertionSuccess();
}

TEST(RecordingCluster, OwnersRecordAloneCamerasMoveAndRecordingsSpanTheHolders) {
  testpeers::FakeCamera camera(camerasSource());
  ASSERT_TRUE(Succeeded(camera.Start()));

  NodeCluster c(3, "recording-cluster");
  ASSERT_TRUE(FormRecordingCluster(c));
  const std::string secret = c[1].Config("cluster_secret");

  // Cameras until node 1, the node the others joined through, owns one: it
  // is killed and restarted below, and must find its cluster again before it
  // records anything.
  std::vector<std::string> cams;
  std::map<std::string, int> owner;
  for (int k = 1; k <= kMaxCameras && (k <= kMinCameras || !ownsOne(owner, 1)); ++k) {
    // Every node names the same owner, and the owner alone records.
    ASSERT_TRUE(addRecordedCamera(c, 1, camera, k, cams, owner));
    const std::string& id = cams.back();
    for (int n = 1; n <= 3; ++n) {
      EXPECT_TRUE(Eventually([&] {
        Reply got = c[n].Call("GET", "/client-api/cameras/" + id, c[n].Admin());
        return got.body.value("assigned_node_id", "") == c[owner[id]].NodeID();
      })) << "node "
          << n;
    }
  }

  // Node 1 (or, in the rare run where it owns none, the first camera's owner)
  // keeps a segment of one of its cameras, then is killed.
  const int first = ownsOne(owner, 1) ? 1 : owner[cams[0]];
  const std::string moved =
      *std::ranges::find_if(cams, [&](const std::string& id) { return owner[id] == first; });
  ASSERT_TRUE(Eventually([&] { return !localSegments(c[first], moved, secret).empty(); }));
  c[first].Kill();
  const auto killedAt = std::chrono::steady_clock::now();
  int second = 0;
  for (const std::string& id : cams) {
    if (owner[id] != first) continue;
    EXPECT_TRUE(Eventually([&] {
      std::vector<int> h = holders(c, id);
      if (h.size() != 1) return false;
      if (id == moved) second = h[0];
      return recordedOnlyBy(c, id, h[0]);
    })) << id;
  }
  std::cout << "cameras of the killed node recording elsewhere after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                killedAt)
                   .count()
            << " s\n";
  ASSERT_NE(second, 0);
  ASSERT_NE(second, first);
  // The cameras of the others stayed where they were.
  for (const std::string& id : cams) {
    if (owner[id] != first) {
      EXPECT_EQ(holders(c, id), std::vector<int>{owner[id]}) << id;
    }
  }

  // The new holder keeps a segment; the first owner returns and takes its
  // cameras back.
  ASSERT_TRUE(Eventually([&] { return !localSegments(c[second], moved, secret).empty(); }));
  ASSERT_TRUE(Succeeded(c[first].Start()));
  const Time back = Clock::now();
  for (const std::string& id : cams) {
    EXPECT_TRUE(Eventually([&] { return recordedOnlyBy(c, id, owner[id]); })) << id;
  }
  ASSERT_TRUE(Eventually([&] {
    auto segs = localSegments(c[first], moved, secret);
    return std::ranges::any_of(segs, [&](const Segment& s) { return s.start >= back; });
  }));

  // Every node lists both holders' segments of the moved camera, and its
  // timeline covers each of them.
  const std::vector<Segment> onFirst = localSegments(c[first], moved, secret);
  const std::vector<Segment> onSecond = localSegments(c[second], moved, secret);
  for (int n = 1; n <= 3; ++n) {
    Reply list =
        c[n].Call("GET", "/client-api/cameras/" + moved + "/segments?" + window(), c[n].Admin());
    ASSERT_TRUE(list.body.is_array()) << list.text;
    std::map<std::string, int> perNode;
    for (const Json& s : list.body) ++perNode[s.value("node_id", "")];
    EXPECT_EQ(perNode[c[first].NodeID()], int(onFirst.size())) << "node " << n << list.text;
    EXPECT_EQ(perNode[c[second].NodeID()], int(onSecond.size())) << "node " << n << list.text;
    EXPECT_EQ(perNode.size(), 2u) << "node " << n << list.text;

    Reply timeline =
        c[n].Call("GET", "/client-api/cameras/" + moved + "/timeline?" + window(), c[n].Admin());
    ASSERT_TRUE(timeline.body.is_array()) << timeline.text;
    for (const auto* segs : {&onFirst, &onSecond}) {
      for (const Segment& s : *segs) {
        EXPECT_TRUE(std::ranges::any_of(
            timeline.body,
            [&](const Json& span) {
              return ParseTime(span.value("start", "")).value_or(kZeroTime) <= s.start &&
                     s.end <= ParseTime(span.value("end", "")).value_or(kZeroTime);
            }))
            << "node " << n << ": segment " << s.id << " outside " << timeline.text;
      }
    }
  }

  // A segment of the second holder, asked of another node with ?node=, is
  // the holder's file byte for byte; a range of it too.
  const Segment& held = onSecond.front();
  const int asked = 6 - first - second;  // the third node
  const auto dir = c.Dir();
  testsupport::CommandResult direct = testsupport::RunCommand(
      fmt::format("curl -s -o {} -w '%{{http_code}}' -H {} {}/internal/segments/{}/file",
                  ShellQuoted((dir / "direct.mp4").string()),
                  ShellQuoted("X-Cluster-Secret: " + secret), c[second].Base(), held.id));
  EXPECT_EQ(direct.output, "200");
  const std::string viaNode = fmt::format("{}/client-api/segments/{}/file?node={}", c[asked].Base(),
                                          held.id, c[second].NodeID());
  const std::string auth = ShellQuoted("Authorization: Bearer " + c[asked].Admin());
  testsupport::CommandResult proxied = testsupport::RunCommand(
      fmt::format("curl -s -o {} -w '%{{http_code}}' -H {} '{}'",
                  ShellQuoted((dir / "proxied.mp4").string()), auth, viaNode));
  EXPECT_EQ(proxied.output, "200");
  EXPECT_EQ(
      testsupport::RunCommand(fmt::format("cmp {} {}", ShellQuoted((dir / "direct.mp4").string()),
                                          ShellQuoted((dir / "proxied.mp4").string())))
          .exitCode,
      0);
  EXPECT_EQ(int64_t(testsupport::ReadFile(dir / "direct.mp4").size()), held.size);
  testsupport::CommandResult range = testsupport::RunCommand(
      fmt::format("curl -s -r 0-99 -o {} -w '%{{http_code}}' -H {} '{}'",
                  ShellQuoted((dir / "range.mp4").string()), auth, viaNode));
  EXPECT_EQ(range.output, "206");
  EXPECT_EQ(testsupport::ReadFile(dir / "range.mp4"),
            testsupport::ReadFile(dir / "direct.mp4").substr(0, 100));

  // No camera was ever recorded by two nodes at once: the rows of different
  // nodes never overlap in time.
  for (const std::string& id : cams) {
    std::vector<std::pair<int, Segment>> rows;
    for (int n = 1; n <= 3; ++n) {
      for (const Segment& s : localSegments(c[n], id, secret)) rows.push_back({n, s});
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = i + 1; j < rows.size(); ++j) {
        const auto& [na, a] = rows[i];
        const auto& [nb, b] = rows[j];
        if (na == nb) continue;
        EXPECT_FALSE(a.start < b.end && b.start < a.end)
            << id << ": node " << na << " [" << FormatRFC3339(a.start) << ", "
            << FormatRFC3339(a.end) << ") and node " << nb << " [" << FormatRFC3339(b.start) << ", "
            << FormatRFC3339(b.end) << ")";
      }
    }
  }
}

// A node paused for 30 s (SIGSTOP) while it records: its cameras move to the
// other node, and after SIGCONT the paused node reads what the camera sent
// meanwhile. Every row of every node lasts as long as its file's media (within
// a frame), and the cluster-wide list and export of the window hold every
// segment of both nodes, but those lying wholly within another.
TEST(RecordingCluster, AStalledNodeKeepsTrueTimesAndHidesNoFootage) {
  testpeers::FakeCamera camera(camerasSource());
  ASSERT_TRUE(Succeeded(camera.Start()));
  constexpr double kFrameSeconds = 0.1;

  NodeCluster c(2, "stalled-node");
  ASSERT_TRUE(FormRecordingCluster(c));
  const std::string secret = c[1].Config("cluster_secret");

  // Cameras until each node owns one.
  std::vector<std::string> cams;
  std::map<std::string, int> owner;
  for (int k = 1; k <= kMaxCameras && (k <= 2 || !ownsOne(owner, 1) || !ownsOne(owner, 2)); ++k) {
    ASSERT_TRUE(addRecordedCamera(c, 1, camera, k, cams, owner));
  }
  const int paused = 1, other = 2;
  const std::string watched =
      *std::ranges::find_if(cams, [&](const std::string& id) { return owner[id] == paused; });
  ASSERT_TRUE(Eventually([&] { return !localSegments(c[paused], watched, secret).empty(); }));

  const Time pausedAt = Clock::now();
  c[paused].Pause();
  std::this_thread::sleep_for(30s);
  c[paused].Resume();
  const Time resumed = Clock::now();
  // The paused node records its cameras again, and both nodes close segments
  // of the watched camera after the stall.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& id : cams)
      if (!recordedOnlyBy(c, id, owner[id])) return false;
    auto segs = localSegments(c[paused], watched, secret);
    return std::ranges::any_of(segs, [&](const Segment& s) { return s.start >= resumed; });
  })) << c[paused].Complaints();
  EXPECT_TRUE(std::ranges::any_of(localSegments(c[other], watched, secret),
                                  [&](const Segment& s) { return s.start >= pausedAt; }));
  // The camera goes away: the open segments close, and the rows stay as they are.
  camera.Stop();
  std::this_thread::sleep_for(3s);

  int rows = 0, hidden = 0, untrue = 0;
  for (const std::string& id : cams) {
    SCOPED_TRACE(id);
    const std::string win =
        fmt::format("from={}&to={}", RFC3339(pausedAt - 10min), RFC3339(Clock::now() + 1min));
    Reply list =
        c[other].Call("GET", "/client-api/cameras/" + id + "/segments?" + win, c[other].Admin());
    ASSERT_TRUE(list.body.is_array()) << list.text;
    std::vector<std::pair<std::string, Segment>> listed;
    for (const Json& s : list.body) {
      listed.push_back({s.value("node_id", ""),
                        {.id = s.value("id", int64_t(0)),
                         .start = ParseTime(s.value("start_time", "")).value_or(kZeroTime),
                         .end = ParseTime(s.value("end_time", "")).value_or(kZeroTime)}});
    }
    for (size_t i = 1; i < listed.size(); ++i)
      EXPECT_LE(listed[i - 1].second.start, listed[i].second.start) << list.text;

    for (int n = 1; n <= 2; ++n) {
      const std::vector<Segment> local = localSegments(c[n], id, secret);
      for (size_t i = 0; i < local.size(); ++i) {
        const Segment& s = local[i];
        ++rows;
        // One camera's rows on one node never overlap.
        if (i > 0) {
          EXPECT_LE(local[i - 1].end, s.start) << "node " << n << " row " << s.id;
        }
        const auto file = c.Dir() / fmt::format("n{}-{}.mp4", n, s.id);
        ASSERT_TRUE(fetchSegment(c[n], s.id, secret, file));
        std::optional<double> media = mediaSeconds(file);
        ASSERT_TRUE(media) << file;
        double claimed = std::chrono::duration<double>(s.end - s.start).count();
        if (std::abs(claimed - *media) > kFrameSeconds + 0.001) {
          ++untrue;
          ADD_FAILURE() << "node " << n << " row " << s.id << " [" << FormatRFC3339(s.start) << ", "
                        << FormatRFC3339(s.end) << ") claims " << claimed << " s and holds "
                        << *media << " s";
        }
        const bool inList = std::ranges::any_of(
            listed, [&](const auto& l) { return l.first == c[n].NodeID() && l.second.id == s.id; });
        if (inList) continue;
        ++hidden;
        // Left out only as footage another node holds too.
        EXPECT_TRUE(std::ranges::any_of(listed,
                                        [&](const auto& l) {
                                          return l.first != c[n].NodeID() &&
                                                 l.second.start <= s.start && s.end <= l.second.end;
                                        }))
            << "node " << n << " row " << s.id << " hidden: " << list.text;
      }
    }

    // The export of the window streams every listed segment.
    const auto exported = c.Dir() / ("export-" + id + ".mp4");
    testsupport::CommandResult ex = testsupport::RunCommand(fmt::format(
        "curl -s -o {} -w '%{{http_code}}' -H {} '{}/client-api/export/stream?camera_id={}&{}'",
        ShellQuoted(exported.string()), ShellQuoted("Authorization: Bearer " + c[other].Admin()),
        c[other].Base(), id, win));
    EXPECT_EQ(ex.output, "200");
    std::vector<Json> done = c[other].LogLines("export: done");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().value("streamed", -1), int(listed.size())) << done.back().dump();
    EXPECT_EQ(done.back().value("skipped", -1), 0) << done.back().dump();
  }
  std::cout << "rows " << rows << ", untrue " << untrue << ", left out of the cluster list "
            << hidden << "\n";
}

// A node that restarts learns what changed while it was down before it
// records: a camera deleted meanwhile is never recorded again. Beside a stored
// peer that is gone, it answers at once and records its cameras soon.
TEST(RecordingCluster, ARestartedNodeIsCurrentBeforeItRecords) {
  testpeers::FakeCamera camera(camerasSource());
  ASSERT_TRUE(Succeeded(camera.Start()));

  // Three nodes: the third takes the notice of the deletion, so that the
  // node that made it has spent its retransmissions when node 1 returns.
  NodeCluster c(3, "restarted-node");
  ASSERT_TRUE(FormRecordingCluster(c));

  // Cameras until node 1 owns two.
  std::vector<std::string> cams;
  std::map<std::string, int> owner;
  auto ownedBy1 = [&] {
    return std::ranges::count_if(owner, [](const auto& o) { return o.second == 1; });
  };
  for (int k = 1; k <= kMaxCameras && ownedBy1() < 2; ++k) {
    ASSERT_TRUE(addRecordedCamera(c, 2, camera, k, cams, owner));
  }
  ASSERT_EQ(ownedBy1(), 2);
  const auto mine = std::ranges::find_if(cams, [&](const auto& id) { return owner[id] == 1; });
  const std::string deleted = *mine;
  const std::string kept =
      *std::find_if(std::next(mine), cams.end(), [&](const auto& id) { return owner[id] == 1; });

  // Killed, its camera deleted on the other node (which takes the other
  // camera meanwhile), restarted: the deleted camera's folder gets no file.
  c[1].Kill();
  ASSERT_TRUE(Eventually([&] {
    std::vector<int> h = holders(c, kept);
    return h.size() == 1 && h[0] != 1 && recordedOnlyBy(c, kept, h[0]);
  }));
  Reply del = c[2].Call("DELETE", "/client-api/cameras/" + deleted, c[2].Admin());
  ASSERT_EQ(del.status / 100, 2) << del.text;
  ASSERT_TRUE(Eventually([&] { return holders(c, deleted).empty(); }));
  std::this_thread::sleep_for(5s);
  const auto folder = c[1].StoragePath() / deleted;
  auto filesIn = [](const std::filesystem::path& dir) {
    std::set<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.insert(it->path());
    }
    return out;
  };
  const std::set<std::filesystem::path> before = filesIn(folder);
  ASSERT_TRUE(Succeeded(c[1].Start()));
  ASSERT_TRUE(Eventually([&] { return recordedOnlyBy(c, kept, 1); }));
  // Past the first segment a stale placement would have opened.
  std::this_thread::sleep_for(3s);
  // (The camera's purge may have removed what was there.)
  for (const auto& file : filesIn(folder)) EXPECT_TRUE(before.contains(file)) << file;
  EXPECT_TRUE(holders(c, deleted).empty());

  // Node 1 restarts beside its stored peers, which answer nothing (stopped
  // processes: their connections are taken and never answered), then beside
  // stored addresses where nothing listens: it answers at once and records
  // every camera it now owns soon.
  //
  // What this guards against: the join waiting for the membership's dial
  // time-out to such a peer, with the API listening and the cameras placed
  // only after it. The node's own log and camera events tell the order: the
  // API listens, then the join gives up (at its own deadline, for the
  // stopped peers), and each camera is placed before a dial time-out could
  // have passed since the join began. Start-up before the join and the first
  // segment after the placement are the machine's, and not measured.
  const auto dialTimeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(cluster::Config{}.Timing.tcp_timeout);
  ASSERT_LT(cluster::kJoinDeadline, dialTimeout);
  // The time of node 1's last log line `msg` and its "err".
  auto lastLogged = [&](std::string_view msg) -> std::optional<std::pair<Time, std::string>> {
    std::vector<Json> lines = c[1].LogLines(msg);
    if (lines.empty()) return std::nullopt;
    Result<Time> at = ParseTime(lines.back().value("time", ""));
    if (!at) return std::nullopt;
    return std::pair{*at, lines.back().value("err", "")};
  };
  // When node 1 first began to connect camera `id` at or after `since`.
  auto placedAt = [&](const std::string& id, Time since) -> std::optional<Time> {
    Reply r = c[1].Call("GET", "/client-api/cameras/" + id + "/events?type=rtsp_connecting",
                        c[1].Admin());
    std::optional<Time> first;
    for (const Json& e : r.body.is_array() ? r.body : Json::array()) {
      Result<Time> at = ParseTime(e.value("created_at", ""));
      if (!at || *at < since || e.value("node_id", "") != c[1].NodeID()) continue;
      if (!first || *at < *first) first = *at;
    }
    return first;
  };
  ASSERT_NE(c[1].Config("gossip_peers").find(c[2].GossipAddr()), std::string::npos)
      << c[1].Config("gossip_peers");
  for (std::string_view peer : {"stopped", "gone"}) {
    SCOPED_TRACE(peer);
    for (int n = 2; n <= 3; ++n) {
      if (peer == "stopped") {
        c[n].Pause();
      } else {
        c[n].Kill();
      }
    }
    c[1].Kill();
    const auto spawned = std::chrono::steady_clock::now();
    ASSERT_TRUE(Succeeded(c[1].Start()));
    const auto healthy = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& id : cams) {
        if (id == deleted) continue;
        Reply r = c[1].Call("GET", "/client-api/cameras/" + id + "/status", c[1].Admin());
        if (r.body.value("state", "") != "recording") return false;
      }
      return true;
    }));
    const auto recording = std::chrono::steady_clock::now();
    auto ms = [&](auto t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - spawned).count();
    };
    std::cout << "beside a " << peer << " peer: /health after " << ms(healthy)
              << " ms, every camera recording after " << ms(recording) << " ms\n";

    auto listening = lastLogged("api listening");
    auto joinEnded = lastLogged("cluster join");
    ASSERT_TRUE(listening && joinEnded);
    EXPECT_LE(listening->first, joinEnded->first) << "the API listens while the join runs";
    if (peer == "stopped") {
      EXPECT_NE(joinEnded->second.find(fmt::format(
                    "within {} ms", std::chrono::milliseconds(cluster::kJoinDeadline).count())),
                std::string::npos)
          << joinEnded->second;
    }
    std::chrono::milliseconds lastPlaced{0};
    for (const std::string& id : cams) {
      if (id == deleted) continue;
      SCOPED_TRACE(id);
      std::optional<Time> placed = placedAt(id, listening->first);
      ASSERT_TRUE(placed);
      const auto after =
          std::chrono::duration_cast<std::chrono::milliseconds>(*placed - listening->first);
      EXPECT_LT(after, dialTimeout) << "placed " << FormatRFC3339(*placed) << ", listening since "
                                    << FormatRFC3339(listening->first);
      lastPlaced = std::max(lastPlaced, after);
    }
    std::cout << "  by the node's own times: every camera placed " << lastPlaced.count()
              << " ms after its API listened\n";
  }
}

}  // namespace
}  // namespace nvr::testnodes
