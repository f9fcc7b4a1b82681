/*
 * Stores each segment as a plain file under one of several storage paths and finds it again by
 * trying those paths in list order, since nothing here records which path a key went to. Create
 * picks a path, makes the directories and hands the open descriptor to a writer; Open does the
 * same with a reader, and both close it themselves. Calls work on a copy of the path list, so disk
 * work runs without the lock and an edit of the list affects later calls only. A writer starts
 * with direct writes where the file system takes them and changes to ordinary ones for good at its
 * first Seek or at Close.
 */
#include "server/internal/storage/file_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "server/internal/storage/direct_append.h"
#include "server/internal/storage/gather_write.h"

namespace nvr::storage {

namespace {

// Both modes are still narrowed by the process umask: 0640 stays 0640 under 022 but becomes 0600
// under 077.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

Error errnoError(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

// The errno has to be passed in by value, since a cleanup call such as close may change it before
// the message is built. ENOSPC and EDQUOT share one cause, so a caller can test for ErrNoSpace by
// identity while the text still names the operation and the path.
Error pathError(std::string_view op, const std::string& path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path, errnoError(err).Message());
  // A full disk is a state of the store that recording reports, not a fault of one file.
  if (err == ENOSPC || err == EDQUOT) return Error::Wrapping(std::move(message), ErrNoSpace);
  return Error::Wrapping(std::move(message), errnoError(err));
}

// A key names a file below a storage path only when it is relative and stays below it.
bool keyIsSafe(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // Compares whole segments, so "cam/../x" is refused while "a..b" passes. After the last segment
  // `end` is key.size() and `start` becomes one more, which ends the loop; `<=` also lets the
  // empty piece after a trailing "/" go through the same check.
  while (start <= key.size()) {
    size_t end = std::min(key.find('/', start), key.size());
    if (key.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Text join on purpose: std::filesystem's `base / "/abs"` would replace the base.
std::string join(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Both "/" and "." give themselves back,
// which is how makeDirs knows that it has run out of parents.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with our directory mode; gives the errno of the first failure, 0 on success.
int makeDirs(const std::string& dir) {
  // Tries the deepest directory first, so parents are visited only when one is missing (ENOENT).
  if (::mkdir(dir.c_str(), kDirMode) == 0) return 0;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // EEXIST is also what mkdir says when a plain file has the name, so the type is checked. stat
    // follows links, so a link to a directory counts as one.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  if (err != ENOENT) return err;
  std::string parent = dirOf(dir);
  if (parent == dir) return err;
  if (int perr = makeDirs(parent); perr != 0) return perr;
  // Another thread may have made the directory since the first attempt; EEXIST is then as good as
  // success.
  if (::mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST) return 0;
  return errno;
}

// absolute + lexically_normal, without a trailing "/" except on "/".
std::optional<std::string> cleanAbsolute(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return std::nullopt;
  // Works on the text alone and resolves no links: "/s/cam/.." becomes "/s/" and then "/s".
  // DeleteAll compares such texts, so both sides must have lost their trailing slash.
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Writes past the page cache while the file only grows (DirectAppender); a
// seek, or a file system without direct writes, puts it back on ordinary ones.
class LocalFileWriter final : public FileWriter {
 public:
  LocalFileWriter(int fd, std::string path, bool direct) : fd_(fd), path_(std::move(path)) {
    if (direct) appender_.emplace(fd_);
  }
  // A writer dropped without Close or Remove leaves its file in place, with no fsync.
  ~LocalFileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    return WriteGather(std::span(&data, 1));
  }

  Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    if (fd_ < 0) return Fail(Errorf("write {}: file already closed", path_));
    // The appender reports only an errno, so on success the count is the sum of the pieces.
    if (appender_) {
      if (int err = appender_->Append(pieces); err != 0) return Fail(pathError("write", path_, err));
      size_t total = 0;
      for (auto piece : pieces) total += piece.size();
      return total;
    }
    auto written = WriteGathered(
        pieces, [fd = fd_](const iovec* iov, int count) { return ::writev(fd, iov, count); });
    if (written.err != 0) return Fail(pathError("write", path_, written.err));
    return written.bytes;
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return Fail(Errorf("seek {}: file already closed", path_));
    // Must come before lseek: bytes the appender still holds belong at the old position. Even a
    // Seek that moves nothing ends direct writing.
    if (auto st = leaveDirect(); !st) return Fail(st.error());
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return Fail(pathError("seek", path_, errno));
    return int64_t(pos);
  }

  Result<int64_t> Close() override {
    if (fd_ < 0) return Fail(Errorf("close {}: file already closed", path_));
    auto finished = leaveDirect();
    // From here the descriptor is owned by this call alone, so the destructor cannot close it
    // twice and a second Close gets an error. The appender writes through it, so it has to finish
    // first.
    int fd = std::exchange(fd_, -1);
    if (!finished || ::fsync(fd) != 0) {
      // After a failed write or fsync the file's contents are unknown: the segment is abandoned.
      int err = errno;
      ::close(fd);
      ::unlink(path_.c_str());
      if (!finished) return Fail(finished.error());
      return Fail(pathError("sync", path_, err));
    }
    // The size is asked of the file and not counted from the writes, because a write after a Seek
    // back may replace bytes: ten bytes with two of them overwritten are still ten.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(pathError("stat", path_, err));
    }
    if (::close(fd) != 0) return Fail(pathError("close", path_, errno));
    return int64_t(st.st_size);
  }

  void Remove() override {
    // Bytes the appender still holds are not written out first. The unlink happens even after a
    // Close, so a finished file can be discarded too.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
  }

 private:
  // Writes what the appender holds; from then on writes are ordinary ones.
  Status leaveDirect() {
    // Lets Close call this without asking whether direct writing was ever on or a Seek has already
    // ended it.
    if (!appender_) return Ok();
    int err = appender_->Finish();
    appender_.reset();
    if (err != 0) return Fail(pathError("write", path_, err));
    return Ok();
  }

  // -1 once closed; the methods that use the descriptor check for it first.
  int fd_;
  std::string path_;
  std::optional<DirectAppender> appender_;
};

// Size and modification time are a snapshot from the open. Read is not limited by that size, so a
// file that is still growing can give more bytes than Size says.
class LocalFileReader final : public FileReader {
 public:
  LocalFileReader(int fd, std::string path, int64_t size, Time modTime)
      : fd_(fd), path_(std::move(path)), size_(size), modTime_(modTime) {}
  ~LocalFileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return Fail(Errorf("read {}: file already closed", path_));
    // Only a read interrupted by a signal is repeated. A short read is handed on as it is, so a
    // caller that needs a full buffer has to loop.
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Fail(pathError("read", path_, errno));
    }
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return Fail(Errorf("seek {}: file already closed", path_));
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return Fail(pathError("seek", path_, errno));
    return int64_t(pos);
  }

  Status Close() override {
    if (fd_ < 0) return Fail(Errorf("close {}: file already closed", path_));
    if (::close(std::exchange(fd_, -1)) != 0) return Fail(pathError("close", path_, errno));
    return Ok();
  }

  int64_t Size() const override { return size_; }
  Time ModTime() const override { return modTime_; }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
  Time modTime_;
};

}  // namespace

// The cache is kept by reference and must outlive the store.
LocalFileStore::LocalFileStore(log::Logger log, DiskSpaceCache& space)
    : log_(std::move(log)), space_(space) {}

std::vector<std::string> LocalFileStore::Paths() const {
  std::shared_lock lock(pathsMu_);
  return paths_;
}

// Takes the list as given; unlike AddPath it does not drop duplicates.
void LocalFileStore::SetPaths(std::vector<std::string> paths) {
  std::unique_lock lock(pathsMu_);
  paths_ = std::move(paths);
}

bool LocalFileStore::AddPath(std::string path) {
  std::unique_lock lock(pathsMu_);
  if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return false;
  paths_.push_back(std::move(path));
  return true;
}

bool LocalFileStore::RemovePath(std::string_view path) {
  std::unique_lock lock(pathsMu_);
  auto it = std::find(paths_.begin(), paths_.end(), path);
  if (it == paths_.end()) return false;
  paths_.erase(it);
  return true;
}

Result<std::string> LocalFileStore::ChoosePath(const models::UUID&) {
  std::vector<std::string> paths = Paths();
  if (paths.empty()) return Fail(ErrStorageNotConfigured);
  if (paths.size() == 1) return paths.front();
  // The counter moves once per call, not per path tried, so the turn of a full path falls to its
  // successor: with a, b, c and b full, starts 0, 1, 2 give a, c, c. The atomic step gives
  // parallel callers different starts.
  uint64_t start = rrIdx_.fetch_add(1);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[(start + i) % paths.size()];
    auto space = space_.DiskSpace(path);
    // A path whose space cannot be read is passed over like a full one. Exactly kMinFreeBytes free
    // is not enough.
    if (space && space->FreeBytes > kMinFreeBytes) return path;
  }
  return Fail(ErrNoFreeStoragePath);
}

