// Recordings across several API servers on loopback, each told the others'
// addresses: merged answers, peers that fail in every way a peer can, the
// segment file of any node with byte ranges, camera-group scope, and the
// node proxy.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "server/internal/api/recordings/recording_endpoints.h"
#include "server/internal/api/recordings/recordings_testing.h"
#include "test/support/eventually.h"
#include "test/support/loopback.h"
#include "test/support/process.h"

namespace nvr::api {
namespace {

using models::Json;
using models::Segment;
using models::UUID;
using std::chrono::seconds;
using testing::at;
using testing::describe;
using testing::formCluster;
using testing::kClusterSecret;
using testing::kT0;
using testing::RecordingNode;
using testing::TestNode;
using testing::ts;

// A hand-written peer: answers each request with whole HTTP response bytes
// and closes, or, holding, sends them (none: never answers) and keeps the
// connection until it goes. Keeps each request's head and body.
class CannedPeer {
 public:
  // The bytes go out exactly as given, status line and all, so a route can also send a broken or
  // cut-short response. With hold set, the connection is neither shut down nor closed after them,
  // and the caller sees no end of stream.
  struct Answer {
    std::string bytes;
    bool hold = false;
  };
  using Route = std::function<Answer(std::string_view request)>;

  // Delegates to the route constructor with a route that ignores the request and returns a copy of
  // the one answer, so the peer can give it any number of times.
  explicit CannedPeer(std::string reply, bool hold = false)
      : CannedPeer([a = Answer{std::move(reply), hold}](std::string_view) { return a; }) {}
  explicit CannedPeer(Route route) : route_(std::move(route)), thread_([this] { serve(); }) {}
  // The listener closes first because serve() leaves its loop only when Accept gives a negative
  // descriptor; joining before that would wait forever. The held connections close after the join,
  // when no thread can still be adding to held_, and their callers see the end of stream only now.
  ~CannedPeer() {
    listener_.Close();
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", listener_.Port()); }
  models::Node member() const { return {.ID = id_, .APIAddress = url()}; }
  const UUID& id() const { return id_; }
  // Returns a copy taken under the lock, so a test can look at the requests while serve() is still
  // taking more.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Builds a well-formed response whose Content-Length is the true size of the body. Each line in
  // extraHeaders must bring its own "\r\n", as in "Retry-After: 1\r\n", because the blank line
  // that ends the head follows it directly.
  static std::string Reply(int status, std::string_view body, std::string_view extraHeaders = "") {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                       status, body.size(), extraHeaders, body);
  }

