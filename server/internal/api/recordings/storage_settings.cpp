/*
 * Serves a node's storage paths, disks, retention limits and RTSP advertise address over HTTP,
 * with helpers that normalise paths and audit changes. A handler that changes something validates
 * the request, makes and persists the change, audits it and then answers. Paths are brought to one
 * absolute spelling before they are compared or added, so the same directory is not listed twice
 * under two spellings. Changes of the path list hold one lock across the change and its persist,
 * and put the old list back if persisting fails.
 */
#include "server/internal/api/recordings/storage_settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/http/body_fields.h"
#include "server/internal/storage/disks.h"
#include "server/internal/storage/node_settings.h"
#include "server/pkg/models/json_bounds.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/url_text.h"

namespace nvr::api {

namespace {

// A change of the path list, its persist and its rollback run as one step:
// otherwise two changes at once may persist a list older than the store's,
// which the next start would read back.
std::mutex& pathChangeMu() {
  // A function-local static is built on first use and shared by the whole process, so changes made
  // through different handler objects exclude each other too.
  static std::mutex mu;
  return mu;
}

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Creates the path from the top down: for "/a/b" it tries "/", "/a" and "/a/b". Trying mkdir first
// and accepting EEXIST means that a directory another process creates meanwhile is no error.
// Directories made before a failure stay.
Status mkdirAll(const std::string& dir) {
  std::filesystem::path sofar;
  for (const std::filesystem::path& part : std::filesystem::path(dir)) {
    sofar /= part;
    const std::string p = sofar.string();
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted as a directory.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a directory is in the way, which ENOTDIR says
    // more clearly.
    return Fail(errnoError("mkdir", p, err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

// Proves that the directory takes writes by creating, filling and removing a small file in it,
// which also catches a read-only mount that permission bits would not show.
Status writeTest(const std::string& dir) {
  const std::string file = dir + "/" + std::string(kWriteTestFile);
  // A file left by an interrupted test would make the exclusive create below fail, so it is
  // removed first; ENOENT is the usual case.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Fail(errnoError("remove", file, errno));
  }
  // O_EXCL and O_NOFOLLOW make the open succeed only on a newly created file, never through a file
  // or link already at that name.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(errnoError("open", file, errno));
  constexpr std::string_view kContent = "ok";
  bool written = ::write(fd, kContent.data(), kContent.size()) == ssize_t(kContent.size());
  int writeErr = errno;
  // The result of close counts too, since some file systems, NFS among them, report a failed write
  // only then.
  bool closed = ::close(fd) == 0;
  int closeErr = errno;
  Status st = Ok();
  if (!written) {
    st = Fail(errnoError("write", file, writeErr != 0 ? writeErr : EIO));
  } else if (!closed) {
    st = Fail(errnoError("close", file, closeErr));
  }
  (void)::unlink(file.c_str());
  return st;
}

struct mountPointBody {
  std::string MountPoint;
};
void from_json(const nvr::json::Ordered& j, mountPointBody& b) {
  b.MountPoint = fieldOr(j, "mount_point", std::string());
}

struct rtspAdvertiseBody {
  std::string Addr;
};
void from_json(const nvr::json::Ordered& j, rtspAdvertiseBody& b) {
  b.Addr = fieldOr(j, "addr", std::string());
}

// Both keys of a RetentionConfig, 0 when absent; `given` when at least one
// is there, since a body with neither would switch retention off unasked.
struct retentionBody {
  storage::RetentionConfig cfg;
  bool given = false;
};
// A key that is present but null does not count as given. A body of `{"retention_days": 7}` yields
// 7 days and 0 percent: the two limits are replaced together, not merged with the current ones.
void from_json(const nvr::json::Ordered& j, retentionBody& b) {
  b.cfg.MinFreePercent = fieldOr(j, "min_free_percent", 0.0);
  b.cfg.RetentionDays = fieldOr(j, "retention_days", 0);
  b.given = std::ranges::any_of(std::array{"min_free_percent", "retention_days"}, [&](auto key) {
    auto it = j.find(key);
    return it != j.end() && !it->is_null();
  });
}

void auditChange(http::Request& r, const settingsChange& change, nvr::json::Sorted details) {
  auditLog(r, std::string(change.action), std::string(change.resourceType), "", std::move(details));
}

}  // namespace

// Works on the text alone after making the path absolute: "/mnt/a/../b/" becomes "/mnt/b". The
// path need not exist and symbolic links are not resolved, so two links to one directory stay
// different. The root keeps its only slash.
Result<std::string> absCleanPath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Different spellings of one directory, such as "/mnt/a" and "/mnt/a/", collapse into the first
// one's position. An entry that cannot be normalised is kept as stored rather than dropped.
std::vector<std::string> storedStoragePaths(const Context& ctx, storage::ConfigStore& config) {
  std::vector<std::string> out;
  for (std::string& stored : storage::StoredStoragePaths(ctx, config)) {
    Result<std::string> clean = absCleanPath(stored);
    std::string path = clean ? std::move(*clean) : std::move(stored);
    if (std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

// Rewrites segment rows whose path is not in the form absCleanPath gives, so that they match the
// path list, which is kept in that form. The result has one entry per rewritten path with its row
// count; paths already in that form are skipped, so a repeated run moves nothing more.
Result<std::vector<movedSegmentRows>> cleanSegmentPaths(const Context& ctx,
                                                        storage::SegmentPathStore& rows) {
  auto paths = rows.SegmentStoragePaths(ctx);
  if (!paths) return Fail(Wrap("list segment storage paths", paths.error()));
  std::vector<movedSegmentRows> moved;
  for (const std::string& path : *paths) {
    // Rows without a path count as lying on every path.
    if (path.empty()) continue;
    Result<std::string> clean = absCleanPath(path);
    // A path that cannot be normalised keeps its rows as they are and does not stop the others.
    if (!clean || *clean == path) continue;
    auto n = rows.MoveSegmentsToPath(ctx, path, *clean);
    if (!n) return Fail(Wrap("move segment rows", n.error()));
    moved.push_back({path, std::move(*clean), *n});
  }
  return moved;
}

// The directory has to exist before the write test can create its file there.
Status prepareArchiveDir(const std::string& dir) {
  if (auto st = mkdirAll(dir); !st) return Fail(Wrap("cannot create directory", st.error()));
  if (auto st = writeTest(dir); !st) return Fail(Wrap("disk not writable", st.error()));
  return Ok();
}

bool isHostPort(std::string_view addr) {
  // An empty host or port is refused, so ":8555" does not pass while "nvr.local:8555" does.
  auto hp = SplitHostPort(addr);
  if (!hp || hp->host.empty() || !hp->port || hp->port->empty()) return false;
  // An IPv6 host needs its brackets: "::1:8555" names no port for certain.
  return addr.starts_with('[') || hp->host.find(':') == std::string_view::npos;
}

void to_json(nvr::json::Ordered& j, const rtspAdvertiseResponse& v) {
  j = nvr::json::Ordered{
      {"addr", v.Addr}, {"env_override", v.EnvOverride}, {"effective", v.Effective}};
}

// The environment wins over the stored address, and the relay's address is used only when both are
// empty.
std::string effectiveRTSPAdvertise(std::string_view env, std::string_view stored,
                                   std::string_view relayAddr) {
  if (!env.empty()) return std::string(env);
  if (!stored.empty()) return std::string(stored);
  return std::string(relayAddr);
}

// Audits a change that another node carried out. The details come from this request's query or
// from that node's reply, as `keysInQuery` says; keys absent there are left out, and the entry is
// still written.
void auditForwardedChange(http::Request& r, const settingsChange& change, const models::UUID& node,
                          std::string_view reply) {
  nvr::json::Sorted details = nvr::json::Sorted::object();
  const nvr::json::Sorted body =
      change.keysInQuery ? nvr::json::Sorted() : models::ParseDocument<nvr::json::Sorted>(reply);
  for (std::string_view key : change.keys) {
    if (key.empty()) continue;
    const std::string k(key);
    if (change.keysInQuery) {
      if (std::string v = r.Query(k); !v.empty()) details[k] = std::move(v);
    } else if (body.is_object() && body.contains(k)) {
      details[k] = body[k];
    }
  }
  // Set last, so a copied key of the same name cannot replace the node's id.
  details["node_id"] = node.String();
  auditChange(r, change, std::move(details));
}

storageSettingsHandlers::storageSettingsHandlers(base b, storageSettingsDeps d)
    : base(std::move(b)), d_(std::move(d)) {}

// On false the error response has already been written, so the caller must return without writing
// anything more.
bool storageSettingsHandlers::haveFiles(http::ResponseWriter& w) const {
  if (d_.files != nullptr) return true;
  internalError(w, "storage paths", Error("no local file store on this node"));
  return false;
}

bool storageSettingsHandlers::haveRetention(http::ResponseWriter& w) const {
  if (d_.retention != nullptr) return true;
  internalError(w, "retention", Error("no retention manager on this node"));
  return false;
}

// Writes the file store's current list as a whole, so it must run after the list is changed and
// with pathChangeMu still held.
Status storageSettingsHandlers::persistStoragePaths(const Context& ctx) {
  return d_.config->SetConfig(ctx, storage::kStoragePathsConfig,
                              nvr::json::Ordered(d_.files->Paths()).dump());
}

void storageSettingsHandlers::listStoragePaths(http::ResponseWriter& w, http::Request&) {
  if (!haveFiles(w)) return;
  // Stats of the local store reports each unreadable path as "error".
  auto stats = d_.files->Stats();
  if (!stats) return internalError(w, "storage stats", stats.error());
  json(w, *stats);
}

void storageSettingsHandlers::listDisks(http::ResponseWriter& w, http::Request&) {
  auto disks = storage::ListDisks(*d_.volumes);
  if (!disks) return internalError(w, "failed to list disks", disks.error());
  json(w, *disks);
}

void storageSettingsHandlers::addStoragePath(http::ResponseWriter& w, http::Request& r) {
  if (!haveFiles(w)) return;
  mountPointBody in;
  if (!decodeJSON(w, r, in)) return;
  if (in.MountPoint.empty()) return error(w, "mount_point is required", 400);
  auto mount = absCleanPath(in.MountPoint);
  if (!mount) return error(w, Wrap("invalid path", mount.error()), 400);
  auto disks = storage::ListDisks(*d_.volumes);
  if (!disks) return internalError(w, "failed to list disks", disks.error());
  // Both sides are compared in normalised form. A disk whose mount point cannot be normalised
  // simply does not match.
  bool known = std::ranges::any_of(*disks, [&](const storage::DiskInfo& d) {
    auto abs = absCleanPath(d.MountPoint);
    return abs && *abs == *mount;
  });
  if (!known) return error(w, "mount_point is not a valid disk", 400);

  const std::string path = (std::filesystem::path(*mount) / std::string(kArchiveDirName)).string();
  // Runs before the lock is taken, so a slow disk does not hold up other path changes.
  if (auto st = prepareArchiveDir(path); !st) return error(w, st.error(), 400);
  {
    std::lock_guard lock(pathChangeMu());
    // Copied under the same lock as the change, so a rollback cannot wipe out another request's
    // path. Restoring the whole list also restores its order.
    std::vector<std::string> before = d_.files->Paths();
    if (!d_.files->AddPath(path)) return error(w, "disk already added", 409);
    if (auto st = persistStoragePaths(r.Ctx()); !st) {
      d_.files->SetPaths(std::move(before));
      return internalError(w, "failed to persist", st.error());
    }
  }
  auditChange(r, kPathAdded, {{"path", path}});
  json(w, nvr::json::Ordered{{"path", path}}, 201);
}

void storageSettingsHandlers::removeStoragePath(http::ResponseWriter& w, http::Request& r) {
  if (!haveFiles(w)) return;
  // This is the archive directory that addStoragePath returned, not the mount point it was made
  // from.
  std::string raw = r.Query("path");
  if (raw.empty()) return error(w, "path query parameter is required", 400);
  auto path = absCleanPath(raw);
  if (!path) return error(w, Wrap("invalid path", path.error()), 400);
  bool none = false;
  {
    std::lock_guard lock(pathChangeMu());
    std::vector<std::string> before = d_.files->Paths();
    if (!d_.files->RemovePath(*path)) return error(w, "path not found", 404);
    if (auto st = persistStoragePaths(r.Ctx()); !st) {
      d_.files->SetPaths(std::move(before));
      return internalError(w, "failed to persist", st.error());
    }
    // Read while the lock is held, so the warning below reflects this removal and not a later
    // change.
    none = d_.files->Paths().empty();
  }
  if (none) {
    log.Warn("all storage paths removed, segment recording is disabled until a new path is added");
  }
  auditChange(r, kPathRemoved, {{"path", *path}});
  w.WriteHeader(204);
}

void storageSettingsHandlers::getRetention(http::ResponseWriter& w, http::Request&) {
  if (!haveRetention(w)) return;
  json(w, d_.retention->Config());
}

void storageSettingsHandlers::updateRetention(http::ResponseWriter& w, http::Request& r) {
  if (!haveRetention(w)) return;
  retentionBody body;
  if (!decodeJSON(w, r, body)) return;
  if (!body.given) return error(w, "retention_days or min_free_percent is required", 400);
  const storage::RetentionConfig& in = body.cfg;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(in.MinFreePercent >= 0 && in.MinFreePercent <= 100)) {
    return error(w, "min_free_percent must be between 0 and 100", 400);
  }
  if (in.RetentionDays < 0) return error(w, "retention_days must be >= 0", 400);
  d_.retention->UpdateConfig(in);
  if (auto st =
          d_.config->SetConfig(r.Ctx(), storage::kRetentionConfig, nvr::json::Ordered(in).dump());
      !st) {
    return internalError(w, "persist config", st.error());
  }
  // Read back from the manager, so the audit entry, the log and the answer show the configuration
  // it holds.
  storage::RetentionConfig now = d_.retention->Config();
  auditChange(r, kRetentionUpdated,
              {{"retention_days", now.RetentionDays}, {"min_free_percent", now.MinFreePercent}});
  log.Info("retention config updated",
           {{"retention_days", now.RetentionDays}, {"min_free_percent", now.MinFreePercent}});
  json(w, now);
}

// An address that was never stored, or cannot be read, counts as empty, and the effective one then
// comes from the environment or the relay.
rtspAdvertiseResponse storageSettingsHandlers::rtspAdvertiseState(const Context& ctx) {
  auto stored = d_.config->GetConfig(ctx, storage::kRTSPAdvertiseConfig);
  rtspAdvertiseResponse out{.Addr = stored.value_or(""),
                            .EnvOverride = !d_.rtspAdvertiseEnv.empty()};
  out.Effective = effectiveRTSPAdvertise(d_.rtspAdvertiseEnv, out.Addr, d_.rtspRelayAddr);
  return out;
}

void storageSettingsHandlers::getRTSPAdvertise(http::ResponseWriter& w, http::Request& r) {
  json(w, rtspAdvertiseState(r.Ctx()));
}

void storageSettingsHandlers::updateRTSPAdvertise(http::ResponseWriter& w, http::Request& r) {
  rtspAdvertiseBody in;
  if (!decodeJSON(w, r, in)) return;
  std::string addr(TrimSpace(in.Addr));
  // An address that is empty after trimming is accepted: it clears the stored one, so the relay's
  // address applies again unless the environment sets one.
  if (!addr.empty() && !isHostPort(addr)) {
    return error(w, "addr must be host:port (e.g. nvr.example.com:8555)", 400);
  }
  if (auto st = d_.config->SetConfig(r.Ctx(), storage::kRTSPAdvertiseConfig, addr); !st) {
    return internalError(w, "persist config", st.error());
  }
  auditChange(r, kRTSPAdvertiseUpdated, {{"addr", addr}});
  log.Info("rtsp advertise address updated",
           {{"addr", addr}, {"env_override", !d_.rtspAdvertiseEnv.empty()}});
  // While the environment sets an address, the answer shows the new stored `addr` but an unchanged
  // `effective`.
  json(w, rtspAdvertiseState(r.Ctx()));
}

}  // namespace nvr::api
