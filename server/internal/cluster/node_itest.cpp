#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "server/internal/cluster/anti_entropy.h"
#include "server/internal/cluster/apply.h"
#include "server/internal/cluster/node.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "server/pkg/models/event_bounds.h"
#include "server/pkg/observability/observability.h"
#include "server/platform/http/json.h"
#include "server/platform/http/server.h"
#include "test/peers/error_receiver.h"
#include "test/support/eventually.h"
#include "test/support/log_capture.h"
#include "test/support/loopback.h"
#include "test/support/temp_dir.h"

namespace nvr::cluster {
namespace {

using namespace std::chrono_literals;
using models::ClusterEvent;
using models::Json;
using models::UUID;

const Time kT0 = ParseTime("2026-01-01T00:00:00Z").value();

UUID fixedID(int n) {
  return UUID::Parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)).value();
}

template <class Payload>
ClusterEvent event(std::string_view type, const Payload& p, UUID origin, int64_t seq,
                   Time at = kT0) {
  return ClusterEvent{.Seq = seq,
                      .EventType = std::string(type),
                      .Payload = Json(p).dump(),
                      .NodeOrigin = origin,
                      .CreatedAt = at};
}

models::Camera camera(int n) {
  models::Camera c{.ID = fixedID(n),
                   .Name = fmt::format("cam {}", n),
                   .Enabled = true,
                   .CreatedAt = kT0,
                   .UpdatedAt = kT0};
  c.Streams.emplace();
  c.Streams->push_back({.URL = fmt::format("rtsp://127.0.0.1:8554/cam{}", n), .Role = "main"});
  return c;
}

class purgeLog final : public CameraScheduler {
 public:
  Status PurgeCamera(const UUID& id) override {
    std::lock_guard lock(mu_);
    purged.push_back(id);
    return Ok();
  }
  Status Start(const Context&, const models::Camera&) override { return Ok(); }
  Status Stop(const UUID&) override { return Ok(); }
  std::vector<UUID> Purged() {
    std::lock_guard lock(mu_);
    return purged;
  }

 private:
  std::mutex mu_;
  std::vector<UUID> purged;
};

// One node's database, capture and log.
struct db {
  explicit db(const std::filesystem::path& file)
      : pool(storage::testing::OpenMigrated(file)), store(storage::New(pool)) {}
  bool logged(std::string_view msg) const { return linesOf(msg) > 0; }
  size_t linesOf(std::string_view msg) const {
    return std::ranges::count_if(lines->Lines(), [&](const std::string& l) {
      return l.find(fmt::format(R"("msg":"{}")", msg)) != std::string::npos;
    });
  }
  std::shared_ptr<storage::Pool> pool;
  std::unique_ptr<storage::Storage> store;
  std::shared_ptr<testsupport::LogCapture> lines = std::make_shared<testsupport::LogCapture>();
  log::Logger log{log::JsonLines(lines, "test")};
  log::Throttle throttle;
  purgeLog capture;
};

// ---------------------------------------------------------------------------
// Apply rules

class ApplyTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  db d_{dir_.Path() / "nvr.db"};
  UUID peer_ = fixedID(900);

  // Stores ev as the gossip node does, then applies it if it is not
  // superseded; the rule's result.
  std::optional<bool> apply(const ClusterEvent& ev) {
    EXPECT_TRUE(d_.store->AppendRemoteEvent(Context(), ev).value_or(false));
    auto sup = Superseded(Context(), *d_.store, ev);
    EXPECT_TRUE(sup.has_value());
    if (sup && *sup) return false;
    return ApplyEvent(Context(), ApplyTarget{*d_.store, d_.capture, d_.log, d_.throttle}, ev);
  }
  bool hasCamera(int n) { return d_.store->GetCamera(Context(), fixedID(n)).has_value(); }
};

