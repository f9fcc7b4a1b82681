/*
 * Appends log lines to one open descriptor and, when a line would not fit, renames the file aside
 * and opens a new one. The writer's side runs under mu_; finished backups pass through jobs_,
 * under jobsMu_, to a worker that compresses each one and then prunes the directory. rotateLocked
 * takes jobsMu_ while holding mu_, so code holding jobsMu_ must not take mu_. Compression and
 * pruning hold neither lock, so writers do not wait for them.
 */
#include "server/platform/logfile/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace nvr::logfile {
namespace fs = std::filesystem;
namespace {

// The default argument reads errno at the moment of the call, so build the error before any
// cleanup call that may change errno.
Error sysError(std::string_view op, const fs::path& p, int err = errno) {
  return Errorf("{} {}: {}", op, p.string(), std::strerror(err));
}

// "2024-05-01T12-00-05.250" in UTC.
std::string stampText(Time t) {
  // For example, 1714564805250 ms splits into 1714564805 s and 250 ms, giving
  // "2024-05-01T12-00-05.250".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
}

// The inverse of stampText for a whole backup name "<stem>-<stamp><ext>[.gz]".
std::optional<Time> parseBackupName(std::string_view name, std::string_view stem,
                                    std::string_view ext) {
  if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") name.remove_suffix(3);
  if (!name.starts_with(stem) || !name.ends_with(ext)) return std::nullopt;
  // "nvr-2024-05-01T12-00-05.000.log.gz" leaves "-2024-05-01T12-00-05.000" here. The live
  // "nvr.log" leaves nothing and fails the length test below, which keeps prune() from deleting
  // it.
  name = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  // -YYYY-MM-DDTHH-MM-SS.mmm
  constexpr std::string_view kShape = "-dddd-dd-ddTdd-dd-dd.ddd";
  if (name.size() != kShape.size()) return std::nullopt;
  int v[7] = {};
  int field = 0;
  bool inField = false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd') {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      v[field] = v[field] * 10 + (name[i] - '0');
      inField = true;
    } else {
      if (name[i] != kShape[i]) return std::nullopt;
      // Moves on only at a separator that follows digits, so the leading dash does not skip v[0].
      if (inField) ++field;
      inField = false;
    }
  }
  struct tm tm {};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  // timegm reads the fields as UTC, matching gmtime_r in stampText; mktime would shift ages by the
  // local time zone.
  time_t secs = timegm(&tm);
  return Time(std::chrono::seconds(secs) + std::chrono::milliseconds(v[6]));
}

}  // namespace

Status CreateDirectories(const fs::path& dir, mode_t mode) {
  fs::path target = dir.lexically_normal();
  // "a/b/" normalizes with an empty last component. Dropping it makes "b" the leaf, which then
  // gets `mode` and not 0700.
  if (target.has_filename() == false && target.has_parent_path()) target = target.parent_path();
  fs::path prefix;
  for (auto it = target.begin(); it != target.end(); ++it) {
    prefix /= *it;
    if (prefix == prefix.root_path()) continue;
    bool leaf = std::next(it) == target.end();
    // Trying mkdir first and checking afterwards tolerates another process creating the same
    // directory. Existing directories keep their mode.
    if (::mkdir(prefix.c_str(), leaf ? mode : 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a directory is accepted. Something else in the way is
    // reported as ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(sysError("mkdir", prefix, err));
  }
  return Ok();
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(RotateOptions opts) {
  if (auto st = CreateDirectories(opts.file.parent_path(), opts.dir_mode); !st)
    return Fail(st.error());
  int fd = ::open(opts.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, opts.file_mode);
  if (fd < 0) return Fail(sysError("open", opts.file));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = sysError("stat", opts.file);
    ::close(fd);
    return Fail(e);
  }
  // Bytes left from an earlier run count towards the limit: a 1000-byte file with a limit of 1024
  // rotates on a 50-byte line.
  return std::unique_ptr<RotatingFile>(new RotatingFile(std::move(opts), fd, uint64_t(st.st_size)));
}

RotatingFile::RotatingFile(RotateOptions opts, int fd, uint64_t size)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : Clock::Real()),
      fd_(fd),
      size_(size) {
  worker_.Go(nullptr, "log rotation", [this] {
    // A fault skips the backup at hand (it is taken off the queue first); the
    // worker goes on with the next, and still drains the queue on Close.
    while (!Guarded(nullptr, "log rotation", [this] { work(); })) {
    }
  });
}

// Joins the worker before the members it uses are destroyed.
RotatingFile::~RotatingFile() { (void)Close(); }

Result<size_t> RotatingFile::Write(std::span<const char> line) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  // A line longer than max_bytes still goes whole into the fresh file.
  if (size_ > 0 && size_ + line.size() > opts_.max_bytes) {
    if (auto st = rotateLocked(); !st) return Fail(st.error());
  }
  // The descriptor is missing when an earlier reopen failed. Trying again on each write lets
  // logging resume once the cause is gone.
  if (fd_ < 0) {
    if (auto st = openLocked(); !st) return Fail(st.error());
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again; a short write
      // continues from `done`.
      if (errno == EINTR) continue;
      return Fail(sysError("write", opts_.file));
    }
    done += size_t(n);
  }
  size_ += done;
  return done;
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  return rotateLocked();
}

