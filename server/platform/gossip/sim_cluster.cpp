/*
 * Runs real memberships on one in-memory network and one virtual clock, so a test decides when
 * time passes. Add gives a node its transport, recorder, clock and seed before creating the
 * membership. Join and Leave start the asynchronous call, then advance the clock until the
 * callback has stored its result or a limit has passed.
 */
#include "server/platform/gossip/sim_cluster.h"

#include <algorithm>
#include <optional>

namespace nvr::gossip {

int SimRecorder::Count(char kind, const std::string& name) const {
  return int(std::count_if(events_.begin(), events_.end(),
                           [&](const Event& e) { return e.kind == kind && e.m.name == name; }));
}

Endpoint SimAddress(int index) {
  return {boost::asio::ip::address_v4(0x0a000000u + uint32_t(index) + 1), 7946};
}

SimCluster::~SimCluster() {
  // Members are shut down before the first node is destroyed, while the network and clock still
  // exist.
  for (auto& n : nodes_) {
    if (n->m) n->m->Shutdown();
  }
}

Result<SimCluster::Node*> SimCluster::Add(std::string name, int index, Key key, Bytes meta) {
  auto node = std::make_unique<Node>();
  node->name = name;
  node->at = SimAddress(index);
  node->rec.SetMeta(std::move(meta));
  node->transport = net_.Attach(node->at);
  Config cfg;
  cfg.name = std::move(name);
  cfg.key = key;
  cfg.timing = timing_;
  cfg.delegate = &node->rec;
  cfg.events = &node->rec;
  cfg.transport = node->transport.get();
  cfg.clock = &clock_;
  cfg.callbacks_on_clock = true;
  // Differs per node and repeats from run to run: cluster seed 7 gives the first node 7001, the
  // second 7002.
  cfg.seed = seed_ * 1000 + nodes_.size() + 1;
  // The pointer stays valid when the node moves into the deque, because the node itself lives on
  // the heap.
  cfg.log = [logs = &node->logs](std::string_view, std::string_view msg, auto) {
    logs->emplace_back(msg);
  };
  auto m = Membership::Create(std::move(cfg));
  if (!m) return Fail(m.error());
  node->m = std::move(*m);
  node->rec.Attach(node->m.get());
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

Status SimCluster::Start(int n) {
  for (int i = 0; i < n; ++i) {
    auto node = Add("node-" + std::to_string(i + 1), i);
    if (!node) return Fail(node.error());
    if (i > 0) {
      if (auto r = Join(**node, {SimAddress(0).ToString()}); !r) return Fail(r.error());
    }
  }
  return Ok();
}

Result<int> SimCluster::Join(Node& n, const std::vector<std::string>& peers) {
  std::optional<Result<int>> out;
  n.m->JoinAsync(peers, [&out](Result<int> r) { out = std::move(r); });
  clock_.AdvanceUntil([&] { return out.has_value(); }, timing_.tcp_timeout * 3);
  if (!out) return Fail("join did not finish");
  return std::move(*out);
}

Status SimCluster::Leave(Node& n, std::chrono::milliseconds limit) {
  std::optional<Status> out;
  n.m->LeaveAsync(limit, [&out](Status st) { out = std::move(st); });
  clock_.AdvanceUntil([&] { return out.has_value(); }, limit * 2);
  if (!out) return Fail("leave did not finish");
  return std::move(*out);
}

void SimCluster::Crash(Node& n) {
  n.m->Shutdown();
  n.down = true;
}

std::optional<Member::State> SimCluster::StateOf(Node& observer, const std::string& name) const {
  for (const Member& m : observer.m->Members()) {
    if (m.name == name) return m.state;
  }
  // A dead or left member also ends here, since Members() lists alive and suspect ones.
  return std::nullopt;
}

bool SimCluster::AllSee(size_t n) const {
  return std::all_of(nodes_.begin(), nodes_.end(), [&](const auto& node) {
    // Compares counts, not names, and skips nodes that are down.
    return node->down || node->m->Members().size() == n;
  });
}

}  // namespace nvr::gossip