 private:
  // Handles one connection at a time and one request on each. The request is recorded before the
  // route runs and before a byte is sent, so a caller that has its answer will also find its
  // request in requests().
  void serve() {
    for (;;) {
      int fd = listener_.Accept();
      if (fd < 0) return;
      std::string req = readRequest(fd);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const Answer answer = route_(req);
      // send may take only part of the bytes, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns a write to a connection the caller has closed into an error return;
      // without it SIGPIPE could end the whole test process.
      for (size_t off = 0; off < answer.bytes.size();) {
        ssize_t n =
            ::send(fd, answer.bytes.data() + off, answer.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the caller stopped reading
        off += size_t(n);
      }
      // The descriptor is parked instead of closed, and the loop goes on to accept the next
      // connection, so a held caller does not keep later ones from being served.
      if (answer.hold) {
        held_.push_back(fd);
        continue;
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  // The head and, by its Content-Length, the body.
  static std::string readRequest(int fd) {
    std::string got;
    char buf[4096];
    // No size is known until the head is complete, and npos as the target keeps the loop reading
    // until then. Afterwards it is the full length: a head whose blank line starts at 50 with a
    // Content-Length of 20 gives 50 + 4 + 20 = 74.
    size_t want = std::string::npos;
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A caller that closes early or a read error ends the wait, and whatever came so far is
      // returned as the request.
      if (n <= 0) break;
      got.append(buf, size_t(n));
      size_t head = got.find("\r\n\r\n");
      // Reads on while the head is incomplete, and skips the parsing below once the target is set.
      if (head == std::string::npos || want != std::string::npos) continue;
      size_t len = 0;
      // Only a header inside the head counts, not the same words in a body, and only in this
      // spelling. The 16 is the length of "Content-Length: "; stoul stops at the "\r" after the
      // digits. Without the header the body is taken to be empty.
      if (size_t cl = got.find("Content-Length: "); cl != std::string::npos && cl < head) {
        len = std::stoul(got.substr(cl + 16));
      }
      want = head + 4 + len;
    }
    return got;
  }

  UUID id_ = UUID::New();
  Route route_;
  testsupport::LoopbackListener listener_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  // Has no lock: only the serving thread adds to it, and the destructor reads it after joining
  // that thread.
  std::vector<int> held_;
  // Must stay the last member. Members are constructed in the order they are declared, and the
  // thread starts using the listener, the mutex and both vectors as soon as it is constructed.
  std::thread thread_;
};

// Writes spans as seconds from kT0, so a span from kT0 to 30 s later reads "[0-30]" and an empty
// list gives an empty string. Both times are dereferenced unchecked and so must parse.
std::string spansText(const Json& spans) {
  std::string out;
  for (const Json& s : spans) {
    out += fmt::format("[{}-{}]", (*ParseTime(s.at("start").get<std::string>()) - kT0) / seconds(1),
                       (*ParseTime(s.at("end").get<std::string>()) - kT0) / seconds(1));
  }
  return out;
}

// Every node knows both cameras; cam is added with the group lobby and yard with none, which is
// what the scope tests build on. The admin token comes from a alone, so a test that enters through
// another node sets up an admin there.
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

TEST_F(ThreeNodes, AnswersMergeEveryNodesRecordings) {
  // Segment ids are unique only within one node: a and b both hold a segment 1 here. That is why
  // the expected lines below pair the node with the id.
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
    // Six segments of cam go in and four come out. b's 3 covers 2-8, which a's 0-10 already
    // covers, and c's 7 repeats 0-10, so both are dropped. Segment 9 belongs to the other camera.
    EXPECT_EQ(describe(list), (std::vector<std::string>{
                                  node(a) + " 1 0-10",
                                  node(b) + " 1 10-20",
                                  node(b) + " 2 20-30",
                                  node(c) + " 8 300-310",
                              }));
    // The stretches 0-10, 10-20 and 20-30 touch although two nodes hold them, so they become one
    // span; 300-310 is far away and stays on its own.
    EXPECT_EQ(
        spansText(entry->getJSON(base + "/timeline?from=" + ts(0) + "&to=" + ts(3600), token)),
        "[0-30][300-310]");
    // The range spans the nodes: the earliest start is 0, which a has, and the latest end is 310,
    // which only c has.
    EXPECT_EQ(entry->getJSON(base + "/recording-range", token),
              (Json{{"earliest", ts(0)}, {"latest", ts(310)}}));
  }
  EXPECT_EQ(
      a.getJSON(base + "/segments?from=" + ts(0) + "&to=" + ts(3600) + "&limit=1", admin).size(),
      4u)
      << "a limit beside a to is ignored";
  // Without a "to" the limit counts. Segment 1 of a starts before 5 but is still running then, so
  // it comes first. The two entries come from two nodes, which shows that the limit bounds the
  // merged list and not each node's share.
  EXPECT_EQ(describe(a.getJSON(base + "/segments?from=" + ts(5) + "&limit=2", admin)),
            (std::vector<std::string>{node(a) + " 1 0-10", node(b) + " 1 10-20"}));
  // For an admin, a camera id that nobody knows gives a range of nulls and not a 404.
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
  // The keys are gathered in the order the reply has them, and that must be the order of
  // camera_ids in the request.
  for (auto& [k, v] : batch.at("per_camera").items()) keys.push_back(k + " " + spansText(v));
  EXPECT_EQ(keys,
            (std::vector<std::string>{cam.String() + " [0-30][300-310]", upper + " [0-30][300-310]",
                                      yard.String() + " [25-40]"}));
  // The spans 0-30 of cam and 25-40 of yard overlap and join to 0-40. The upper-case twin of cam
  // adds nothing new.
  EXPECT_EQ(spansText(batch.at("merged")), "[0-40][300-310]");
}

TEST_F(ThreeNodes, SegmentFileOfAnyNodeWithRangesAndScope) {
  std::string content;
  // Each row of 26 letters is shifted by 0, 1 or 2, so the text repeats only after 78 bytes: byte
  // 0 is 'a' but byte 26 is 'b'. A range served 26 bytes off would therefore not compare equal.
  for (int i = 0; i < 1000; ++i) content.push_back(char('a' + i % 26 + (i / 26) % 3));
  b.addSegment(5, cam, 0, 10, content);
  b.addSegment(6, yard, 0, 10, content);
  testsupport::TempDir out;
  // curl through a: status, headers and body in files.
  auto curl = [&](std::string_view token, std::string target, std::string_view flags = "",
                  RecordingNode* entry = nullptr) {
    std::string body = (out.Path() / "body").string(), head = (out.Path() / "head").string();
    // An empty token leaves the Authorization header out altogether, as the node-to-node calls
    // below need; they pass the secret in flags instead.
    std::string auth = token.empty() ? "" : fmt::format("-H 'Authorization: Bearer {}'", token);
    // The doubled braces are fmt's escape, so curl sees %{http_code} and prints just the status on
    // its output, while head and body go to the two files. Every call reuses those files, so they
    // are read back before the next one runs.
    testsupport::CommandResult r = testsupport::RunCommand(
        fmt::format("curl -s {} {} -D {} -o {} -w '%{{http_code}}' '{}{}'", auth, flags, head, body,
                    (entry ? entry : &a)->url(), target));
    std::ifstream bf(body, std::ios::binary), hf(head);
    std::string b((std::istreambuf_iterator<char>(bf)), {}),
        h((std::istreambuf_iterator<char>(hf)), {});
    return std::tuple{r.output, h, b};
  };
  std::string onB = "/client-api/segments/5/file?node=" + node(b);

  auto [status, head, body] = curl(admin, onB);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, content);
  EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
  // The date is the segment's start, kT0, not the time at which the test wrote the file.
  EXPECT_NE(head.find("Last-Modified: Sun, 01 Mar 2026 10:00:00 GMT"), std::string::npos) << head;
  // The route between nodes tells the asking node the segment's camera in a response header; this
  // checks that the entry node does not pass it on to the client.
  EXPECT_EQ(head.find("X-Camera-Id"), std::string::npos) << head;

  // Both ends of a byte range are included, so 0-99 is 100 bytes out of the 1000.
  std::tie(status, head, body) = curl(admin, onB, "-r 0-99");
  EXPECT_EQ(status, "206");
  EXPECT_EQ(body, content.substr(0, 100));
  EXPECT_NE(head.find("Content-Range: bytes 0-99/1000"), std::string::npos) << head;

  std::tie(status, head, body) = curl(admin, onB, "-r 0-9,20-29");
  EXPECT_EQ(status, "206");
  EXPECT_NE(head.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << head;
  // A multipart body also holds boundaries and part headers, so it cannot be compared whole.
  // Finding the ten bytes from offset 20 shows that the second range was served.
  EXPECT_NE(body.find(content.substr(20, 10)), std::string::npos);

  // The node-to-node route itself: conditional requests and the secret.
  std::string secret = fmt::format("-H 'X-Cluster-Secret: {}'", kClusterSecret);
  // curl's -z sends If-Modified-Since. The date is the same as the file's Last-Modified, so the
  // file counts as unchanged and the answer is 304. This call goes straight to b, without a in
  // between.
  std::tie(status, head, body) =
      curl("", "/internal/segments/5/file", secret + " -z 'Sun, 01 Mar 2026 10:00:00 GMT'", &b);
  EXPECT_EQ(status, "304");
  std::tie(status, head, body) = curl("", "/internal/segments/5/file", "", &b);
  EXPECT_EQ(status, "403");

  struct Case {
    std::string_view name;
    std::string target;
    // Chooses the token: the viewer limited to the lobby group, or the admin.
    bool restricted;
    std::string status;
    std::string body;
  };
  UUID gone = UUID::New();
  // Only b holds segments 5 and 6. A case that falls back to a's own files therefore shows itself
  // as "segment not found" and cannot return b's bytes by mistake. Bodies are compared whole, so
  // the refusal for segment 6 would fail if even one byte of the file came along.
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

// A peer that has no room for the download refuses it as this node would:
// the client is told when to ask again.
TEST(FailingPeers, ARefusedDownloadTellsTheClientWhenToAskAgain) {
  RecordingNode a;
  CannedPeer full(CannedPeer::Reply(503, "too many connections\n", "Retry-After: 1\r\n"));
  formCluster({&a}, {full.member()});
  std::string admin = a.setupAdmin();
  http::ResponseRecorder rec =
      a.call("GET", "/client-api/segments/5/file?node=" + full.id().String(), admin);
  EXPECT_EQ(rec.StatusCode(), 503);
  EXPECT_EQ(rec.Header().Get("Retry-After"), "1");
  EXPECT_EQ(rec.BodyText(), "too many connections\n");
}

TEST(FailingPeers, LeaveTheirDataOutAndNeverFailTheAnswer) {
  RecordingNode a, b;
  UUID cam = UUID::New();
  for (RecordingNode* n : {&a, &b}) n->addCamera(cam);
  a.addSegment(1, cam, 0, 10);
  b.addSegment(1, cam, 20, 30);

  // A listing as a peer sends it, with one segment at 40-50. It overlaps nothing on a or b, so it
  // appears in the merged list exactly when this peer's answer is used.
  std::string seg =
      Json::array({Json(Segment{.ID = 4, .CameraID = cam, .StartTime = at(40), .EndTime = at(50)})})
          .dump();
  // Valid JSON all the same, an empty array with 9 MiB of blanks inside. Nothing but its size can
  // make the decoding fail.
  std::string tooLong = "[" + std::string(9 << 20, ' ') + "]";
  // Only the target of the redirect below. It is not a member of the cluster, so a request can
  // reach it only if a node follows the Location header.
  CannedPeer recorder(CannedPeer::Reply(200, "[]"));
  struct Peer {
    std::string_view name;
    CannedPeer peer;
    // A piece of text to look for in the logged error, not the whole of it.
    std::string err;  // empty: its answer is used
  };
  // A CannedPeer can be neither copied nor moved, so each is built in place. Keep the order:
  // peers[5] is named below as the one whose segment is listed. Its reply is a full listing
  // followed by more than 8 MiB, and it still counts because the first JSON value is complete
  // before the limit is reached.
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
  // Binding and then closing gives a port number on which nothing listens any more, so the
  // connection to this member fails at once and does not wait for a deadline.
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
  EXPECT_EQ(describe(list), (std::vector<std::string>{id + " 1 0-10", idB + " 1 20-30",
                                                      peers[5].peer.id().String() + " 4 40-50"}));
  // Fractions are cut off, not rounded: a "from" of 10:00:00.75 goes out as 10:00:00 and not
  // 10:00:01. Matching the whole request line also fixes the order of the parameters.
  std::string wanted = fmt::format(
      "GET /internal/segments?camera_id={}&from=2026-03-01T10:00:00Z&to=2026-03-01T11:00:00Z "
      "HTTP/1.1\r\n",
      cam.String());
  for (Peer& p : peers) {
    std::vector<std::string> reqs = p.peer.requests();
    // Exactly one request each: a peer that fails is not asked again for the same listing, not
    // even the one that never answers.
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
  // Six of the seven canned peers fail, and the closed port makes seven. The peer whose answer is
  // used gives no warning, and neither does the member without an address, which is never asked.
  EXPECT_EQ(failed.size(), 7u);
  auto result = a.logs->WithMsg("playback: ListSegments result");
  ASSERT_EQ(result.size(), 1u);
  // The caller still gets a plain 200; that some nodes' segments may be lacking is recorded in the
  // log only.
  EXPECT_EQ(result[0].at("partial"), true);
}

// A node alone: what each route answers to its parameters.
class OneNode : public ::testing::Test {
 protected:
  // The three segments cover 0-10, 10-20 and 30-40, which gives the timeline one join and one gap.
  // Segments 1 and 3 have files of 10 and 3 bytes.
  void SetUp() override {
    n.addCamera(cam, lobby);
    n.addCamera(yard);
    n.addSegment(1, cam, 0, 10, "0123456789");
    n.addSegment(2, cam, 10, 20);  // a row whose file is on no storage path
    n.addSegment(3, cam, 30, 40, "abc");
    admin = n.setupAdmin();
  }
  // Calls a node-to-node route as another node would, with the cluster secret and no user token.
  http::ResponseRecorder internal(std::string target) {
    testing::RequestSpec s{.target = std::move(target)};
    s.headers.Set("X-Cluster-Secret", std::string(kClusterSecret));
    return n.call(std::move(s));
  }

  RecordingNode n;
  UUID cam = UUID::New(), yard = UUID::New(), lobby = UUID::New();
  std::string admin;
};

struct RouteCase {
  std::string_view name;
  std::string target;
  int status;
  std::string body;  // the whole reply text, or with a trailing "*" its start
};

void expectReply(const http::ResponseRecorder& rec, const RouteCase& c) {
  EXPECT_EQ(rec.StatusCode(), c.status) << c.name << ": " << rec.BodyText();
  // The star is cut off before comparing, so "invalid 'from': *" accepts any reply that starts
  // with "invalid 'from': ". An empty expected body is still compared exactly.
  if (c.body.ends_with('*')) {
    EXPECT_TRUE(rec.BodyText().starts_with(c.body.substr(0, c.body.size() - 1)))
        << c.name << ": " << rec.BodyText();
  } else {
    EXPECT_EQ(rec.BodyText(), c.body) << c.name;
  }
}

TEST_F(OneNode, InternalRouteParameters) {
  std::string q = "camera_id=" + cam.String();
  std::string segs = "/internal/segments?" + q;
  // Segment 1 as the route writes it, newline included; file_size 10 is the length of the content
  // given in SetUp. The cases with a window of 0-5 expect just this, since segment 2 starts only
  // at 10.
  std::string one =
      R"([{"id":1,"camera_id":")" + cam.String() +
      R"(","start_time":"2026-03-01T10:00:00Z","end_time":"2026-03-01T10:00:10Z","file_size":10}])"
      "\n";
  // In the zoned case %2B stands for "+", which a query would read as a space; 12:00 at +02:00 is
  // 10:00:00Z, the same instant as ts(0). In the timeline, 0-10 and 10-20 join while 30-40 stays
  // apart, 10 s being more than the 2 s allowed. A "from" after "to" is an empty list here,
  // whereas the client routes refuse it with 400.
  const RouteCase cases[] = {
      {"camera not a UUID", "/internal/segments?camera_id=x&from=" + ts(0) + "&to=" + ts(5), 400,
       "invalid camera_id\n"},
      {"from missing", segs + "&to=" + ts(5), 400, "invalid 'from': expected RFC3339\n"},
      {"limit 0", segs + "&from=" + ts(0) + "&limit=0", 400, "'limit' must be 1..100\n"},
      {"limit 101", segs + "&from=" + ts(0) + "&limit=101", 400, "'limit' must be 1..100\n"},
      {"limit not a number", segs + "&from=" + ts(0) + "&limit=5x", 400,
       "'limit' must be 1..100\n"},
      {"neither limit nor to", segs + "&from=" + ts(0), 400, "invalid 'to': expected RFC3339\n"},
      {"a limit beside a to is ignored", segs + "&from=" + ts(0) + "&to=" + ts(5) + "&limit=0", 200,
       one},
      {"from mode", segs + "&from=" + ts(5) + "&limit=1", 200, one},
      {"any RFC 3339 form", segs + "&from=2026-03-01T12:00:00%2B02:00&to=2026-03-01T10:00:05Z", 200,
       one},
      {"from after to", segs + "&from=" + ts(50) + "&to=" + ts(0), 200, "[]\n"},
      {"the first value counts", segs + "&from=" + ts(0) + "&from=x&to=" + ts(5), 200, one},
      {"timeline without to", "/internal/timeline?" + q + "&from=" + ts(0), 400,
       "invalid 'to': expected RFC3339\n"},
      {"timeline joins within 2 s", "/internal/timeline?" + q + "&from=" + ts(0) + "&to=" + ts(99),
       200,
       R"([{"start":"2026-03-01T10:00:00Z","end":"2026-03-01T10:00:20Z"},{"start":"2026-03-01T10:00:30Z","end":"2026-03-01T10:00:40Z"}])"
       "\n"},
      {"range of a camera without segments", "/internal/recording-range?camera_id=" + yard.String(),
       200, "{\"earliest\":null,\"latest\":null}\n"},
      {"range", "/internal/recording-range?" + q, 200,
       R"({"earliest":"2026-03-01T10:00:00Z","latest":"2026-03-01T10:00:40Z"})"
       "\n"},
      {"segment id not a number", "/internal/segments/x1/file", 400, "invalid segment id\n"},
      {"no such row", "/internal/segments/99/file", 404, "segment not found\n"},
      {"file on no path", "/internal/segments/2/file", 404, "segment file not available\n"},
      {"the file", "/internal/segments/3/file", 200, "abc"},
  };
  for (const RouteCase& c : cases) expectReply(internal(c.target), c);

