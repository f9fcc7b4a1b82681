// Archive playback sessions over a fake index, in-memory segment files of our
// writer, a fake socket and a simulated clock: what the client receives, in
// order.

#include "server/internal/api/recordings/playback_mse.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "server/internal/api/recordings/archive_testing.h"
#include "test/support/api_testing.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"
#include "test/support/ws_conn.h"

namespace nvr::api {
namespace {

using models::Segment;
using models::UUID;
using std::chrono::seconds;
using testing::makeSegmentFile;
using testing::segmentShape;

const Time kT0 = *ParseTime("2026-03-01T10:00:00Z");
std::string ts(int64_t sec) { return FormatRFC3339(kT0 + seconds(sec)); }

class memFile final : public storage::FileReader {
 public:
  explicit memFile(std::shared_ptr<const fmp4::Bytes> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), b_->size() - at_);
    std::copy_n(b_->begin() + long(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t, int) override { return Fail("no seek"); }
  Status Close() override { return Ok(); }
  int64_t Size() const override { return int64_t(b_->size()); }
  Time ModTime() const override { return kT0; }

 private:
  std::shared_ptr<const fmp4::Bytes> b_;
  size_t at_ = 0;
};

// One line per message: the JSON text, "init", or "part <seq> <video base>".
std::vector<std::string> transcript(const std::vector<ws::Message>& msgs) {
  std::vector<std::string> out;
  std::optional<fmp4::Init> init;
  for (const ws::Message& m : msgs) {
    if (m.type == ws::MessageType::Text) {
      out.push_back(m.data);
      continue;
    }
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size());
    if (m.data.substr(4, 4) == "ftyp") {
      init = *fmp4::ParseInit(b);
      out.push_back("init");
      continue;
    }
    auto frags = fmp4::ParseFragments(b, *init);
    EXPECT_TRUE(frags && frags->size() == 1);
    out.push_back(fmt::format("part {} {}", frags->front().seq, frags->front().trafs[0].base_time));
  }
  return out;
}

class Playback : public ::testing::Test {
 protected:
  ~Playback() override {
    conn->PeerClose();
    if (reader.joinable()) reader.join();
  }

  // A segment [start, end) of seconds after kT0, its file made from `shape`
  // (none when `withFile` is false).
  void segment(int64_t start, int64_t end, segmentShape shape = {}, bool withFile = true) {
    std::string key = fmt::format("seg-{}", segs.size());
    segs.push_back({.ID = int64_t(segs.size() + 1),
                    .CameraID = cam,
                    .StartTime = kT0 + seconds(start),
                    .EndTime = kT0 + seconds(end),
                    .StorageKey = key});
    shape.seconds = int(end - start);
    if (withFile) files[key] = std::make_shared<const fmp4::Bytes>(makeSegmentFile(shape));
  }

  // Over the fake index; the files from `open`, else from `files`.
  void start(std::function<Result<servedFile>(const std::string&)> open = {}) {
    archiveSource src;
    src.listFrom = [this](const Context&, const UUID& camera, Time from,
                          int limit) -> Result<std::vector<Segment>> {
      if (failList) return Fail("database is locked");
      std::vector<Segment> out;
      for (const Segment& s : segs) {
        if (s.CameraID == camera && s.EndTime > from && int(out.size()) < limit) out.push_back(s);
      }
      return out;
    };
    src.open = [this](const std::string& key) -> Result<servedFile> {
      auto it = files.find(key);
      if (it == files.end()) return Fail("no such file");
      return servedFile{.file = std::make_unique<memFile>(it->second)};
    };
    if (open) src.open = std::move(open);
    session =
        std::make_unique<archiveSession>(cam, conn, std::move(src), testing::LoggerTo(logs), clock);
    reader = std::thread([this] { session->run(ctx); });
  }