TEST_F(ApplyTest, RulesWriteTheStoreAndAskForRebalanceByType) {
  struct tc {
    std::string name;
    ClusterEvent ev;
    std::optional<bool> rebalance;
  };
  models::Group g{.ID = fixedID(20), .Name = "ops", .CreatedAt = kT0, .UpdatedAt = kT0};
  models::ClientUser u{.ID = fixedID(30),
                       .Login = "bob",
                       .GroupID = g.ID,
                       .Enabled = true,
                       .CreatedAt = kT0,
                       .UpdatedAt = kT0};
  models::Incident inc{.ID = fixedID(40), .Title = "t", .CreatedAt = kT0, .UpdatedAt = kT0};
  std::vector<tc> cases{
      {"camera_added", event("camera_added", models::CameraPayload{camera(1)}, peer_, 1), true},
      {"group_updated", event("group_updated", models::GroupPayload{g}, peer_, 2), true},
      {"client_user_updated",
       event("client_user_updated", models::ClientUserPayload{.User = u}, peer_, 3), true},
      {"user_pref_updated",
       event("user_pref_updated",
             models::UserPrefPayload{.UserID = u.ID, .Data = "{}", .UpdatedAt = kT0}, peer_, 4),
       false},
      {"incident_opened", event("incident_opened", models::IncidentPayload{inc}, peer_, 5), false},
      {"audit_log_entry",
       event("audit_log_entry",
             models::AuditLogPayload{{.Timestamp = kT0, .Action = "x", .Details = "{}"}}, peer_, 6),
       false},
      {"bad payload",
       ClusterEvent{.Seq = 7,
                    .EventType = "camera_updated",
                    .Payload = "[1",
                    .NodeOrigin = peer_,
                    .CreatedAt = kT0},
       false},
      {"unknown type",
       ClusterEvent{.Seq = 8,
                    .EventType = "camera_renamed",
                    .Payload = "{}",
                    .NodeOrigin = peer_,
                    .CreatedAt = kT0},
       std::nullopt},
      {"camera_deleted",
       event("camera_deleted", models::CameraDeletedPayload{fixedID(1)}, peer_, 9, kT0 + 1s), true},
      {"incident media a hundred thousand levels deep",
       ClusterEvent{.Seq = 10,
                    .EventType = "incident_opened",
                    .Payload = R"({"incident":{"id":")" + fixedID(41).String() + R"(","media":)" +
                               std::string(100000, '[') + std::string(100000, ']') + "}}",
                    .NodeOrigin = peer_,
                    .CreatedAt = kT0},
       false},
  };
  for (const tc& c : cases) EXPECT_EQ(apply(c.ev), c.rebalance) << c.name;

  EXPECT_FALSE(hasCamera(1));
  EXPECT_EQ(d_.capture.Purged(), std::vector<UUID>{fixedID(1)});
  EXPECT_TRUE(d_.store->GetGroup(Context(), g.ID).has_value());
  EXPECT_TRUE(d_.store->GetClientUser(Context(), u.ID).has_value());
  auto incStored = d_.store->GetIncident(Context(), inc.ID);
  EXPECT_TRUE(incStored && incStored->has_value());
  EXPECT_TRUE(d_.logged("unmarshal camera_updated"));
  auto deep = d_.store->GetIncident(Context(), fixedID(41));
  EXPECT_TRUE(deep && !deep->has_value());
  EXPECT_TRUE(d_.logged("unmarshal incident"));
}

// A camera deleted on its origin never comes back here when the origin's old
// camera_added is pulled again (compaction had removed it from this log,
// and the origin serves its log again under a new node id).
TEST_F(ApplyTest, AnEventPulledAgainDoesNotUndoALaterOne) {
  ASSERT_EQ(apply(event("camera_added", models::CameraPayload{camera(1)}, peer_, 1)), true);
  ASSERT_EQ(
      apply(event("camera_deleted", models::CameraDeletedPayload{fixedID(1)}, peer_, 2, kT0 + 1h)),
      true);
  ASSERT_FALSE(hasCamera(1));
  // Compaction removed the add; the deletion, newest of its key, stays.
  auto all = d_.store->ListEventsSince(Context(), 0, 10);
  ASSERT_TRUE(all && all->has_value());
  ASSERT_TRUE(d_.store->DeleteEventsByLocalIDs(Context(), {(**all)[0].LocalID}).has_value());

  EXPECT_EQ(apply(event("camera_added", models::CameraPayload{camera(1)}, peer_, 1)), false);
  EXPECT_FALSE(hasCamera(1));
  // Another camera, and an update after the deletion, still apply.
  EXPECT_EQ(apply(event("camera_added", models::CameraPayload{camera(2)}, peer_, 3)), true);
  EXPECT_TRUE(hasCamera(2));
  models::Camera again = camera(1);
  again.UpdatedAt = kT0 + 2h;
  EXPECT_EQ(apply(event("camera_updated", models::CameraPayload{again}, peer_, 4, kT0 + 2h)), true);
  EXPECT_TRUE(hasCamera(1));
}

TEST_F(ApplyTest, CameraGroupMembersAreStoredForCamerasThatExist) {
  ASSERT_EQ(apply(event("camera_added", models::CameraPayload{camera(1)}, peer_, 1)), true);
  models::CameraGroup g{.ID = fixedID(50), .Name = "yard", .CreatedAt = kT0, .UpdatedAt = kT0};
  g.Schedule.Mode = "always";
  g.CameraIDs = std::vector<UUID>{fixedID(1), fixedID(2)};  // camera 2 is not here
  EXPECT_EQ(apply(event("camera_group_updated", models::CameraGroupPayload{g}, peer_, 2)), true);
  auto stored = d_.store->GetCameraGroup(Context(), g.ID);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->CameraIDs, std::vector<UUID>{fixedID(1)});
}

