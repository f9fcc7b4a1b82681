// Recordings across several API servers on loopback, each told the others'
// addresses: merged answers, peers that fail in every way a peer can, the
// segment file of any node with byte ranges, camera-group scope, and the
// node proxy.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "server/internal/api/recording_endpoints.h"
#include "server/internal/api/server_testing.h"
#include "server/internal/storage/file_store.h"
#include "test/support/loopback.h"
#include "test/support/process.h"

namespace nvr::api {
namespace {

using models::Json;
using models::Segment;
using models::UUID;
using std::chrono::seconds;
using testing::kClusterSecret;
using testing::TestNode;

// Runs real API servers in one process and checks what a client of one node sees of the recordings
// held by the others. Each RecordingNode has its own database rows and media directory,
// formCluster then hands the same member list to every node, and requests to an entry node fan out
// from there. Nodes must therefore be constructed, and so listening, before the list is built from
// their addresses. CannedPeer stands in for a node at the socket level, to give answers a real
// server would not. Times in the tests are whole seconds counted from one fixed instant, so 300
// means 10:05:00.
const Time kT0 = *ParseTime("2026-03-01T10:00:00Z");
Time at(int64_t sec) { return kT0 + seconds(sec); }
std::string ts(int64_t sec) { return FormatRFC3339(at(sec)); }

// A node of the cluster under test: the API server listening on loopback,
// its segment files under its temporary directory.
struct RecordingNode : TestNode {
  // Belongs to the derived part, so it is destroyed before the base class's server, which holds a
  // pointer to it.
  storage::LocalFileStore files{testing::LoggerTo(logs)};
  std::filesystem::path media = dir.Path() / "media";

  explicit RecordingNode(std::string_view secret = kClusterSecret) : TestNode(secret) {
    files.SetPaths({media.string()});
    // The server again, now with the file store; the first never started.
    srv->Stop();
    ServerDeps d;
    d.Capturer = &capture;
    d.Store = db.get();
    d.FileStore = &files;
    d.Cluster = &cluster;
    d.ClientAuth = &tokens;
    // Port 0 lets the system pick a free port, so several nodes can run side by side; url() asks
    // the server which one it got.
    d.ListenAddr = "127.0.0.1:0";
    d.ClusterSecret = std::string(secret);
    d.ClusterID = "test-cluster";
    d.Runtime = &rt;
    srv = New(root, testing::LoggerTo(logs), std::move(d));
    EXPECT_TRUE(srv->Start());
  }
  // Stops the server while the file store it points to still exists; members are destroyed only
  // after this body.
  ~RecordingNode() { srv->Stop(); }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", srv->Port().value_or(0)); }
  // Carries the port of the running server, so the value is good only for as long as this server
  // listens.
  models::Node member() const { return {.ID = cluster.NodeID(), .APIAddress = url()}; }

  // A failed ASSERT in this helper and in addSegment leaves only the helper; the calling test goes
  // on.
  void addCamera(const UUID& id, std::optional<UUID> group = std::nullopt) {
    models::Camera c{.ID = id, .Name = id.String().substr(0, 8), .Enabled = true};
    ASSERT_TRUE(db->CreateCamera(Context(), c));
    if (group) {
      models::CameraGroup g{.ID = *group, .Name = "lobby", .CameraIDs = std::vector{id}};
      g.Schedule.Mode = std::string(models::kScheduleAlways);
      ASSERT_TRUE(db->CreateCameraGroup(Context(), g));
    }
  }
  // A segment row; with `content`, its file too.
  void addSegment(int64_t id, const UUID& camera, int64_t start, int64_t end,
                  std::string_view content = "") {
    // The key is built from camera and start time, so two segments of one camera with the same
    // start on one node would share a file path. Without content the size is 0 and no file exists,
    // which is enough for tests that only list.
    Segment s{.ID = id,
              .CameraID = camera,
              .StartTime = at(start),
              .EndTime = at(end),
              .StorageKey = models::BuildSegmentKey(camera, at(start)),
              .FileSize = int64_t(content.size()),
              .StoragePath = media.string()};
    if (!content.empty()) {
      std::filesystem::path p = media / s.StorageKey;
      std::filesystem::create_directories(p.parent_path());
      // The stream is a temporary, closed at the end of the statement, so the file is complete
      // before its row is created.
      std::ofstream(p, std::ios::binary) << content;
    }
    ASSERT_TRUE(db->CreateSegment(Context(), s));
  }