  // Even this 404 names the camera in its header, since the row exists and only the file is
  // lacking. The asking node can then apply a caller's camera scope to an error as well.
  http::ResponseRecorder missing = internal("/internal/segments/2/file");
  EXPECT_EQ(missing.SentHeader().Get(kCameraIDHeader), cam.String());
  http::ResponseRecorder noSecret = n.call("GET", segs + "&from=" + ts(0) + "&to=" + ts(5));
  EXPECT_EQ(noSecret.StatusCode(), 403);
}

// A file that is there but cannot be opened (here a symlink loop; in the
// field, the node out of descriptors) is the node's trouble, never footage
// reported missing: 503 on both routes, and the failure in the log.
TEST_F(OneNode, AFileThatCannotBeOpenedIsNotReportedMissing) {
  n.addSegment(4, cam, 50, 60);
  // The row is read back for its StorageKey, which tells where under the media directory the
  // server will look for the file.
  Result<Segment> seg = n.db->GetSegment(Context(), 4);
  ASSERT_TRUE(seg);
  std::filesystem::path file = n.media / seg->StorageKey;
  std::filesystem::create_directories(file.parent_path());
  // The link's target is its own file name, relative to its own directory, so resolving it never
  // ends and open fails with the "symbolic links" error checked below. Segment 4 was added without
  // content, which is why nothing is in the way and the directory is created first.
  std::filesystem::create_symlink(file.filename(), file);
  for (http::ResponseRecorder rec : {n.call("GET", "/client-api/segments/4/file", admin),
                                     internal("/internal/segments/4/file")}) {
    EXPECT_EQ(rec.StatusCode(), 503) << rec.BodyText();
  }
  auto failed = n.logs->WithMsg("api error");
  // One entry for each of the two routes called above.
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& line : failed) {
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["code"], 503);
    EXPECT_TRUE(line["err"].get<std::string>().starts_with("open segment file: open ")) << line;
    EXPECT_NE(line["err"].get<std::string>().find("symbolic links"), std::string::npos) << line;
  }
}

