#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/pkg/models/json.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::capture {

// "ok", "error", "unreachable", "auth_required" or "not_found".
using RTSPProbeStatus = std::string;

// JSON: {"status": Status, "detail": Detail}, "detail" left out when empty.
struct RTSPProbeResult {
  RTSPProbeStatus Status;
  std::string Detail;
};

void to_json(models::Json& j, const RTSPProbeResult& v);

// A DESCRIBE-only test of an RTSP URL (credentials, if any, as user
// information). `timeout` is the client's read and write timeout, 5 s when not
// positive; the end of ctx ends the probe.
RTSPProbeResult ProbeRTSP(const Context& ctx, std::string_view url,
                          std::chrono::milliseconds timeout);

// 401 gives "auth_required", 404 "not_found", anything else `fallback`; the
// detail is the error's text.
RTSPProbeResult classifyRTSPErr(const Error& err, std::string_view fallback);

}  // namespace nvr::capture