// A peer that repeats events whose store operation fails costs one error
// report a window, as it costs one log line, however many it sends.
TEST_F(ApplyTest, StoreFailuresAPeerRepeatsAreReportedOnceAWindow) {
  testpeers::ErrorReceiver receiver;
  struct resetReporting {
    ~resetReporting() { observability::ResetForTest(); }
  } reset;
  auto reporting = observability::SentryHandler(Context(), receiver.Dsn(), "", "r", "n", 0, false);
  ASSERT_TRUE(reporting && *reporting);
  const log::Logger reported(log::Fanout({log::JsonLines(d_.lines, "test"), *reporting}));
  FakeClock clock;
  log::Throttle throttle(log::Throttle::kWindow, clock);
  const ApplyTarget target{*d_.store, d_.capture, reported, throttle};
  // Each a user of a group this node does not have: its insert fails.
  auto userOfNoGroup = [&](int n) {
    models::ClientUser u{.ID = fixedID(1000 + n),
                         .Login = fmt::format("user{}", n),
                         .GroupID = fixedID(999),
                         .Enabled = true,
                         .CreatedAt = kT0,
                         .UpdatedAt = kT0};
    return event("client_user_updated", models::ClientUserPayload{.User = u}, peer_, n + 1);
  };
  constexpr int kRepeats = 200;
  for (int n = 0; n < kRepeats; ++n) ApplyEvent(Context(), target, userOfNoGroup(n));
  clock.Advance(log::Throttle::kWindow);
  ApplyEvent(Context(), target, userOfNoGroup(kRepeats));
  EXPECT_FALSE(d_.store->GetClientUser(Context(), fixedID(1000)).has_value());

  ASSERT_TRUE(observability::Flush(30s));
  std::vector<nlohmann::json> reports = receiver.Events();
  ASSERT_EQ(reports.size(), 2u);
  for (const nlohmann::json& r : reports) {
    EXPECT_EQ(r["message"]["formatted"], "apply client_user_updated");
  }
  EXPECT_EQ(reports[1]["extra"]["suppressed"], kRepeats - 1);
}

// ---------------------------------------------------------------------------
// Anti-entropy against a peer that serves its log the way the API does.

struct peerServer {
  peerServer(net::Runtime& rt, storage::EventLogStore& log, std::string secret,
             std::string host = "127.0.0.1")
      : events(log), host_(std::move(host)), secret_(std::move(secret)) {
    srv = std::make_unique<http::Server>(
        rt, http::ServerOptions{.addr = host_ + ":0",
                                .handler = [this](auto& w, auto& r) { serve(w, r); }});
    EXPECT_TRUE(srv->Start().has_value());
  }
  std::string base() const { return fmt::format("http://{}:{}", host_, *srv->WaitBound(10s)); }
  void setSecret(std::string s) {
    std::lock_guard lock(mu_);
    secret_ = std::move(s);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::string(r.Target()));
      if (r.Header("X-Cluster-Secret") != secret_) return http::WriteError(w, "forbidden", 403);
    }
    if (r.Path() == "/internal/sync/seq") {
      return json::Reply(w, json::Sorted{{"max_local_id", events.MaxLocalID(Context()).value()}});
    }
    auto page = events.ListEventsSince(Context(), std::stoll(r.Query("after")),
                                       std::stoi(r.Query("limit")));
    json::Ordered list = json::Ordered::array();
    for (const ClusterEvent& ev : page->value_or(std::vector<ClusterEvent>{})) list.push_back(ev);
    json::Reply(w, list);
  }

  storage::EventLogStore& events;
  std::string host_;
  std::mutex mu_;
  std::string secret_;
  std::vector<std::string> requests_;
  // Last, so that it stops first: its handlers use everything above.
  std::unique_ptr<http::Server> srv;
};

// The puller's view of the gossip node: one peer, a secret that can change,
// and applied events stored in this node's log.
struct fakeSource final : SyncSource {
  explicit fakeSource(storage::EventLogStore& log) : events(log) {}
  std::vector<SyncPeer> SyncPeers() const override { return {peer}; }
  std::string ClusterSecret() const override {
    std::lock_guard lock(mu);
    return secret;
  }
  void ApplyRemoteEvent(const Context& ctx, const ClusterEvent& ev) override {
    if (events.AppendRemoteEvent(ctx, ev).value_or(false)) ++applied;
  }
  storage::EventLogStore& events;
  SyncPeer peer;
  mutable std::mutex mu;
  std::string secret = "s1";
  std::atomic<int> applied{0};
};

class AntiEntropyTest : public ::testing::Test {
 protected:
  void SetUp() override { src_.peer = SyncPeer{"peer", peerID_, peer_.base()}; }
  void appendOnPeer(int n) {
    for (int i = 0; i < n; ++i) {
      ClusterEvent ev{
          .EventType = "audit_log_entry", .Payload = "{}", .NodeOrigin = peerID_, .CreatedAt = kT0};
      ASSERT_TRUE(remote_.store->AppendEvent(Context(), ev).has_value());
    }
  }
  int64_t cursor() { return local_.store->GetPeerSyncID(Context(), peerID_).value(); }

