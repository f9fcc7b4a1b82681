#include "server/internal/tunnel/relay_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "shared/tunnel/frame.h"
#include "test/support/ws_conn.h"

namespace nvr::tunnel {
namespace {

using namespace std::chrono_literals;

// The stream ids of the frames written, in order.
std::vector<uint32_t> streamsWritten(const testsupport::MemoryConn& conn) {
  std::vector<uint32_t> out;
  for (const ws::Message& m : conn.Messages()) {
    out.push_back(DecodeFrame(m.data)->StreamID);
  }
  return out;
}

// A connection whose writes wait until the test opens them.
std::shared_ptr<testsupport::MemoryConn> heldConn() {
  auto conn = std::make_shared<testsupport::MemoryConn>();
  conn->HoldWrites();
  return conn;
}

// Ends `fn` on another thread; false when it is still blocked after 30 s.
template <class F>
bool returns(F fn) {
  auto f = std::async(std::launch::async, fn);
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(RelayWriterTest, OneCallerSendsWhatTheOthersQueuedInOrder) {
  auto conn = heldConn();
  relayWriter out(conn, log::Logger());
  auto h1 = std::make_shared<int>(1), h2 = std::make_shared<int>(2), h3 = std::make_shared<int>(3);
  std::weak_ptr<int> w1 = h1, w2 = h2, w3 = h3;
  std::thread first([&, h = std::move(h1)]() mutable { out.write(FrameHTTPResponse, 1, "a", h); });
  conn->WaitWritesBegun(1);
  // A write is under way: the others queue and go on.
  EXPECT_TRUE(returns([&, h = std::move(h2)] { out.write(FrameHTTPResponse, 2, "b", h); }));
  EXPECT_TRUE(returns([&, h = std::move(h3)] { out.write(FrameTCPData, 3, "c", h); }));
  // Each frame's holder is let go only once that frame is written.
  EXPECT_FALSE(w1.expired() || w2.expired() || w3.expired());
  conn->OpenWrites();
  first.join();
  EXPECT_EQ(streamsWritten(*conn), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(w1.expired() && w2.expired() && w3.expired());
}

TEST(RelayWriterTest, CloseDropsQueuedAndLaterFrames) {
  auto conn = heldConn();
  relayWriter out(conn, log::Logger());
  std::thread first([&] { out.write(FrameHTTPResponse, 1, "a"); });
  conn->WaitWritesBegun(1);
  auto queued = std::make_shared<int>(2), late = std::make_shared<int>(3);
  std::weak_ptr<int> wq = queued, wl = late;
  out.write(FrameHTTPResponse, 2, "b", std::move(queued));
  out.close();
  EXPECT_TRUE(wq.expired());  // a slot held by a dropped frame comes back at once
  out.write(FrameHTTPResponse, 3, "c", std::move(late));
  EXPECT_TRUE(wl.expired());
  conn->OpenWrites();
  first.join();
  EXPECT_EQ(streamsWritten(*conn), (std::vector<uint32_t>{1}));
}

// Past the bound a caller waits for room instead of queueing without limit,
// and goes on once the writer has taken frames off the queue.
TEST(RelayWriterTest, WaitsForRoomPastTheBound) {
  auto conn = heldConn();
  relayWriter out(conn, log::Logger(), /*maxQueued=*/16);
  std::thread first([&] { out.write(FrameTCPData, 1, std::string(64, 'x')); });
  conn->WaitWritesBegun(1);
  out.write(FrameTCPData, 2, std::string(64, 'y'));  // the queue was empty: taken
  auto third = std::async(std::launch::async, [&] { out.write(FrameTCPData, 3, "z"); });
  // Frame 2 leaves the queue only after the gate opens.
  EXPECT_NE(third.wait_for(0s), std::future_status::ready);
  conn->OpenWrites();
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  first.join();
  EXPECT_EQ(streamsWritten(*conn), (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace nvr::tunnel
