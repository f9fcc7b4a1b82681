/*
 * Looks for recorded segment files that have no row in the index and either gives them one or
 * deletes them. The walk goes from camera directory to date directory to file, and takes the
 * camera, the day and the start time from the names alone. For each day the files on disk are
 * compared with the keys in the index; what is left is read in full to find how long its video
 * runs. A file with video gets a row. One without video, or whose camera no longer exists, is
 * removed, and other failures leave the file where it is.
 */
#include "server/internal/storage/unindexed_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include "server/internal/storage/db.h"
#include "server/platform/fmp4/fmp4.h"

namespace nvr::storage {

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// A row starts when its file was opened, the instant its name holds; the keys of a day are
// read with this much on either side.
constexpr hours kKeyWindowMargin{1};

// A file on disk that may lack a row. The key is what the index is searched for; the full path is
// for reading and deleting.
struct candidate {
  std::string key;  // relative to the storage path
  std::string full;
  Time start;
  int64_t size = 0;
};

// The lower-case text form only: that is the form a key is built with.
std::optional<models::UUID> cameraOf(const std::string& name) {
  // Parsing alone is not enough, as a text in another form could name the same id. Comparing with
  // String() lets through just the form that matches the stored keys.
  auto id = models::UUID::Parse(name);
  if (!id || id->String() != name) return std::nullopt;
  return id;
}

// Accepts a plain date such as 2025-01-02 and gives its midnight in UTC. The length check keeps
// longer names out, and ParseTime refuses dates that do not exist.
std::optional<Time> dayOf(const std::string& name) {
  if (name.size() != 10) return std::nullopt;
  auto t = ParseTime(name + "T00:00:00Z");
  if (!t) return std::nullopt;
  return *t;
}

// The name is the start in Unix milliseconds: 1735689600000.mp4 gives 2025-01-01T00:00:00Z. The
// digits have to fill the whole name before the extension, so ".mp4", "12a.mp4", a negative number
// and one too large for 64 bits are all refused.
std::optional<Time> startOf(const std::string& name) {
  constexpr std::string_view kExt = ".mp4";
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  std::string_view digits(name.data(), name.size() - kExt.size());
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms < 0) return std::nullopt;
  return FromUnixMillis(ms);
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::vector<uint8_t>> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, errnoText(errno)));
  std::vector<uint8_t> out;
  uint8_t buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; the same read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, errnoText(err)));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The duration of the video of a whole segment file, or why it is none.
Result<std::chrono::nanoseconds> videoDuration(std::span<const uint8_t> file) {
  auto init = fmp4::ParseInit(file);
  if (!init) return Fail(init.error());
  // The first H.264 or H.265 track counts; other tracks play no part in the duration.
  const fmp4::Track* video = nullptr;
  for (const fmp4::Track& t : init->tracks) {
    if (std::holds_alternative<fmp4::H264>(t.codec) ||
        std::holds_alternative<fmp4::H265>(t.codec)) {
      video = &t;
      break;
    }
  }
  // A timescale of 0 is refused here because the result is divided by it.
  if (video == nullptr || video->timescale == 0) return Fail("no video track");
  auto fragments = fmp4::ParseFragments(file, *init);
  if (!fragments) return Fail(fragments.error());
  uint64_t ticks = 0;
  for (const fmp4::Fragment& f : *fragments) {
    for (const fmp4::TrackFragment& traf : f.trafs) {
      if (traf.track_id != video->id) continue;
      for (const fmp4::Sample& s : traf.samples) ticks += s.duration;
    }
  }
  if (ticks == 0) return Fail("no video samples");
  // A file cut short ends inside a box, which the parsers refuse; what they accept is whole.
  constexpr uint64_t kNanos = 1'000'000'000;
  // Whole seconds and the rest are converted separately, since ticks times a billion would
  // overflow 64 bits in a long recording. 135000 ticks at 90000 per second give 1 second plus
  // 45000 * 1e9 / 90000, which is 1.5 seconds.
  return std::chrono::nanoseconds(int64_t(ticks / video->timescale * kNanos +
                                          ticks % video->timescale * kNanos / video->timescale));
}

// Needs the extended code, because the primary one is the same for all constraint failures. An
// error without a SQLite code gives false, so the file is kept.
bool cameraIsGone(const Error& err) {
  const SQLiteCode* code = err.Payload<SQLiteCode>();
  return code != nullptr && code->extended == SQLITE_CONSTRAINT_FOREIGNKEY;
}

// One walk over one storage path, adding up its counts in found_. It holds references to the
// context, the index and the log, which have to outlive it.
class pathCheck {
 public:
  pathCheck(const Context& ctx, const std::string& storagePath, SegmentFileIndex& index,
            Time before, log::Logger& log)
      : ctx_(ctx), path_(storagePath), index_(index), before_(before), log_(log) {}

  UnindexedFiles Run() {
    for (const std::string& cam : subdirectories(path_)) {
      // A cancelled context ends the walk early, and the counts gathered so far are still
      // returned.
      if (ctx_.Done()) break;
      auto id = cameraOf(cam);
      if (!id) continue;
      for (const std::string& day : subdirectories(path_ / cam)) {
        if (ctx_.Done()) break;
        if (auto date = dayOf(day)) checkDay(*id, cam + "/" + day, *date);
      }
    }
    return found_;
  }