  // The messages after the first `skip`, letting simulated time pass whenever
  // the stream waits (unless `advance` is false), until one satisfies `done`.
  std::vector<std::string> until(std::function<bool(const std::string&)> done, size_t skip = 0,
                                 bool advance = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> t = transcript(conn->Messages());
      if (t.size() > skip && done(t.back())) return {t.begin() + long(skip), t.end()};
      if (advance && clock.WaitForSleepers(1, std::chrono::milliseconds(1))) {
        clock.Advance(std::chrono::hours(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no end of stream";
    return transcript(conn->Messages());
  }
  // Blocks until the stream has asked to wait `n` times in all.
  void waitSleeps(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clock.Sleeps().size() < n || !clock.WaitForSleepers(1, std::chrono::milliseconds(1))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
  }
  static bool ended(const std::string& m) {
    return m == R"({"event":"ended"})" || m.find(R"("event":"error")") != std::string::npos;
  }
  static std::string play(std::string_view action, int64_t from) {
    return fmt::format(R"({{"action":"{}","from":"{}"}})", action, ts(from));
  }

  UUID cam = UUID::New();
  std::vector<Segment> segs;
  std::map<std::string, std::shared_ptr<const fmp4::Bytes>> files;
  std::atomic<bool> failList = false;
  std::shared_ptr<testsupport::MemoryConn> conn = std::make_shared<testsupport::MemoryConn>();
  FakeClock clock;
  Context ctx;
  std::shared_ptr<testing::MemoryLog> logs = std::make_shared<testing::MemoryLog>();
  std::unique_ptr<archiveSession> session;
  std::thread reader;
};

const std::string kCodecs = R"({"codecs":"avc1.64000c"})";

TEST_F(Playback, GapsAreReportedOrPlayedThroughOrEndTheStream) {
  const segmentShape s{.audio = false, .fragmentSeconds = 5};
  segment(0, 10, s);
  segment(12, 22, s);    // 2 s: played through
  segment(82, 92, s);    // 60 s: reported, the timeline moves on
  segment(153, 163, s);  // 61 s: the end
  start();
  conn->Send(play("start", 0));
  EXPECT_EQ(until(ended),
            (std::vector<std::string>{kCodecs, "init", "part 1 0", "part 2 450000", "part 3 900000",
                                      "part 4 1350000", R"({"event":"gap","duration":60.0})",
                                      "part 5 7200000", "part 6 7650000", R"({"event":"ended"})"}));
}

TEST_F(Playback, PacesFromTheFirstRecording) {
  for (int i = 0; i < 6; ++i) segment(i * 10, i * 10 + 10, {.audio = false, .fragmentSeconds = 10});
  start();
  // An hour before the first recording: pacing still counts from it.
  conn->Send(play("start", -3600));
  waitSleeps(1);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(10)}));
  EXPECT_EQ(transcript(conn->Messages()).size(), 5u);  // codecs, init, three 10 s segments
  clock.Advance(seconds(10));
  waitSleeps(2);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(10), seconds(10)}));
  EXPECT_EQ(transcript(conn->Messages()).size(), 6u);
  until(ended);
}

TEST_F(Playback, OverlapsFollowOnAndAreSentOnce) {
  const segmentShape s{.audio = false, .fragmentSeconds = 50};
  segment(0, 100, s);  // a long segment, then ten that lie within it
  for (int i = 0; i < 10; ++i) segment(1 + i, 11 + i, s);
  segment(105, 115, s);
  start();
  conn->Send(play("start", 0));
  std::vector<std::string> t = until(ended);
  std::vector<std::string> want = {kCodecs, "init", "part 1 0", "part 2 4500000"};
  // Nine of the short ones fill the first page; the next page starts after
  // the long one's end.
  for (int i = 0; i < 9; ++i)
    want.push_back(fmt::format("part {} {}", 3 + i, 9000000 + i * 900000));
  want.push_back(R"({"event":"gap","duration":5.0})");
  want.push_back(fmt::format("part 12 {}", 9000000 + 9 * 900000 + 5 * 90000));
  want.push_back(R"({"event":"ended"})");
  EXPECT_EQ(t, want);
}

