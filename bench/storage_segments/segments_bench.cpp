// The segment index of a node after a month: 64 cameras recording at once
// for 30 days in 10-second segments (about 16.6 million rows), written in the
// order a node writes them, every camera's rows interleaved by time. The
// measures are what a client asks all day: one camera's hour listing (from
// the store and over HTTP), its 24-hour and 30-day timelines, a day view of
// all 64 cameras, a page of the archive, and retention deleting the oldest
// hour (put back after each repetition, so that the next finds it again),
// and the start-up check of a day folder whose files have no row.
//
// Generating the rows takes a minute or two, so the database stays in
// /tmp/nvr-segments-bench/ and is used again by the next run when its layout
// matches; the migrations run on it first, and their time is printed (an
// index rebuilt in place shows there). Delete the folder when done.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "bench/support/api_fixtures.h"
#include "server/internal/api/cluster/peer_client.h"
#include "server/internal/api/recordings/recording_endpoints.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/store.h"
#include "server/internal/storage/unindexed_files.h"
#include "server/platform/http/client.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/server.h"

namespace nvr::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using benchsupport::must;
using models::Segment;
using models::UUID;
using Clock = std::chrono::steady_clock;

const Time kStart = *ParseTime("2025-01-01T00:00:00Z");
constexpr int kCameras = 64;
constexpr int kDays = 30;
constexpr auto kSegment = 10s;
constexpr int kPerHour = 3600 / 10;
const fs::path kDir = "/tmp/nvr-segments-bench";
const fs::path kFile = kDir / "64x30d-10s.db";
constexpr std::string_view kStoragePath = "/mnt/disk1";

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Cameras do not cut their segments at the same instant: each one is offset
// by a fraction of a segment, which also gives the texts their fractions.
Time segmentStart(int camera, int64_t i) {
  return kStart + i * kSegment + camera * std::chrono::milliseconds(150);
}

UUID cameraID(int camera) {
  return *UUID::Parse(fmt::format("{:08x}-0000-4000-8000-000000000000", camera + 1));
}

const char* const kInsert =
    "INSERT INTO segments (id, camera_id, start_time, end_time, storage_key, file_size, "
    "storage_path) VALUES (?, ?, ?, ?, ?, ?, ?)";

void insertRow(storage::Tx& tx, std::optional<int64_t> id, const UUID& cam, Time start,
               int64_t size) {
  must(tx.Exec(Context(), kInsert,
               {id, cam.String(), storage::formatTime(start), storage::formatTime(start + kSegment),
                models::BuildSegmentKey(cam, start), size, std::string(kStoragePath)}));
}

std::string layoutText() {
  return fmt::format("{} cameras, {} days, {} s segments, interleaved", kCameras, kDays,
                     kSegment.count());
}

bool layoutMatches(storage::Pool& db) {
  std::string got;
  Status st = db.Query(Context(), "SELECT layout FROM bench_layout WHERE complete = 1", {},
                       [&](const storage::Row& r) {
                         got = r.Text(0);
                         return Ok();
                       });
  return st && got == layoutText();
}

// Writes every row in one transaction per hour of recording, in time order
// across the cameras, through one cached statement. The schema stops where it
// was when the file was made: the next Migrate brings it up to date in place.
void generate(storage::Pool& db) {
  must(storage::Migrate(Context(), db));
  must(db.Exec(Context(), "CREATE TABLE bench_layout (layout TEXT NOT NULL, complete INTEGER)"));
  must(db.Exec(Context(), "INSERT INTO bench_layout VALUES (?, 0)", {layoutText()}));
  for (int c = 0; c < kCameras; ++c) {
    must(db.Exec(Context(), "INSERT INTO cameras (id, name) VALUES (?, ?)",
                 {cameraID(c).String(), fmt::format("cam{:02}", c)}));
  }
  auto t0 = Clock::now();
  const int64_t perCamera = int64_t(kDays) * 24 * kPerHour;
  for (int64_t i = 0; i < perCamera; i += kPerHour) {
    auto tx = must(db.Begin(Context()));
    for (int64_t j = i; j < i + kPerHour; ++j) {
      for (int c = 0; c < kCameras; ++c) {
        insertRow(*tx, std::nullopt, cameraID(c), segmentStart(c, j), 5'000'000 + j % 1000);
      }
    }
    must(tx->Commit());
  }
  double secs = secondsSince(t0);
  int64_t rows = perCamera * kCameras;
  std::printf("generated %lld rows in %.1f s: %.0f rows/s\n", static_cast<long long>(rows), secs,
              double(rows) / secs);
  must(db.Exec(Context(), "UPDATE bench_layout SET complete = 1"));
}