  testsupport::TempDir dir_;
  db local_{dir_.Path() / "local.db"};
  db remote_{dir_.Path() / "remote.db"};
  UUID peerID_ = fixedID(700);
  net::Runtime rt_{2};
  peerServer peer_{rt_, *remote_.store, "s1"};
  http::Client client_{rt_, http::ClientOptions{.timeout = 10s}};
  fakeSource src_{*local_.store};
  AntiEntropy ae_{src_, *local_.store, client_, local_.log, 30s};
};

TEST_F(AntiEntropyTest, PullsInPagesAndStoresTheCursorOnce) {
  appendOnPeer(250);
  ASSERT_TRUE(ae_.SyncFromPeer(Context(), src_.peer).has_value());
  EXPECT_EQ(src_.applied.load(), 250);
  EXPECT_EQ(cursor(), 250);
  std::vector<std::string> want{"/internal/sync/seq", "/internal/sync/events?after=0&limit=100",
                                "/internal/sync/events?after=100&limit=100",
                                "/internal/sync/events?after=200&limit=100"};
  EXPECT_EQ(peer_.requests(), want);
  EXPECT_TRUE(local_.logged("anti-entropy: synced from peer"));

  // Nothing new: one small request.
  ASSERT_TRUE(ae_.SyncFromPeer(Context(), src_.peer).has_value());
  EXPECT_EQ(peer_.requests().size(), want.size() + 1);
}

// A peer whose log was reset (its max id is below our cursor) is pulled
// from the start again; what is known is skipped by the store.
TEST_F(AntiEntropyTest, CursorRestartsWhenThePeersLogIsBehindIt) {
  ASSERT_TRUE(local_.store->SetPeerSyncID(Context(), peerID_, 500).has_value());
  appendOnPeer(3);
  ASSERT_TRUE(ae_.SyncFromPeer(Context(), src_.peer).has_value());
  EXPECT_EQ(src_.applied.load(), 3);
  EXPECT_EQ(cursor(), 3);
}

// The secret is read at each request: after a join switched it, pulls carry
// the new one.
TEST_F(AntiEntropyTest, SendsTheCurrentSecretAndReportsARefusal) {
  appendOnPeer(2);
  peer_.setSecret("s2");
  auto st = ae_.SyncFromPeer(Context(), src_.peer);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "fetch peer max_id: unexpected status 403");
  EXPECT_EQ(src_.applied.load(), 0);

  {
    std::lock_guard lock(src_.mu);
    src_.secret = "s2";
  }
  ASSERT_TRUE(ae_.SyncFromPeer(Context(), src_.peer).has_value());
  EXPECT_EQ(src_.applied.load(), 2);
}

TEST_F(AntiEntropyTest, AKickDuringAPassCausesOneMorePass) {
  appendOnPeer(1);
  Channel<bool> kick(1);
  Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { ae_.Run(ctx, kick); });
  for (int i = 0; i < 10; ++i) (void)kick.TrySend(true);
  // Ten kicks, of which at most two passes (one pending while one runs).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (cursor() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cursor(), 1);
  ctx.Cancel();
  loop.join();
  size_t seqRequests = 0;
  for (const std::string& t : peer_.requests()) seqRequests += t == "/internal/sync/seq";
  EXPECT_GE(seqRequests, 1u);
  EXPECT_LE(seqRequests, 2u);
}

