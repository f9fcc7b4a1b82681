#include "server/cmd/node/client_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nvr::node {

net::DescriptorBudget::Limits ClientBudget::LimitsFor(uint64_t openFiles) {
  const size_t total = static_cast<size_t>(std::max<uint64_t>(openFiles / 2, 2));
  const size_t unproven = std::max<size_t>(total / 4, 1);
  const size_t longLived = std::max<size_t>(total / 2, 1);
  return {.total = total,
          .unproven = unproven,
          .unproven_per_client = std::max<size_t>(unproven / 2, 1),
          // An eighth of the unproven share for addresses holding no proven
          // place, so that hosts reopening their keep-alives never fill it.
          .unproven_newcomers = unproven / 8,
          .reserve = std::max<size_t>(total / 64, 4),
          .long_lived = longLived,
          // A sixteenth of the share (at least 4) for hosts holding none of
          // it, so that one host's readers or many users' sockets never lock
          // another host out; never more than half the share.
          .long_lived_newcomers = std::min(std::max<size_t>(longLived / 16, 4), longLived / 2)};
}

rtsp::ServerLimits ClientBudget::RelayLimitsFor(const net::DescriptorBudget::Limits& node) {
  rtsp::ServerLimits l;
  l.max_unauthenticated =
      std::min(l.max_unauthenticated, std::max<size_t>(node.unproven / 2, 1));
  l.max_unauthenticated_per_client =
      std::min(l.max_unauthenticated_per_client, l.max_unauthenticated);
  return l;
}

ClientBudget::ClientBudget(uint64_t openFiles, log::Logger log, Clock& clock)
    : log_(std::move(log)),
      warnings_(kWarnEvery, clock),
      budget_(net::DescriptorBudget::Make(LimitsFor(openFiles),
                                          [this](const net::DescriptorBudget::Shed& s) {
                                            Report(CapName(s.cap), s.host, s.refused);
                                          })) {}

void ClientBudget::Report(std::string_view cap, std::string_view host, bool refused) {
  ++shed_;
  // A refusal and a connection closed to make room are lines of their own,
  // each paced apart, so that one never hides the other.
  const std::string_view action = refused ? "refused" : "closed to make room";
  std::optional<int64_t> suppressed = warnings_.Admit(fmt::format("{}: {}", cap, action));
  if (!suppressed) return;
  log_.Warn("connection cap reached",
            {{"cap", cap}, {"addr", host}, {"action", action}, {"suppressed", *suppressed}});
}

namespace {

// By cap, in the order of its enumeration: the node budget's name, the relay's.
constexpr std::array<std::array<std::string_view, 2>, 5> kCapNames = {{
    {"client descriptors", "relay connections"},
    {"unproven connections", "relay unauthenticated connections"},
    {"unproven connections per address", "relay unauthenticated connections per address"},
    {"proven connections per address", "relay authenticated connections per address"},
    {"long-lived places", "relay long-lived places"},
}};

}  // namespace

std::string_view CapName(net::DescriptorBudget::Cap cap) {
  return kCapNames.at(static_cast<size_t>(cap))[0];
}

std::string_view RelayCapName(net::DescriptorBudget::Cap cap) {
  return kCapNames.at(static_cast<size_t>(cap))[1];
}

}  // namespace nvr::node
