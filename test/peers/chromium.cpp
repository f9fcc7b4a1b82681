/*
 * Builds the argument vector, program path first, that opens one page in headless Chromium; the
 * profile directory and the URL are the only parts that vary between calls.
 */
#include "test/peers/chromium.h"

namespace nvr::testpeers {

std::vector<std::string> ChromiumArgs(const std::filesystem::path& profileDir,
                                      const std::string& url) {
  return {"/usr/bin/chromium",
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--mute-audio",
          "--autoplay-policy=no-user-gesture-required",
          "--disable-features=WebRtcHideLocalIpsWithMdns",
          "--allow-loopback-in-peer-connection",
          "--user-data-dir=" + profileDir.string(),
          url};
}

}  // namespace nvr::testpeers
