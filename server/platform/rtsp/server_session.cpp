#include "server/platform/rtsp/server_session.h"

#include "server/platform/rtsp/server_conn.h"

namespace nvr::rtsp::detail {

const ServerConn& Session::Conn() const { return conn_; }

void Session::Offer(int mediaIndex, sdp::Codec codec,
                    std::span<const codec::SharedRtpPacket> pkts) {
  auto it = channels.find(mediaIndex);
  if (it == channels.end()) return;
  conn_.Offer(*this, static_cast<uint8_t>(it->second), codec, pkts);
}

}  // namespace nvr::rtsp::detail
