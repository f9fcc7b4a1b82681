#include "server/cmd/node/run.h"
#include "server/cmd/node/signals.h"

int main() {
  nvr::node::BlockStopSignals();
  nvr::node::IgnoreBrokenPipe();
  return nvr::node::run();
}
