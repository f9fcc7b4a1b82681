#pragma once

// Test helper: the command line of headless Chromium (/usr/bin/chromium),
// kept on this machine (loopback host candidates, no mDNS names), with its
// own profile.
//
//   testsupport::Process browser(testpeers::ChromiumArgs(dir / "profile", url), dir / "log");

#include <filesystem>
#include <string>
#include <vector>

namespace nvr::testpeers {

std::vector<std::string> ChromiumArgs(const std::filesystem::path& profileDir,
                                      const std::string& url);

}  // namespace nvr::testpeers
