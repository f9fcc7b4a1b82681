/*
 * Runs the Python RTSP camera as a child process and follows its stdout until it reports a port.
 * Start() turns the options into a command line, forks, and reads a pipe until the ready line, the
 * end of output or the deadline; on failure it calls Stop(), so a positive pid_ means a child not
 * yet reaped. Stop() leaves port_ alone, which is how the next Start() asks for the same port.
 */
#include "test/peers/fake_camera.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test/support/loopback.h"
#include "test/support/source_dir.h"

namespace nvr::testpeers {

// A port of our choosing rather than the kernel's: a restart takes it again,
// and one of the kernel's may meanwhile go to another test's connection.
FakeCamera::FakeCamera(FakeCameraOptions opts)
    : opts_(std::move(opts)),
      port_(opts_.port != 0 ? opts_.port : testsupport::FreeLoopbackPort()) {}

FakeCamera::~FakeCamera() { Stop(); }

std::vector<std::string> FakeCamera::arguments() const {
  std::vector<std::string> a = {"/usr/bin/python3",
                                testsupport::SourcePath("test/peers/fake_camera.py").string(),
                                "--port", std::to_string(port_)};
  for (const auto& [path, tracks] : opts_.mounts)
    a.insert(a.end(), {"--mount", path + "=" + tracks});
  for (const auto& [path, code] : opts_.statuses) {
    a.insert(a.end(), {"--status", fmt::format("{}={}", path, code)});
  }
  a.insert(a.end(), {"--address",
                     opts_.address,
                     "--auth",
                     opts_.auth,
                     "--user",
                     opts_.user,
                     "--password",
                     opts_.password,
                     "--session-timeout",
                     std::to_string(opts_.session_timeout_s),
                     "--bitrate",
                     std::to_string(opts_.bitrate_kbps),
                     "--width",
                     std::to_string(opts_.width),
                     "--height",
                     std::to_string(opts_.height),
                     "--fps",
                     std::to_string(opts_.fps),
                     "--gop",
                     std::to_string(opts_.gop),
                     "--pattern",
                     opts_.pattern});
  return a;
}

Status FakeCamera::Start(std::chrono::seconds timeout) {
  if (pid_ > 0) return Ok();
  int out[2];
  // Close-on-exec keeps both pipe ends out of the camera program; the copy that dup2 puts on
  // stdout lacks the flag and survives execv.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  std::vector<std::string> args = arguments();
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until execv. Building
  // them before the fork spares the child any allocation.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Fail(Errorf("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // The camera dies with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no signal; the changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;

  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Status result = Fail("fake camera: no ready line");
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so the deadline is checked first.
    if (left.count() <= 0) {
      result = Fail("fake camera: not ready in time");
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll returns to the top, where the remaining time is worked out
    // again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // The parent has closed its own write end, so read returns 0 once the child's stdout is
    // closed.
    if (n <= 0) {
      result = Fail("fake camera: exited before it was ready");
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    // The line may arrive in pieces, hence the search over all text so far. From "READY 8554\n",
    // at + 6 skips to "8554" and stoi stops at the newline.
    if (size_t at = text.find("READY ");
        at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 6)));
      result = Ok();
      break;
    }
  }
  ::close(out[0]);
  if (!result) Stop();
  return result;
}

void FakeCamera::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Resetting the pid keeps a second Stop(), such as the destructor's, from signalling a process
  // that has since been given the same number.
  pid_ = -1;
}

std::string FakeCamera::URL(std::string_view path) const {
  return fmt::format("rtsp://{}:{}{}", opts_.address, port_, path);
}

std::string FakeCamera::URLWithAuth(std::string_view path) const {
  return fmt::format("rtsp://{}:{}@{}:{}{}", opts_.user, opts_.password, opts_.address, port_,
                     path);
}

}  // namespace nvr::testpeers
