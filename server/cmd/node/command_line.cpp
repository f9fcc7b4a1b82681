/*
 * Decides from the arguments alone whether the node runs, writing any answer to the streams it is
 * given. The help text takes its variable list from the table that also drives LoadConfig, so the
 * two cannot drift apart.
 */
#include "server/cmd/node/command_line.h"

#include <fmt/format.h>

#include <string_view>

#include "server/cmd/node/config.h"
#include "server/pkg/version/version.h"

namespace nvr::node {

namespace {

void printHelp(std::ostream& out) {
  out << "Usage: node [--help | --version]\n\n"
         "Runs a node of the video recorder. Without arguments it starts with its settings\n"
         "from these environment variables (default in brackets):\n\n";
  for (const auto& [name, fallback] : Variables()) {
    // The longest names have 29 characters, so a width of 31 keeps the brackets in one column.
    out << fmt::format("  {:<31} [{}]\n", name, fallback);
  }
  out << "\nData and logs go to $XDG_DATA_HOME/nvr (~/.local/share/nvr) unless NVR_DB_PATH\n"
         "and NVR_LOG_DIR say otherwise. README.md walks the first steps.\n";
}

}  // namespace

std::optional<int> AnswerCommandLine(std::span<const char* const> args, std::ostream& out,
                                     std::ostream& err) {
  // The first argument is the program's name, so one or none means a plain start.
  if (args.size() <= 1) return std::nullopt;
  const std::string_view arg = args[1];
  if (args.size() == 2 && (arg == "--help" || arg == "-h")) {
    printHelp(out);
    return 0;
  }
  if (args.size() == 2 && arg == "--version") {
    out << "node " << version::Short() << "\n";
    return 0;
  }
  // Also reached by `--help` with anything after it; only the first argument is named.
  err << "node: unexpected argument \"" << arg
      << "\"; it takes its settings from NVR_* variables (see node --help)\n";
  return 2;
}

}  // namespace nvr::node
