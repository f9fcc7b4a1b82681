#pragma once

// Internal to the RTSP server's .cpp files (it pulls in Asio).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/net/descriptor_budget.h"
#include "server/platform/net/workers.h"
#include "server/platform/rtsp/server_outbox.h"
#include "server/platform/rtsp/server_requests.h"
#include "server/platform/rtsp/server_state.h"

namespace nvr::rtsp::detail {

// One accepted connection. Its socket, read buffer, state and places in the
// budgets belong to its strand; its requests go to the server's workers one
// at a time, in order (OnConnOpen first, the end of its sessions and
// OnConnClose last); what it sends goes through its outbox.
class Conn final : public ServerConn,
                   public net::BudgetHolder,
                   public std::enable_shared_from_this<Conn> {
 public:
  static std::shared_ptr<Conn> Make(std::shared_ptr<Server::Impl> srv,
                                    boost::asio::ip::tcp::socket sock);
  Conn(std::shared_ptr<Server::Impl> srv, boost::asio::ip::tcp::socket sock);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // "127.0.0.1:50312"
  const std::string& Remote() const override { return remote_; }
  // The address the client reached, for descriptions.
  const std::string& Local() const { return local_; }

  // Takes its places in the budgets, then tells the handler it opened and
  // starts reading; without room, answers 503 and closes unheard of. Any
  // thread.
  void Start();
  // Closes the socket and returns; the worker then ends the sessions and
  // tells the handler. Any thread but an io thread.
  void Close(Error why);
  // Packets of one session's media, each framed on `channel`. Any thread;
  // never blocks.
  void Offer(Session& s, uint8_t channel, sdp::Codec codec,
             std::span<const codec::SharedRtpPacket> pkts);
  // The reply to a request, one for each; after the `last` one the connection
  // ends once it is written. The worker.
  void Reply(std::string text, bool last);

  // A request proved a password: the connection takes authenticated places
  // in the budgets. False when either has none; the request is then
  // refused. The worker.
  bool Prove();

  // net::BudgetHolder: answers it 503 and closes it, on its strand, unless it
  // is busy (a request under way or waiting unread, its handshake, a session
  // playing).
  bool GiveWay() override;

 private:
  enum class State {
    kAdmitting,        // waits for its places in the budgets
    kRefused,          // no room: a 503 is written, then the socket closes
    kAwaitingRequest,  // reading; closed at the first-request deadline
    kUnauthenticated,  // requests go to the worker; closed at the auth deadline
    kOpen,             // authenticated: each request goes to the worker in turn; at the
                       // auth deadline its handshake's hold ends
    kHangingUp,        // a reply that ends the connection is queued; nothing more is read
    kClosed,           // the socket is closed; the worker ends the sessions, then tells the handler
  };
  bool reading() const {
    return state_ == State::kAwaitingRequest || state_ == State::kUnauthenticated ||
           state_ == State::kOpen;
  }

  void admit();
  void refuse();
  void armDeadline(std::chrono::milliseconds fromAccept);
  void onDeadline(const boost::system::error_code& ec);
  void onStall(const boost::system::error_code& ec);
  // A request is answered: whether a session of the connection plays now.
  void onAnswered(bool playing);
  // Changes the hold and tells the budgets when the connection's business
  // changed with it.
  template <class Fn>
  void changeHold(Fn fn);
  void setBusy(bool busy);
  // Read after the connection gave way: answered 503 here, and the
  // connection ends once the answer is written.
  void refuseLate(const Request& req);
  // Answers without the worker and ends the connection after it.
  void hangUp(const Response& r);
  void readMore();
  void onRead(const boost::system::error_code& ec, size_t n);
  void write();  // the next batch of the outbox
  void close(Error why);
  void wakeWriter();

  // What keeps the connection's places against newcomers.
  struct Hold {
    size_t answering = 0;    // requests pushed and not yet answered
    bool handshake = false;  // from its first request until a session plays
    bool playing = false;    // a session plays
    bool gone = false;       // it gave way, or closed: later requests are refused
    bool busy() const { return answering > 0 || handshake || playing; }
  };

  const std::shared_ptr<Server::Impl> srv_;
  boost::asio::ip::tcp::socket sock_;
  std::string remote_, local_;
  std::string host_;  // remote_ without the port: what the budgets count by
  const std::chrono::steady_clock::time_point accepted_;
  Outbox out_;
  net::SerialJobs jobs_;
  Requests requests_;    // the worker's
  bool opened_ = false;  // the worker's: the handler was told it opened
  // strand state
  State state_ = State::kAdmitting;
  boost::asio::steady_timer deadline_;  // the first request's, then the authentication's
  boost::asio::steady_timer stall_;     // the batch being written
  net::BudgetLease place_;              // in the server's own budget
  net::BudgetLease nodePlace_;          // in the node's, when it has one
  // Changed on the strand; GiveWay reads it, and the socket's descriptor,
  // from other threads under the lock.
  std::mutex holdMu_;
  Hold hold_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;  // the unparsed bytes of buf_
  std::vector<OutItem> writing_;
};

}  // namespace nvr::rtsp::detail