std::shared_ptr<storage::Pool> openDatabase() {
  fs::create_directories(kDir);
  if (fs::exists(kFile)) {
    auto db = must(storage::NewDB(kFile));
    if (layoutMatches(*db)) {
      std::printf("using %s (%s)\n", kFile.c_str(), layoutText().c_str());
      return db;
    }
    db->Close();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(kFile.string() + suffix);
  }
  std::printf("generating %s (%s)\n", kFile.c_str(), layoutText().c_str());
  auto db = must(storage::NewDB(kFile));
  generate(*db);
  return db;
}

void explain(storage::Pool& db, const char* name, const std::string& sql, int placeholders) {
  std::printf("plan of %s:\n", name);
  // The plan does not depend on the values.
  storage::Args args(size_t(placeholders), storage::Arg("x"));
  auto st = db.Query(Context(), "EXPLAIN QUERY PLAN " + sql, args, [](const storage::Row& r) {
    std::printf("  %s\n", r.Text(3).c_str());
    return Ok();
  });
  if (!st) std::printf("  (%s)\n", st.error().Message().c_str());
}

struct Shared {
  Shared() {
    db = openDatabase();
    auto t0 = Clock::now();
    must(storage::Migrate(Context(), *db));
    std::printf("migrations on %s: %.1f s\n", kFile.filename().c_str(), secondsSince(t0));
    store = storage::New(db);
    explain(*db, "list one hour",
            "SELECT id, camera_id, start_time, end_time, storage_key, file_size FROM segments "
            "WHERE camera_id = ? AND start_time < ? AND start_time >= ? AND end_time > ? "
            "ORDER BY start_time ASC",
            4);
    explain(*db, "timeline",
            "SELECT start_time, end_time FROM segments WHERE camera_id = ? AND start_time < ? "
            "AND start_time >= ? AND end_time > ? ORDER BY start_time ASC",
            4);
    explain(*db, "list from",
            "SELECT id FROM segments INDEXED BY idx_segments_camera_start WHERE camera_id = ? "
            "AND start_time >= ? AND end_time > ? ORDER BY start_time ASC",
            3);
    explain(*db, "delete by age",
            "SELECT id FROM segments WHERE end_time < ? ORDER BY end_time ASC LIMIT 500", 1);
    explain(*db, "keys among",
            "SELECT storage_key FROM segments WHERE camera_id = ? AND storage_key IN "
            "(SELECT value FROM json_each(?))",
            2);
    explain(*db, "range end", "SELECT id FROM segments WHERE camera_id = ? ORDER BY end_time DESC",
            1);

    rec->segments = store.get();
    auto mux = std::make_shared<http::Mux>();
    mux->Handle("GET /internal/segments", [r = rec](http::ResponseWriter& w, http::Request& q) {
      r->internalListSegments(w, q);
    });
    srv = std::make_unique<http::Server>(
        rt, http::ServerOptions{.addr = "127.0.0.1:0",
                                .handler = [mux](http::ResponseWriter& w, http::Request& r) {
                                  mux->ServeHTTP(w, r);
                                }});
    must(srv->Start());
    url = fmt::format("http://127.0.0.1:{}", srv->WaitBound(5s).value_or(0));
    client = std::make_unique<http::Client>(rt, internalClientOptions());
  }
  ~Shared() {
    client.reset();
    srv->Stop();
    rt.Stop();
    store.reset();
    db->Close();
  }

  net::Runtime rt{2};
  std::shared_ptr<storage::Pool> db;
  std::unique_ptr<storage::Storage> store;
  std::shared_ptr<recordingHandlers> rec = std::make_shared<recordingHandlers>();
  std::unique_ptr<http::Server> srv;
  std::unique_ptr<http::Client> client;
  std::string url;
};

Shared& shared() {
  static Shared s;
  return s;
}

// A camera in the middle of the interleaving, and an hour in the middle of
// the month.
const UUID kCam = cameraID(kCameras / 2);
const Time kHour = kStart + 15 * 24h + 5h;
const Time kEnd = kStart + kDays * 24h;

void BM_ListOneHour(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) {
    auto list = s.store->ListSegments(Context(), kCam, kHour, kHour + 1h, 5000);
    if (!list || list->size() != kPerHour + 1) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListOneHour)->Unit(benchmark::kMillisecond);

