/*
 * Lets the command line answer first and exits with its code if there is one, else sets up signals
 * and runs the node.
 */
#include <iostream>
#include <span>

#include "server/cmd/node/command_line.h"
#include "server/cmd/node/run.h"
#include "server/cmd/node/signals.h"

int main(int argc, char** argv) {
  if (auto code = nvr::node::AnswerCommandLine(
          std::span<const char* const>(argv, static_cast<size_t>(argc)), std::cout, std::cerr))
    return *code;
  nvr::node::BlockStopSignals();
  nvr::node::IgnoreBrokenPipe();
  return nvr::node::run();
}