// Downloads refused while the clients' part of the descriptors is full are
// answered 503 each, and logged at most once per window ("api error" by each
// route table, the clients' and the nodes', and the access entry): a client
// can ask for any number of them.
TEST(ShedDownloads, AreLoggedSparingly) {
  auto budget = net::DescriptorBudget::Make({.total = 4, .unproven = 1, .unproven_per_client = 1});
  // The callback puts the test's own budget into the server's dependencies, so the test can fill
  // it from outside and the server finds no room.
  RecordingNode n(kClusterSecret, [&](TestNode&, ServerDeps& d) { d.Budget = budget; });
  const UUID cam = UUID::New();
  n.addCamera(cam);
  n.addSegment(1, cam, 0, 10, "0123456789");
  const std::string admin = n.setupAdmin();
  std::vector<net::BudgetLease> held;
  // Takes leases until an empty one comes back, which means the part open to clients is used up.
  // They are kept in held because a lease gives its place back when it is destroyed.
  for (net::BudgetLease l = budget->TakeExtra(); l; l = budget->TakeExtra()) {
    held.push_back(std::move(l));
  }
  ASSERT_FALSE(held.empty());
  const auto started = std::chrono::steady_clock::now();
  constexpr int kDownloads = 50;
  auto internal = [&] {
    testing::RequestSpec s{.target = "/internal/segments/1/file"};
    s.headers.Set("X-Cluster-Secret", std::string(kClusterSecret));
    return n.call(std::move(s));
  };
  for (int i = 0; i < kDownloads; ++i) {
    // Alternates between the two route tables, 25 downloads each, so that both have something to
    // throttle.
    http::ResponseRecorder rec =
        i % 2 == 0 ? n.call("GET", "/client-api/segments/1/file", admin) : internal();
    ASSERT_EQ(rec.StatusCode(), 503) << rec.BodyText();
    // The client reads only a general text; the real reason goes to the log, as checked below.
    EXPECT_EQ(rec.BodyText(), "internal error\n");
  }
  // The number of throttle windows the loop can have touched. If it took 2.5 windows the division
  // gives 2 and the bound is 3; a quick run gives 1. Taking the time after the last request keeps
  // the bound from being too low on a slow machine.
  const auto windows = 1 + (std::chrono::steady_clock::now() - started) / log::Throttle::kWindow;
  auto shed = n.logs->WithMsg("api error");
  ASSERT_GE(shed.size(), 1u);
  // Twice the windows, because the client and the node route tables each throttle on their own.
  EXPECT_LE(int64_t(shed.size()), 2 * windows);
  EXPECT_EQ(shed[0]["level"], "ERROR");
  EXPECT_EQ(shed[0]["code"], 503);
  EXPECT_EQ(shed[0]["err"], "open segment file: too many open files for clients");
  EXPECT_EQ(shed[0]["suppressed"], 0);
  // Their access entries too: one chain serves both route tables.
  size_t entries = 0;
  // Adds 1 for each access entry with status 503 and 0 for the others, such as those from the
  // setup.
  for (const auto& e : n.logs->WithMsg("http")) entries += e["status"] == 503;
  EXPECT_GE(entries, 1u);
  EXPECT_LE(int64_t(entries), windows);
  // With the leases back the same download succeeds, so the refusals came from the full budget,
  // and the fifty refused requests did not use it up for good.
  held.clear();
  EXPECT_EQ(n.call("GET", "/client-api/segments/1/file", admin).StatusCode(), 200);
}

