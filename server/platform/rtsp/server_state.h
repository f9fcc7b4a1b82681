#pragma once

// Internal to the RTSP server's .cpp files (it pulls in Asio).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/platform/net/runtime.h"
#include "server/platform/net/workers.h"
#include "server/platform/rtsp/server.h"

namespace nvr::rtsp {

namespace detail {
class Conn;
}  // namespace detail

// What the listener and every connection share.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(net::Runtime& r, ServerOptions o);

  void accept();
  void untrack(detail::Conn* c);

  net::Runtime& rt;
  const ServerOptions opts;
  const std::string nonceKey;  // signs the Digest nonces
  // max_conns and the unauthenticated places within it.
  const std::shared_ptr<net::DescriptorBudget> budget;
  net::WorkerPool pool;                                                // the handlers' threads
  boost::asio::strand<boost::asio::io_context::executor_type> strand;  // the listener's
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer retryTimer;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;  // the last connection untracked
  std::map<detail::Conn*, std::weak_ptr<detail::Conn>> conns;
  bool stopping = false;
  std::mutex stopMu;  // a second Stop waits for the first
};

}  // namespace nvr::rtsp
