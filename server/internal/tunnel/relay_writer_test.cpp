#include "server/internal/tunnel/relay_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "shared/tunnel/frame.h"

namespace nvr::tunnel {
namespace {

using namespace std::chrono_literals;

// Writes wait at a gate until it opens; what was written is kept as frames.
class gatedConn final : public ws::Conn {
 public:
  Result<ws::Message> Read() override { return Fail("not read"); }
  void SetReadLimit(int64_t) override {}
  void SetReadDeadline(ws::SteadyTime) override {}
  void SetPongHandler(std::function<void(std::string_view)>) override {}
  void SetPingHandler(std::function<void(std::string_view)>) override {}
  Status Write(ws::MessageType, std::span<const std::byte> data) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    written_.push_back(DecodeFrame(data)->StreamID);
    return Ok();
  }
  void SetWriteDeadline(ws::SteadyTime) override {}
  Status WritePing(std::string_view, ws::SteadyTime) override { return Ok(); }
  Status WriteClose(uint16_t, std::string_view, ws::SteadyTime) override { return Ok(); }
  void Close() override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

  void waitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<uint32_t> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::vector<uint32_t> written_;
};

// Ends `fn` on another thread; false when it is still blocked after 30 s.
template <class F>
bool returns(F fn) {
  auto f = std::async(std::launch::async, fn);
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(RelayWriterTest, OneCallerSendsWhatTheOthersQueuedInOrder) {
  auto conn = std::make_shared<gatedConn>();
  relayWriter out(conn, log::Logger());
  auto h1 = std::make_shared<int>(1), h2 = std::make_shared<int>(2), h3 = std::make_shared<int>(3);
  std::weak_ptr<int> w1 = h1, w2 = h2, w3 = h3;
  std::thread first([&, h = std::move(h1)]() mutable { out.write(FrameHTTPResponse, 1, "a", h); });
  conn->waitEntered(1);
  // A write is under way: the others queue and go on.
  EXPECT_TRUE(returns([&, h = std::move(h2)] { out.write(FrameHTTPResponse, 2, "b", h); }));
  EXPECT_TRUE(returns([&, h = std::move(h3)] { out.write(FrameTCPData, 3, "c", h); }));
  // Each frame's holder is let go only once that frame is written.
  EXPECT_FALSE(w1.expired() || w2.expired() || w3.expired());
  conn->open();
  first.join();
  EXPECT_EQ(conn->written(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(w1.expired() && w2.expired() && w3.expired());
}

TEST(RelayWriterTest, CloseDropsQueuedAndLaterFrames) {
  auto conn = std::make_shared<gatedConn>();
  relayWriter out(conn, log::Logger());
  std::thread first([&] { out.write(FrameHTTPResponse, 1, "a"); });
  conn->waitEntered(1);
  auto queued = std::make_shared<int>(2), late = std::make_shared<int>(3);
  std::weak_ptr<int> wq = queued, wl = late;
  out.write(FrameHTTPResponse, 2, "b", std::move(queued));
  out.close();
  EXPECT_TRUE(wq.expired());  // a slot held by a dropped frame comes back at once
  out.write(FrameHTTPResponse, 3, "c", std::move(late));
  EXPECT_TRUE(wl.expired());
  conn->open();
  first.join();
  EXPECT_EQ(conn->written(), (std::vector<uint32_t>{1}));
}

// Past the bound a caller waits for room instead of queueing without limit,
// and goes on once the writer has taken frames off the queue.
TEST(RelayWriterTest, WaitsForRoomPastTheBound) {
  auto conn = std::make_shared<gatedConn>();
  relayWriter out(conn, log::Logger(), /*maxQueued=*/16);
  std::thread first([&] { out.write(FrameTCPData, 1, std::string(64, 'x')); });
  conn->waitEntered(1);
  out.write(FrameTCPData, 2, std::string(64, 'y'));  // the queue was empty: taken
  auto third = std::async(std::launch::async, [&] { out.write(FrameTCPData, 3, "z"); });
  // Frame 2 leaves the queue only after the gate opens.
  EXPECT_NE(third.wait_for(0s), std::future_status::ready);
  conn->open();
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  first.join();
  EXPECT_EQ(conn->written(), (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace nvr::tunnel
