/*
 * Feeds the /proc parsers fixed text and compares whole structs through their defaulted
 * operator==, so a field left at zero by mistake shows up as a mismatch. Truncated or malformed
 * text has to come back as an error, not as zeros. The last test alone reads the running kernel's
 * files, so it checks lower bounds instead of exact figures.
 */
#include "server/platform/sys/procfs.h"

#include <gtest/gtest.h>

namespace nvr::sys {
namespace {

TEST(ParseCPUTimes, SumsTheAggregateLine) {
  struct Case {
    std::string_view text;
    bool ok;
    CPUTimes want;
  };
  // In the first row total is 100+5+50+800+20+3+2+1 = 981 and busy is 981-800-20 = 161. The 7
  // guest ticks stay out, because the kernel has already counted them in user. The cpu0 row must
  // fail: it is one processor, not the sum.
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 5 50 800 20 3 2 1 7 0\ncpu0 50 2 25 400 10 1 1 0 0 0\nintr 1\n", true, {161, 981}},
      {"cpu  10 0 10 80\n", true, {20, 100}},  // old kernels: four fields
      {"cpu0 1 2 3 4 5\n", false, {}},
      {"cpu  1 x 3 4\n", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseCPUTimes(c.text);
    // An ASSERT ends the whole test at the first mismatch, so the value is read below only when
    // there is one.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ParseMemInfo, ReadsTotalAndAvailable) {
  auto m = ParseMemInfo(
      "MemTotal:       16303412 kB\nMemFree:          512000 kB\n"
      "MemAvailable:    8151706 kB\nBuffers:          1 kB\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (MemInfo{16303412ull * 1024, 8151706ull * 1024}));
  // A missing MemAvailable is an error; MemFree is no substitute for it.
  EXPECT_FALSE(ParseMemInfo("MemTotal:       16303412 kB\n"));
}

TEST(ParseLoadAvg1, FirstField) {
  EXPECT_DOUBLE_EQ(*ParseLoadAvg1("0.52 0.58 0.59 2/1234 56789\n"), 0.52);
  EXPECT_FALSE(ParseLoadAvg1(""));
  EXPECT_FALSE(ParseLoadAvg1("abc 1 2"));
}

TEST(ParseProcessStatus, ThreadsAndRSS) {
  auto s = ParseProcessStatus(
      "Name:\tnvr\nVmPeak:\t  900 kB\nVmRSS:\t   40960 kB\nThreads:\t17\nSigQ:\t0/1\n");
  ASSERT_TRUE(s) << s.error();
  // VmPeak stands before VmRSS in the text with a different figure, so matching the wrong line
  // would show.
  EXPECT_EQ(*s, (ProcessStatus{40960ull * 1024, 17}));
  EXPECT_FALSE(ParseProcessStatus("Name:\tnvr\n"));
}

TEST(ParseNetDev, InterfacesInOrder) {
  constexpr std::string_view kText =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:  123456     100    0    0    0     0          0         0   123456     100    0 "
      "   0    0     0       0          0\n"
      "  eth0:987654321 5000    0    0    0     0          0         0 12345678    4000    0    0 "
      "   0     0       0          0\n";
  auto got = ParseNetDev(kText);
  ASSERT_TRUE(got) << got.error();
  // Sent bytes are the ninth number after the colon, behind eight receive columns. The eth0 row
  // has no space after its colon, so splitting on blanks alone would lose its name.
  EXPECT_EQ(*got,
            (std::vector<NetCounters>{{"lo", 123456, 123456}, {"eth0", 987654321, 12345678}}));
  EXPECT_FALSE(ParseNetDev("eth0: 1 2 3\n"));
}

TEST(ParseDiskStats, SumsWholeDisksOnly) {
  // major minor name reads merged sectors ms writes merged sectors ms ...
  constexpr std::string_view kText =
      "   7       0 loop0 50 0 400 1 0 0 0 0 0 1 1\n"
      "   8       0 sda 100 5 2000 30 40 2 800 10 0 40 40\n"
      "   8       1 sda1 90 5 1800 28 40 2 800 10 0 38 38\n"
      " 259       0 nvme0n1 10 0 100 1 20 0 200 2 0 3 3\n"
      " 259       1 nvme0n1p1 10 0 100 1 20 0 200 2 0 3 3\n"
      " 253       0 dm-0 1 0 8 0 1 0 8 0 0 0 0\n";
  auto got = ParseDiskStats(kText);
  ASSERT_TRUE(got) << got.error();
  // Sectors count 512 bytes each. The sums take sda, nvme0n1 and dm-0: reads 100+10+1 = 111,
  // writes 40+20+1 = 61.
  EXPECT_EQ(*got, (DiskCounters{(2000 + 100 + 8) * 512ull, (800 + 200 + 8) * 512ull, 111, 61}));
  EXPECT_FALSE(ParseDiskStats("8 0 sda 1 2\n"));
}

TEST(ProcReaders, ReadThisProcess) {
  auto status = ReadProcFile("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  auto parsed = ParseProcessStatus(*status);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_GE(parsed->threads, 1);
  auto fds = CountOpenFDs();
  ASSERT_TRUE(fds) << fds.error();
  EXPECT_GE(*fds, 3);  // stdin, stdout, stderr
  EXPECT_FALSE(ReadProcFile("/proc/nonexistent-nvr"));
}

}  // namespace
}  // namespace nvr::sys
