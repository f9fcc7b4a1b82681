/*
 * Collects device addresses from WS-Discovery, an optional subnet scan and a fixed list, merges
 * them and probes them with a bounded set of workers. A feeder passes the addresses to the workers
 * through one channel, and the workers pass cameras back through a second, which the calling
 * thread drains. Shutdown runs along the same path: the feeder closes the jobs, the workers run
 * out, and the last of them closes the results, which ends the drain. Both kinds of scan share
 * this path and differ in their address sources, credentials and treatment of devices that fail
 * enrichment.
 */
#include "server/internal/discovery/discoverer.h"

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "server/internal/discovery/subnet.h"
#include "server/internal/discovery/wsdiscovery.h"
#include "server/pkg/models/camera.h"
#include "server/platform/core/ascii.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/guard.h"
#include "server/platform/core/url_text.h"

namespace nvr::discovery {

namespace {

struct enrichConfig {
  const Credentials* creds = nullptr;
  // When set, a device that answered but could not be enriched stays in the result; unreachable
  // ones are dropped either way.
  bool keepUnenriched = false;
  std::function<void(const DiscoveredCamera&)> onCamera;
};

class discoverer final : public Discoverer {
 public:
  discoverer(log::Logger log, std::vector<std::string> staticAddrs, NetEnv& env, EnrichFunc enrich)
      : log_(std::move(log)),
        staticAddrs_(std::move(staticAddrs)),
        env_(env),
        enrich_(std::move(enrich)) {}

  Result<std::vector<DiscoveredCamera>> Scan(const Context& ctx, const ScanOptions& opts) override {
    log_.Info("discovery: scan started");
    std::vector<std::string> ws = discover(ctx);
    log_.Info("discovery: WS-Discovery devices", {{"count", static_cast<int64_t>(ws.size())}});
    std::vector<std::string> subnet;
    if (!opts.Subnets.empty()) {
      log_.Info("discovery: subnet scan started",
                {{"subnets", fmt::format("{}", fmt::join(opts.Subnets, ","))},
                 {"ports", fmt::format("{}", fmt::join(opts.Ports, ","))}});
      subnet = subnetScan(ctx, env_, log_, opts.Subnets, opts.Ports);
      log_.Info("discovery: subnet scan devices", {{"count", static_cast<int64_t>(subnet.size())}});
    }
    auto addrs = dedupe({&ws, &subnet, &staticAddrs_});
    // The credentials pointer refers into opts, which stays alive for the whole call because
    // enrichAll does its work before returning.
    auto cams = enrichAll(ctx, addrs,
                          enrichConfig{opts.Creds ? &*opts.Creds : nullptr, false, opts.OnCamera});
    log_.Info("discovery: scan complete", {{"cameras", static_cast<int64_t>(cams.size())}});
    return cams;
  }

  Result<std::vector<DiscoveredCamera>> ScanDevices(const Context& ctx) override {
    log_.Info("discovery: device scan started");
    std::vector<std::string> ws = discover(ctx);
    auto addrs = dedupe({&ws, &staticAddrs_});
    log_.Info("discovery: responding devices", {{"count", static_cast<int64_t>(addrs.size())}});
    // Probes without credentials, so devices that demand them are expected to fail enrichment;
    // keeping them lets the caller still see them.
    auto cams = enrichAll(ctx, addrs, enrichConfig{nullptr, true, {}});
    log_.Info("discovery: device scan complete", {{"devices", static_cast<int64_t>(cams.size())}});
    return cams;
  }

 private:
  // A failed WS-Discovery counts as no devices found, so the other address sources are still
  // probed.
  std::vector<std::string> discover(const Context& ctx) {
    auto ws = wsDiscover(ctx, env_, log_);
    if (ws) return std::move(*ws);
    log_.Warn("discovery: WS-Discovery failed", {{"err", ws.error()}});
    return {};
  }

  std::optional<DiscoveredCamera> enrichOne(const Context& ctx, const std::string& addr,
                                            const enrichConfig& cfg) {
    std::string xaddr = normalizeXAddr(addr, log_);
    // An enrich function given at construction replaces the built-in ONVIF probe.
    EnrichResult r =
        enrich_ ? enrich_(ctx, xaddr, cfg.creds, log_) : EnrichCamera(ctx, xaddr, cfg.creds, log_);
    if (r.status) return std::move(r.cam);
    const std::string shown = models::RedactURL(xaddr);
    if (!cfg.keepUnenriched) {
      log_.Debug("discovery: probe/enrich failed", {{"err", r.status.error()}});
      return std::nullopt;
    }
    if (r.status.error().Is(ErrDeviceUnreachable)) {
      log_.Debug("discovery: device unreachable, skipping",
                 {{"xaddr", shown}, {"err", r.status.error()}});
      return std::nullopt;
    }
    log_.Debug("discovery: enrich failed, keeping device",
               {{"xaddr", shown}, {"err", r.status.error()}});
    // A supplied enrich function may have set the flag before failing, so it is cleared here.
    r.cam.Enriched = false;
    return std::move(r.cam);
  }