// With no room left in the clients' budget, every road that would open a
// descriptor for a download answers 503 with Retry-After before opening it:
// a file of this node, the socket to the peer holding one, an export's
// first segment here or there.
TEST(ShedDownloads, EveryRoadAsksToComeBack) {
  auto budget = net::DescriptorBudget::Make({.total = 4, .unproven = 1, .unproven_per_client = 1});
  // Only a gets the small budget. b has room, so the refusals for segments on b must come from a
  // itself.
  RecordingNode a(kClusterSecret, [&](TestNode&, ServerDeps& d) { d.Budget = budget; });
  RecordingNode b;
  formCluster({&a, &b});
  const UUID here = UUID::New(), there = UUID::New();
  for (RecordingNode* n : {&a, &b}) {
    n->addCamera(here);
    n->addCamera(there);
  }
  a.addSegment(1, here, 0, 10, "0123456789");
  b.addSegment(2, there, 0, 10, "0123456789");
  const std::string admin = a.setupAdmin();
  std::vector<net::BudgetLease> held;
  // Fills the budget after the cluster and the admin are set up, so that only the downloads below
  // meet it full.
  for (net::BudgetLease l = budget->TakeExtra(); l; l = budget->TakeExtra()) {
    held.push_back(std::move(l));
  }
  auto exportOf = [](const UUID& camera) {
    return fmt::format("/client-api/export/stream?camera_id={}&from={}&to={}", camera.String(),
                       ts(0), ts(10));
  };
  struct Case {
    std::string_view name;
    std::string target;
  };
  for (const Case& c : {
           Case{"this node's file", "/client-api/segments/1/file"},
           Case{"another node's file",
                "/client-api/segments/2/file?node=" + b.cluster.NodeID().String()},
           Case{"an export of this node's segment", exportOf(here)},
           Case{"an export of another node's segment", exportOf(there)},
       }) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder rec = a.call("GET", c.target, admin);
    EXPECT_EQ(rec.StatusCode(), 503) << rec.BodyText();
    EXPECT_EQ(rec.SentHeader().Get("Retry-After"), "1");
  }
  held.clear();
  // All of the test's own leases are gone here, so a lease that one of the refused requests had
  // kept would show as a count above 0.
  EXPECT_EQ(budget->Snapshot().held, 0u);
}

