#pragma once

// The frames to the relay over one connection, in the order they are given.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "server/pkg/logger/logger.h"
#include "server/platform/http/ws.h"

namespace nvr::tunnel {

// A write to the connection blocks until the connection's strand has sent
// it. Callers taking turns on a lock would each wait for that and then wake
// the next: instead, a caller that finds no write under way sends its frame
// and then whatever others queued meanwhile, and the others go on at once.
class relayWriter {
 public:
  // Past `maxQueued` bytes waiting, callers wait for room: a stream pump
  // faster than the relay slows down instead of filling memory.
  relayWriter(std::shared_ptr<ws::Conn> conn, log::Logger log, size_t maxQueued = 8 << 20);

  // Queues one frame; `hold` is let go once the frame is written or dropped.
  void write(uint8_t type, uint32_t streamID, std::string payload,
             std::shared_ptr<void> hold = nullptr);
  // The connection has ended: frames queued and to come are dropped.
  void close();

 private:
  struct pending {
    uint8_t type;
    uint32_t streamID;
    std::string msg;
    std::shared_ptr<void> hold;
  };

  const std::shared_ptr<ws::Conn> conn_;
  const log::Logger log_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<pending> queue_;
  size_t queued_ = 0;  // bytes in queue_
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace nvr::tunnel
