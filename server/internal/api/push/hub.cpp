/*
 * Fans event messages out to WebSocket clients without letting a slow one hold up the sender.
 * serve runs two loops per connection: readPump in the calling task, which notices the end, and
 * writePump in a task of its own, which sends what deliver or sendTo put in the client's queue.
 * Leaving clients_ goes together with closeQueue, which lets the writer send the rest and finish.
 * The hub's mu_ may be held while a client's mu_ is taken, so client code must not call the hub
 * under its own lock.
 */
#include "server/internal/api/push/hub.h"

#include <algorithm>

#include "server/platform/core/guard.h"

namespace nvr::api {
namespace {

using Steady = std::chrono::steady_clock;

bool sharesGroup(const std::vector<models::UUID>& mine, const std::vector<models::UUID>& ids) {
  return std::ranges::any_of(
      mine, [&](const models::UUID& id) { return std::ranges::find(ids, id) != ids.end(); });
}

}  // namespace

bool wsClient::push(wsBytes msg) {
  {
    std::lock_guard lock(mu_);
    // A closed queue counts as success, so the caller does not treat a client that is already
    // ending as a full one.
    if (closed_) return true;
    if (queue_.size() >= kClientQueue) return false;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return true;
}

void wsClient::closeQueue(std::chrono::seconds closeWait) {
  {
    std::lock_guard lock(mu_);
    // The first close fixes the wait; a later call cannot lengthen or shorten a handshake that may
    // already be running.
    if (!closed_) closeWait_ = closeWait;
    closed_ = true;
  }
  cv_.notify_one();
}

void wsClient::writePump() {
  Steady::time_point nextPing = Steady::now() + kPingInterval;
  for (;;) {
    wsBytes msg;
    bool closing = false;
    std::chrono::seconds closeWait{};
    {
      // The lock covers only taking one message or reading the close state. The socket writes come
      // after it is released, so push never waits for the network.
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, nextPing, [&] { return closed_ || !queue_.empty(); });
      if (!queue_.empty()) {
        msg = std::move(queue_.front());
        queue_.pop_front();
      } else {
        // Closing is looked at only when the queue is empty, which is how messages queued before
        // the close still go out first.
        closing = closed_;
        closeWait = closeWait_;
      }
    }
    if (msg) {
      conn_->SetWriteDeadline(Steady::now() + kWriteWait);
      if (!conn_->WriteText(*msg)) break;
    } else if (closing) {
      (void)conn_->WriteClose(0, "", Steady::now() + closeWait);
      break;
    } else if (Steady::now() >= nextPing) {
      nextPing = Steady::now() + kPingInterval;
      if (!conn_->WritePing("", Steady::now() + kWriteWait)) break;
    }
  }
  // Every way out of the loop ends here, and closing the connection also ends the reader's wait,
  // so serve can go on to its cleanup.
  conn_->Close();
}

void wsClient::readPump() {
  conn_->SetReadLimit(kClientMessageLimit);
  // The deadline spans two ping intervals: a pong at 30 s moves it to 90 s, so one late or lost
  // answer does not end the connection.
  conn_->SetReadDeadline(Steady::now() + kPongWait);
  // Only pongs extend the deadline; client messages do not.
  conn_->SetPongHandler(
      [conn = conn_.get()](std::string_view) { conn->SetReadDeadline(Steady::now() + kPongWait); });
  while (conn_->Read()) {
  }
}

void wsHub::registerClient(const std::shared_ptr<wsClient>& c) {
  std::lock_guard lock(mu_);
  // Close sets closed_ under this same lock, so a client is either in clients_ when Close walks it
  // or is turned away here; its writer then ends by itself.
  if (closed_) {
    c->closeQueue(kHubCloseWait);
    return;
  }
  clients_.insert(c);
  log_.Debug("ws: client connected", {{"clients", clients_.size()}});
}

void wsHub::unregisterClient(const std::shared_ptr<wsClient>& c) {
  std::lock_guard lock(mu_);
  // The client may be gone already through a full queue, disconnectUser or Close; each of those
  // has closed its queue, so nothing is left to do for it.
  if (clients_.contains(c)) dropLocked(c);
  log_.Debug("ws: client disconnected", {{"clients", clients_.size()}});
}

void wsHub::dropLocked(const std::shared_ptr<wsClient>& c) {
  clients_.erase(c);
  c->closeQueue();
}

size_t wsHub::count() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::optional<std::string> wsHub::marshalEvent(std::string_view type,
                                               const models::Json& data) const {
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; the event is then logged and skipped. Otherwise
    // type "a" with data {"i":1} becomes {"type":"a","data":{"i":1}}.
    text = data.dump();
  } catch (const std::exception& e) {
    log_.Error("ws: marshal event data", {{"err", e.what()}, {"type", type}});
    return std::nullopt;
  }
  // The data text is embedded unchanged.
  return fmt::format(R"({{"type":{},"data":{}}})", models::Json(type).dump(), text);
}