// Polls `cond` for up to 20 s.
// A client that never reads a segment file is cut at the write limit on
// every road that sends one, and everything it held goes back to the
// budget: its connection, and the file or the socket to the peer holding it.
TEST(NeverReadDownloads, EndAtTheWriteLimitOnEveryRoad) {
  auto budget =
      net::DescriptorBudget::Make({.total = 64, .unproven = 16, .unproven_per_client = 16});
  // Only a gets the budget and the 300 ms write limit, so the counts below are those of the entry
  // node and do not include what b opens.
  auto limits = [&](TestNode&, ServerDeps& d) {
    d.Budget = budget;
    d.SegmentWriteTimeout = std::chrono::milliseconds(300);
  };
  RecordingNode a(kClusterSecret, limits), b;
  formCluster({&a, &b});
  const UUID cam = UUID::New();
  a.addCamera(cam);
  b.addCamera(cam);
  // Far more than any socket buffers hold.
  constexpr uintmax_t kFileSize = uintmax_t(256) << 20;
  for (auto [node, id] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
    // addSegment writes a file of one byte, which is then stretched to 256 MiB without writing the
    // data. The key is built from the camera and the start, so at(0) must agree with the 0 passed
    // as the segment's start.
    node->addSegment(id, cam, 0, 10, "x");
    std::filesystem::resize_file(node->media / models::BuildSegmentKey(cam, at(0)), kFileSize);
  }
  const std::string admin = a.setupAdmin();
  const uint16_t port = a.srv->Port().value_or(0);
  struct Case {
    std::string_view name;
    std::string target, header;
  };
  for (const Case& c : {
           Case{"this node's file", "/client-api/segments/1/file",
                "Authorization: Bearer " + admin},
           Case{"another node's file, proxied",
                "/client-api/segments/2/file?node=" + b.cluster.NodeID().String(),
                "Authorization: Bearer " + admin},
           Case{"the node-to-node route", "/internal/segments/1/file",
                fmt::format("X-Cluster-Secret: {}", kClusterSecret)},
       }) {
    SCOPED_TRACE(c.name);
    // Measured again for each road, so only what this one download adds is compared.
    const size_t idle = budget->Snapshot().held;
    // Uses a real socket to the server's port, because a call that records the response in memory
    // would have no client that stops reading.
    testsupport::StalledReader client(
        port, fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n\r\n", c.target, c.header));
    ASSERT_TRUE(client.Sent());
    // Its connection, and the file or the peer's socket.
    EXPECT_TRUE(testsupport::Eventually([&] { return budget->Snapshot().held == idle + 2; }))
        << budget->Snapshot().held;
    // The client is still alive and its connection still open on its side until the end of this
    // loop body. The budget can therefore only recover because the server cut the download, not
    // because the client left.
    EXPECT_TRUE(testsupport::Eventually([&] { return budget->Snapshot().held == idle; }))
        << budget->Snapshot().held;
  }
}

// A peer that stops sending a segment file without closing gives back what
// the download held once a piece is overdue, on every road that reads one
// from a peer, wherever in the file the peer stalls.
TEST(StalledPeers, GiveBackEveryRoadThatReadsTheirSegments) {
  // With 64 places in all the budget never fills in this test; it serves to count what a download
  // holds and gives back.
  auto budget = net::DescriptorBudget::Make({.total = 64, .unproven = 16, .unproven_per_client = 16});
  RecordingNode a(kClusterSecret, [&](TestNode&, ServerDeps& d) {
    d.Budget = budget;
    d.SegmentWriteTimeout = std::chrono::milliseconds(300);
  });
  const UUID cam = UUID::New();
  a.addCamera(cam);
  const std::string admin = a.setupAdmin();
  // a knows the camera but has no segment of it. The export must learn of this one from the peer's
  // listing and then fetch the file there.
  const std::string listing =
      Json::array({Json(Segment{.ID = 4, .CameraID = cam, .StartTime = at(0), .EndTime = at(10)})})
          .dump();
  // Promises 1 MiB, far more than any stall below delivers, so the download cannot end as
  // complete.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
  // The start of a box far longer than what came, so a reader waits for more.
  const std::string boxStart = std::string("\x00\x00\x10\x00ftypisom", 12) + std::string(500, 'x');
  struct Road {
    std::string_view name;
    std::string target;
    bool namesNode;  // the peer's id ends the target
  };
  struct Stall {
    std::string_view name;
    std::string body;
  };
  for (const Road& road : {
           Road{"a proxied download", "/client-api/segments/4/file?node=", true},
           Road{"an export",
                fmt::format("/client-api/export/stream?camera_id={}&from={}&to={}", cam.String(),
                            ts(0), ts(10)),
                false},
       }) {
    for (const Stall& stall : {Stall{"after its head", ""}, Stall{"inside its body", boxStart}}) {
      SCOPED_TRACE(fmt::format("{}, {}", road.name, stall.name));
      // Kept by pointer so that it can be destroyed in the middle of the loop body. It answers by
      // request: the listing for an export, the stalled file, and 404 for anything else. The space
      // after "file" ends the path, so only that exact target matches.
      auto peer = std::make_unique<CannedPeer>([&](std::string_view req) {
        if (req.starts_with("GET /internal/segments?")) {
          return CannedPeer::Answer{CannedPeer::Reply(200, listing)};
        }
        if (req.starts_with("GET /internal/segments/4/file ")) {
          return CannedPeer::Answer{head + stall.body, true};
        }
        return CannedPeer::Answer{CannedPeer::Reply(404, "not here")};
      });
      formCluster({&a}, {peer->member()});
      const size_t idle = budget->Snapshot().held;
      // Runs on another thread because a download that is never cut would not return, and the test
      // has to notice that and go on.
      auto answered = std::async(std::launch::async, [&] {
        return a.call("GET", road.target + (road.namesNode ? peer->id().String() : ""), admin);
      });
      // Far past the piece limit; only a stall never cut waits this long.
      const bool ended = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      EXPECT_TRUE(ended);
      // Makes sure the peer really was asked for the file. Otherwise a request refused earlier
      // would also leave the budget at its idle count and pass for a stall that was cut.
      const std::vector<std::string> asked = peer->requests();
      EXPECT_TRUE(std::ranges::any_of(asked, [](const std::string& req) {
        return req.starts_with("GET /internal/segments/4/file ");
      }));
      // Has to come before get(): destroying the peer closes the held connection, which ends a
      // download that was not cut. Without it a failing run would hang here instead of reporting.
      peer.reset();  // lets a download never cut end
      http::ResponseRecorder rec = answered.get();
      EXPECT_LT(rec.Body().size(), 1048576u) << rec.StatusCode();
      EXPECT_EQ(budget->Snapshot().held, idle);
    }
  }
}

TEST_F(OneNode, ClientRouteParameters) {
  std::string base = "/client-api/cameras/" + cam.String();
  // Starts with "&" so that it can follow another parameter. Directly after a "?" it leaves an
  // empty pair at the front, which the query parsing has to pass over.
  std::string window = "&from=" + ts(0) + "&to=" + ts(99);
  // These routes are stricter than the node-to-node ones: "from" equal to "to" is already refused,
  // and a bad time is quoted back in the message. A listing that has neither "to" nor "limit" is
  // answered as one whose "to" is empty.
  const RouteCase cases[] = {
      {"listing of a camera id that is no UUID", "/client-api/cameras/x/segments?" + window, 400,
       "invalid UUID length: 1\n"},
      {"listing from missing", base + "/segments?to=" + ts(5), 400,
       "invalid 'from': cannot parse \"\" as RFC 3339\n"},
      {"listing limit 0", base + "/segments?from=" + ts(0) + "&limit=0", 400,
       "'limit' must be 1..100\n"},
      {"listing to missing", base + "/segments?from=" + ts(0), 400,
       "invalid 'to': cannot parse \"\" as RFC 3339\n"},
      {"listing from equal to to", base + "/segments?from=" + ts(5) + "&to=" + ts(5), 400,
       "'from' must be before 'to'\n"},
      {"listing limit 100 beside a to", base + "/segments?limit=100" + window, 200, "[{\"id\":1*"},
      {"range of a bad id", "/client-api/cameras/x/recording-range", 400, "invalid id\n"},
      {"timeline of a bad id", "/client-api/cameras/x/timeline?" + window, 400, "invalid id\n"},
      {"timeline from after to", base + "/timeline?from=" + ts(9) + "&to=" + ts(5), 400,
       "'from' must be before 'to'\n"},
      {"timeline bad to", base + "/timeline?from=" + ts(0) + "&to=soon", 400,
       "invalid 'to': cannot parse \"soon\" as RFC 3339\n"},
      {"timeline from missing", base + "/timeline?to=" + ts(5), 400,
       "invalid 'from': cannot parse \"\" as RFC 3339\n"},
      {"segment id not a number", "/client-api/segments/1.5/file", 400, "invalid segment id\n"},
      {"no such segment here", "/client-api/segments/99/file", 404, "segment not found\n"},
      {"file on no path", "/client-api/segments/2/file", 404, "segment file not available\n"},
      {"a local file", "/client-api/segments/1/file", 200, "0123456789"},
  };
  for (const RouteCase& c : cases) expectReply(n.call("GET", c.target, admin), c);

  // Without "playback", and a camera outside the caller's groups.
  std::string live = n.userWith(admin, "live", {"live_view"});
  // Lacking the right is a 403, while a camera outside the caller's groups is a 404 below, with
  // the words "camera not found", so the reply does not tell the caller that the camera exists.
  EXPECT_EQ(n.call("GET", base + "/timeline?" + window, live).StatusCode(), 403);
  std::string viewer = n.restrictedUser(admin, lobby);
  std::string yardBase = "/client-api/cameras/" + yard.String();
  for (std::string target : {yardBase + "/segments?" + window, yardBase + "/recording-range",
                             yardBase + "/timeline?" + window}) {
    http::ResponseRecorder rec = n.call("GET", target, viewer);
    EXPECT_EQ(rec.StatusCode(), 404) << target;
    EXPECT_EQ(rec.BodyText(), "camera not found\n") << target;
  }
  // The same viewer does reach the camera in its own group, so the 404s above come from the scope
  // and not from a missing right.
  EXPECT_EQ(n.call("GET", base + "/recording-range", viewer).StatusCode(), 200);
}

TEST_F(OneNode, BatchTimelineChecks) {
  // An empty "from" or "to" stands for the default window of 0-99 s, so a case names only the
  // value it is about.
  auto batch = [&](const Json& ids, std::string from = "", std::string to = "") {
    Json body = {{"camera_ids", ids},
                 {"from", from.empty() ? ts(0) : from},
                 {"to", to.empty() ? ts(99) : to}};
    return body.dump();
  };
  std::vector<std::string> ten(10, cam.String());
  // Each entry gets its own id, since ten equal ones would also break the rule on duplicates and
  // the case could no longer show that the count alone is refused.
  for (size_t i = 0; i < ten.size(); ++i) ten[i] = UUID::New().String();
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string reply;
  };
  // Duplicates are found by text. Of several bad ids the first is named: "nope", not "x". The
  // oversized body is valid JSON followed by blanks, so only its length can be the reason for the
  // 413. A camera without footage keeps its key, with an empty list.
  const Case cases[] = {
      {"no ids", batch(Json::array()), 400, "camera_ids must contain 1..9 items\n"},
      {"ten ids", batch(ten), 400, "camera_ids must contain 1..9 items\n"},
      {"the same text twice", batch({yard.String(), cam.String(), yard.String()}), 400,
       "duplicate camera_id \"" + yard.String() + "\"\n"},
      {"bad from", batch({cam.String()}, "10:00"), 400, "invalid 'from': *"},
      {"bad to", batch({cam.String()}, ts(0), "later"), 400, "invalid 'to': *"},
      {"from not before to", batch({cam.String()}, ts(9), ts(9)), 400,
       "'from' must be before 'to'\n"},
      {"an id that is no UUID", batch({cam.String(), "nope", "x"}), 400,
       "invalid camera ID \"nope\"\n"},
      {"malformed", "{\"camera_ids\":", 400, "invalid request body\n"},
      {"over 4096 bytes", batch({cam.String()}) + std::string(5000, ' '), 413,
       "request body too large\n"},
      {"an empty camera", batch({yard.String()}), 200,
       "{\"per_camera\":{\"" + yard.String() + "\":[]},\"merged\":[]}\n"},
  };
  for (const Case& c : cases) {
    expectReply(n.call("POST", "/client-api/playback/batch-timeline", admin, c.body),
                RouteCase{c.name, "", c.status, c.reply});
  }
  std::string viewer = n.restrictedUser(admin, lobby);
  // The count is taken before the request and compared after it. The viewer may see cam but not
  // yard, so an unchanged count shows that all cameras are checked before the first timeline is
  // computed, not one by one along the way.
  size_t timelines = n.logs->WithMsg("cluster timeline").size();
  http::ResponseRecorder rec = n.call("POST", "/client-api/playback/batch-timeline", viewer,
                                      batch({cam.String(), yard.String()}));
  EXPECT_EQ(rec.StatusCode(), 404);
  EXPECT_EQ(rec.BodyText(), "camera not found\n");
  EXPECT_EQ(n.logs->WithMsg("cluster timeline").size(), timelines) << "no timeline is computed";
}