TEST_F(Playback, SeekRestartsTheStreamAndBadCommandsChangeNothing) {
  for (int i = 0; i < 6; ++i) segment(i * 10, i * 10 + 10, {.audio = false, .fragmentSeconds = 10});
  start();
  conn->Send(play("start", 0));
  waitSleeps(1);  // paced after three
  conn->Send("not json");
  conn->Send(R"({"action":"pause"})");
  conn->Send(R"({"action":"seek","from":"2026-03-01"})");
  std::vector<std::string> t =
      until([](const std::string& m) { return m.starts_with("{\"event\""); }, 0, false);
  EXPECT_EQ(t.back(), R"({"event":"error","error":"invalid 'from' time"})");
  EXPECT_EQ(t.size(), 6u);  // the running stream was left alone

  conn->Send(play("seek", 15));  // inside the second segment: it plays whole
  waitSleeps(2);  // the new stream paced: time may pass without the old one running on
  EXPECT_EQ(until(ended, 6),
            (std::vector<std::string>{R"({"codecs":"avc1.64000c","seeked":true})", "init",
                                      "part 1 0", "part 2 900000", "part 3 1800000",
                                      "part 4 2700000", "part 5 3600000", R"({"event":"ended"})"}));
}

TEST_F(Playback, NewInitIsSentAndFailuresEndTheStream) {
  segment(0, 2, {.audio = false});
  segment(2, 4, {.audio = false, .videoTimescale = 45000});  // same codecs, other init
  segment(4, 6, {.h265 = true, .audio = false});
  segment(6, 8, {}, false);  // its file is gone
  segment(8, 10);
  start();
  conn->Send(play("start", 0));
  std::vector<std::string> t = until(ended);
  std::vector<std::string> texts;
  for (const std::string& m : t) {
    if (m.starts_with("{")) texts.push_back(m);
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], kCodecs);
  EXPECT_EQ(texts[1], kCodecs);
  EXPECT_TRUE(texts[2].starts_with(R"({"codecs":"hev1.)")) << texts[2];
  EXPECT_EQ(texts[3], R"({"event":"error","error":"failed to process segment"})");
  EXPECT_EQ(std::count(t.begin(), t.end(), "init"), 3);
}

// The file a stream plays holds a place among the clients' descriptors while
// it is open, and without a place none is opened.
TEST_F(Playback, AnOpenSegmentFileHoldsAClientPlace) {
  testsupport::TempDir dir;
  storage::LocalFileStore store(testing::LoggerTo(logs));
  store.SetPaths({dir.Path().string()});
  segment(0, 2, {.audio = false});
  testsupport::WriteFile(dir.Path() / segs[0].StorageKey,
                         std::string(files.begin()->second->begin(), files.begin()->second->end()));
  auto budget = net::DescriptorBudget::Make({.total = 4, .unproven = 1, .unproven_per_client = 1});
  handlers h;
  h.fileStore = &store;
  h.budget = budget.get();
  start(newPlaybackHandlers(h)->src.open);

  std::vector<net::BudgetLease> held;
  for (net::BudgetLease l = budget->TakeExtra(); l; l = budget->TakeExtra()) {
    held.push_back(std::move(l));
  }
  ASSERT_FALSE(held.empty());
  conn->Send(play("start", 0));
  EXPECT_EQ(until(ended),
            (std::vector<std::string>{R"({"event":"error","error":"failed to process segment"})"}));
  EXPECT_EQ(logs->WithMsg("process segment").at(0)["err"],
            "open file: too many open files for clients");

  held.pop_back();
  const size_t before = budget->Snapshot().held;
  conn->HoldWrites();
  conn->Send(play("start", 0));
  conn->WaitWritesBegun(2);  // the codecs: the file is open
  EXPECT_EQ(budget->Snapshot().held, before + 1);
  conn->OpenWrites();
  EXPECT_EQ(until(ended, 1).back(), R"({"event":"ended"})");
  EXPECT_EQ(budget->Snapshot().held, before);
}

TEST_F(Playback, IndexFailureAndNoRecordings) {
  start();
  conn->Send(play("start", 0));
  EXPECT_EQ(until(ended), (std::vector<std::string>{R"({"event":"ended"})"}));
  failList = true;
  conn->Send(play("start", 0));
  EXPECT_EQ(until(ended, 1),
            (std::vector<std::string>{R"({"event":"error","error":"failed to list segments"})"}));
}

}  // namespace
}  // namespace nvr::api
