/*
 * Turns SIGINT and SIGTERM into cancellation of the root context: both signals are blocked, a
 * signalfd makes them readable, and a watcher task polls it beside an eventfd that Stop writes to.
 * A non-negative signalFd_ marks the listening state, so a repeated Start or Stop returns early.
 * The watcher works on copies of the descriptors and never takes mu_, which Stop holds while
 * joining it.
 */
#include "server/cmd/node/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nvr::node {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

Status StopSignals::Start() {
  std::lock_guard lock(mu_);
  if (signalFd_ >= 0) return Ok();
  BlockStopSignals();
  sigset_t set = stopSet();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Fail(Errorf("signalfd: {}", std::strerror(errno)));
  int wfd = ::eventfd(0, EFD_CLOEXEC);
  if (wfd < 0) {
    Error e = Errorf("eventfd: {}", std::strerror(errno));
    ::close(sfd);
    return Fail(e);
  }
  signalFd_ = sfd;
  wakeFd_ = wfd;
  watcher_.Go(nullptr, "stop signals", [this, sfd, wfd] { watch(sfd, wfd); });
  return Ok();
}

void StopSignals::watch(int signalFd, int wakeFd) {
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the signal descriptor, so if both are ready Stop wins and the root stays
    // uncancelled.
    if (fds[1].revents) return;
    if (fds[0].revents) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
        root_.Cancel();
        return;
      }
    }
  }
}

void StopSignals::Stop() {
  std::lock_guard lock(mu_);
  if (signalFd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // Joining must precede the closes, or the watcher could poll a closed or reused descriptor.
  watcher_.Join();
  ::close(signalFd_);
  ::close(wakeFd_);
  signalFd_ = wakeFd_ = -1;
  sigset_t set = stopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace nvr::node
