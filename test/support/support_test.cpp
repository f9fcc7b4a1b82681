// The helpers other tests stand on: what they leave behind and what they report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test/support/files.h"
#include "test/support/log_capture.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"
#include "test/support/ws_conn.h"

namespace nvr::testsupport {
namespace {

TEST(TempDir, IsPrivateAndGoesWithEverythingInIt) {
  // Declared outside the block so that the path can still be checked once TempDir's destructor has
  // run.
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
  // The C++ escape leaves a backslash and an n for the shell's printf, which makes the newline
  // itself. No newline follows the b, so the output must come back exactly as written.
  auto r = RunCommand("printf 'a\\nb'; exit 3");
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(Process, ReportsExitCodeSignalAndOutput) {
  TempDir tmp;
  {
    // The given environment replaces the test's own, so GREETING is the only variable passed in.
    // The program is named by its full path because posix_spawn does no PATH lookup.
    Process p({.args = {"/bin/sh", "-c", "echo \"$GREETING\"; echo oops >&2; exit 4"},
               .env = std::vector<std::string>{"GREETING=hello"},
               .output = tmp.Path() / "out"});
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(), 4);
  }
  // Both streams are duplicates of one descriptor and share its file offset, so "oops" lands after
  // "hello" instead of overwriting it.
  EXPECT_EQ(ReadFile(tmp.Path() / "out"), "hello\noops\n");

  Process sleeper({"/bin/sleep", "60"}, tmp.Path() / "sleep.log");
  ASSERT_TRUE(sleeper.Started());
  // SIGKILL can't be caught, so Wait returns 137 long before the 60 seconds are up.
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
  // The kernel completes the handshake for a listening socket, so connect returns before Accept is
  // called and one thread is enough here.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = l.Accept();
  EXPECT_GE(s, 0);
  ::close(s);
  ::close(c);

  // Starts at a value other than -1, so the check below passes only if Accept returned it.
  int got = 0;
  std::thread waiter([&] { got = l.Accept(); });
  // Close must end the accept whether or not the thread has reached it yet.
  l.Close();
  waiter.join();
  EXPECT_EQ(got, -1);
}

TEST(FinishedLines, LeaveOutALineStillBeingWritten) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string_view name, text;
    Lines lines;
  };
  // The blank line between two newlines counts as a finished, empty line; text after the last
  // newline is dropped, even when nothing else is there.
  for (const Case& c : {Case{"empty", "", {}}, Case{"half a line", R"({"msg":"no)", {}},
                        Case{"finished lines", "{}\n\n{}\n", {"{}", "", "{}"}},
                        Case{"then half a line", "{}\n{\"time\":\"2026", {"{}"}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FinishedLines(c.text), c.lines);
  }
}

TEST(LogCapture, ReadsRecordsBackByMessage) {
  auto logs = std::make_shared<LogCapture>();
  log::Logger log = LoggerTo(logs);
  log.Debug("kept", {{"n", 1}});
  log.Info("other");
  log.Warn("kept", {{"n", 2}});
  EXPECT_EQ(logs->Lines().size(), 3u);
  // Two of the three records match, and they come back in the order they were logged: n is 1, then
  // 2.
  auto kept = logs->WithMsg("kept");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["level"], "DEBUG");
  EXPECT_EQ(kept[1]["n"], 2);
  EXPECT_TRUE(logs->WithMsg("absent").empty());
}

TEST(MemoryConn, ReadsWhatWasSentThenHowTheSocketEnded) {
  MemoryConn peerClosed;
  peerClosed.Send("a");
  peerClosed.PeerClose(1001);
  // Read looks at the queued messages before the peer's close, so "a" still arrives although the
  // close is already set.
  EXPECT_EQ(peerClosed.Read()->data, "a");
  auto end = peerClosed.Read();
  ASSERT_FALSE(end);
  ASSERT_NE(end.error().Payload<ws::CloseError>(), nullptr);
  EXPECT_EQ(end.error().Payload<ws::CloseError>()->code, 1001);

  MemoryConn timedOut;
  // Nothing was sent, so Read sleeps until this deadline passes and then reports it.
  timedOut.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  EXPECT_EQ(timedOut.Read().error().Message(), "i/o timeout");

  MemoryConn closed;
  // Close may run before or during the Read; the loop checks closed_ each time it wakes, so both
  // orders end in the same error.
  std::thread reader([&] {
    EXPECT_EQ(closed.Read().error().Message(), "use of closed network connection");
  });
  closed.Close();
  reader.join();
}

TEST(MemoryConn, KeepsEveryFrameAndHoldsWritesUntilOpened) {
  MemoryConn c;
  ASSERT_TRUE(c.WriteText("hi"));
  ASSERT_TRUE(c.WritePing("", {}));
  c.HoldWrites();
  std::thread writer([&] { EXPECT_TRUE(c.WriteText("later")); });
  // A write is counted before it waits at the gate, and pings aren't counted. The count reaches 2
  // with "hi" and "later", while "later" is still held, so only one message is stored.
  c.WaitWritesBegun(2);
  EXPECT_EQ(c.Messages().size(), 1u);
  c.OpenWrites();
  writer.join();
  ASSERT_TRUE(c.WriteClose(1000, "bye", {}));
  EXPECT_EQ(c.Written(),
            (std::vector<std::string>{"text hi", "ping", "text later", "close 1000 bye"}));
  EXPECT_EQ(c.Messages().back().data, "later");
  // WriteClose also closes the socket, so this Read fails at once instead of blocking.
  EXPECT_EQ(c.Read().error().Message(), "use of closed network connection");
}

}  // namespace
}  // namespace nvr::testsupport