// The same through the node-to-node route: request, query, JSON, reply.
void BM_ListOneHourOverHTTP(benchmark::State& state) {
  Shared& s = shared();
  std::string url = fmt::format("{}/internal/segments?camera_id={}&from={}&to={}", s.url,
                                kCam.String(), FormatRFC3339(kHour), FormatRFC3339(kHour + 1h));
  std::vector<std::byte> buf(64 << 10);
  for (auto _ : state) {
    auto resp = s.client->Do(Context(), http::ClientRequest{.url = url});
    if (!resp || resp->StatusCode() != 200) {
      state.SkipWithError("request failed");
      break;
    }
    int64_t total = 0;
    for (;;) {
      auto n = resp->Body().Read(buf);
      if (!n || *n == 0) break;
      total += int64_t(*n);
    }
    if (total < 360 * 100) state.SkipWithError("short body");
  }
}
// Wall-clock time: the server answers on other threads.
BENCHMARK(BM_ListOneHourOverHTTP)->UseRealTime()->Unit(benchmark::kMillisecond);

// The archive's paging: 100 segments from the middle of the 30 days.
void BM_ListFromMiddle(benchmark::State& state) {
  Shared& s = shared();
  Time from = kHour + 3s;
  for (auto _ : state) {
    auto page = s.store->ListSegmentsFrom(Context(), kCam, from, 100);
    if (!page || page->size() != 100 || page->front().EndTime <= from)
      state.SkipWithError("list from failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListFromMiddle)->Unit(benchmark::kMillisecond);

void BM_Timeline(benchmark::State& state) {
  Shared& s = shared();
  auto window = std::chrono::hours(state.range(0));
  for (auto _ : state) {
    auto spans = s.store->Timeline(Context(), kCam, kEnd - window, kEnd, 2s);
    if (!spans || spans->size() != 1) state.SkipWithError("timeline failed");
    benchmark::DoNotOptimize(spans);
  }
}
BENCHMARK(BM_Timeline)->ArgName("hours")->Arg(24)->Arg(24 * 30)->Unit(benchmark::kMillisecond);

// A day view: the last 24 hours of every camera.
void BM_TimelineOf64Cameras(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) {
    for (int c = 0; c < kCameras; ++c) {
      auto spans = s.store->Timeline(Context(), cameraID(c), kEnd - 24h, kEnd, 2s);
      if (!spans || spans->size() != 1) state.SkipWithError("timeline failed");
      benchmark::DoNotOptimize(spans);
    }
  }
}
BENCHMARK(BM_TimelineOf64Cameras)->Unit(benchmark::kMillisecond);

// Retention's age rule over the oldest hour of every camera; the rows go back
// with their ids, untimed, so that every repetition deletes the same hour.
void BM_DeleteOldestHour(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) {
    std::vector<Segment> deleted;
    auto n = s.store->DeleteSegmentsBefore(
        Context(), kStart + 1h + kSegment, [&](const std::vector<Segment>& batch) {
          deleted.insert(deleted.end(), batch.begin(), batch.end());
          return Ok();
        });
    state.PauseTiming();
    if (n.Err || n.Count != kCameras * kPerHour) state.SkipWithError("delete failed");
    auto tx = must(s.db->Begin(Context()));
    for (const Segment& seg : deleted) {
      insertRow(*tx, seg.ID, seg.CameraID, seg.StartTime, seg.FileSize);
    }
    must(tx->Commit());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteOldestHour)->Iterations(5)->Unit(benchmark::kMillisecond);

// Start-up after the index was put back from a day-old backup: one camera's
// day folder just after the month, a file every 10 s, none with a row. The
// files are empty (killed before their first write), so the check removes them
// and leaves the index as it is; they are made again, untimed, for every
// repetition.
void BM_CheckDayOfFilesWithoutRows(benchmark::State& state) {
  Shared& s = shared();
  const fs::path root = kDir / "unindexed-files";
  const int64_t files = state.range(0);
  log::Logger log;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    for (int64_t i = 0; i < files; ++i) {
      fs::path p = root / models::BuildSegmentKey(kCam, kEnd + i * kSegment);
      fs::create_directories(p.parent_path());
      std::FILE* f = std::fopen(p.c_str(), "w");
      if (f == nullptr) throw std::runtime_error("create " + p.string());
      std::fclose(f);
    }
    // Every file is older than the run whose start the check is given.
    Time before =
        std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()) + 1s;
    state.ResumeTiming();
    storage::UnindexedFiles found =
        storage::CheckUnindexedFiles(Context(), root.string(), *s.store, before, log);
    if (found.removed != files) state.SkipWithError("check failed");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CheckDayOfFilesWithoutRows)
    ->ArgName("files")
    ->Arg(8640)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nvr::api

BENCHMARK_MAIN();
