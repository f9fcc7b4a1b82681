#pragma once

// Internal to the HTTP server's .cpp files.

#include <memory>

#include "server/platform/http/conn.h"
#include "server/platform/http/request.h"

namespace nvr::http::detail {

// Runs the server's handler for one request on the calling (worker) thread,
// with a writer that frames the response onto `conn`.
void Serve(const std::shared_ptr<Conn>& conn, Request& req, const Head& head);

}  // namespace nvr::http::detail
