#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/http/ws.h"

namespace nvr::testsupport {

// A WebSocket in memory. Reads return the messages the test sends, in order,
// and otherwise block until the read deadline ("i/o timeout"), the peer's
// close frame (CloseError payload) or Close ("use of closed network
// connection"). Every frame written is kept; writes may be held at a gate.
class MemoryConn final : public ws::Conn {
 public:
  // ws::Conn
  Result<ws::Message> Read() override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail("use of closed network connection");
      if (!in_.empty()) {
        ws::Message m = std::move(in_.front());
        in_.pop_front();
        return m;
      }
      if (peerClose_) return Fail(Error("closed").WithPayload(ws::CloseError{.code = *peerClose_}));
      if (deadline_ == ws::SteadyTime{}) {
        cv_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        return Fail("i/o timeout");
      } else {
        cv_.wait_until(lock, deadline_);
      }
    }
  }
  void SetReadLimit(int64_t) override {}
  void SetReadDeadline(ws::SteadyTime t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
    cv_.notify_all();
  }
  void SetPongHandler(std::function<void(std::string_view)>) override {}
  void SetPingHandler(std::function<void(std::string_view)>) override {}
  Status Write(ws::MessageType type, std::span<const std::byte> data) override {
    std::unique_lock lock(mu_);
    ++writesBegun_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    ws::Message m{type, std::string(reinterpret_cast<const char*>(data.data()), data.size())};
    frames_.push_back((type == ws::MessageType::Text ? "text " : "binary ") + m.data);
    messages_.push_back(std::move(m));
    cv_.notify_all();
    return Ok();
  }
  void SetWriteDeadline(ws::SteadyTime) override {}
  Status WritePing(std::string_view, ws::SteadyTime) override {
    std::lock_guard lock(mu_);
    frames_.push_back("ping");
    return Ok();
  }
  // The peer never answers: the handshake ends at once and closes the socket.
  Status WriteClose(uint16_t code, std::string_view reason, ws::SteadyTime) override {
    {
      std::lock_guard lock(mu_);
      frames_.push_back("close " + std::to_string(code) + " " + std::string(reason));
    }
    Close();
    return Ok();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

  // The peer's side: a text message to read, and its close frame, which ends
  // the reads once the messages before it are read.
  void Send(std::string text) {
    std::lock_guard lock(mu_);
    in_.push_back({ws::MessageType::Text, std::move(text)});
    cv_.notify_all();
  }
  void PeerClose(uint16_t code = 1000) {
    std::lock_guard lock(mu_);
    peerClose_ = code;
    cv_.notify_all();
  }

  // The data messages written, in order.
  std::vector<ws::Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Every frame written, one line each: "text <data>", "binary <data>",
  // "ping", "close <code> <reason>".
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

  // Writes wait from HoldWrites until OpenWrites; WaitWritesBegun(n) returns
  // once n writes have been called in all.
  void HoldWrites() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void OpenWrites() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void WaitWritesBegun(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writesBegun_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ws::Message> in_;
  std::optional<uint16_t> peerClose_;
  bool closed_ = false;
  ws::SteadyTime deadline_{};
  bool held_ = false;
  int writesBegun_ = 0;
  std::vector<ws::Message> messages_;
  std::vector<std::string> frames_;
};

}  // namespace nvr::testsupport
