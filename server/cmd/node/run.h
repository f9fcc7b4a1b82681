#pragma once

namespace nvr::node {

// The node's whole life: start-up, waiting for a stop, ordered shutdown.
// Returns the exit code: 0 after a stop signal, 1 after a fatal failure.
int run();

}  // namespace nvr::node
