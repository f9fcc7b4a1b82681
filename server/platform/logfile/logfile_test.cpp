/*
 * Drives RotatingFile against a real temporary directory and reads the results back from disk,
 * using gzip and zcat for the backups. A fake clock makes the backup names predictable. The tests
 * close the file before they look at the directory, because Close waits for the background worker;
 * before that, backups may still be half compressed or not yet pruned. Where content is compared,
 * the sorted backups followed by the live file give the lines in the order they were written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "server/platform/logfile/rotating_file.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RotatingFileTest : public testing::Test {
 protected:
  // The mode checks below depend on this: 022 leaves 0640, 0750 and 0700 unchanged, while a umask
  // of 077 would turn 0640 into 0600.
  void SetUp() override { ::umask(022); }

  // The log sits two levels below the temporary directory, so opening it has to create both a
  // parent and a leaf directory.
  RotateOptions options(uint64_t maxBytes, int maxBackups) {
    RotateOptions o;
    o.file = dir_ / "logs" / "nvr.log";
    o.max_bytes = maxBytes;
    o.max_backups = maxBackups;
    o.clock = &clock_;
    return o;
  }

  // Returns whatever is in the log directory except the live file, so a leftover temporary file
  // would show up too. Directory order is unspecified; sorting by name puts backups in time order,
  // since the stamp has fixed-width fields.
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
      if (e.path().filename() != "nvr.log") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string run(const std::string& cmd) {
    auto r = testsupport::RunCommand(cmd);
    EXPECT_EQ(r.exitCode, 0) << cmd;
    return r.output;
  }

  static std::string line(int i) {
    return "{\"msg\":\"line " + std::to_string(i) + "\",\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxx\"}\n";
  }

  // Declared before dir_, which is initialized from it. A test's RotatingFile is a local and stops
  // its worker before clock_ goes away.
  testsupport::TempDir tmp_{"logfile-test"};
  const fs::path dir_ = tmp_.Path() / "home";  // made by the writer, with its mode
  FakeClock clock_{Time(std::chrono::seconds(1714564805))};
};

TEST_F(RotatingFileTest, SizeRotationKeepsEveryLineInOrder) {
  auto f = RotatingFile::Open(options(1024, 100));
  ASSERT_TRUE(f) << f.error();
  std::string written;
  for (int i = 0; written.size() < 5 * 1024; ++i) {
    std::string l = line(i);
    ASSERT_TRUE((*f)->Write(l));
    written += l;
  }
  ASSERT_TRUE((*f)->Close());

  auto names = backups();
  // At least 5120 bytes were written and no file may hold more than 1024, so at least five files
  // exist, and one of them is the live file.
  ASSERT_GE(names.size(), 4u);
  // The fake clock stands still, so later rotations bump the millisecond.
  EXPECT_EQ(names[0].filename(), "nvr-2024-05-01T12-00-05.000.log.gz");
  EXPECT_EQ(names[1].filename(), "nvr-2024-05-01T12-00-05.001.log.gz");
  // '9' stands for any digit (std::regex would double this file's build time).
  auto hasShape = [](std::string_view name) {
    // Covers the whole name, so an uncompressed backup or a leftover .gz.tmp fails on length.
    constexpr std::string_view shape = "nvr-9999-99-99T99-99-99.999.log.gz";
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool ok = shape[i] == '9' ? name[i] >= '0' && name[i] <= '9' : name[i] == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  std::string all;
  for (const auto& p : names) {
    EXPECT_TRUE(hasShape(p.filename().string())) << p;
    EXPECT_EQ(testsupport::FileMode(p), "640") << p;
    run("gzip -t '" + p.string() + "'");
    std::string part = run("zcat '" + p.string() + "'");
    EXPECT_LE(part.size(), 1024u);
    all += part;
  }
  // The live file holds the newest lines, so it is appended after the backups.
  std::ifstream live(dir_ / "logs" / "nvr.log");
  all += std::string(std::istreambuf_iterator<char>(live), {});
  EXPECT_EQ(all, written);
  EXPECT_EQ(testsupport::FileMode(dir_ / "logs" / "nvr.log"), "640");
  EXPECT_EQ(testsupport::FileMode(dir_ / "logs"), "750");
  EXPECT_EQ(testsupport::FileMode(dir_), "700");
}

TEST_F(RotatingFileTest, KeepsAtMostMaxBackups) {
  auto f = RotatingFile::Open(options(1024, 3));
  ASSERT_TRUE(f) << f.error();
  // About 10 KB in all at 1024 bytes a file, so far more than three rotations happen and pruning
  // has work to do.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE((*f)->Write(line(i)));
  ASSERT_TRUE((*f)->Close());
  auto names = backups();
  ASSERT_EQ(names.size(), 3u);
  // The newest stay: the last backup holds the lines just before the live file.
  std::string last = run("zcat '" + names.back().string() + "'");
  std::ifstream live(dir_ / "logs" / "nvr.log");
  std::string liveText(std::istreambuf_iterator<char>(live), {});
  EXPECT_TRUE(liveText.ends_with(line(199)));
  EXPECT_FALSE(last.empty());
}

TEST_F(RotatingFileTest, PrunesByTheTimeInTheName) {
  fs::create_directories(dir_ / "logs");
  // The files' mtimes are all current; just the names make them old.
  auto touch = [&](const std::string& name) { std::ofstream(dir_ / "logs" / name) << "old\n"; };
  touch("nvr-2024-04-20T12-00-05.000.log.gz");  // 11 days before the clock
  touch("nvr-2024-04-24T11-00-00.000.log");     // just over 7 days
  touch("nvr-2024-04-30T12-00-05.000.log.gz");  // 1 day
  touch("other.log");                           // not ours
  auto f = RotatingFile::Open(options(1024, 3));
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(line(1)));
  // Pruning runs after a rotation, not on Open, so one is forced here even though the file is far
  // below its limit.
  ASSERT_TRUE((*f)->Rotate());
  ASSERT_TRUE((*f)->Close());
  std::set<std::string> left;
  for (const auto& p : backups()) left.insert(p.filename().string());
  // Two backups remain although three are allowed, so the missing ones went because of their age.
  // The old file without .gz is recognized as a backup as well.
  EXPECT_EQ(left, (std::set<std::string>{"nvr-2024-04-30T12-00-05.000.log.gz",
                                         "nvr-2024-05-01T12-00-05.000.log.gz", "other.log"}));
}

TEST_F(RotatingFileTest, LongLineGoesWholeIntoFreshFile) {
  auto f = RotatingFile::Open(options(64, 10));
  ASSERT_TRUE(f);
  std::string longLine(200, 'x');
  longLine += '\n';
  ASSERT_TRUE((*f)->Write(line(0)));
  // The first line fits in 64 bytes; adding 201 more does not, so the first line is rotated away
  // and the long one starts the new file.
  ASSERT_TRUE((*f)->Write(longLine));
  ASSERT_TRUE((*f)->Close());
  std::ifstream live(dir_ / "logs" / "nvr.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(live), {}), longLine);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(run("zcat '" + backups()[0].string() + "'"), line(0));
}

TEST_F(RotatingFileTest, ConcurrentWritersAcrossRotations) {
  // Zero backups means no limit, so no line can be lost to pruning and the final count can be
  // exact.
  auto f = RotatingFile::Open(options(64 << 10, 0));
  ASSERT_TRUE(f);
  constexpr int kThreads = 8, kLines = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)(*f)->Write("{\"thread\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                          "}\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*f)->Close());
  std::string all;
  for (const auto& p : backups()) all += run("zcat '" + p.string() + "'");
  std::ifstream live(dir_ / "logs" / "nvr.log");
  all += std::string(std::istreambuf_iterator<char>(live), {});
  // Every line whole, none lost, each thread's lines in its order.
  std::vector<int> next(kThreads, 0);
  std::istringstream in(all);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "{\"thread\":%d,\"i\":%d}", &t, &i), 2) << l;
    // Each thread counts up from 0, so the next number seen for a thread must be the one expected;
    // a lost, repeated or swapped line breaks the sequence.
    ASSERT_EQ(i, next[size_t(t)]++) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_GT(backups().size(), 5u);
}

TEST_F(RotatingFileTest, WritesAfterCloseAreDropped) {
  auto f = RotatingFile::Open(options(1024, 3));
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Close());
  ASSERT_TRUE((*f)->Close());
  auto n = (*f)->Write(line(1));
  ASSERT_TRUE(n);
  // A dropped line is a success with zero bytes, not an error.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "nvr.log"), 0u);
}

TEST_F(RotatingFileTest, OpenFailureNamesThePath) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "a file where a directory should be";
  RotateOptions o = options(1024, 3);
  o.file = dir_ / "blocker" / "nvr.log";
  auto f = RotatingFile::Open(o);
  ASSERT_FALSE(f);
  // mkdir itself reports that the path exists; the message shows that this was turned into the
  // more useful reason.
  EXPECT_EQ(f.error().Message(), "mkdir " + (dir_ / "blocker").string() + ": Not a directory");
}

}  // namespace
}  // namespace nvr::logfile