// Pages from a peer that pages by count only, whatever the sizes of its
// events: each page that does not fit is fetched with fewer events, an event
// that fits no page is passed, events over the byte bound are refused before
// they are stored, and what follows them (a camera) arrives.
TEST_F(AntiEntropyTest, EventsOfEverySizeLeaveThePullWorking) {
  struct run {
    int count;
    size_t bytes;
  };
  struct Case {
    std::string name;
    std::vector<run> log;  // the peer's events before the camera, in order
    int64_t storedBefore;  // of them, stored here
  };
  const size_t atBound = models::kMaxEventBytes;
  const std::vector<Case> cases{
      {"small events", {{150, 100}}, 150},
      {"twenty of 900 KB among small ones", {{100, 100}, {20, 900 << 10}, {40, 100}}, 140},
      {"events at the bound fill a page past the body limit", {{50, atBound}}, 50},
      {"one event larger than any page", {{1, 13 << 20}, {3, 100}}, 3},
  };
  const UUID origin = fixedID(701);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    db local(dir.Path() / "local.db");
    db remote(dir.Path() / "remote.db");
    peerServer peer(rt_, *remote.store, "s1");
    fakeSource src(*local.store);
    src.peer = SyncPeer{"peer", peerID_, peer.base()};
    AntiEntropy ae(src, *local.store, client_, local.log, 30s);

    int64_t seq = 0;
    for (const run& r : c.log) {
      for (int i = 0; i < r.count; ++i) {
        // Stored as a peer of any build holds them: no bound on this side.
        ASSERT_TRUE(
            remote.pool->Exec(Context(),
                              "INSERT INTO cluster_events (seq, event_type, payload, "
                              "node_origin, created_at) VALUES (?, ?, ?, ?, ?)",
                              {++seq, "future_type", storage::Blob{std::string(r.bytes - 11, 'x')},
                               origin.String(), "2026-01-01T00:00:00Z"}));
      }
    }
    ClusterEvent cam = event("camera_added", models::CameraPayload{camera(1)}, origin, ++seq);
    ASSERT_TRUE(remote.store->AppendRemoteEvent(Context(), cam).value_or(false));

    Status st = ae.SyncFromPeer(Context(), src.peer);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(local.store->GetPeerSyncID(Context(), peerID_).value(),
              remote.store->MaxLocalID(Context()).value());
    EXPECT_EQ(src.applied.load(), c.storedBefore + 1);
    auto camHere =
        local.store->ListEventsOfKeyFrom(Context(), "camera/" + fixedID(1).String(), kT0);
    ASSERT_TRUE(camHere.has_value());
    EXPECT_EQ(camHere->size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// User messages as the membership delivers them, on a node not started.

TEST(GossipMessages, WholeEventsAreQueuedAndTheOverflowCounted) {
  testsupport::TempDir dir;
  db d(dir.Path() / "nvr.db");
  net::Runtime rt(1);
  Node node(Config{.NodeID = fixedID(1), .NodeName = "node-1"}, *d.store, d.capture, d.log, rt);
  auto send = [&](std::string_view text) {
    node.NotifyMsg(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  // A peer can repeat these at will: one line a window, fewer than one a
  // message whatever the pace.
  constexpr size_t kRepeats = 100;
  for (size_t i = 0; i < kRepeats; ++i) {
    send("not json");
    send(R"({"env":0,"o":"x"})");  // no notice: read as a whole event without origin
  }
  for (std::string_view msg :
       {"gossip unmarshal failed", "gossip: ignoring message without origin/type"}) {
    EXPECT_GE(d.linesOf(msg), 1u) << msg;
    EXPECT_LT(d.linesOf(msg), kRepeats) << msg;
  }

  // Notices never queue; whole events from peers do, up to 4096.
  ClusterEvent own = event("audit_log_entry", Json::object(), fixedID(1), 1);
  send(Json(own).dump());
  send(EncodeNotice(event("audit_log_entry", Json::object(), fixedID(2), 1)));
  for (int i = 1; i <= 4097; ++i)
    send(Json(event("audit_log_entry", Json::object(), fixedID(2), i)).dump());
  EXPECT_EQ(node.DroppedEvents(), 1);
  EXPECT_TRUE(d.logged("remote event queue full, dropping"));
}

// ---------------------------------------------------------------------------
// Gossip nodes on real loopback sockets, each serving its log like the API.

// One port for every member of a case, each on a loopback address of its own
// as the nodes of a cluster listen; picked once per test process, so that
// suites running side by side on one machine never meet on it.
int gossipPort() {
  static const int port = testsupport::FreeLoopbackPort();
  return port;
}

struct member {
  // Without `apiAddress` the member advertises none, as a node without
  // NVR_API_ADDRESS does.
  member(int n, std::string secret, const std::filesystem::path& dir, net::Runtime& rt,
         bool apiAddress = true, gossip::Timing timing = gossip::Timing::Lan())
      : d(dir / fmt::format("node{}.db", n)),
        sync(rt, *d.store, secret, fmt::format("127.0.0.{}", n)),
        node(Config{.NodeID = fixedID(n),
                    .NodeName = fmt::format("node-{}", n),
                    .BindAddr = fmt::format("127.0.0.{}", n),
                    .BindPort = gossipPort(),
                    .AntiEntropyInterval = std::chrono::hours(1),  // pulls come from notices here
                    .SyncPort = *sync.srv->WaitBound(10s),
                    .APIAddress = apiAddress ? fmt::format("http://127.0.0.{}:8080", n) : "",
                    .ClusterSecret = secret,
                    .Timing = timing},
             *d.store, d.capture, d.log, rt) {
    node.OnEvent([this](const ClusterEvent& ev) {
      std::lock_guard lock(mu);
      heard.push_back(ev);
    });
  }
  ~member() {
    ctx.Cancel();
    node.Stop();
  }
  std::vector<ClusterEvent> Heard() {
    std::lock_guard lock(mu);
    return heard;
  }

  db d;
  peerServer sync;
  Node node;
  Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::vector<ClusterEvent> heard;
};

template <class F>
bool eventually(F f) {
  return testsupport::Eventually(f, 30s, 20ms);
}

// A gossip address whose connections are taken and never answered: a process
// that stopped, its listening socket still open.
class silentPeer {
 public:
  explicit silentPeer(int n) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gossipPort());
    ::inet_pton(AF_INET, fmt::format("127.0.0.{}", n).c_str(), &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~silentPeer() { ::close(fd_); }

 private:
  int fd_;
};

class GossipNodeTest : public ::testing::Test {
 protected:
  // A member not started yet: its database can be set up first.
  member& make(int n, std::string secret = "s1", bool apiAddress = true,
               gossip::Timing timing = gossip::Timing::Lan()) {
    members_.push_back(
        std::make_unique<member>(n, std::move(secret), dir_.Path(), rt_, apiAddress, timing));
    return *members_.back();
  }
  member& start(int n, std::string secret = "s1", bool apiAddress = true) {
    return started(make(n, std::move(secret), apiAddress));
  }
  member& started(member& m) {
    Status st = m.node.Start(m.ctx);
    if (!st) ADD_FAILURE() << "port " << gossipPort() << ": " << st.error().Message();
    return m;
  }
  static std::string config(member& m, std::string_view key) {
    return m.d.store->GetConfig(Context(), key).value_or("");
  }

  testsupport::TempDir dir_;
  net::Runtime rt_{4};
  std::vector<std::unique_ptr<member>> members_;
};

TEST_F(GossipNodeTest, JoinedNodesAgreeAndPullEachOthersEvents) {
  member& a = start(1);
  member& b = start(2);
  EXPECT_EQ(a.node.LocalGossipAddr(), fmt::format("127.0.0.1:{}", gossipPort()));
  ASSERT_TRUE(b.node.Join({a.node.LocalGossipAddr()}).has_value());
  ASSERT_TRUE(eventually([&] { return a.node.LiveNodes().size() == 2; }));

  std::vector<models::Node> nodes = a.node.LiveNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].ID, fixedID(2));
  EXPECT_EQ(nodes[1].Name, "node-2");
  EXPECT_EQ(nodes[1].Address, fmt::format("127.0.0.2:{}", gossipPort()));
  EXPECT_EQ(nodes[1].APIAddress, "http://127.0.0.2:8080");
  EXPECT_EQ(nodes[1].Status, "alive");
  for (int cam = 1; cam <= 20; ++cam)
    EXPECT_EQ(a.node.AssignNode(fixedID(cam)), b.node.AssignNode(fixedID(cam)));

  // An event appended on A is announced; B pulls it, applies it and tells
  // its listener once.
  ClusterEvent ev = event("camera_added", models::CameraPayload{camera(1)}, fixedID(1), 0);
  ASSERT_TRUE(a.d.store->AppendEvent(Context(), ev).has_value());
  ASSERT_TRUE(a.node.Broadcast(ev).has_value());
  ASSERT_TRUE(eventually([&] { return b.Heard().size() == 1; }));
  EXPECT_EQ(b.Heard()[0].EventType, "camera_added");
  EXPECT_TRUE(b.d.store->GetCamera(Context(), fixedID(1)).has_value());
  EXPECT_TRUE(a.Heard().empty());  // its own notice is ignored
}

// Gossip is authenticated with the key of the cluster secret: a node with
// another secret cannot join until it takes the cluster's.
TEST_F(GossipNodeTest, ANodeWithAnotherSecretJoinsOnlyAfterSwitching) {
  member& a = start(1, "s1");
  member& c = start(3, "other");
  auto refused = c.node.Join({a.node.LocalGossipAddr()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(a.node.LiveNodes().size(), 1u);

  c.node.SwitchSecret("s1");
  c.sync.setSecret("s1");
  ASSERT_TRUE(c.node.Join({a.node.LocalGossipAddr()}).has_value());
  ASSERT_TRUE(eventually([&] { return a.node.LiveNodes().size() == 2; }));
}

// Each node stores the gossip address of every member it saw, also the node
// the others joined through (whose own join stored none): after a restart any
// of them takes it back into the cluster.
TEST_F(GossipNodeTest, EveryNodeRemembersTheMembersItSaw) {
  member& a = start(1);
  member& b = start(2);
  member& c = start(3);
  ASSERT_TRUE(b.node.Join({a.node.LocalGossipAddr()}).has_value());
  ASSERT_TRUE(c.node.Join({b.node.LocalGossipAddr()}).has_value());
  auto stored = [](member& m) {
    auto text = m.d.store->GetConfig(Context(), kGossipPeersKey);
    Json j = text ? Json::parse(*text, nullptr, false) : Json();
    std::set<std::string> out;
    if (j.is_array())
      for (const Json& p : j) out.insert(p.get<std::string>());
    return out;
  };
  const auto addr = [](int n) { return fmt::format("127.0.0.{}:{}", n, gossipPort()); };
  for (auto [m, want] :
       {std::pair{&a, std::set{addr(2), addr(3)}}, std::pair{&b, std::set{addr(1), addr(3)}},
        std::pair{&c, std::set{addr(1), addr(2)}}}) {
    EXPECT_TRUE(eventually([&] { return stored(*m) == want; }))
        << m->node.LocalGossipAddr() << ": " << fmt::format("{}", fmt::join(stored(*m), " "));
  }
}

TEST_F(GossipNodeTest, AStoppedNodeLeavesTheLiveList) {
  member& a = start(1);
  member& b = start(2);
  ASSERT_TRUE(b.node.Join({a.node.LocalGossipAddr()}).has_value());
  ASSERT_TRUE(eventually([&] { return a.node.LiveNodes().size() == 2; }));
  b.node.StopGossip();
  EXPECT_TRUE(eventually([&] { return a.node.LiveNodes().size() == 1; }));
  EXPECT_EQ(a.node.AssignNode(fixedID(5)), fixedID(1));
}

// A node that joins (at start, or rejoins) pulls what its peers hold before
// its cameras are placed: a change made while it was away is there when Join
// returns, without a notice and long before the next tick.
TEST_F(GossipNodeTest, AJoinPullsThePeersChangesBeforeCamerasArePlaced) {
  member& a = start(1);
  member& b = start(2);
  ClusterEvent added = event("camera_added", models::CameraPayload{camera(7)}, fixedID(1), 0);
  ASSERT_TRUE(a.d.store->AppendEvent(Context(), added).has_value());
  ASSERT_TRUE(b.node.Join({a.node.LocalGossipAddr()}).has_value());
  EXPECT_TRUE(b.d.store->GetCamera(Context(), fixedID(7)).has_value());
}

// The stored peers are dialled at once under one deadline: a peer that takes
// the connection and never answers costs the join that deadline, not a dial
// time-out per peer, and the live peer is joined.
TEST_F(GossipNodeTest, AJoinGivesUpOnAPeerThatNeverAnswers) {
  member& a = start(1);
  member& b = start(2);
  silentPeer stopped(9);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.node.Join({fmt::format("127.0.0.9:{}", gossipPort()), a.node.LocalGossipAddr()})
                  .has_value());
  // Well below the membership's own 10 s dial time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kJoinDeadline + kJoinPullLimit + 2s);
  EXPECT_TRUE(eventually([&] { return a.node.LiveNodes().size() == 2; }));

  // Alone with the silent one, the join fails within the deadline too.
  member& c = start(3);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.node.Join({fmt::format("127.0.0.9:{}", gossipPort())}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - again, kJoinDeadline + 2s);
}

// A member seen to leave is noted with the time; a stored peer noted as gone
// for more than a day is dropped from "gossip_peers" at the next start, the
// others stay, also one gone for less, and one never seen to leave.
TEST_F(GossipNodeTest, PeersGoneForADayLeaveTheStoredPeers) {
  member& a = start(1);
  member& b = start(2);
  ASSERT_TRUE(b.node.Join({a.node.LocalGossipAddr()}).has_value());
  ASSERT_TRUE(eventually([&] { return a.node.LiveNodes().size() == 2; }));
  b.node.StopGossip();
  const std::string addr2 = fmt::format("127.0.0.2:{}", gossipPort());
  ASSERT_TRUE(eventually([&] { return config(a, kGossipPeersLeftKey).find(addr2) != std::string::npos; }))
      << config(a, kGossipPeersLeftKey);
  // The node that stopped notes nothing of the ones it left behind.
  EXPECT_EQ(config(b, kGossipPeersLeftKey).find("127.0.0.1"), std::string::npos)
      << config(b, kGossipPeersLeftKey);

  member& c = make(3);
  const Time now = Clock::Real().Now();
  ASSERT_TRUE(c.d.store->SetConfig(Context(), kGossipPeersKey,
                                   R"(["127.0.0.4:1","127.0.0.5:1","127.0.0.6:1"])"));
  ASSERT_TRUE(c.d.store->SetConfig(
      Context(), kGossipPeersLeftKey,
      Json{{"127.0.0.4:1", FormatRFC3339(now - kForgetPeerAfter - 1h)},
           {"127.0.0.5:1", FormatRFC3339(now - kForgetPeerAfter + 1h)},
           {"127.0.0.9:1", FormatRFC3339(now - kForgetPeerAfter - 1h)}}
          .dump()));
  started(c);
  EXPECT_EQ(Json::parse(config(c, kGossipPeersKey)), Json::parse(R"(["127.0.0.5:1","127.0.0.6:1"])"));
  EXPECT_EQ(Json::parse(config(c, kGossipPeersLeftKey)).size(), 1u) << config(c, kGossipPeersLeftKey);
  EXPECT_TRUE(c.d.logged("cluster: forgetting peer gone for a day"));
}

// The members `m` warned of as advertising no API address ("node-3", or
// "node-3 (itself)"), one entry per warning.
std::multiset<std::string> warnedOfNoAPIAddress(const member& m) {
  std::multiset<std::string> out;
  for (const auto& r : m.d.lines->Records()) {
    if (r.value("msg", "").find("no API address") == std::string::npos) continue;
    EXPECT_NE(r.value("msg", "").find("NVR_API_ADDRESS"), std::string::npos) << r.dump();
    EXPECT_EQ(r.value("level", ""), "WARN") << r.dump();
    out.insert(r.value("node", "") + (r.value("local", false) ? " (itself)" : ""));
  }
  return out;
}

// Peers leave a member without an API address out of every cluster-wide read:
// each node says so once for each such member, itself included, once it is
// not alone; never of a member that has one, nor of itself alone, nor again
// when the member comes back.
TEST_F(GossipNodeTest, AMemberWithoutAnAPIAddressIsWarnedOfOncePerNode) {
  member& lone = start(1, "s1", /*apiAddress=*/false);
  lone.node.StopGossip();  // runs every membership callback handed in so far
  EXPECT_EQ(warnedOfNoAPIAddress(lone), std::multiset<std::string>{});
  members_.clear();

  member& a = start(1, "s1", /*apiAddress=*/false);
  member& b = start(2);
  member& c = start(3, "s1", /*apiAddress=*/false);
  ASSERT_TRUE(b.node.Join({a.node.LocalGossipAddr()}).has_value());
  ASSERT_TRUE(c.node.Join({b.node.LocalGossipAddr()}).has_value());
  for (member* m : {&a, &b, &c})
    ASSERT_TRUE(eventually([&] { return m->node.LiveNodes().size() == 3; }));

  // C stops and a new process takes its place.
  c.node.StopGossip();
  for (member* m : {&a, &b})
    ASSERT_TRUE(eventually([&] { return m->node.LiveNodes().size() == 2; }));
  member& again = start(3, "s1", /*apiAddress=*/false);
  ASSERT_TRUE(again.node.Join({a.node.LocalGossipAddr()}).has_value());
  for (member* m : {&a, &b})
    ASSERT_TRUE(eventually([&] { return m->node.LiveNodes().size() == 3; }));
  for (member* m : {&a, &b, &again}) m->node.StopGossip();

  struct Case {
    std::string_view name;
    member* at;
    std::multiset<std::string> warned;
  };
  for (const Case& k : {
           Case{"node without one", &a, {"node-1 (itself)", "node-3"}},
           Case{"node with one", &b, {"node-1", "node-3"}},
           Case{"node that stopped", &c, {"node-1", "node-3 (itself)"}},
           Case{"node in its place", &again, {"node-1", "node-3 (itself)"}},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(warnedOfNoAPIAddress(*k.at), k.warned);
  }
}

// A partition, made by giving one side another secret (gossip and pulls are
// both refused across it), heals by itself: the sides meet again without the
// periodic state exchange, and what each changed meanwhile (stored without a
// notice, as notices lost in the partition) reaches the other without the
// periodic pull, both set far beyond the test's bounds.
TEST_F(GossipNodeTest, APartitionHealsToTheSameEventsOnBothSides) {
  gossip::Timing t = gossip::Timing::Lan();
  t.push_pull_interval = std::chrono::hours(1);
  t.gossip_to_the_dead = 1s;
  member& a = started(make(1, "s1", true, t));
  member& b = started(make(2, "s1", true, t));
  ASSERT_TRUE(b.node.Join({a.node.LocalGossipAddr()}).has_value());
  ASSERT_TRUE(eventually([&] { return a.node.LiveNodes().size() == 2; }));

  a.node.SwitchSecret("apart");
  a.sync.setSecret("apart");
  ASSERT_TRUE(
      eventually([&] { return a.node.LiveNodes().size() == 1 && b.node.LiveNodes().size() == 1; }));
  int cam = 0;
  for (member* m : {&a, &b}) {
    ++cam;
    ClusterEvent ev =
        event("camera_added", models::CameraPayload{camera(cam)}, m->node.LocalNodeID(), 0);
    ASSERT_TRUE(m->d.store->AppendEvent(Context(), ev).has_value());
  }
  // Past the time the dead are still gossiped to: only the reconnect finds them.
  std::this_thread::sleep_for(2 * t.gossip_to_the_dead);

  a.node.SwitchSecret("s1");
  a.sync.setSecret("s1");
  ASSERT_TRUE(
      eventually([&] { return a.node.LiveNodes().size() == 2 && b.node.LiveNodes().size() == 2; }));
  EXPECT_TRUE(eventually([&] {
    return a.d.store->GetCamera(Context(), fixedID(2)).has_value() &&
           b.d.store->GetCamera(Context(), fixedID(1)).has_value();
  }));
}

}  // namespace
}  // namespace nvr::cluster
