#pragma once

#include <memory>

#include "server/platform/net/tls_options.h"
#include "server/platform/sentry/sentry.h"

namespace nvr::observability {

// Posts envelopes with our HTTP client on a network runtime of its own, with
// TLS verification and without redirects or proxies. It logs nothing: a log
// line from here would be reported in turn.
std::unique_ptr<sentry::Transport> NewHTTPTransport(net::TlsOptions tls = {});

}  // namespace nvr::observability
