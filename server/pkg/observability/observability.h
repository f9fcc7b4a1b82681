#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/sentry/sentry.h"
#include "server/pkg/logger/logger.h"

namespace nvr::observability {

// Sets up the process-wide error-reporting client and returns the log bridge
// for the logger's fan-out: error records become events, every record also
// becomes a log entry. An empty dsn gives no handler and no error. `transport`
// is for tests; by default reports go over HTTPS with verification.
Result<std::shared_ptr<log::Handler>> SentryHandler(
    const Context& ctx, std::string_view dsn, std::string environment, std::string release,
    std::string serverName, double tracesSampleRate, bool debug,
    std::unique_ptr<sentry::Transport> transport = nullptr);

// Waits until the reports queued so far are sent or `timeout` passes; true when
// everything was sent. Without a client it returns true at once.
bool Flush(std::chrono::milliseconds timeout);

// Tags every later report with "node_id" and "node_name".
void SetNodeTags(std::string_view nodeId, std::string_view nodeName);

// Reports a failure that is about to end the process as a "fatal" event and
// flushes for up to two seconds. No effect without a client.
void ReportFatal(std::string_view what);

// std::terminate reports through ReportFatal, then aborts.
void InstallTerminateHook();

// Drops the process-wide client (tests).
void ResetForTest();

}  // namespace nvr::observability
