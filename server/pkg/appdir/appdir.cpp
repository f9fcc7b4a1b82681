/*
 * Works out the data directory from environment variables read through the caller's getenv, and
 * the log directory from the data directory. The sources are tried in a fixed order and the first
 * usable one wins; the home directory is looked up only when none before it applies. A failure to
 * find the home directory passes unchanged through DataDir and LogDir.
 */
#include "server/pkg/appdir/appdir.h"

#include <filesystem>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace nvr::appdir {
namespace {

namespace fs = std::filesystem;

// Unset and empty variables both come back as an empty string, so callers fall through on either.
std::string nonEmpty(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

// Joined and cleaned, without a trailing separator.
std::string clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // A trailing separator leaves an empty filename: "/srv/app/" becomes "/srv/app", while a bare
  // root stays as it is.
  if (!n.has_filename() && n.has_parent_path() && n.parent_path() != n.root_path()) {
    n = n.parent_path();
  }
  return n.make_preferred().string();
}

Result<std::string> homeDir(const Getenv& getenv) {
#ifdef _WIN32
  std::string home = nonEmpty(getenv, "USERPROFILE");
  if (!home.empty()) return home;
  return Fail(
      Error::Wrapping("appdir: cannot determine home directory: %USERPROFILE% is not defined",
                      Error("%USERPROFILE% is not defined")));
#else
  std::string home = nonEmpty(getenv, "HOME");
  if (!home.empty()) return home;
  // Services started without HOME still have a password entry.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; the fixed size is used then.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A missing entry also returns 0 but leaves `found` null, so both are checked. pw_dir points
  // into `buf`, hence the copy on return.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  const Error cause("$HOME is not defined");
  return Fail(
      Error::Wrapping("appdir: cannot determine home directory: " + cause.Message(), cause));
#endif
}

}  // namespace

Result<std::string> DataDir(const Getenv& getenv) {
  if (std::string local = nonEmpty(getenv, "LOCALAPPDATA"); !local.empty()) {
    return clean(fs::path(local) / "nvr");
  }
#ifndef _WIN32
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (std::string xdg = nonEmpty(getenv, "XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
    return clean(fs::path(xdg) / "nvr");
  }
#endif
  auto home = homeDir(getenv);
  if (!home) return Fail(home.error());
#ifdef _WIN32
  return clean(fs::path(*home) / "AppData" / "Local" / "nvr");
#else
  return clean(fs::path(*home) / ".local" / "share" / "nvr");
#endif
}

Result<std::string> LogDir(const Getenv& getenv) {
  auto data = DataDir(getenv);
  if (!data) return Fail(data.error());
  return clean(fs::path(*data) / "logs");
}

}  // namespace nvr::appdir
