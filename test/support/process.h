#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nvr::testsupport {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output only; add 2>&1 to the command for both
};

// Runs `shellCommand` through /bin/sh and waits for it.
CommandResult RunCommand(const std::string& shellCommand);

struct ProcessOptions {
  std::vector<std::string> args;                // args[0] is the program's path
  std::optional<std::vector<std::string>> env;  // "KEY=value"; the test's own when absent
  std::filesystem::path output;                 // standard output and error; /dev/null if empty
};

// A child program in a process group of its own, so that its helpers end with
// it. The destructor ends what is still running.
class Process {
 public:
  explicit Process(ProcessOptions options);
  Process(std::vector<std::string> args, std::filesystem::path output)
      : Process(ProcessOptions{.args = std::move(args), .output = std::move(output)}) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Sends `sig` to the program only (not its group).
  void Signal(int sig);
  // Waits for the exit: the exit code, or 128 + the signal that ended it.
  int Wait();
  // The exit code once the program has ended (it is then reaped); nullopt
  // while it runs, and after it was reaped.
  std::optional<int> Exited();
  // SIGTERM to the group, SIGKILL after a grace period; then reaped.
  void Stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace nvr::testsupport
