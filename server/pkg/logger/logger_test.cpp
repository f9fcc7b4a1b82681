/*
 * Checks the logger from the exact text of a line up to the assembled node logger. The line tests
 * write into an in-memory LogCapture and compare what it received, while the NewTest cases run New
 * against a temporary directory and read the file back. Further tests cover failing handlers,
 * concurrent callers, faults reported by task guards and the throttle, which runs on a fake clock.
 * Tests that depend on the time zone set TZ, which is shared by the whole process, and restore it
 * on leaving the scope.
 */
#include "server/pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/pkg/logger/json.h"
#include "server/pkg/logger/throttle.h"
#include "server/platform/core/clock.h"
#include "test/support/log_capture.h"
#include "test/support/temp_dir.h"

namespace nvr::log {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the duration of a test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned. tzset then makes the C library take up the new value.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one mean different things, so a variable that was missing is
    // removed again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2024-05-01T12:00:05Z plus `ns`.
Time At(int64_t ns) {
  return Time(std::chrono::seconds(1714564805) + std::chrono::nanoseconds(ns));
}

// Returns the newest captured line, as the cases share one capture that keeps growing; a handler
// that wrote nothing into an empty capture gives "".
std::string lineOf(const std::shared_ptr<Handler>& h, testsupport::LogCapture& w, Record r) {
  h->Handle(r);
  auto lines = w.Lines();
  return lines.empty() ? "" : lines.back();
}

// Compares whole lines, so field order, commas and braces count as well. All derived handlers
// start from the same `base`; if deriving changed it, camera_id or group g would turn up in the
// later cases.
TEST(JsonLines, GoldenLines) {
  ScopedTZ tz("UTC0");
  auto w = std::make_shared<testsupport::LogCapture>();
  auto base = JsonLines(w, "node");
  const Error cause = Error("connection refused");
  // Covers all the value kinds. Records only borrow these attributes through a span, so the vector
  // must outlive the cases.
  const std::vector<Attr> attrs = {
      Attr("count", 3),
      Attr("big", uint64_t(18446744073709551615ull)),
      Attr("ratio", 0.25),
      Attr("ok", true),
      Attr("name", "cam \"1\"\n"),
      Attr("wait", 1500ms),
      Attr("at", At(500'000'000)),
      Attr("err", Wrap("dial", cause)),
      Attr("body", RawJson{"[1,2]"}),
      Attr("stream", std::vector<Attr>{Attr("id", "main"), Attr("fps", 25)}),
  };
  struct Case {
    std::string_view name;
    std::shared_ptr<Handler> handler;
    Record record;
    std::string want;
  };
  // Some values to follow: 123'400'000 ns becomes .1234 once the trailing zeros are cut, 1 ns
  // needs all nine digits, and 1500ms is written as 1500000000.
  const Case cases[] = {
      {"no attributes", base, Record{At(0), Level::Info, "node started", {}, {}},
       R"({"time":"2024-05-01T12:00:05Z","level":"INFO","msg":"node started","service":"node"})"},
      {"every kind in order", base, Record{At(123'400'000), Level::Warn, "x", attrs, {}},
       R"({"time":"2024-05-01T12:00:05.1234Z","level":"WARN","msg":"x","service":"node",)"
       R"("count":3,"big":18446744073709551615,"ratio":0.25,"ok":true,"name":"cam \"1\"\n",)"
       R"("wait":1500000000,"at":"2024-05-01T12:00:05.5Z","err":"dial: connection refused",)"
       R"("body":[1,2],"stream":{"id":"main","fps":25}})"},
      {"with attributes before the call's", base->WithAttrs({Attr("camera_id", "c1")}),
       Record{At(1), Level::Debug, "m", std::span(attrs).first(1), {}},
       R"({"time":"2024-05-01T12:00:05.000000001Z","level":"DEBUG","msg":"m","service":"node",)"
       R"("camera_id":"c1","count":3})"},
      {"group nests the later attributes",
       base->WithAttrs({Attr("a", 1)})->WithGroup("g")->WithAttrs({Attr("b", 2)}),
       Record{At(0), Level::Error, "m", std::span(attrs).first(1), {}},
       R"({"time":"2024-05-01T12:00:05Z","level":"ERROR","msg":"m","service":"node",)"
       R"("a":1,"g":{"b":2,"count":3}})"},
      {"empty group left out", base->WithGroup("g"), Record{At(0), Level::Info, "m", {}, {}},
       R"({"time":"2024-05-01T12:00:05Z","level":"INFO","msg":"m","service":"node"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineOf(c.handler, *w, c.record), c.want + "\n");
  }
}

// POSIX rules count the offset westwards, opposite to the output: MSK-3 lies three hours east and
// prints +03:00, while NST3:30 lies west, so 12:00:07Z becomes 08:30:07-03:30.
TEST(JsonLines, LocalOffset) {
  struct Case {
    const char* tz;
    Time t;
    std::string want;
  };
  // POSIX zone rules, so that no zone database is needed. Distinct instants:
  // the offset is cached per second.
  const Case cases[] = {
      {"UTC0", At(0), "2024-05-01T12:00:05Z"},
      {"MSK-3", At(1'000'000'000), "2024-05-01T15:00:06+03:00"},
      {"NST3:30", At(2'000'000'000), "2024-05-01T08:30:07-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    std::string out;
    json::AppendLocalTime(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonLines, StringEscaping) {
  struct Case {
    std::string_view name, in, want;
  };
  // Invalid input is replaced byte by byte: the two bytes of the cut sequence give two U+FFFD, the
  // three of the surrogate give three. The literal with \xff is split because b is a hex digit and
  // would be read as part of the escape.
  const Case cases[] = {
      {"controls", std::string_view("a\tb\x01\x1f", 5), R"("a\tb\u0001\u001f")"},
      {"no html escaping", "<a href='x'>&</a>", R"("<a href='x'>&</a>")"},
      {"cyrillic kept", "камера", "\"камера\""},
      {"invalid byte replaced",
       "a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate refused", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Derived handlers throw too. New adds "service" through With, which replaces each handler by a
// derived one, so the failure has to survive that step.
class Throwing final : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(const Record&) override { throw std::runtime_error("sink down"); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override {
    return std::make_shared<Throwing>();
  }
  std::shared_ptr<Handler> WithGroup(std::string) override { return std::make_shared<Throwing>(); }
};

TEST(Fanout, ThrowingHandlerDoesNotStopTheOthers) {
  auto errorsOnly = std::make_shared<testsupport::LogCapture>();
  auto all = std::make_shared<testsupport::LogCapture>();
  // The throwing handler stands in the middle: the last one gets its record only if the loop goes
  // on after the exception.
  Logger log(Fanout({JsonLines(all, "node"), std::make_shared<Throwing>(),
                     JsonLines(errorsOnly, "node", Level::Error)}));
  log.Debug("d");
  log.Info("i");
  log.Error("e");
  EXPECT_EQ(all->Lines().size(), 3u);
  ASSERT_EQ(errorsOnly->Lines().size(), 1u);
  EXPECT_NE(errorsOnly->Lines()[0].find("\"msg\":\"e\""), std::string::npos);
}

TEST(Logger, ConcurrentLinesStayWhole) {
  auto w = std::make_shared<testsupport::LogCapture>();
  Logger log(JsonLines(w, "node"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the logger
    // itself is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10'000; ++i) log.Info("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 80'000u);
  for (const auto& l : lines) {
    // Two lines mixed together would leave a piece with a wrong start or end, and the count above
    // would miss a lost line.
    ASSERT_TRUE(l.starts_with("{\"time\":") && l.ends_with("}\n")) << l;
  }
}

class NewTest : public testing::Test {
 protected:
  // Reads the file while the logger may still be open, so the tests also expect a line to be there
  // once the log call has returned. getline removes the newline; a missing file gives an empty
  // list.
  std::vector<std::string> fileLines() {
    std::ifstream in(dir_ / "logs" / "nvr.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testsupport::TempDir tmp_{"logger-test"};
  // Declared after `tmp_`, which must be constructed first. The fixture does not create this
  // directory, so New has to make the parent as well as "logs".
  const std::filesystem::path dir_ = tmp_.Path() / "home";
};

TEST_F(NewTest, FileGetsEveryLevelAndExtraHandlersTheirs) {
  auto errorsOnly = std::make_shared<testsupport::LogCapture>();
  auto opened = New("node", dir_ / "logs",
                    {std::make_shared<Throwing>(), JsonLines(errorsOnly, "", Level::Error)});
  ASSERT_TRUE(opened) << opened.error();
  const Logger& log = opened->logger;
  log.Debug("d");
  log.With({{"camera_id", "c1"}}).Warn("w", {{"err", Error("x")}});
  log.Error("e");
  auto lines = fileLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG","msg":"d","service":"node"})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"w","service":"node","camera_id":"c1","err":"x"})"),
            std::string::npos);
  ASSERT_EQ(errorsOnly->Lines().size(), 1u);
  // The extra handler sees "service" too: it is an attribute of the logger.
  EXPECT_NE(errorsOnly->Lines()[0].find(R"("msg":"e","service":"node"})"), std::string::npos);
}

TEST_F(NewTest, RecordsAfterCloseAreDropped) {
  auto opened = New("node", dir_ / "logs");
  ASSERT_TRUE(opened);
  Logger kept = opened->logger.With({{"task", "orphan"}});
  opened->logger.Info("before");
  ASSERT_TRUE(opened->closer->Close());
  std::thread late([&] { kept.Info("after close"); });
  late.join();
  // Lets go of the opener's logger and closer. `kept` still holds the handler and through it the
  // closed writer, so the next call reaches an existing object and adds no line.
  opened = {};
  kept.Info("after the opener is gone");
  EXPECT_EQ(fileLines().size(), 1u);
}

TEST_F(NewTest, Failures) {
  std::filesystem::create_directories(dir_);
  // A plain file where a parent directory is needed makes the first step of New fail; the
  // directory named nvr.log below makes the second one fail.
  std::ofstream(dir_ / "file") << "x";
  std::filesystem::create_directories(dir_ / "ro");
  std::filesystem::create_directories(dir_ / "ro" / "nvr.log");  // a directory in the way
  auto bad = New("node", dir_ / "file" / "logs");
  ASSERT_FALSE(bad);
  // The message joins New's own prefix with the text of the cause, which names the parent that
  // stopped mkdir and not the requested "logs".
  EXPECT_EQ(bad.error().Message(), "create log directory " + (dir_ / "file" / "logs").string() +
                                       ": mkdir " + (dir_ / "file").string() + ": Not a directory");
  auto unopenable = New("node", dir_ / "ro");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().Message(), "open log file " + (dir_ / "ro" / "nvr.log").string() +
                                              ": open " + (dir_ / "ro" / "nvr.log").string() +
                                              ": Is a directory");
}

TEST(Logger, GuardsReportFaultsAsErrorRecords) {
  auto w = std::make_shared<testsupport::LogCapture>();
  Logger log(JsonLines(w, "node"));
  TaskGroup group;
  group.Go(log.With({{"camera_id", "c1"}}), "capture: rtp video callback",
           [] { throw Fault("index out of range"); });
  // The task has to be finished before its line is read.
  group.Join();
  ASSERT_EQ(w->Lines().size(), 1u);
  auto line = nlohmann::json::parse(w->Lines()[0]);
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["msg"], "capture: rtp video callback: panic recovered");
  EXPECT_EQ(line["service"], "node");
  EXPECT_EQ(line["camera_id"], "c1");
  EXPECT_EQ(line["panic"], "index out of range");
  EXPECT_FALSE(std::string(line["stack"]).empty());
}

TEST_F(NewTest, TasksWithoutLoggerReportAsJsonOnStderr) {
  // Called for its side effect of making Stderr() the default fault log, which the null logger
  // passed to Guarded falls back to. The returned logger is dropped at once.
  ASSERT_TRUE(New("node", dir_ / "logs"));
  testing::internal::CaptureStderr();
  Guarded(nullptr, "orphan", [] { throw std::runtime_error("boom"); });
  std::string text = testing::internal::GetCapturedStderr();
  // Parsing the whole text also proves that a single JSON value was written, since anything but
  // whitespace after it would throw.
  auto line = nlohmann::json::parse(text);
  EXPECT_EQ(line["msg"], "orphan: panic recovered");
  EXPECT_EQ(line["panic"], "boom");
  EXPECT_TRUE(line.contains("stack"));
}

TEST(Logger, DefaultLoggerDropsEverything) {
  Logger log;
  log.Error("nobody hears this", {{"err", Error("x")}});
  EXPECT_FALSE(log.Enabled(Level::Error));
}

// One line per kind and window, whatever comes; the first after the window
// says how many of its kind were left out since the one before.
TEST(Throttle, OneLinePerKindAndWindowWithTheCountLeftOut) {
  using namespace std::chrono_literals;
  FakeClock clock;
  auto sink = std::make_shared<testsupport::LogCapture>();
  Logger logger = testsupport::LoggerTo(sink);
  Throttle lines(10s, clock);
  // At time 0 the line with i=0 passes and 1 to 4 are held back; i=5 at 9 s makes five. At 10 s
  // the window is over, so i=6 passes with "suppressed" 5, and i=7 opens the next count.
  for (int i = 0; i < 5; ++i) lines.Log(logger, Level::Warn, "conn opened", {{"i", i}});
  // Another message has its own window, so this passes although "conn opened" is being held back.
  lines.Log(logger, Level::Debug, "conn closed");
  clock.Advance(9s);
  lines.Log(logger, Level::Warn, "conn opened", {{"i", 5}});
  clock.Advance(1s);
  lines.Log(logger, Level::Warn, "conn opened", {{"i", 6}});
  lines.Log(logger, Level::Warn, "conn opened", {{"i", 7}});

  auto opened = sink->WithMsg("conn opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0]["i"], 0);
  EXPECT_EQ(opened[0]["suppressed"], 0);
  EXPECT_EQ(opened[0]["level"], "WARN");
  EXPECT_EQ(opened[1]["i"], 6);
  EXPECT_EQ(opened[1]["suppressed"], 5);
  auto closed = sink->WithMsg("conn closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["level"], "DEBUG");
  // A refused Admit counts as well: i=7 and this call make the 2 returned once the next window is
  // over.
  EXPECT_EQ(lines.Admit("conn opened"), std::nullopt);
  clock.Advance(10s);
  EXPECT_EQ(lines.Admit("conn opened"), 2);
}

}  // namespace
}  // namespace nvr::log
