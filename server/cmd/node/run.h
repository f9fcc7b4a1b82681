#pragma once

#include <cstddef>
#include <string>

namespace nvr::node {

// The node's whole life: start-up, waiting for a stop, ordered shutdown.
// Returns the exit code: 0 after a stop signal, 1 after a fatal failure.
int run();

// n characters of a-z0-9 from the cryptographic random source, each drawn
// uniformly (cluster ids: 16, cluster secrets: 32).
std::string generateShortID(size_t n);

}  // namespace nvr::node