  // On a status other than 200 the result is a null value, whose size is 0. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  Json getJSON(const std::string& target, std::string_view token, int want = 200) {
    http::ResponseRecorder rec = call("GET", target, token);
    EXPECT_EQ(rec.StatusCode(), want) << target << ": " << rec.BodyText();
    if (rec.StatusCode() != 200) return Json();
    return Json::parse(rec.BodyText());
  }

  // A playback user limited to `cameraGroup`: its access token.
  std::string restrictedUser(std::string_view admin, const UUID& cameraGroup) {
    // The scope hangs on the group, not on the user: the group is created first, its returned id
    // goes into the user, and the login then yields the token.
    Json group = {{"name", "viewers"},
                  {"permissions", {"playback"}},
                  {"camera_group_ids", {cameraGroup.String()}}};
    http::ResponseRecorder g = call("POST", "/client-api/groups", admin, group.dump());
    EXPECT_EQ(g.StatusCode(), 201) << g.BodyText();
    Json user = {{"login", "viewer"},
                 {"password", testing::kAdminPassword},
                 {"group_id", Json::parse(g.BodyText()).value("id", "")}};
    EXPECT_EQ(call("POST", "/client-api/client-users", admin, user.dump()).StatusCode(), 201);
    http::ResponseRecorder l =
        call("POST", "/client-api/auth/login", "",
             Json{{"login", "viewer"}, {"password", testing::kAdminPassword}}.dump());
    return Json::parse(l.BodyText()).value("access_token", "");
  }
};

// Every node lists every member, itself included, plus `extra`.
void formCluster(const std::vector<RecordingNode*>& nodes, std::vector<models::Node> extra = {}) {
  std::vector<models::Node> members;
  // The whole list is gathered before any node receives it, so the first node also knows the last.
  for (RecordingNode* n : nodes) members.push_back(n->member());
  members.insert(members.end(), extra.begin(), extra.end());
  for (RecordingNode* n : nodes) n->cluster.SetLiveNodes(members);
}

// A hand-written peer: answers every request with `reply` (whole HTTP
// response bytes) and closes, or, holding, never answers until it goes.
// Keeps each request's head and body.
class CannedPeer {
 public:
  explicit CannedPeer(std::string reply, bool hold = false)
      : reply_(std::move(reply)), hold_(hold), thread_([this] { serve(); }) {}
  // Order matters: closing the listener ends the accept loop, the join waits for the thread to
  // finish, and only then can held_ be walked without a lock.
  ~CannedPeer() {
    listener_.Close();
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", listener_.Port()); }
  models::Node member() const { return {.ID = id_, .APIAddress = url()}; }
  const UUID& id() const { return id_; }
  // Returns a copy made under the lock, as the serving thread may still be appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Each extra header must bring its own CRLF, since the blank line that ends the head follows
  // directly. With none, a 204 reply ends in "Connection: close" and two CRLFs.
  static std::string Reply(int status, std::string_view body, std::string_view extraHeaders = "") {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                       status, body.size(), extraHeaders, body);
  }

