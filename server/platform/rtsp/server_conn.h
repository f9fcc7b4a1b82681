#pragma once

// Internal to the RTSP server's .cpp files (it pulls in Asio).

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/net/workers.h"
#include "server/platform/rtsp/server_outbox.h"
#include "server/platform/rtsp/server_requests.h"
#include "server/platform/rtsp/server_state.h"

namespace nvr::rtsp::detail {

// One accepted connection. Its socket, read buffer and state belong to its
// strand; its requests go to the server's workers one at a time, in order
// (OnConnOpen first, the end of its sessions and OnConnClose last); what it
// sends goes through its outbox.
class Conn final : public ServerConn, public std::enable_shared_from_this<Conn> {
 public:
  // A connection whose first job tells the handler it opened.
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

  // Starts reading. Any thread.
  void Start();
  // Closes the socket and returns; the worker then ends the sessions and
  // tells the handler. Any thread but an io thread.
  void Close(Error why);
  // Packets of one session's media, each framed on `channel`. Any thread;
  // never blocks.
  void Offer(Session& s, uint8_t channel, sdp::Codec codec,
             std::span<const codec::SharedRtpPacket> pkts);
  // A reply to a request; after the `last` one the connection ends once it is
  // written. The worker.
  void Reply(std::string text, bool last);

 private:
  enum class State {
    kOpen,       // reading; each request goes to the worker in turn
    kHangingUp,  // a reply that ends the connection is queued; nothing more is read
    kClosed,     // the socket is closed; the worker ends the sessions, then tells the handler
  };

  void readMore();
  void onRead(const boost::system::error_code& ec, size_t n);
  void write();  // the next batch of the outbox
  void close(Error why);
  void wakeWriter();

  const std::shared_ptr<Server::Impl> srv_;
  boost::asio::ip::tcp::socket sock_;
  std::string remote_, local_;
  Outbox out_;
  net::SerialJobs jobs_;
  Requests requests_;  // the worker's
  // strand state
  State state_ = State::kOpen;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;  // the unparsed bytes of buf_
  std::vector<OutItem> writing_;
};

}  // namespace nvr::rtsp::detail
