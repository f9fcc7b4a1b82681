// The helpers other tests stand on: what they leave behind and what they report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::testsupport {
namespace {

TEST(TempDir, IsPrivateAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir tmp("support-test");
    kept = tmp.Path();
    EXPECT_EQ(FileMode(kept), "700");
    std::filesystem::create_directories(kept / "a" / "b");
    WriteFile(kept / "a" / "b" / "f", "data");
    EXPECT_EQ(ReadFile(kept / "a" / "b" / "f"), "data");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(FileMode(kept), "missing");
}

TEST(SourcePath, FindsThisFile) {
  EXPECT_TRUE(std::filesystem::exists(SourcePath("test/support/support_test.cpp")));
}

TEST(RunCommand, GivesOutputAndExitCode) {
  auto r = RunCommand("printf 'a\\nb'; exit 3");
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(Process, ReportsExitCodeSignalAndOutput) {
  TempDir tmp;
  {
    Process p({.args = {"/bin/sh", "-c", "echo \"$GREETING\"; echo oops >&2; exit 4"},
               .env = std::vector<std::string>{"GREETING=hello"},
               .output = tmp.Path() / "out"});
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(), 4);
  }
  EXPECT_EQ(ReadFile(tmp.Path() / "out"), "hello\noops\n");

  Process sleeper({"/bin/sleep", "60"}, tmp.Path() / "sleep.log");
  ASSERT_TRUE(sleeper.Started());
  sleeper.Signal(SIGKILL);
  EXPECT_EQ(sleeper.Wait(), 128 + SIGKILL);
}

TEST(LoopbackListener, AcceptsOnItsPortAndCloseEndsAWaitingAccept) {
  LoopbackListener l;
  ASSERT_GT(l.Port(), 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.Port());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = l.Accept();
  EXPECT_GE(s, 0);
  ::close(s);
  ::close(c);

  int got = 0;
  std::thread waiter([&] { got = l.Accept(); });
  // Close must end the accept whether or not the thread has reached it yet.
  l.Close();
  waiter.join();
  EXPECT_EQ(got, -1);
}

}  // namespace
}  // namespace nvr::testsupport
