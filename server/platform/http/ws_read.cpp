/*
 * Reads one message per call: it arms the read deadline, lets Beast assemble the message in
 * readBuf_ and copies it out, for both TCP and TLS streams.
 */
#include "server/platform/http/ws_conn.h"

namespace nvr::ws::detail {

template <class Stream>
Result<Message> ConnImpl<Stream>::Read() {
  auto self = this->shared_from_this();
  return blocking<Message>([self](auto done) {
    self->reading_ = true;
    self->armRead();
    self->ws_.async_read(self->readBuf_, [self, done](ErrorCode ec, size_t) {
      self->reading_ = false;
      self->readTimer_.cancel();
      if (ec) return done(Fail(self->mapError(ec, self->readTimedOut_)));
      Message m;
      m.type = self->ws_.got_text() ? MessageType::Text : MessageType::Binary;
      m.data = beast::buffers_to_string(self->readBuf_.data());
      // async_read appends to the buffer, so leftovers would show up at the front of the next
      // message.
      self->readBuf_.consume(self->readBuf_.size());
      done(std::move(m));
    });
  });
}

template Result<Message> ConnImpl<tcp::socket>::Read();
template Result<Message> ConnImpl<ssl::stream<tcp::socket>>::Read();

}  // namespace nvr::ws::detail