// The node proxy: the named node's route with the query unchanged, the
// secret, the client's Content-Type and body; its status and body back as
// JSON.
TEST(NodeProxy, ForwardsToTheNamedNode) {
  RecordingNode a;
  // An unusual status and a body that is not JSON: both must come back as they are, while the
  // peer's text/plain must give way to application/json.
  CannedPeer peer(CannedPeer::Reply(418, "no such path: /x", "Content-Type: text/plain\r\n"));
  formCluster({&a}, {peer.member()});
  std::string admin = a.setupAdmin();

  // The escaped blank and the repeated "to" would both change if the query were decoded and built
  // anew; the request line checked below shows them untouched.
  http::ResponseRecorder rec = a.call(
      "GET", "/client-api/metrics/node/" + peer.id().String() + "/history?from=a%20b&to=2&to=3",
      admin);
  EXPECT_EQ(rec.StatusCode(), 418);
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.BodyText(), "no such path: /x");

  testing::RequestSpec put{
      .method = "PUT", .target = "/client-api/storage/node/" + peer.id().String() + "/retention"};
  put.headers.Set("Authorization", "Bearer " + admin);
  put.headers.Set("Content-Type", "application/json");
  put.headers.Set("X-Other", "stays here");
  put.body = R"({"retention_days":3})";
  EXPECT_EQ(a.call(std::move(put)).StatusCode(), 418);

  std::vector<std::string> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The node's id is taken out of the path: /client-api/metrics/node/<id>/history becomes
  // /internal/metrics/history on the peer, with the method kept.
  EXPECT_TRUE(
      reqs[0].starts_with("GET /internal/metrics/history?from=a%20b&to=2&to=3 HTTP/1.1\r\n"))
      << reqs[0];
  EXPECT_TRUE(reqs[1].starts_with("PUT /internal/storage/retention HTTP/1.1\r\n")) << reqs[1];
  // The body has to follow the blank line directly and be the last thing sent, so nothing was
  // added to it or cut from it.
  EXPECT_TRUE(reqs[1].ends_with("\r\n\r\n{\"retention_days\":3}")) << reqs[1];
  EXPECT_NE(reqs[1].find("Content-Type: application/json\r\n"), std::string::npos) << reqs[1];
  // Of the headers the client sent, its own ones and its token stay on this node; the peer is
  // shown the cluster secret instead.
  EXPECT_EQ(reqs[1].find("X-Other"), std::string::npos) << reqs[1];
  EXPECT_EQ(reqs[1].find("Authorization"), std::string::npos) << reqs[1];
  for (const std::string& r : reqs) {
    EXPECT_NE(r.find(fmt::format("X-Cluster-Secret: {}\r\n", kClusterSecret)), std::string::npos);
  }
}

