// Subnet scans against silent hosts: the wall time of a /24 on the default
// ports against ceil(762/64) x 2 s, how soon the scan ends once its request
// is cancelled, and the peak RSS of building a /16's jobs. Meant for run.sh,
// which gives it a veth subnet where no host answers.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "server/internal/discovery/subnet.h"

namespace {

using Steady = std::chrono::steady_clock;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

std::string peakRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nvr;
  std::string cidr = argc > 1 ? argv[1] : "192.0.2.0/24";
  auto& env = discovery::SystemNetEnv();
  log::Logger quiet;

  auto t0 = Steady::now();
  auto found = discovery::subnetScan(Context(), env, quiet, {cidr}, {});
  std::printf("scan %s default ports: %.2f s (bound %d s), found %zu\n", cidr.c_str(),
              seconds(Steady::now() - t0), (762 + 63) / 64 * 2, found.size());

  Context ctx = Context().WithCancel();
  Steady::time_point cancelled;
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cancelled = Steady::now();
    ctx.Cancel();
  });
  (void)discovery::subnetScan(ctx, env, quiet, {cidr}, {});
  auto ended = Steady::now();
  client.join();
  std::printf("cancelled after 3 s: scan returned %.3f s later\n", seconds(ended - cancelled));

  std::printf("peak RSS before /16: %s\n", peakRSS().c_str());
  Context gone = Context().WithCancel();
  gone.Cancel();
  (void)discovery::subnetScan(gone, env, quiet, {"10.0.0.0/16"}, {});
  std::printf("peak RSS after building a /16 scan: %s\n", peakRSS().c_str());
}