Result<CreatedFile> LocalFileStore::Create(const models::UUID& cameraID, std::string_view key) {
  // Checked before a path is chosen, so a refused key uses up no turn of the rotation.
  if (!keyIsSafe(key)) return Fail(Errorf("invalid segment key {}", Quote(key)));
  auto storagePath = ChoosePath(cameraID);
  if (!storagePath) return Fail(storagePath.error());
  std::string full = join(*storagePath, key);
  std::string dir = dirOf(full);
  if (int err = makeDirs(dir); err != 0) {
    return Fail(Error::Wrapping(fmt::format("mkdir {}: {}", dir, errnoError(err).Message()),
                                errnoError(err)));
  }
  // O_TRUNC without O_EXCL: a file already stored under this key on the chosen path is emptied and
  // written anew. It also lets the second open below succeed if the first one created the file
  // before failing.
  constexpr int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  bool direct = true;
  int fd = ::open(full.c_str(), flags | O_DIRECT, kFileMode);
  if (fd < 0 && errno == EINVAL) {  // a file system without direct writes
    direct = false;
    fd = ::open(full.c_str(), flags, kFileMode);
  }
  if (fd < 0) return Fail(pathError("open", full, errno));
  return CreatedFile{std::make_unique<LocalFileWriter>(fd, full, direct), *storagePath};
}

