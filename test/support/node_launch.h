#pragma once

// How a test starts the node program: its data (LOCALAPPDATA=<dir>/home) and
// recordings (<dir>/segments) under one directory, its listeners on loopback,
// its standard output and error in <dir>/node.stderr, and PATH and the
// sanitizers' settings passed on from the test.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test/support/process.h"

namespace nvr::testsupport {

struct NodeLaunch {
  std::filesystem::path dir;
  std::string apiAddr;               // NVR_API_ADDR
  std::string relayAddr;             // NVR_RTSP_RELAY_ADDR
  std::string gossipBind;            // NVR_GOSSIP_BIND; empty: left unset
  std::vector<std::string> env;      // further "NAME=value", after those above
  std::vector<std::string> wrapper;  // runs the node in its own place (prlimit ... --)
  std::vector<std::string> args;     // the node's own arguments
};

// The node program of this build: beside the test (server/cmd/node) or in
// its folder from test/e2e.
std::filesystem::path NodeProgramPath();

// The environment the node is started with.
std::vector<std::string> NodeEnvironment(const NodeLaunch& launch);

// Makes <dir>/segments and spawns the node into `proc`; false when it could
// not be spawned.
bool StartNode(std::optional<Process>& proc, const NodeLaunch& launch);

// SIGTERM, then the exit code of the ordered shutdown; -1 when not running.
int StopNode(std::optional<Process>& proc);

// The node's log under <dir>/home, as far as written.
std::string NodeLog(const std::filesystem::path& dir);

}  // namespace nvr::testsupport