  // Cameras come back in the order their probes finish, not in the order of addrs.
  std::vector<DiscoveredCamera> enrichAll(const Context& ctx, const std::vector<std::string>& addrs,
                                          const enrichConfig& cfg) {
    if (addrs.empty()) return {};
    Channel<std::string> jobs(1);
    // Each address yields at most one camera, so with this capacity TrySend finds room and its
    // result can be ignored.
    Channel<DiscoveredCamera> results(addrs.size());
    size_t n = std::min(addrs.size(), kEnrichWorkers);
    // Set to the full count before any worker starts, so a quick one cannot bring it to zero
    // early. With three workers fetch_sub returns 3, 2 and 1, and the one that sees 1 closes the
    // results.
    std::atomic<size_t> running{n};
    std::vector<DiscoveredCamera> out;
    {
      // The tasks capture locals by reference, so the channels and the counter are declared
      // outside this block and outlive the group.
      TaskGroup tasks;
      for (size_t i = 0; i < n; ++i) {
        tasks.Go(log_, "discovery: probe", [&] {
          // The last worker out closes the results, also after a fault.
          struct last {
            std::atomic<size_t>& running;
            Channel<DiscoveredCamera>& results;
            ~last() {
              if (running.fetch_sub(1) == 1) results.Close();
            }
          } done{running, results};
          for (;;) {
            // Waits on a fresh Context, so cancelling ctx does not end the wait; the worker leaves
            // when the feeder closes the jobs.
            auto addr = jobs.Recv(Context());
            if (!addr) return;
            if (auto cam = enrichOne(ctx, *addr, cfg)) (void)results.TrySend(std::move(*cam));
          }
        });
      }
      tasks.Go(log_, "discovery: feeder", [&] {
        for (const auto& a : addrs) {
          // If a send fails, the remaining addresses are dropped, but Close below must still run,
          // or the workers would wait forever.
          if (jobs.Send(ctx, a) != ChanStatus::Ok) break;
        }
        jobs.Close();
      });
      for (;;) {
        auto cam = results.Recv(Context());
        if (!cam) break;
        // Runs on the calling thread, one camera at a time, and before the move below empties cam.
        // A slow callback delays the drain but does not block the workers.
        if (cfg.onCamera) cfg.onCamera(*cam);
        out.push_back(std::move(*cam));
      }
    }
    return out;
  }

  log::Logger log_;
  std::vector<std::string> staticAddrs_;
  NetEnv& env_;
  EnrichFunc enrich_;
};

}  // namespace

std::unique_ptr<Discoverer> New(log::Logger log, std::vector<std::string> staticAddrs, NetEnv& env,
                                EnrichFunc enrich) {
  return std::make_unique<discoverer>(std::move(log), std::move(staticAddrs), env,
                                      std::move(enrich));
}

// Blank items are dropped: "a, ,b," gives a and b.
std::vector<std::string> ParseStaticAddrs(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string item(TrimSpace(text.substr(0, comma)));
    if (!item.empty()) out.push_back(std::move(item));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Adds the standard ONVIF path only where the URL has none or just "/"; any other path is kept. A
// tail of "/?x=1" splits into path "/" and rest "?x=1" and becomes "/onvif/device_service?x=1".
std::string normalizeXAddr(std::string_view addr, const log::Logger& log) {
  auto parts = SplitURL(addr);
  if (!parts) {
    // A bare host is no URL with an authority and stays as it is.
    if (addr.find("://") != std::string_view::npos) {
      log.Debug("discovery: invalid xaddr",
                {{"addr", models::RedactURL(addr)}, {"err", "invalid URL"}});
    }
    return std::string(addr);
  }
  std::string_view tail = parts->tail;
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  if (!path.empty() && path != "/") return std::string(addr);
  std::string rest(tail.substr(path.size()));
  return fmt::format("{}://{}{}/onvif/device_service{}", parts->scheme,
                     parts->userinfo ? fmt::format("{}@", *parts->userinfo) : "", parts->hostport,
                     rest);
}

// Compares the exact text and keeps the first occurrence, so the order of the lists sets the order
// of probing.
std::vector<std::string> dedupe(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* l : lists) {
    for (const auto& a : *l) {
      if (seen.insert(a).second) out.push_back(a);
    }
  }
  return out;
}

}  // namespace nvr::discovery