 private:
  // Connections are handled one after another on a single thread. A holding peer stays able to
  // accept, because it sets the socket aside instead of waiting on it.
  void serve() {
    for (;;) {
      int fd = listener_.Accept();
      if (fd < 0) return;
      std::string req = readRequest(fd);
      {
        // The request is stored before any reply byte is sent, so a test that has the answer also
        // finds the request.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      // The open socket gives the caller neither data nor an end of stream, so the caller's own
      // deadline has to end the wait.
      if (hold_) {
        held_.push_back(fd);
        continue;
      }
      for (size_t off = 0; off < reply_.size();) {
        // A large reply may go out in several pieces, hence the offset. MSG_NOSIGNAL turns a
        // caller that hung up early into an error return; without it SIGPIPE could end the test
        // process.
        ssize_t n = ::send(fd, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the caller stopped reading
        off += size_t(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  // The head and, by its Content-Length, the body.
  static std::string readRequest(int fd) {
    std::string got;
    char buf[4096];
    // Stays at the maximum until the head is complete, which keeps the loop reading. With the
    // blank line found at offset 120 and a Content-Length of 30, it becomes 120 + 4 + 30 = 154.
    size_t want = std::string::npos;
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos || want != std::string::npos) continue;
      size_t len = 0;
      // The match must lie before the end of the head, so the same text inside a body is not taken
      // for the header; 16 is the length of the searched text. Without the header the body counts
      // as empty.
      if (size_t cl = got.find("Content-Length: "); cl != std::string::npos && cl < head) {
        len = std::stoul(got.substr(cl + 16));
      }
      want = head + 4 + len;
    }
    return got;
  }

  UUID id_ = UUID::New();
  std::string reply_;
  bool hold_;
  testsupport::LoopbackListener listener_;
  // Guards requests_ alone; held_ belongs to the serving thread until that thread is joined.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  // Declared last because members are initialised in order: the thread starts at once and uses the
  // listener, the mutex and both vectors.
  std::thread thread_;
};

// "<last hex digit of the node> <id> <start offset>-<end offset>" per segment.
std::vector<std::string> describe(const Json& list) {
  std::vector<std::string> out;
  for (const Json& s : list) {
    out.push_back(
        fmt::format("{} {} {}-{}", s.at("node_id").get<std::string>(), s.at("id").get<int64_t>(),
                    (*ParseTime(s.at("start_time").get<std::string>()) - kT0) / seconds(1),
                    (*ParseTime(s.at("end_time").get<std::string>()) - kT0) / seconds(1)));
  }
  return out;
}

// Spans are joined without a separator, as in "[0-30][300-310]"; an empty list gives an empty
// string.
std::string spansText(const Json& spans) {
  std::string out;
  for (const Json& s : spans) {
    out += fmt::format("[{}-{}]", (*ParseTime(s.at("start").get<std::string>()) - kT0) / seconds(1),
                       (*ParseTime(s.at("end").get<std::string>()) - kT0) / seconds(1));
  }
  return out;
}

// Every node knows both cameras, but only cam is in the lobby group, which makes yard the camera
// outside a restricted user's scope. The admin token comes from a and is used for requests to a.
class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (RecordingNode* n : {&a, &b, &c}) {
      n->addCamera(cam, lobby);
      n->addCamera(yard);
    }
    formCluster({&a, &b, &c});
    admin = a.setupAdmin();
  }
  std::string node(const RecordingNode& n) const { return n.cluster.NodeID().String(); }

  UUID cam = UUID::New(), yard = UUID::New(), lobby = UUID::New();
  RecordingNode a, b, c;
  std::string admin;
};

// Segment ids repeat between nodes (a and b both hold a 1), so a segment is identified by node and
// id together. Of the six stretches of cam, 2-8 and the second 0-10 are dropped as covered by a's
// 0-10, leaving four. The timeline joins those that touch: 0-10, 10-20 and 20-30 become 0-30.
TEST_F(ThreeNodes, AnswersMergeEveryNodesRecordings) {
  a.addSegment(1, cam, 0, 10);
  b.addSegment(1, cam, 10, 20);
  b.addSegment(2, cam, 20, 30);
  b.addSegment(3, cam, 2, 8);   // within a's first
  c.addSegment(7, cam, 0, 10);  // the same stretch as a's: a's is listed
  c.addSegment(8, cam, 300, 310);
  a.addSegment(9, yard, 25, 40);
  std::string base = "/client-api/cameras/" + cam.String();

  // Every node answers alike; each segment names its holder.
  std::string adminB = b.setupAdmin();
  for (auto [entry, token] : {std::pair{&a, admin}, std::pair{&b, adminB}}) {
    Json list = entry->getJSON(base + "/segments?from=" + ts(0) + "&to=" + ts(3600), token);
    EXPECT_EQ(describe(list), (std::vector<std::string>{
                                  node(a) + " 1 0-10",
                                  node(b) + " 1 10-20",
                                  node(b) + " 2 20-30",
                                  node(c) + " 8 300-310",
                              }));
    EXPECT_EQ(
        spansText(entry->getJSON(base + "/timeline?from=" + ts(0) + "&to=" + ts(3600), token)),
        "[0-30][300-310]");
    EXPECT_EQ(entry->getJSON(base + "/recording-range", token),
              (Json{{"earliest", ts(0)}, {"latest", ts(310)}}));
  }
  EXPECT_EQ(
      a.getJSON(base + "/segments?from=" + ts(0) + "&to=" + ts(3600) + "&limit=1", admin).size(),
      4u)
      << "a limit beside a to is ignored";
  // Without a to, the limit holds. The segment 0-10 qualifies because it is still running at
  // second 5; b's 2-8 and c's 0-10 also reach past it, but as covered stretches they take none of
  // the two places.
  EXPECT_EQ(describe(a.getJSON(base + "/segments?from=" + ts(5) + "&limit=2", admin)),
            (std::vector<std::string>{node(a) + " 1 0-10", node(b) + " 1 10-20"}));
  // A camera without recordings gets status 200 with null bounds, not an error.
  EXPECT_EQ(a.getJSON("/client-api/cameras/" + UUID::New().String() + "/recording-range", admin),
            (Json{{"earliest", nullptr}, {"latest", nullptr}}));

  // Ids differing in case reach one camera, each under its own key; merged
  // joins the cameras' overlapping stretches.
  std::string upper = cam.String();
  std::ranges::transform(upper, upper.begin(), ::toupper);
  http::ResponseRecorder rec = a.call(
      "POST", "/client-api/playback/batch-timeline", admin,
      Json{{"camera_ids", {cam.String(), upper, yard.String()}}, {"from", ts(0)}, {"to", ts(3600)}}
          .dump());
  ASSERT_EQ(rec.StatusCode(), 200) << rec.BodyText();
  Json batch = Json::parse(rec.BodyText());
  std::vector<std::string> keys;
  for (auto& [k, v] : batch.at("per_camera").items()) keys.push_back(k + " " + spansText(v));
  // Keys are compared in iteration order, expected to be that of the request.
  EXPECT_EQ(keys,
            (std::vector<std::string>{cam.String() + " [0-30][300-310]", upper + " [0-30][300-310]",
                                      yard.String() + " [25-40]"}));
  // Yard's 25-40 overlaps cam's 0-30, giving 0-40; 300-310 touches nothing and stays apart.
  EXPECT_EQ(spansText(batch.at("merged")), "[0-40][300-310]");
}

TEST_F(ThreeNodes, SegmentFileOfAnyNodeWithRangesAndScope) {
  std::string content;
  // Each run of 26 bytes is shifted by one against the run before, repeating after 78, so a range
  // that is off by 26 bytes does not match by chance.
  for (int i = 0; i < 1000; ++i) content.push_back(char('a' + i % 26 + (i / 26) % 3));
  b.addSegment(5, cam, 0, 10, content);
  b.addSegment(6, yard, 0, 10, content);
  testsupport::TempDir out;
  // curl through a: status, headers and body in files.
  auto curl = [&](std::string_view token, std::string target, std::string_view flags = "",
                  RecordingNode* entry = nullptr) {
    std::string body = (out.Path() / "body").string(), head = (out.Path() / "head").string();
    std::string auth = token.empty() ? "" : fmt::format("-H 'Authorization: Bearer {}'", token);
    testsupport::CommandResult r = testsupport::RunCommand(
        fmt::format("curl -s {} {} -D {} -o {} -w '%{{http_code}}' '{}{}'", auth, flags, head, body,
                    (entry ? entry : &a)->url(), target));
    std::ifstream bf(body, std::ios::binary), hf(head);
    std::string b((std::istreambuf_iterator<char>(bf)), {}),
        h((std::istreambuf_iterator<char>(hf)), {});
    return std::tuple{r.output, h, b};
  };
  // The request goes to a while the file lies on b, so a has to fetch it.
  std::string onB = "/client-api/segments/5/file?node=" + node(b);

  auto [status, head, body] = curl(admin, onB);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, content);
  EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
  // This is the segment's start time, not the time the file was written.
  EXPECT_NE(head.find("Last-Modified: Sun, 01 Mar 2026 10:00:00 GMT"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Camera-Id"), std::string::npos) << head;

  // Range ends are inclusive: 0-99 is 100 bytes.
  std::tie(status, head, body) = curl(admin, onB, "-r 0-99");
  EXPECT_EQ(status, "206");
  EXPECT_EQ(body, content.substr(0, 100));
  EXPECT_NE(head.find("Content-Range: bytes 0-99/1000"), std::string::npos) << head;

  std::tie(status, head, body) = curl(admin, onB, "-r 0-9,20-29");
  EXPECT_EQ(status, "206");
  EXPECT_NE(head.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << head;
  // Bytes 20-29 are "uvwxyzbcde", which the first part, "abcdefghij", does not contain, so this
  // proves the second part arrived.
  EXPECT_NE(body.find(content.substr(20, 10)), std::string::npos);

  // The node-to-node route itself: conditional requests and the secret.
  std::string secret = fmt::format("-H 'X-Cluster-Secret: {}'", kClusterSecret);
  // -z sends If-Modified-Since with exactly the segment's Last-Modified, and an equal time counts
  // as unmodified. No user token is given; the secret alone opens this route.
  std::tie(status, head, body) =
      curl("", "/internal/segments/5/file", secret + " -z 'Sun, 01 Mar 2026 10:00:00 GMT'", &b);
  EXPECT_EQ(status, "304");
  std::tie(status, head, body) = curl("", "/internal/segments/5/file", "", &b);
  EXPECT_EQ(status, "403");

  struct Case {
    std::string_view name;
    std::string target;
    bool restricted;
    std::string status;
    std::string body;
  };
  UUID gone = UUID::New();
  // Segment 6 exists on b, so its 404 comes from the viewer's scope alone. The last two cases ask
  // for segment 5, which only b holds: "segment not found" shows that a looked in its own store
  // and did not turn to b.
  const Case cases[] = {
      {"a restricted caller sees its group's camera", onB, true, "200", content},
      {"another camera is not found, and nothing of the file goes out",
       "/client-api/segments/6/file?node=" + node(b), true, "404", "camera not found\n"},
      {"a peer's error without a camera passes", "/client-api/segments/99/file?node=" + node(b),
       true, "404", "segment not found\n"},
      {"a node not live", "/client-api/segments/5/file?node=" + gone.String(), false, "404",
       "node " + gone.String() + " not live\n"},
      {"this node's own id is the local path", "/client-api/segments/5/file?node=" + node(a), false,
       "404", "segment not found\n"},
      {"a node that is no UUID is the local path", "/client-api/segments/5/file?node=b", false,
       "404", "segment not found\n"},
  };
  std::string viewer = a.restrictedUser(admin, lobby);
  for (const Case& cs : cases) {
    std::tie(status, head, body) = curl(cs.restricted ? viewer : admin, cs.target);
    EXPECT_EQ(status, cs.status) << cs.name;
    EXPECT_EQ(body, cs.body) << cs.name;
  }
}

TEST(FailingPeers, LeaveTheirDataOutAndNeverFailTheAnswer) {
  RecordingNode a, b;
  UUID cam = UUID::New();
  for (RecordingNode* n : {&a, &b}) n->addCamera(cam);
  a.addSegment(1, cam, 0, 10);
  b.addSegment(1, cam, 20, 30);

  // One well-formed segment, 40-50, for the peer whose answer is to be used.
  std::string seg =
      Json::array({Json(Segment{.ID = 4, .CameraID = cam, .StartTime = at(40), .EndTime = at(50)})})
          .dump();
  // Valid JSON for an empty list, apart from its size: 9 MiB of blanks put the closing bracket
  // beyond an 8 MiB limit, so a reader that stops there sees an unfinished array. After a complete
  // first value the same bytes do no harm.
  std::string tooLong = "[" + std::string(9 << 20, ' ') + "]";
  // Target of the redirect below; any request it receives means the redirect was followed.
  CannedPeer recorder(CannedPeer::Reply(200, "[]"));
  struct Peer {
    std::string_view name;
    CannedPeer peer;
    std::string err;  // empty: its answer is used
  };
  // CannedPeer holds a mutex and so cannot be moved; each one is built in place from its
  // initializer. The position matters too, since the expected list below refers to index 5.
  Peer peers[] = {
      {"500", CannedPeer(CannedPeer::Reply(500, "boom")), "status 500"},
      {"204", CannedPeer(CannedPeer::Reply(204, "")), "status 204"},
      {"redirect", CannedPeer(CannedPeer::Reply(302, "", "Location: " + recorder.url() + "/\r\n")),
       "status 302"},
      {"garbage", CannedPeer(CannedPeer::Reply(200, "<html>")), "decode segments"},
      {"over 8 MiB", CannedPeer(CannedPeer::Reply(200, tooLong)), "decode segments"},
      {"one value, then more bytes", CannedPeer(CannedPeer::Reply(200, seg + tooLong)), ""},
      {"never answers", CannedPeer("", true), "deadline"},
  };
  std::vector<models::Node> extra;
  for (Peer& p : peers) extra.push_back(p.peer.member());
  // Opened and closed again to obtain a port on which nothing listens, so connecting to it fails.
  testsupport::LoopbackListener closed;
  closed.Close();
  models::Node dead{.ID = UUID::New(),
                    .APIAddress = fmt::format("http://127.0.0.1:{}", closed.Port())};
  extra.push_back(dead);
  extra.push_back({.ID = UUID::New(), .APIAddress = ""});  // no API address: not a peer
  formCluster({&a, &b}, extra);
  std::string admin = a.setupAdmin();

  // The caller's fractions of a second do not reach the peers.
  Json list = a.getJSON("/client-api/cameras/" + cam.String() +
                            "/segments?from=2026-03-01T10:00:00.75Z&to=2026-03-01T11:00:00.25Z",
                        admin);
  std::string id = a.cluster.NodeID().String(), idB = b.cluster.NodeID().String();
  // Two real nodes and the one usable canned peer contribute; the rest are absent, yet the status
  // is still 200.
  EXPECT_EQ(describe(list), (std::vector<std::string>{id + " 1 0-10", idB + " 1 20-30",
                                                      peers[5].peer.id().String() + " 4 40-50"}));
  // Both bounds are cut down to the second, 00.75 and 00.25 alike to 00, and the camera, from and
  // to parameters must come in this order.
  std::string wanted = fmt::format(
      "GET /internal/segments?camera_id={}&from=2026-03-01T10:00:00Z&to=2026-03-01T11:00:00Z "
      "HTTP/1.1\r\n",
      cam.String());
  for (Peer& p : peers) {
    std::vector<std::string> reqs = p.peer.requests();
    // Exactly one request each: a failed peer is not asked again.
    ASSERT_EQ(reqs.size(), 1u) << p.name;
    EXPECT_TRUE(reqs[0].starts_with(wanted)) << p.name << ": " << reqs[0];
    EXPECT_NE(reqs[0].find(fmt::format("X-Cluster-Secret: {}\r\n", kClusterSecret)),
              std::string::npos)
        << p.name;
  }
  EXPECT_TRUE(recorder.requests().empty()) << "a redirect is never followed";

  // One warning per failed peer, naming it and why.
  std::map<std::string, std::string> failed;
  for (const Json& r : a.logs->WithMsg("cluster fanout: peer failed")) {
    EXPECT_EQ(r.at("what"), "segments");
    failed[r.at("node").get<std::string>()] = r.at("err").get<std::string>();
  }
  for (Peer& p : peers) {
    auto it = failed.find(p.peer.id().String());
    if (p.err.empty()) {
      EXPECT_EQ(it, failed.end()) << p.name;
      continue;
    }
    ASSERT_NE(it, failed.end()) << p.name;
    EXPECT_NE(it->second.find(p.err), std::string::npos) << p.name << ": " << it->second;
  }
  EXPECT_TRUE(failed.contains(dead.ID.String()));
  // Six canned peers fail and the closed port makes seven. The member without an address adds
  // none, as it is not contacted.
  EXPECT_EQ(failed.size(), 7u);
  auto result = a.logs->WithMsg("playback: ListSegments result");
  ASSERT_EQ(result.size(), 1u);
  // The client's answer succeeds, so the gap is recorded here, in the single result entry of the
  // log.
  EXPECT_EQ(result[0].at("partial"), true);
}

}  // namespace
}  // namespace nvr::api
