#pragma once

// One relayed stream (a WebSocket's messages or a TCP connection's bytes)
// between the relay and a local connection, and the registry of a kind's
// open streams.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/platform/core/channel.h"
#include "server/platform/core/context.h"
#include "server/platform/http/ws.h"

namespace nvr::tunnel {

struct wsMessage {
  ws::MessageType msgType = ws::MessageType::Text;
  std::string data;
};

template <class T>
class bridgedStream {
 public:
  // `done` ends with the client's context or at shutdown.
  bridgedStream(const Context& clientCtx, size_t queue, std::function<void()> closeLocal)
      : closeLocal_(std::move(closeLocal)), send_(queue), done_(clientCtx.WithCancel()) {}

  // Queues without waiting; false when the queue is full.
  bool enqueue(T item) { return send_.TrySend(std::move(item)) == ChanStatus::Ok; }

  // Once: ends `done` and closes the local side, which fails its read pump.
  void shutdown() {
    std::call_once(closeOnce_, [this] {
      done_.Cancel();
      closeLocal_();
    });
  }

  // Writes queued items in order until `done` ends or a write fails.
  void writePump(const std::function<Status(T&)>& writeLocal) {
    for (;;) {
      auto item = send_.Recv(done_);
      if (!item || !writeLocal(*item)) return;
    }
  }

 private:
  std::function<void()> closeLocal_;
  Channel<T> send_;
  Context done_;
  std::once_flag closeOnce_;
};

template <class T>
class streamRegistry {
 public:
  using Stream = std::shared_ptr<bridgedStream<T>>;

  Stream load(uint32_t id) const {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Replaces a stream under the same id without shutting it down.
  void store(uint32_t id, Stream s) {
    std::lock_guard lock(mu_);
    streams_[id] = std::move(s);
  }
  Stream remove(uint32_t id) {
    std::lock_guard lock(mu_);
    auto node = streams_.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  }
  // Removes `s` only while it is the one registered: a stream that replaced
  // it under the same id stays reachable.
  void removeIf(uint32_t id, const Stream& s) {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(id); it != streams_.end() && it->second == s) streams_.erase(it);
  }
  void closeAll() {
    std::map<uint32_t, Stream> all;
    {
      std::lock_guard lock(mu_);
      all.swap(streams_);
    }
    for (auto& [id, s] : all) s->shutdown();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, Stream> streams_;
};

}  // namespace nvr::tunnel
