/*
 * Runs DataDir and LogDir against made-up environments, passed in as a getenv, so the process
 * environment is neither read nor changed. The expected paths are those of the branch for systems
 * other than Windows.
 */
#include "server/pkg/appdir/appdir.h"

#include <gtest/gtest.h>

#include <map>

namespace nvr::appdir {
namespace {

TEST(AppDir, DataDirRule) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"LOCALAPPDATA wins",
       {{"LOCALAPPDATA", "/srv/app"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}},
       "/srv/app/nvr"},
      {"LOCALAPPDATA cleaned", {{"LOCALAPPDATA", "/srv//app/./"}}, "/srv/app/nvr"},
      {"empty LOCALAPPDATA falls through",
       {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/data"}},
       "/data/nvr"},
      {"XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "/home/u/.data/"}, {"HOME", "/home/u"}},
       "/home/u/.data/nvr"},
      {"relative XDG_DATA_HOME ignored",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/nvr"},
      {"home", {{"HOME", "/home/u"}}, "/home/u/.local/share/nvr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Null for a missing key, as the real getenv gives; an empty value stays distinct from that.
    // The pointer lives as long as `cases`.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto dir = DataDir(getenv);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.want);
    auto logs = LogDir(getenv);
    ASSERT_TRUE(logs);
    EXPECT_EQ(*logs, c.want + "/logs");
  }
}

// With every variable unset only the password entry is left, so the account running the test needs
// one with a home directory. Its path varies, so just the ending is compared.
TEST(AppDir, WithoutHomeUsesThePasswordEntry) {
  auto dir = DataDir([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->ends_with("/.local/share/nvr")) << *dir;
}

}  // namespace
}  // namespace nvr::appdir
