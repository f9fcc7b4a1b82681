#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/internal/metrics/collector.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/platform/core/clock.h"
#include "server/platform/net/descriptor_budget.h"
#include "server/platform/rtsp/server.h"

namespace nvr::node {

// The descriptors the node's clients may hold (API connections before and
// after an upgrade, files served to them, RTSP relay connections), sized from
// the open-file limit, and the trace its caps leave: a warning at most every
// 10 s per cap, and a count for the host metrics.
class ClientBudget final : public metrics::ConnectionSource {
 public:
  static constexpr std::chrono::seconds kWarnEvery{10};

  // Clients take at most half of the open files; the other half is the
  // reserve for recording, the database and the camera and peer sockets.
  // Unproven connections hold at most a quarter of the clients' part, one
  // address half of that; proven clients take all of it but a sixty-fourth
  // (at least 4 places), which stays for newcomers. Long-lived holders
  // (live sockets, WebRTC sessions, authenticated relay readers) hold at
  // most half of the clients' part together, so that the rest of the proven
  // room always stays for short requests.
  static net::DescriptorBudget::Limits LimitsFor(uint64_t openFiles);
  // The relay's caps beside the node's budget: its connections that have not
  // authenticated hold at most half of the node's unproven share, so that
  // silent relay connections never take every place HTTP newcomers need.
  static rtsp::ServerLimits RelayLimitsFor(const net::DescriptorBudget::Limits& node);

  // `clock` paces the warnings.
  ClientBudget(uint64_t openFiles, log::Logger log, Clock& clock = Clock::Real());
  const std::shared_ptr<net::DescriptorBudget>& Budget() const { return budget_; }
  // A connection refused or closed by the cap named `cap`; the relay's own
  // caps report here too.
  void Report(std::string_view cap, std::string_view host, bool refused);

  // metrics::ConnectionSource
  int64_t ConnectionsShed() override { return shed_.load(); }

 private:
  log::Logger log_;
  log::Throttle warnings_;  // by cap
  std::shared_ptr<net::DescriptorBudget> budget_;
  std::atomic<int64_t> shed_{0};
};

// The names the node's budget, and the RTSP relay's own, give their caps in
// the log.
std::string_view CapName(net::DescriptorBudget::Cap cap);
std::string_view RelayCapName(net::DescriptorBudget::Cap cap);

}  // namespace nvr::node