TEST(NodeProxy, WithoutASecretNothingIsSent) {
  RecordingNode a("");
  CannedPeer peer(CannedPeer::Reply(200, "{}"));
  formCluster({&a}, {peer.member()});
  std::string admin = a.setupAdmin();
  http::ResponseRecorder rec =
      a.call("GET", "/client-api/storage/node/" + peer.id().String() + "/paths", admin);
  // The peer would have answered 200, so the 503 can only be this node's own, given before it
  // opened a connection.
  EXPECT_EQ(rec.StatusCode(), 503);
  EXPECT_EQ(rec.BodyText(), "internal error\n");
  EXPECT_TRUE(peer.requests().empty());
}

// This node's index failing: a listing still gives the peers' segments; a
// range or a timeline is a 500 and no peer is asked.
TEST(LocalFailure, ListingGoesOnRangeAndTimelineStop) {
  RecordingNode a;
  UUID cam = UUID::New();
  a.addCamera(cam);
  std::string seg =
      Json::array({Json(Segment{.ID = 4, .CameraID = cam, .StartTime = at(40), .EndTime = at(50)})})
          .dump();
  CannedPeer peer(CannedPeer::Reply(200, seg));
  formCluster({&a}, {peer.member()});
  std::string admin = a.setupAdmin();
  // From here on every query of this node's segments fails, while users and cameras still work, so
  // requests pass the access checks and fail only at the index.
  ASSERT_TRUE(a.pool->Exec(Context(), "DROP TABLE segments"));

  std::string base = "/client-api/cameras/" + cam.String();
  std::string window = "from=" + ts(0) + "&to=" + ts(3600);
  // getJSON goes through the client route, so the listing is still a normal answer; it holds just
  // the peer's segment.
  EXPECT_EQ(describe(a.getJSON(base + "/segments?" + window, admin)),
            (std::vector<std::string>{peer.id().String() + " 4 40-50"}));
  auto result = a.logs->WithMsg("playback: ListSegments result");
  ASSERT_EQ(result.size(), 1u);
  // Here the flag stands for the lacking local part, although the only peer answered in full.
  EXPECT_EQ(result[0].at("partial"), true);

  for (std::string target : {base + "/recording-range", base + "/timeline?" + window}) {
    http::ResponseRecorder rec = a.call("GET", target, admin);
    EXPECT_EQ(rec.StatusCode(), 500) << target;
    EXPECT_EQ(rec.BodyText(), "internal error\n") << target;
  }
  http::ResponseRecorder batch =
      a.call("POST", "/client-api/playback/batch-timeline", admin,
             Json{{"camera_ids", {cam.String()}}, {"from", ts(0)}, {"to", ts(60)}}.dump());
  EXPECT_EQ(batch.StatusCode(), 500);
  EXPECT_EQ(peer.requests().size(), 1u) << "only the listing asked the peer";
}

}  // namespace
}  // namespace nvr::api