 private:
  // The names of the directories in `dir` (symbolic links left out).
  std::vector<std::string> subdirectories(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // is_directory follows links, so links are excluded separately; the walk does not leave the
      // storage path through one.
      if (it->is_directory(ec) && !it->is_symlink(ec))
        out.push_back(it->path().filename().string());
    }
    if (ec)
      log_.Warn("retention: list segment files",
                {{"err", Error(ec.message())}, {"path", dir.string()}});
    return out;
  }

  // A file is touched only after both index reads have succeeded. If one fails the day is skipped,
  // because indexed files would otherwise look as if they had no row.
  void checkDay(const models::UUID& camera, const std::string& dir, Time day) {
    std::vector<candidate> files = listDay(dir);
    if (files.empty()) return;
    // For January 2 this reads the keys from January 1, 23:00 to January 3, 01:00, so a row that
    // starts slightly off its file's name is still found.
    auto keys = index_.SegmentKeysStartingIn(ctx_, camera, day - kKeyWindowMargin,
                                             day + hours(24) + kKeyWindowMargin);
    if (!keys) {
      log_.Warn("retention: read segment keys", {{"err", keys.error()}, {"path", path_}});
      return;
    }
    std::set<std::string> indexed(keys->begin(), keys->end());
    std::vector<std::string> unlisted;
    for (const candidate& c : files) {
      if (!indexed.contains(c.key)) unlisted.push_back(c.key);
    }
    // Rows that start far from their name's time are rare, but must not lose their file.
    auto elsewhere = index_.SegmentKeysAmong(ctx_, camera, unlisted);
    if (!elsewhere) {
      log_.Warn("retention: read segment keys", {{"err", elsewhere.error()}, {"path", path_}});
      return;
    }
    indexed.insert(elsewhere->begin(), elsewhere->end());
    for (const candidate& c : files) {
      // Returning here also skips the removal of the directory. That removal needs no check of its
      // own, since rmdir fails on a directory that still holds something.
      if (ctx_.Done()) return;
      if (!indexed.contains(c.key)) checkFile(camera, c);
    }
    // A date directory goes with its last file, as retention's deletions take it.
    ::rmdir((path_ / dir).c_str());
  }

  std::vector<candidate> listDay(const std::string& dir) {
    std::vector<candidate> out;
    std::error_code ec;
    fs::directory_iterator it(path_ / dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& f = *it;
      std::string name = f.path().filename().string();
      auto start = startOf(name);
      if (!start) continue;
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link is not a regular file and is passed
      // over.
      if (::lstat(f.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      Time changed = Time(std::chrono::duration_cast<Time::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // Both times must lie before the limit. The start time alone would let in a file that was
      // opened earlier but is still being written.
      if (changed >= before_ || *start >= before_) continue;  // this run's
      out.push_back({dir + "/" + name, f.path().string(), *start, int64_t(st.st_size)});
    }
    if (ec)
      log_.Warn("retention: list segment files", {{"err", Error(ec.message())}, {"path", dir}});
    return out;
  }

  void checkFile(const models::UUID& camera, const candidate& c) {
    auto data = readWhole(c.full);
    // A failed read says nothing about the content, so the file is neither deleted nor counted.
    if (!data) {
      log_.Warn("retention: read segment file", {{"err", data.error()}, {"key", c.key}});
      return;
    }
    auto duration = videoDuration(*data);
    if (!duration) {
      remove(c, duration.error().Message());
      return;
    }
    // The end is the start from the name plus the measured duration, and the size is the number of
    // bytes actually read.
    models::Segment row{.CameraID = camera,
                        .StartTime = c.start,
                        .EndTime = c.start + *duration,
                        .StorageKey = c.key,
                        .FileSize = int64_t(data->size()),
                        .StoragePath = path_.string()};
    Status st = index_.CreateSegment(ctx_, row);
    if (st) {
      ++found_.indexed;
      log_.Info("retention: indexed segment file without a row",
                {{"key", c.key}, {"start", row.StartTime}, {"end", row.EndTime}});
      return;
    }
    // Without its camera the row can't be stored, so the file is deleted. Other errors may pass,
    // and the file is counted as left.
    if (cameraIsGone(st.error())) {
      remove(c, "camera not found");
      return;
    }
    ++found_.left;
    found_.leftBytes += row.FileSize;
    log_.Warn("retention: cannot index segment file", {{"err", st.error()}, {"key", c.key}});
  }

  void remove(const candidate& c, std::string_view reason) {
    // The counts go up only after the file is really gone; a failed unlink is logged and nothing
    // more.
    if (::unlink(c.full.c_str()) != 0) {
      log_.Warn("retention: delete file", {{"err", Error(errnoText(errno))}, {"key", c.key}});
      return;
    }
    ++found_.removed;
    found_.removedBytes += c.size;
    log_.Warn("retention: removed segment file without a row",
              {{"key", c.key}, {"size", c.size}, {"reason", reason}});
  }

  const Context& ctx_;
  const fs::path path_;
  SegmentFileIndex& index_;
  const Time before_;
  log::Logger& log_;
  UnindexedFiles found_;
};

}  // namespace

UnindexedFiles CheckUnindexedFiles(const Context& ctx, const std::string& storagePath,
                                   SegmentFileIndex& index, Time before, log::Logger& log) {
  return pathCheck(ctx, storagePath, index, before, log).Run();
}

}  // namespace nvr::storage