Status RotatingFile::openLocked() {
  fd_ = ::open(opts_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, opts_.file_mode);
  if (fd_ < 0) return Fail(sysError("open", opts_.file));
  struct stat st {};
  // If the size cannot be read, counting starts at 0 and logging goes on.
  size_ = ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  return Ok();
}

fs::path RotatingFile::backupNameLocked() {
  Time t = std::chrono::time_point_cast<std::chrono::milliseconds>(clock_.Now());
  // Names carry milliseconds, so a second rotation within one, or a clock set back, takes the next
  // free stamp and order is kept.
  if (t <= lastBackup_) t = lastBackup_ + std::chrono::milliseconds(1);
  const std::string stem = opts_.file.stem().string(), ext = opts_.file.extension().string();
  for (;; t += std::chrono::milliseconds(1)) {
    fs::path p = opts_.file.parent_path() / fmt::format("{}-{}{}", stem, stampText(t), ext);
    std::error_code ec;
    // rename would silently replace an existing file. lastBackup_ does not survive a restart, so
    // the disk is checked as well, in both forms, since the worker may have compressed a backup
    // already.
    if (!fs::exists(p, ec) && !fs::exists(p.string() + ".gz", ec)) {
      lastBackup_ = t;
      return p;
    }
  }
}

Status RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Renaming first and reopening is safe: nobody else holds the file open.
  fs::path backup = backupNameLocked();
  if (::rename(opts_.file.c_str(), backup.c_str()) != 0) {
    // The error is built before openLocked can change errno. Reopening the old file lets later
    // writes continue, and the next one that does not fit tries to rotate again.
    Error e = sysError("rename", opts_.file);
    (void)openLocked();
    return Fail(e);
  }
  // The backup is queued even if this fails, so it is still compressed and counted.
  auto st = openLocked();
  {
    std::lock_guard jl(jobsMu_);
    jobs_.push_back(std::move(backup));
  }
  jobsCv_.notify_one();
  return st;
}

Status RotatingFile::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  {
    std::lock_guard jl(jobsMu_);
    // Set under jobsMu_ so the worker cannot miss it between testing its condition and going to
    // sleep. mu_ is free by now, so late writers return at once while the queue drains.
    stopping_ = true;
  }
  jobsCv_.notify_one();
  worker_.Join();
  return Ok();
}

void RotatingFile::work() {
  for (;;) {
    fs::path job;
    {
      std::unique_lock jl(jobsMu_);
      jobsCv_.wait(jl, [&] { return stopping_ || !jobs_.empty(); });
      // Pending backups are still compressed on Close, so none is left behind.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (opts_.compress) compress(job);
    prune();
  }
}

// X.log -> X.log.gz.tmp -> fsync -> X.log.gz, then X.log goes. A failure
// leaves the uncompressed backup in place, which is still counted and pruned.
void RotatingFile::compress(const fs::path& backup) {
  const fs::path tmp = backup.string() + ".gz.tmp", done = backup.string() + ".gz";
  int in = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  // The file can be gone already: prune() also sees backups still waiting in the queue and may
  // have removed this one.
  if (in < 0) return;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts_.file_mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = false;
  // gzclose closes the descriptor it was given. The duplicate leaves `out` open for the fsync,
  // which has to come after gzclose writes the last data.
  int gzFd = ::dup(out);
  if (gzFile gz = gzFd >= 0 ? gzdopen(gzFd, "wb6") : nullptr) {
    ok = true;
    std::vector<char> buf(64 << 10);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (gzwrite(gz, buf.data(), unsigned(n)) != int(n)) {
        ok = false;
        break;
      }
    }
    // gzclose comes first in the condition so that it runs after a failed copy too.
    ok = gzclose(gz) == Z_OK && ok;
  } else if (gzFd >= 0) {
    ::close(gzFd);
  }
  // The data must be on disk before the rename, or a crash could leave a final name on an
  // incomplete archive after the original is gone.
  ok = ok && ::fsync(out) == 0;
  ::close(out);
  ::close(in);
  if (ok && ::rename(tmp.c_str(), done.c_str()) == 0) {
    ::unlink(backup.c_str());
  } else {
    ::unlink(tmp.c_str());
  }
}

// Ages come from the names, not from mtimes, which copies and restores change.
void RotatingFile::prune() {
  const std::string stem = opts_.file.stem().string(), ext = opts_.file.extension().string();
  struct Backup {
    Time stamp;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(opts_.file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (auto t = parseBackupName(name, stem, ext)) backups.push_back({*t, entry.path()});
  }
  // Newest first, so the places counted by `kept` go to the most recent backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  // With 168 hours and a clock at May 1 12:00:05, backups stamped before April 24 12:00:05 go.
  const Time cutoff = clock_.Now() - opts_.max_age;
  int kept = 0;
  for (const Backup& b : backups) {
    bool tooOld = opts_.max_age.count() > 0 && b.stamp < cutoff;
    bool tooMany = opts_.max_backups > 0 && kept >= opts_.max_backups;
    if (tooOld || tooMany) {
      fs::remove(b.path, ec);
    } else {
      ++kept;
    }
  }
}

}  // namespace nvr::logfile