Result<std::unique_ptr<FileReader>> LocalFileStore::Open(std::string_view key) {
  std::vector<std::string> paths = Paths();
  if (paths.empty()) return Fail(ErrStorageNotConfigured);
  // A refused key falls through to the same "segment not found" error as a missing file.
  if (keyIsSafe(key)) {
    for (const std::string& base : paths) {
      std::string full = join(base, key);
      int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // Only a missing file sends the search on to the next path. Any other failure, such as a
        // permission error, is returned, so a file that exists but cannot be opened is not
        // reported as missing.
        if (errno == ENOENT) continue;
        return Fail(pathError("open", full, errno));
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Fail(pathError("stat", full, err));
      }
      Time modTime = Time(std::chrono::duration_cast<Time::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      return std::make_unique<LocalFileReader>(fd, full, int64_t(st.st_size), modTime);
    }
  }
  return Fail(Error::Wrapping(fmt::format("segment not found: {}", key), ErrFileNotFound));
}

Status LocalFileStore::Delete(std::string_view key) {
  std::vector<std::string> paths = Paths();
  if (paths.empty()) return Fail(ErrStorageNotConfigured);
  if (!keyIsSafe(key)) return Ok();
  for (const std::string& base : paths) {
    std::string full = join(base, key);
    if (::unlink(full.c_str()) != 0) {
      // errno is read here before anything else can change it.
      if (errno == ENOENT) continue;
      int err = errno;
      return Fail(Error::Wrapping(fmt::format("remove {}: {}", full, errnoError(err).Message()),
                                  errnoError(err)));
    }
    // Takes the date directory away after its last file; a directory still in use stays.
    ::rmdir(dirOf(full).c_str());
    // The search ends at the first path that held the key; later paths are not looked at.
    return Ok();
  }
  return Ok();
}

Status LocalFileStore::DeleteAll(std::string_view prefix) {
  std::vector<std::string> paths = Paths();
  if (paths.empty()) return Fail(ErrStorageNotConfigured);
  std::vector<std::string> failures;
  for (const std::string& base : paths) {
    auto target = cleanAbsolute(join(base, prefix));
    auto root = cleanAbsolute(base);
    if (!target || !root) continue;
    // The closing slash keeps "/store2" from passing as a path inside "/store".
    std::string inside = *root == "/" ? "/" : *root + "/";
    // The target must lie strictly below the root. With base "/s", the prefix "cam/.." cleans to
    // "/s", which does not start with "/s/", and is skipped without an error. The length test
    // decides only for root "/", where the root itself does start with `inside`.
    if (!target->starts_with(inside) || target->size() <= inside.size()) continue;
    std::error_code ec;
    std::filesystem::remove_all(*target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      Error err =
          Error::Wrapping(fmt::format("remove {}: {}", *target, ec.message()), Error(ec.message()));
      log_.Error("remove dir", {{"err", err}, {"path", *target}});
      // A failure is noted and the loop goes on, so one bad disk does not keep the data on the
      // others.
      failures.push_back(err.Message());
    }
  }
  if (failures.empty()) return Ok();
  return Fail(fmt::format("{}", fmt::join(failures, "\n")));
}

Result<std::vector<StoreStats>> LocalFileStore::Stats() {
  std::vector<StoreStats> out;
  for (const std::string& path : Paths()) {
    auto space = space_.DiskSpace(path);
    // A failed query still yields an entry, so the result lines up with the path list one to one.
    out.push_back(space ? *space : StoreStats{.Path = path, .Status = "error"});
  }
  return out;
}

}  // namespace nvr::storage
