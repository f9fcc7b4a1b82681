// The segment index at the size of a recording node: one camera with 30 days
// of 10-second segments (about 260,000 rows) and 64 cameras with one day each,
// in a WAL database file. Prints the query plans of the hot queries first, so
// a run shows that the indexes serve them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvr::Context;
using nvr::Time;
using nvr::models::Segment;
using nvr::models::UUID;

const Time kStart = nvr::ParseTime("2025-01-01T00:00:00Z").value();
constexpr int kDays = 30;
constexpr auto kSegment = 10s;
constexpr int kPerDay = 24 * 3600 / 10;

struct Shared {
  Shared() {
    dir = fs::temp_directory_path() / ("segments-bench-" + std::to_string(::getpid()));
    auto pool = nvr::storage::NewDB(dir / "nvr.db");
    if (!pool) throw std::runtime_error(pool.error().Message());
    if (auto s = nvr::storage::Migrate(Context(), **pool); !s)
      throw std::runtime_error(s.error().Message());
    db = *pool;
    store = nvr::storage::New(db);
    main = addCamera();
    for (int i = 0; i < 64; ++i) others.push_back(addCamera());

    auto t0 = std::chrono::steady_clock::now();
    int64_t rows = 0;
    for (int i = 0; i < kDays * kPerDay; ++i, ++rows) insert(main, kStart + i * kSegment);
    for (const UUID& cam : others)
      for (int i = 0; i < kPerDay; ++i, ++rows)
        insert(cam, kStart + (kDays - 1) * 24h + i * kSegment);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("inserted %lld rows in %.1f s: %.0f rows/s (one CreateSegment each)\n",
                static_cast<long long>(rows), secs, double(rows) / secs);
    explain("list one hour and timeline",
            "SELECT id FROM segments WHERE camera_id = ? AND start_time < ? AND start_time >= ? "
            "AND end_time > ? ORDER BY start_time ASC",
            4);
    explain("list from",
            "SELECT id FROM segments INDEXED BY idx_segments_camera_start WHERE camera_id = ? "
            "AND start_time >= ? AND end_time > ? ORDER BY start_time ASC",
            3);
    explain("delete by age",
            "SELECT id FROM segments WHERE end_time < ? ORDER BY end_time ASC LIMIT 500", 1);
    explain("delete by path",
            "SELECT id FROM segments WHERE storage_path = ? ORDER BY start_time ASC", 1);
    explain("range end", "SELECT id FROM segments WHERE camera_id = ? ORDER BY end_time DESC", 1);
  }
  ~Shared() {
    store.reset();
    db->Close();
    fs::remove_all(dir);
  }

  UUID addCamera() {
    UUID id = UUID::New();
    if (!db->Exec(Context(), "INSERT INTO cameras (id, name) VALUES (?, 'bench')", {id.String()}))
      throw std::runtime_error("insert camera");
    return id;
  }
  void insert(const UUID& cam, Time start) {
    Segment s;
    s.CameraID = cam;
    s.StartTime = start;
    s.EndTime = start + kSegment;
    s.StorageKey = cam.String() + "/2025-01-01/" + std::to_string(nvr::UnixMillis(start)) + ".mp4";
    s.FileSize = 5'000'000;
    s.StoragePath = "/mnt/disk1";
    if (auto st = store->CreateSegment(Context(), s); !st)
      throw std::runtime_error(st.error().Message());
  }
  void explain(const char* name, const std::string& sql, int placeholders) {
    std::printf("plan of %s:\n", name);
    // The plan does not depend on the values.
    nvr::storage::Args args(size_t(placeholders), nvr::storage::Arg("x"));
    auto st =
        db->Query(Context(), "EXPLAIN QUERY PLAN " + sql, args, [](const nvr::storage::Row& r) {
          std::printf("  %s\n", r.Text(3).c_str());
          return nvr::Ok();
        });
    if (!st) std::printf("  (%s)\n", st.error().Message().c_str());
  }

  fs::path dir;
  std::shared_ptr<nvr::storage::Pool> db;
  std::unique_ptr<nvr::storage::Storage> store;
  UUID main;
  std::vector<UUID> others;
};

Shared& shared() {
  static Shared s;
  return s;
}

void BM_ListOneHour(benchmark::State& state) {
  Shared& s = shared();
  Time from = kStart + 15 * 24h + 5h;
  for (auto _ : state) {
    auto list = s.store->ListSegments(Context(), s.main, from, from + 1h, 5000);
    if (!list || list->size() < 360) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListOneHour)->Unit(benchmark::kMillisecond);

// The archive's paging: 100 segments from the middle of the 30 days, with
// about 130,000 later rows of the camera.
void BM_ListFromMiddle(benchmark::State& state) {
  Shared& s = shared();
  Time from = kStart + 15 * 24h + 5h + 3s;
  for (auto _ : state) {
    auto page = s.store->ListSegmentsFrom(Context(), s.main, from, 100);
    if (!page || page->size() != 100 || page->front().EndTime <= from)
      state.SkipWithError("list from failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListFromMiddle)->Unit(benchmark::kMillisecond);

void BM_Timeline(benchmark::State& state) {
  Shared& s = shared();
  auto window = std::chrono::hours(state.range(0));
  Time to = kStart + kDays * 24h;
  for (auto _ : state) {
    auto spans = s.store->Timeline(Context(), s.main, to - window, to, 2s);
    if (!spans || spans->size() != 1) state.SkipWithError("timeline failed");
    benchmark::DoNotOptimize(spans);
  }
}
BENCHMARK(BM_Timeline)->Arg(24)->Arg(24 * 30)->Unit(benchmark::kMillisecond);

void BM_TimelineOf64Cameras(benchmark::State& state) {
  Shared& s = shared();
  Time to = kStart + kDays * 24h;
  for (auto _ : state) {
    for (const UUID& cam : s.others) {
      auto spans = s.store->Timeline(Context(), cam, to - 24h, to, 2s);
      benchmark::DoNotOptimize(spans);
    }
  }
}
BENCHMARK(BM_TimelineOf64Cameras)->Unit(benchmark::kMillisecond);

// Deletes the oldest remaining day of the 30-day camera, one day per
// iteration (the data runs out after a few iterations; they are capped).
void BM_DeleteOldestDay(benchmark::State& state) {
  Shared& s = shared();
  int day = 0;
  for (auto _ : state) {
    auto n = s.store->DeleteSegmentsBefore(Context(), kStart + (++day) * 24h, {});
    // The row that ends exactly at the cutoff stays for the next day.
    if (n.Err || n.Count < kPerDay - 1 || n.Count > kPerDay) state.SkipWithError("delete failed");
  }
}
BENCHMARK(BM_DeleteOldestDay)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
