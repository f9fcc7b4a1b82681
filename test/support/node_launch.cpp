/*
 * Starts the node program as a child process for a test and stops it again. StartNode builds the
 * command line and environment from the NodeLaunch and fills the caller's optional; StopNode waits
 * for the exit and empties it.
 */
#include "test/support/node_launch.h"

#include <signal.h>

#include <cstdlib>

#include "test/support/files.h"

namespace nvr::testsupport {

namespace fs = std::filesystem;

fs::path NodeProgramPath() {
  // Found from the test's own executable, so the working directory does not matter.
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  if (fs::exists(here / "node")) return here / "node";
  return here / ".." / ".." / "server" / "cmd" / "node" / "node";
}

std::vector<std::string> NodeEnvironment(const NodeLaunch& launch) {
  std::vector<std::string> env = {
      "LOCALAPPDATA=" + (launch.dir / "home").string(),
      "NVR_API_ADDR=" + launch.apiAddr,
      "NVR_RTSP_RELAY_ADDR=" + launch.relayAddr,
      "NVR_STORAGE_PATH=" + (launch.dir / "segments").string(),
      "PATH=" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"),
  };
  if (!launch.gossipBind.empty()) env.push_back("NVR_GOSSIP_BIND=" + launch.gossipBind);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable the test does not have stays unset for the node, not empty.
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  return env;
}

bool StartNode(std::optional<Process>& proc, const NodeLaunch& launch) {
  fs::create_directories(launch.dir / "segments");
  // The wrapper comes first, so {"prlimit", "--"} runs as prlimit -- node args.
  std::vector<std::string> args = launch.wrapper;
  args.push_back(NodeProgramPath().string());
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  proc.emplace(ProcessOptions{.args = std::move(args),
                              .env = NodeEnvironment(launch),
                              .output = launch.dir / "node.stderr"});
  if (proc->Started()) return true;
  // Emptied so that a later StopNode gives -1 and signals nothing.
  proc.reset();
  return false;
}

int StopNode(std::optional<Process>& proc) {
  if (!proc) return -1;
  proc->Signal(SIGTERM);
  // The code must be taken before reset destroys the Process.
  int code = proc->Wait();
  proc.reset();
  return code;
}

std::string NodeLog(const fs::path& dir) {
  return ReadFile(dir / "home" / "nvr" / "logs" / "nvr.log");
}

}  // namespace nvr::testsupport
