// The API's connections and the segment files it serves, held to a small
// descriptor budget over real sockets: what holds a place, for how long, and
// what is never closed to make room.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/internal/api/recordings/recordings_testing.h"
#include "server/platform/http/testing.h"
#include "server/platform/http/ws.h"
#include "test/support/eventually.h"
#include "test/support/loopback.h"

namespace nvr::api {
namespace {

using namespace std::chrono_literals;
using models::UUID;
using testing::RecordingNode;

// Polls `cond` for up to 10 s: the server's books change after the replies.
template <class Cond>
bool waitFor(Cond cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  return cond();
}

class BudgetedNode : public ::testing::Test {
 protected:
  // Five places for proven clients, one kept for newcomers.
  std::shared_ptr<net::DescriptorBudget> budget = net::DescriptorBudget::Make(
      {.total = 6, .unproven = 3, .unproven_per_client = 3, .grace = 0ms});
  std::chrono::milliseconds writeTimeout = 60s;
  std::unique_ptr<RecordingNode> node;
  std::string admin;
  UUID camera = UUID::New();

  void start() {
    node = std::make_unique<RecordingNode>(testing::kClusterSecret,
                                           [this](testing::TestNode&, ServerDeps& d) {
                                             d.Budget = budget;
                                             d.SegmentWriteTimeout = writeTimeout;
                                           });
    admin = node->setupAdmin();
    node->addCamera(camera);
    // Larger than what the sockets between the two ends can buffer.
    node->addSegment(1, camera, 0, 10, std::string(16 << 20, 'x'));
  }
  uint16_t port() const { return node->srv->Port().value_or(0); }
  std::string download() const {
    return "GET /client-api/segments/1/file HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " +
           admin + "\r\n\r\n";
  }
  std::string cameras() const {
    return "GET /client-api/cameras HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " + admin +
           "\r\n\r\n";
  }
  // The node with `total` places, `reserve` of them for newcomers, two held
  // by a download whose client never reads it.
  std::unique_ptr<testsupport::StalledReader> startWithAStalledDownload(size_t total,
                                                                        size_t reserve = 1) {
    budget = net::DescriptorBudget::Make({.total = total,
                                          .unproven = 2,
                                          .unproven_per_client = 2,
                                          .reserve = reserve,
                                          .grace = 0ms});
    start();
    auto reader = std::make_unique<testsupport::StalledReader>(port(), download());
    EXPECT_TRUE(reader->Sent());
    EXPECT_TRUE(waitFor([&] { return held() == 2; }));
    return reader;
  }
  size_t held() const { return budget->Snapshot().held; }
  size_t unproven() const { return budget->Snapshot().unproven; }
  size_t idle() const { return budget->Snapshot().idle; }
};

TEST_F(BudgetedNode, AWebSocketHoldsAProvenPlaceUntilItCloses) {
  start();
  auto events = ws::Dial(node->rt, Context(),
                         fmt::format("ws://127.0.0.1:{}/client-api/ws?token={}", port(), admin), {});
  ASSERT_TRUE(events) << events.error();
  ASSERT_TRUE(waitFor([&] { return held() == 1 && unproven() == 0; }));
  // Long after the upgrade's handler has handed the socket on.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held(), 1u) << "the upgraded socket's place was given back while it lives";
  (*events)->Close();
  EXPECT_TRUE(waitFor([&] { return held() == 0; }));
}

// The socket and the file each hold a place while the segment is served; a
// client that never reads gives both back at the write limit.
TEST_F(BudgetedNode, AServedSegmentHoldsTwoPlacesUntilItsWriteLimit) {
  writeTimeout = 300ms;
  start();
  testsupport::StalledReader reader(port(), download());
  ASSERT_TRUE(reader.Sent());
  EXPECT_TRUE(waitFor([&] { return held() == 2 && unproven() == 0; }))
      << "held " << held() << ", of which unproven " << unproven();
  EXPECT_TRUE(waitFor([&] { return held() == 0; })) << "the never-read download outlived its limit";
}

// A client that asks and never reads, whatever it asks: requests pipelined
// until their replies fill the sockets are cut at the node's write limit, as
// a never-read segment is.
TEST_F(BudgetedNode, RepliesNeverReadAreCutAtTheWriteLimit) {
  writeTimeout = 300ms;
  start();
  // Listings large enough that a few hundred replies fill the sockets.
  for (int i = 0; i < 200; ++i) node->addCamera(UUID::New());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // A small window, so that the replies fill the sockets soon.
  const int window = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in to{
      .sin_family = AF_INET, .sin_port = htons(port()), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Until the node stops taking requests: its replies wait in full sockets.
  const std::string request = cameras();
  size_t sent = 0, at = 0;
  for (pollfd p{fd, POLLOUT, 0}; ::poll(&p, 1, 1000) == 1 && sent < (size_t(256) << 20);) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      if (errno != EAGAIN) break;  // cut by the node
      continue;
    }
    sent += size_t(n);
    at = (at + size_t(n)) % request.size();
  }
  // The node may still be answering what it read: well within the 60 s a
  // connection would hold without the node's limit.
  EXPECT_TRUE(testsupport::Eventually([&] { return held() == 0; }, 40s))
      << "a connection whose replies were never read outlived the write limit";
  ::close(fd);
}

// When proven clients hold every place they may, a newcomer's proof closes
// the oldest idle one, never a connection whose request is being served,
// however much older it is.
TEST_F(BudgetedNode, ARequestBeingServedIsNotClosedForANewcomer) {
  // Three proven places; the reserve of two leaves the one client address,
  // holding two proven connections, a newcomer's handful.
  auto reader = startWithAStalledDownload(5, 2);
  http::testing::RawConn kept(port());
  ASSERT_TRUE(kept.Send(cameras()));
  ASSERT_TRUE(kept.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) << kept.Data();
  // Its reply may still be leaving when its head has come: idle only then.
  ASSERT_TRUE(waitFor([&] { return held() == 3 && unproven() == 0 && idle() == 1; }));

  http::testing::RawConn late(port());
  ASSERT_TRUE(late.Send(cameras()));
  EXPECT_TRUE(late.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) << late.Data();
  EXPECT_TRUE(kept.ReadToEOF()) << "the idle kept-alive connection gave way";
  // Answered once, it just closes: its client takes that as an idle
  // connection's end, where a 503 would be read as the next request's reply.
  EXPECT_EQ(kept.Data().find("503"), std::string::npos) << kept.Data();
  EXPECT_EQ(held(), 3u) << "the download's socket and file keep their places";
}

// A newcomer that finds every place taken, none of them able to give way,
// is answered 503 with Retry-After: it knows its request was not run.
TEST_F(BudgetedNode, ANewcomerWithoutRoomIsToldToRetry) {
  auto reader = startWithAStalledDownload(3);
  http::testing::RawConn late(port());
  ASSERT_TRUE(late.Send(cameras()));
  ASSERT_TRUE(late.ReadToEOF());
  EXPECT_TRUE(late.Data().starts_with("HTTP/1.1 503 ")) << late.Data();
  EXPECT_NE(late.Data().find("Retry-After: 1\r\n"), std::string::npos) << late.Data();
}

}  // namespace
}  // namespace nvr::api
