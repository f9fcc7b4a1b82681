#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "server/platform/core/error.h"

// The per-user data directory and the default log directory inside it.
// Nothing is created here: the database opener and the logger create what
// they need (the data directory 0700).
namespace nvr::appdir {

using Getenv = std::function<const char*(const char*)>;

// LOCALAPPDATA/nvr when LOCALAPPDATA is set; otherwise on Windows
// <home>/AppData/Local/nvr, elsewhere $XDG_DATA_HOME/nvr or
// <home>/.local/share/nvr. Fails with "appdir: cannot determine home
// directory: ..." when the home directory is needed and unknown.
Result<std::string> DataDir(const Getenv& getenv = ::getenv);

// DataDir()/logs
Result<std::string> LogDir(const Getenv& getenv = ::getenv);

}  // namespace nvr::appdir
