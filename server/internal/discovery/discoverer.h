#pragma once

// The node's discoverer: camera discovery on behalf of one API request
// through WS-Discovery, subnet probes and the configured addresses, each
// device described through ONVIF. Every task a scan starts ends before the
// scan returns.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/discovery/camera.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/discovery/netenv.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::discovery {

inline constexpr size_t kEnrichWorkers = 20;

using EnrichFunc = std::function<EnrichResult(const Context&, std::string_view xaddr,
                                              const Credentials*, const log::Logger&)>;

// `staticAddrs`: device URLs or hosts (see ParseStaticAddrs). `enrich` empty
// means EnrichCamera.
std::unique_ptr<Discoverer> New(log::Logger log, std::vector<std::string> staticAddrs,
                                NetEnv& env = SystemNetEnv(), EnrichFunc enrich = {});

// NVR_DISCOVERY_ADDRS: comma-separated, blanks trimmed, empty items dropped.
std::vector<std::string> ParseStaticAddrs(std::string_view text);

// An address without a path (or "/") gets "/onvif/device_service".
std::string normalizeXAddr(std::string_view addr, const log::Logger& log);

// The texts of the lists in order, each first occurrence kept.
std::vector<std::string> dedupe(std::initializer_list<const std::vector<std::string>*> lists);

}  // namespace nvr::discovery
