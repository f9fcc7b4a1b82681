// The roads a node's clients take within their rights, against the node
// program under a 1,024 open-file limit (client_roads.h): live and archive
// sockets of several users, downloads, relay readers from one host, silent
// relay connections, keep-alives without a token and a burst from one
// address. Whatever each one meets, every client is answered, and the node
// stays up, records and answers /health from another address.
#include <fmt/format.h>

#include <iostream>

#include "test/e2e/client_roads.h"

namespace nvr::testnodes {
namespace {

// What every proven client together may hold at 1,024 files: the clients'
// half, but for the places kept for newcomers (README's figures).
constexpr int kProvenPlaces = 512 - 8;

// Long-lived sockets of several users: each is upgraded or refused with a
// status, never dropped unanswered.
TEST_F(ClientRoads, LiveAndArchiveSocketsOfSeveralUsers) {
  struct Case {
    std::string path;
    int users, count;
  };
  const Case cases[] = {
      {"/client-api/ws", 3, 270},
      {fmt::format("/client-api/cameras/{}/mse", CameraID()), 2, 80},
      {fmt::format("/client-api/cameras/{}/playback-mse", CameraID()), 2, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Road r = Drive({"ws", c.path, "--count", std::to_string(c.count), "--token", Viewers(c.users)},
                   c.users);
    EXPECT_GT(r.Count("101"), 0) << r.output;
    EXPECT_EQ(r.Count("closed"), 0) << r.output;
    EXPECT_EQ(r.Count("101") + r.Count("429") + r.Count("503"), c.count) << r.output;
    ExpectNodeWell(r);
  }
}

TEST_F(ClientRoads, DownloadsNeverRead) {
  const std::string file = FirstSegmentFile();
  ASSERT_FALSE(file.empty());
  Road r = Drive({"download", file, "--count", "300", "--token", Admin()}, 3);
  EXPECT_GT(r.Count("200"), 0) << r.output;
  EXPECT_EQ(r.Count("200") + r.Count("503"), 300) << r.output;
  ExpectNodeWell(r);
}

// One host with the relay credentials plays its whole part of the relay's
// places, each reader holding a place in the node's budget too; the rest of
// its readers are refused, none cut in its handshake. A reader from another
// host still gets a stream, and event sockets beside them find what is left.
TEST_F(ClientRoads, RelayReadersFromOneHostBesideEventSockets) {
  constexpr int kReaders = 300, kOneHostsPart = 128;  // README's figure
  std::unique_ptr<Run> relay =
      Start({"relay", StreamURL(), "--count", std::to_string(kReaders), "--hold", "20"}, 1, 0);
  ASSERT_TRUE(relay->Held());
  Road other = Start({"relay", StreamURL(), "--count", "1", "--hold", "1"}, 1, 1)->Finish();
  EXPECT_EQ(other.Count("playing"), 1) << other.output;
  Road events =
      Drive({"ws", "/client-api/ws", "--count", "320", "--token", Viewers(4)}, 4);
  Road readers = relay->Finish();
  std::cout << "one host's readers " << readers.outcomes.dump() << ", another's "
            << other.outcomes.dump() << ", event sockets " << events.outcomes.dump() << "\n";
  EXPECT_EQ(readers.Count("playing"), kOneHostsPart) << readers.output;
  EXPECT_EQ(readers.Count("503"), kReaders - kOneHostsPart) << readers.output;
  EXPECT_EQ(readers.Count("closed"), 0) << readers.output;
  EXPECT_LE(readers.Count("playing") + events.Count("101"), kProvenPlaces)
      << "relay readers outside the node's budget\n"
      << readers.output << events.output;
  EXPECT_EQ(events.Count("closed"), 0) << events.output;
  ExpectNodeWell(readers);
  ExpectNodeWell(events);
}

// Every kind of long-lived holder at once, relay readers of one host and
// event and live sockets of several users, stays within the long-lived
// share: logged-in requests, a download and /health from elsewhere still
// find room.
TEST_F(ClientRoads, LongLivedHoldersTogetherLeaveShortRequestsTheirRoom) {
  const std::string file = FirstSegmentFile();
  ASSERT_FALSE(file.empty());
  std::unique_ptr<Run> relay =
      Start({"relay", StreamURL(), "--count", "300", "--hold", "60"}, 1, 0);
  ASSERT_TRUE(relay->Held());
  std::unique_ptr<Run> events = Start(
      {"ws", "/client-api/ws", "--count", "320", "--token", Viewers(4), "--hold", "45"}, 4, 1);
  ASSERT_TRUE(events->Held());
  std::unique_ptr<Run> live = Start({"ws", fmt::format("/client-api/cameras/{}/mse", CameraID()),
                                     "--count", "80", "--token", Viewers(2), "--hold", "30"},
                                    2, 5);
  ASSERT_TRUE(live->Held());
  // Each on a connection of its own, so that each takes a proven place anew.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Node().Curl("GET", "/client-api/cameras", Admin()).status, 200) << i;
    EXPECT_EQ(Node().Curl("GET", file, Admin()).status, 200) << i;
  }
  for (Run* run : {live.get(), events.get(), relay.get()}) {
    Road r = run->Finish();
    EXPECT_EQ(r.Count("closed"), 0) << r.output;
    ExpectNodeWell(r);
  }
}

// Silent connections to the relay from 32 addresses, opened again whenever
// the relay lets one go: the relay's strangers leave the node's newcomers
// their room.
TEST_F(ClientRoads, SilentRelayConnectionsFromManyAddresses) {
  Road r = Drive({"silent", StreamURL(), "--count", "512", "--hold", "10"}, 32);
  EXPECT_GT(r.Count("connected"), 0) << r.output;
  ExpectNodeWell(r);
}

// More idle keep-alives without a token than the node has descriptors.
TEST_F(ClientRoads, TokenlessKeepAlivesFromTenAddresses) {
  Road r = Drive({"keepalive", "--count", "1100"}, 10);
  EXPECT_EQ(r.Count("idle") + r.Count("closed") + r.Count("503"), 1100) << r.output;
  ExpectNodeWell(r);
}

// One user's keep-alives from ten addresses, more than the proven room
// holds, each opened again with its request the moment the node lets it go:
// however many of them are still in their first second or being served,
// /health, another user's requests and downloads find room.
TEST_F(ClientRoads, ReopenedKeepAlivesOfOneUserLeaveTheOthersTheirRoom) {
  const std::string file = FirstSegmentFile();
  ASSERT_FALSE(file.empty());
  std::unique_ptr<Run> load = Start(
      {"reopen", "/client-api/cameras", "--count", "600", "--token", Viewers(1), "--hold", "60"},
      10, 0);
  ASSERT_TRUE(load->Held());
  Road asked = Start({"ask", file, "--count", "0", "--token", Admin(), "--ask",
                      "health,token,segment", "--hold", "20"},
                     2, 10)
                   ->Finish();
  load->EndHold();
  Road reopened = load->Finish();
  std::cout << "asked beside the load " << asked.outcomes.dump() << "\nreopened "
            << reopened.outcomes.dump() << "\n";
  EXPECT_GT(reopened.Count("closed"), 0) << "the load never filled the node\n" << reopened.output;
  for (const std::string loop : {"health", "token", "segment"}) ExpectAnswered(asked, loop);
  // The load's own driver is too busy reopening to probe on time.
  ExpectNodeWell(asked);
}

// Opened at once from one address, with a token: every request is answered,
// served or refused, none cut off.
TEST_F(ClientRoads, ABurstFromOneAddress) {
  Road r = Drive({"burst", "/client-api/cameras", "--count", "200", "--token", Admin()});
  EXPECT_EQ(r.Count("cut off"), 0) << r.output;
  EXPECT_GT(r.Count("200"), 0) << r.output;
  EXPECT_EQ(r.Count("200") + r.Count("503"), r.Total()) << r.output;
  ExpectNodeWell(r);
}

}  // namespace
}  // namespace nvr::testnodes
