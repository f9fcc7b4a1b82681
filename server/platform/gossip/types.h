#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nvr::gossip {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The key every packet and frame is authenticated with:
// HMAC-SHA256(cluster secret, "gossip").
Key GossipKey(std::string_view secret);

struct Endpoint {
  boost::asio::ip::address ip;
  uint16_t port = 0;

  // "ip:port", an IPv6 address in brackets.
  std::string ToString() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint& a, const Endpoint& b) {
    if (a.ip != b.ip)
      return a.ip < b.ip ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.port <=> b.port;
  }
};

struct Member {
  enum class State : uint8_t { Alive = 0, Suspect = 1, Dead = 2, Left = 3 };
  std::string name;
  boost::asio::ip::address ip;
  uint16_t port = 0;
  Bytes meta;
  State state = State::Alive;
  uint32_t incarnation = 0;

  Endpoint Addr() const { return {ip, port}; }
};

std::string_view StateName(Member::State s);

// The local-network profile; see the field comments for what each drives.
struct Timing {
  Duration probe_interval = std::chrono::seconds(1);
  Duration probe_timeout = std::chrono::milliseconds(500);  // direct ack, then indirect probes
  int indirect_checks = 3;
  int suspicion_mult = 4;  // × max(1, log10(n)) × probe_interval
  Duration gossip_interval = std::chrono::milliseconds(200);
  int gossip_nodes = 3;
  Duration gossip_to_the_dead = std::chrono::seconds(30);
  Duration push_pull_interval = std::chrono::seconds(30);
  // An exchange with one dead member this often: after a partition each side
  // holds the other as dead and probes it no more, and this is how they meet
  // again. A member truly gone costs a refused connection each time.
  Duration reconnect_interval = std::chrono::seconds(2);
  Duration tcp_timeout = std::chrono::seconds(10);
  int membership_retransmit_mult = 4;

  static Timing Lan() { return {}; }
};

struct Stats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t auth_failures = 0;  // packets and frames whose tag did not verify
  uint64_t malformed = 0;      // authenticated but undecodable
  uint64_t user_dropped = 0;   // user messages lost to a full callback queue
  uint64_t push_pulls = 0;
};

// Where the library reports what it cannot return: level is "debug", "info",
// "warn" or "error"; attrs are key/value pairs.
using LogFn = std::function<void(std::string_view level, std::string_view msg,
                                 std::vector<std::pair<std::string, std::string>> attrs)>;

}  // namespace nvr::gossip
