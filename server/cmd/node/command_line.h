#pragma once

// The node's command line: it takes its settings from NVR_* variables and
// runs without arguments; --help and --version answer and exit before
// anything is read or made.

#include <optional>
#include <ostream>
#include <span>

namespace nvr::node {

// nullopt: run the node. Otherwise the exit code, after printing the help
// (--help, -h) or the version (--version) to `out`, or refusing an unknown
// argument on `err` (2).
std::optional<int> AnswerCommandLine(std::span<const char* const> args, std::ostream& out,
                                     std::ostream& err);

}  // namespace nvr::node