template <class Pred>
void wsHub::deliver(std::string_view type, const models::Json& data, Pred selected) {
  std::optional<std::string> text = marshalEvent(type, data);
  if (!text) return;
  // The text is encoded once, before the lock, and all queues share the same immutable string.
  auto msg = std::make_shared<const std::string>(std::move(*text));
  std::lock_guard lock(mu_);
  // Full clients are collected and dropped after the loop, because erasing from the set inside it
  // would invalidate the iterator in use.
  std::vector<std::shared_ptr<wsClient>> full;
  for (const std::shared_ptr<wsClient>& c : clients_) {
    if (selected(c->scope()) && !c->push(msg)) full.push_back(c);
  }
  for (const std::shared_ptr<wsClient>& c : full) dropLocked(c);
}

void wsHub::broadcastFiltered(std::string_view type, const models::Json& data,
                              const std::optional<std::vector<models::UUID>>& ids) {
  // No list reaches everyone. An empty list reaches only clients without a group restriction,
  // since a restricted one can share no group with it.
  deliver(type, data, [&](const wsScope& s) {
    return !ids || s.CameraGroupIDs.empty() || sharesGroup(s.CameraGroupIDs, *ids);
  });
}

void wsHub::broadcastToGroup(std::string_view type, const models::Json& data,
                             std::string_view groupID) {
  deliver(type, data, [&](const wsScope& s) { return s.GroupID == groupID; });
}

void wsHub::broadcastToUser(std::string_view type, const models::Json& data,
                            std::string_view userID) {
  deliver(type, data, [&](const wsScope& s) { return s.UserID == userID; });
}

void wsHub::disconnectUser(std::string_view userID) {
  std::lock_guard lock(mu_);
  // The predicate also closes the queue of each client it removes; a user may have several
  // connections, and all of them end.
  std::erase_if(clients_, [&](const std::shared_ptr<wsClient>& c) {
    if (c->scope().UserID != userID) return false;
    c->closeQueue();
    return true;
  });
}

void wsHub::sendTo(wsClient& c, const std::string& msg) {
  (void)c.push(std::make_shared<const std::string>(msg));
}

void wsHub::serve(std::shared_ptr<ws::Conn> conn, wsScope scope,
                  const std::function<std::vector<std::string>()>& snapshot) {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  auto c = std::make_shared<wsClient>(conn, std::move(scope));
  registerClient(c);
  // The writer runs before the snapshot is queued, so a client that sees
  // many cameras gets them all and is not dropped by a broadcast meanwhile.
  TaskGroup writer;
  writer.Go(nullptr, "ws writePump", [c] { c->writePump(); });
  for (const std::string& m : snapshot()) sendTo(*c, m);
  c->readPump();
  // This closes the queue if nothing else has; without it the writer would go on waiting for
  // messages and the Join below would not return.
  unregisterClient(c);
  conn->Close();
  writer.Join();
  {
    std::lock_guard lock(mu_);
    --serving_;
  }
  idle_.notify_all();
}

void wsHub::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (const std::shared_ptr<wsClient>& c : clients_) c->closeQueue(kHubCloseWait);
  clients_.clear();
  // The wait releases mu_, which the ending serve calls need to unregister their clients and count
  // themselves out.
  idle_.wait(lock, [&] { return serving_ == 0; });
}

}  // namespace nvr::api
