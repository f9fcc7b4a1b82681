/*
 * Runs shell commands to completion and child programs in the background. The Process constructor
 * spawns the child, and pid_ carries the state from then on: positive while there is a child to
 * reap, -1 otherwise. Wait, Exited and Stop share it, so whichever reaps the child first takes its
 * exit status.
 */
#include "test/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

namespace nvr::testsupport {

namespace {

int exitCodeOf(int status) {
  // The shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

CommandResult RunCommand(const std::string& shellCommand) {
  CommandResult r;
  FILE* p = ::popen(shellCommand.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  r.exitCode = exitCodeOf(::pclose(p));
  return r;
}

Process::Process(ProcessOptions o) {
  std::string output = o.output.empty() ? "/dev/null" : o.output.string();
  // The dup2 copies made below don't inherit O_CLOEXEC, so the child holds this file only as its
  // standard output and error.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes a new group whose id is the child's pid, which lets Stop signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  // These pointers borrow from o, which outlives the spawn.
  for (auto& a : o.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (auto& e : *o.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), o.env ? envp.data() : environ) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
}

Process::~Process() { Stop(); }

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return exitCodeOf(status);
}

std::optional<int> Process::Exited() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return exitCodeOf(status);
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // 100 polls 20 ms apart allow about two seconds before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace nvr::testsupport
