#pragma once

// Internal to the HTTP server's .cpp files (it pulls in Asio and Beast).

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "server/platform/core/context.h"
#include "server/platform/http/response.h"
#include "server/platform/http/server_state.h"

namespace nvr::http::detail {

template <bool isRequest>
class MessageParser;
using RequestParser = MessageParser<true>;

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr uint64_t kMaxDrain = 256 * 1024;  // unread body drained for keep-alive
// Read before the handler runs, so that a client that sends its body slowly
// holds no handler thread: 64 KiB and one byte (what the access log keeps,
// and the byte that tells a longer body).
inline constexpr size_t kReadAhead = (64 << 10) + 1;
// After a reply that ends the connection while the client may still be
// sending, what it sends is read and dropped for this long before the close,
// so that the reply is not lost to a reset.
inline constexpr std::chrono::seconds kLinger{5};
// A connection the budget has no room for is answered 503 within this, and
// what its client sends meanwhile is dropped for as long before the close.
inline constexpr std::chrono::seconds kRefusalLinger{1};

// What the handler thread needs to know about the request head.
struct Head {
  bool keepAlive = true;
  bool http11 = true;
  bool isHead = false;
  bool expectContinue = false;
  std::optional<uint64_t> contentLength;
  Context ctx;
};

// One accepted connection. Its socket, parser and buffer belong to its
// strand: the public calls are the only way in, and each one either posts to
// the strand or waits there (from a handler thread), so no other thread ever
// touches the socket.
class Conn : public net::BudgetHolder, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::State> srv, boost::asio::ip::tcp::socket sock);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Its place in the server's budget; before Start.
  void Hold(net::BudgetLease lease) { lease_ = std::move(lease); }

  // --- any thread; they post to the strand ---
  void Start();
  // The budget had no room for it: answers 503 with Retry-After and closes.
  // `linger` as any reply that ends a connection, else closes once written.
  void Refuse(bool linger);
  // The budget needs the place for a newer connection: closes at once
  // (answering 503 one that was never answered), unless bytes of a request
  // wait on the socket.
  bool GiveWay() override;
  // The server stops: closes a connection that holds nothing of a request,
  // answers 503 one that holds part of a request no handler has yet; one
  // whose handler runs closes after its response.
  void OnShutdown();
  // Closes at once, no further bytes (a handler that aborted or failed).
  void Drop();
  // The handler returned: sends the rest, then serves the next request or closes.
  void Finish(std::string data, SteadyTime deadline, bool keepAlive);

  // --- a handler thread; they wait on the strand ---
  Result<size_t> ReadBody(std::span<std::byte> out);
  Status Write(std::string data, SteadyTime deadline);
  Result<Hijacked> Hijack();
  // A check accepted who sent its request: it holds a proven place. False
  // when none could be made; the reply then ends the connection.
  bool Prove();

  // --- facts for the handler thread ---
  const std::string& Remote() const { return remote_; }
  // The client's address without the port.
  const std::string& Host() const { return host_; }
  bool NoKeepAlive() const { return srv_->shuttingDown.load() || proofRefused_.load(); }
  bool BodyDone() const { return bodyDone_.load(); }
  // The client closed its side while a handler ran.
  bool PeerGone() const { return peerGone_.load(); }
  uint64_t BodyRead() const { return bodyRead_.load(); }
  Server::State& Srv() { return *srv_; }

 private:
  // Where the reading side of the connection is.
  enum class ReadState {
    kIdle,       // waiting for a request head, none of its bytes read yet
    kHead,       // reading a request head
    kAhead,      // reading the start of the body before the handler runs
    kRequest,    // a handler owns the request; its body is read on demand
    kWatching,   // the body is read; a background read watches for the client leaving
    kPeerGone,   // the background read saw the client leave
    kDraining,   // reading the rest of an unread body to keep the connection
    kLingering,  // the reply is sent and the sending side shut: dropping what comes
    kHijacked,   // the socket has another owner
    kClosed,     // dead: nothing more is read or written
  };
  // Where the response of the current request is.
  enum class ReplyState {
    kNone,       // nothing sent yet
    kContinued,  // "100 Continue" sent
    kStarted,    // response bytes sent
    kFinished,   // the handler returned and its last bytes are queued
  };

  void doReadBody(std::span<std::byte> out, std::function<void(Result<size_t>)> done);
  void doWrite(std::shared_ptr<std::string> data, SteadyTime deadline,
               std::function<void(Status)> done);
  void doFinish(std::shared_ptr<std::string> data, SteadyTime deadline, bool keepAlive);
  void doHijack(std::function<void(Result<Hijacked>)> done);
  void readHeader();
  void readHead();
  void onHeader(boost::system::error_code ec);
  void readAhead();
  void dispatch();
  void startBackgroundRead();
  void afterResponse();
  void drain();
  void completeHijack(std::function<void(Result<Hijacked>)> done);
  void replyAndClose(int status, std::string_view body);
  void refuse(bool lingers);
  // 503 with Retry-After and "Connection: close", giving `reason`; then
  // lingers briefly when `lingers`, else closes once written.
  void unavailable(std::string_view reason, bool lingers);
  // At the stop, between requests: answers a request whose bytes are in,
  // else closes.
  void endAtStop();
  // Part of a request is in, and no handler has it: the pending read ends,
  // and its end answers 503.
  void stopPendingRead();
  void answerStop();
  // Bytes of a request read or waiting on the socket.
  bool requestBytesIn();
  // Ends the connection after its last reply: lingers when the client may
  // still be sending, else closes.
  void endConnection();
  void linger(std::chrono::milliseconds limit = kLinger);
  void lingerRead();
  void armWriteTimer(SteadyTime deadline);
  // Closes the socket once `limit` has passed (none for zero) unless the
  // timer is armed again or cancelled first.
  void armReadTimer(std::chrono::milliseconds limit);
  void cancelReadTimer();
  // The wait for the next request on the kept-alive connection.
  std::chrono::milliseconds idleLimit() const;
  // What is left of the request's time limit for its head and read-ahead.
  std::chrono::milliseconds untilRequestDeadline() const;
  // Nothing more is read or written; the socket closes when the response ends.
  void markDead();
  void closeSocket();
  template <class Fn>
  void post(Fn fn);

  std::shared_ptr<Server::State> srv_;
  boost::asio::ip::tcp::socket sock_;
  // Guards closing sock_ and handing it over against GiveWay's look at it
  // from another thread.
  std::mutex sockMu_;
  bool handedOver_ = false;  // under sockMu_
  boost::asio::any_io_executor ex_{sock_.get_executor()};
  boost::asio::steady_timer writeTimer_, readTimer_;
  boost::beast::flat_buffer buf_;
  std::unique_ptr<RequestParser> parser_;  // Beast stays in conn.cpp
  std::unique_ptr<std::array<std::byte, 16384>> drainBuf_;
  std::string remote_, host_;
  Head head_;
  std::optional<Request> pending_;  // the request while its body is read ahead
  std::string ahead_;               // the body read ahead, handed out first
  size_t aheadTaken_ = 0;
  SteadyTime requestDeadline_{};  // for the head and the read-ahead
  Context reqCtx_;
  std::function<void(Result<Hijacked>)> hijackDone_;
  net::BudgetLease lease_;  // busy from dispatch to the end of the response
  // strand state
  ReadState read_ = ReadState::kIdle;
  ReplyState reply_ = ReplyState::kNone;
  bool keepAlive_ = true, timedOut_ = false, readTimedOut_ = false;
  bool served_ = false;  // a request was served: the next waits under the idle limit
  uint64_t drained_ = 0;
  uint64_t readGen_ = 0;  // the read timer's arming; a stale expiry is ignored
  // published to the handler thread between its own blocking calls
  std::atomic<bool> bodyDone_{false};
  std::atomic<uint64_t> bodyRead_{0};
  std::atomic<bool> proven_{false};
  std::atomic<bool> peerGone_{false};
  std::atomic<bool> proofRefused_{false};
  std::atomic<bool> answered_{false};  // a response was sent: GiveWay reads it
  bool refusalCounted_ = false;  // one of the server's refusals in flight
  bool stopping_ = false;        // the stop ended a pending read: its end answers 503
};

}  // namespace nvr::http::detail
