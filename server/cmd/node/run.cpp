#include "server/cmd/node/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include "server/cmd/node/config.h"
#include "server/cmd/node/signals.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/ids.h"

namespace nvr::node {
namespace {

// Start-up failures before the logger exists go to standard error.
int failEarly(const Error& err) {
  fmt::print(stderr, "{}\n", err.Message());
  return 1;
}

// NVR_NODE_ID when set, else a fresh random UUID; the id is not stored, so a
// restarted node without NVR_NODE_ID is a new node to its peers.
Result<std::string> resolveNodeID(const Config& cfg) {
  if (cfg.NodeID.empty()) return NewUUID();
  if (auto id = ParseUUID(cfg.NodeID)) return *id;
  return Fail(Errorf("invalid UUID {}", Quote(cfg.NodeID)));
}

// Everything that exists once the logger does, torn down in reverse.
class Node {
 public:
  Node(Config cfg, log::Opened logging) : cfg_(std::move(cfg)), logging_(std::move(logging)) {}
  ~Node() { (void)logging_.closer->Close(); }

  int Run() {
    const log::Logger& log = logging_.logger;
    auto signals = StopSignals::Start(root_);
    if (!signals) {
      log.Error("watch stop signals", {{"err", signals.error()}});
      return 1;
    }
    auto nodeID = resolveNodeID(cfg_);
    if (!nodeID) {
      log.Error("invalid NVR_NODE_ID", {{"err", nodeID.error()}});
      return 1;
    }
    log.Info("node started", {{"id", *nodeID},
                              {"name", cfg_.NodeName},
                              {"admin_ui", "http://localhost" + cfg_.APIAddr}});
    root_.Wait();
    (*signals)->Stop();
    log.Info("node stopped");
    return 0;
  }

 private:
  Config cfg_;
  log::Opened logging_;
  Context root_;
};

}  // namespace

int run() {
  auto cfg = LoadConfig();
  if (!cfg) return failEarly(cfg.error());
  if (auto st = ResolvePaths(*cfg); !st) return failEarly(st.error());
  auto logging = log::New("node", cfg->LogDir);
  if (!logging) return failEarly(Wrap("init logger", logging.error()));
  Node node(std::move(*cfg), std::move(*logging));
  return node.Run();
}

}  // namespace nvr::node
