#include "server/platform/http/ws_conn.h"

namespace nvr::ws::detail {

template <class Stream>
Status ConnImpl<Stream>::Write(MessageType type, std::span<const std::byte> data) {
  auto self = this->shared_from_this();
  auto copy =
      std::make_shared<std::string>(reinterpret_cast<const char*>(data.data()), data.size());
  return blocking<void>([self, type, copy](auto done) {
    self->armWrite(self->writeDeadline());
    self->ws_.text(type == MessageType::Text);
    self->ws_.async_write(asio::buffer(*copy), [self, copy, done](ErrorCode ec, size_t) {
      self->writeTimer_.cancel();
      if (ec) return done(Fail(self->mapError(ec, self->writeTimedOut_)));
      done(Ok());
    });
  });
}

template <class Stream>
Status ConnImpl<Stream>::WritePing(std::string_view payload, SteadyTime deadline) {
  auto self = this->shared_from_this();
  auto data = std::make_shared<websocket::ping_data>();
  if (payload.size() > data->max_size()) return Fail("websocket: control frame too large");
  data->assign(payload.data(), payload.size());
  return blocking<void>([self, data, deadline](auto done) {
    self->armWrite(deadline);
    self->ws_.async_ping(*data, [self, data, done](ErrorCode ec) {
      self->writeTimer_.cancel();
      if (ec) return done(Fail(self->mapError(ec, self->writeTimedOut_)));
      done(Ok());
    });
  });
}

template <class Stream>
Status ConnImpl<Stream>::WriteClose(uint16_t code, std::string_view reason, SteadyTime deadline) {
  auto self = this->shared_from_this();
  websocket::close_reason cr;
  if (code != 0) {
    cr.code = code;
    cr.reason.assign(reason.data(), std::min(reason.size(), size_t{123}));
  }
  // A peer still reading what came before the close frame cannot answer yet.
  // Past kCloseWait it is sent the end of the stream and the socket stays open
  // until the peer closes its side or the deadline passes: closing it outright
  // would answer the peer's late close frame with a reset, which throws away
  // whatever the peer had not read yet, the close frame included.
  auto answerBy = std::chrono::steady_clock::now() + kCloseWait;
  if (deadline != SteadyTime{} && deadline < answerBy) answerBy = deadline;
  auto closeBy = std::max(answerBy, deadline);
  return blocking<void>([self, cr, answerBy, closeBy](auto done) {
    self->armWrite(closeBy);
    if (answerBy < closeBy) {
      self->halfCloseTimer_.expires_at(answerBy);
      self->halfCloseTimer_.async_wait([self](ErrorCode ec) {
        if (ec) return;
        self->sentEnd_ = true;
        self->shutdownSend();
      });
    }
    self->ws_.async_close(cr, [self, done](ErrorCode ec) {
      self->writeTimer_.cancel();
      self->halfCloseTimer_.cancel();
      self->closeSocket();
      // The peer's answer not arriving in time is no failure of ours, nor is
      // its side ending before ours once we sent the end of the stream.
      bool bothEnded = self->sentEnd_ && ec == asio::error::not_connected;
      if (ec && !self->writeTimedOut_ && !bothEnded && ec != asio::error::operation_aborted &&
          ec != websocket::error::closed) {
        return done(Fail(self->mapError(ec, false)));
      }
      done(Ok());
    });
  });
}

template Status ConnImpl<tcp::socket>::Write(MessageType, std::span<const std::byte>);
template Status ConnImpl<tcp::socket>::WritePing(std::string_view, SteadyTime);
template Status ConnImpl<tcp::socket>::WriteClose(uint16_t, std::string_view, SteadyTime);
template Status ConnImpl<ssl::stream<tcp::socket>>::Write(MessageType, std::span<const std::byte>);
template Status ConnImpl<ssl::stream<tcp::socket>>::WritePing(std::string_view, SteadyTime);
template Status ConnImpl<ssl::stream<tcp::socket>>::WriteClose(uint16_t, std::string_view,
                                                               SteadyTime);

}  // namespace nvr::ws::detail
