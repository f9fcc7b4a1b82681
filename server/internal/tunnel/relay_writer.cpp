/*
 * Encodes frames and sends them in queue order through whichever write() call finds writing_
 * false; mu_ guards the queue and the flags but is released during each connection write.
 */
#include "server/internal/tunnel/relay_writer.h"

#include "shared/tunnel/frame.h"

namespace nvr::tunnel {

relayWriter::relayWriter(std::shared_ptr<ws::Conn> conn, log::Logger log, size_t maxQueued)
    : conn_(std::move(conn)), log_(std::move(log)), maxQueued_(maxQueued) {}

void relayWriter::write(uint8_t type, uint32_t streamID, std::string payload,
                        std::shared_ptr<void> hold) {
  std::string msg = EncodeFrame({type, streamID, std::move(payload)});
  std::unique_lock lock(mu_);
  // The bound is tested before this frame is added, so a large one still enters: with a bound of
  // 16, a 64-byte payload is taken into an empty queue.
  room_.wait(lock, [&] { return closed_ || queued_ < maxQueued_; });
  if (closed_) return;
  queued_ += msg.size();
  queue_.push_back({type, streamID, std::move(msg), std::move(hold)});
  if (writing_) return;
  writing_ = true;
  while (!queue_.empty()) {
    pending p = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= p.msg.size();
    room_.notify_all();
    lock.unlock();
    if (auto st = conn_->Write(ws::MessageType::Binary, std::as_bytes(std::span(p.msg))); !st) {
      log_.Warn("tunnel: write frame",
                {{"err", st.error()}, {"type", p.type}, {"stream_id", p.streamID}});
    }
    // Let go before relocking, so that a holder's destructor runs outside mu_.
    p.hold.reset();
    lock.lock();
  }
  writing_ = false;
}

void relayWriter::close() {
  // Declared outside the locked block, so the dropped holders are also destroyed without mu_.
  std::deque<pending> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    queued_ = 0;
  }
  room_.notify_all();
}

}  // namespace nvr::tunnel
