// The relay on 127.0.0.1 over a capture of fake hubs, read by our RTSP
// client: descriptions, credentials, keyframe starts, subscriptions and what
// a flood of connections leaves in the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "server/internal/streaming/relay.h"
#include "server/pkg/media/hubs.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/rtsp/client.h"
#include "test/support/log_capture.h"

namespace nvr::streaming {
namespace {

using namespace std::chrono_literals;

// Hubs of one camera, fed by the test.
class fakeCapture final : public RelayCapture {
 public:
  // Tests write to the hubs directly. The capturing flag decides whether a subscription is
  // accepted, and subRunning tells whether the sub stream has parameter sets to report.
  struct camera {
    media::PacketHub main, sub;
    bool capturing = true, subRunning = false;
  };

  // A second Add of the same id returns the camera already there, because emplace leaves an
  // existing entry alone. Entries are not erased, so a test may keep the reference for the life of
  // the fake.
  camera& Add(const models::UUID& id) {
    std::lock_guard lock(mu_);
    return *cams_.emplace(id, std::make_unique<camera>()).first->second;
  }
  void SetCapturing(const models::UUID& id, bool on) {
    std::lock_guard lock(mu_);
    cams_.at(id)->capturing = on;
  }
  // Returns a copy taken under the lock, so a test can compare it while relay threads go on adding
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // An unknown camera counts as not capturing. The unsubscribe and parameter methods use at()
  // instead and throw for one, so they may only be called for an added camera.
  bool IsCapturing(const models::UUID& id) override {
    std::lock_guard lock(mu_);
    auto it = cams_.find(id);
    return it != cams_.end() && it->second->capturing;
  }
  Result<std::shared_ptr<capture::RTPQueue>> Subscribe(const models::UUID& id,
                                                       const std::string& sub) override {
    return subscribe(id, sub, false);
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeSub(const models::UUID& id,
                                                          const std::string& sub) override {
    return subscribe(id, sub, true);
  }
  void Unsubscribe(const models::UUID& id, const std::string& sub) override {
    std::lock_guard lock(mu_);
    calls_.push_back("unsubscribe " + sub);
    cams_.at(id)->main.Unsubscribe(sub);
  }
  void UnsubscribeSub(const models::UUID& id, const std::string& sub) override {
    std::lock_guard lock(mu_);
    calls_.push_back("unsubscribe-sub " + sub);
    camera& c = *cams_.at(id);
    c.sub.Unsubscribe(sub);
    // Only the last sub-stream subscriber to leave ends the session: with two, the first to go
    // leaves subRunning true. Once it is false, VideoParamsRawSub gives zero values again.
    c.subRunning = c.sub.HasSubscribers();
  }
  capture::RawVideoParams VideoParamsRaw(const models::UUID& id) override {
    std::lock_guard lock(mu_);
    return cams_.at(id)->main.VideoParams();
  }
  capture::RawVideoParams VideoParamsRawSub(const models::UUID& id) override {
    std::lock_guard lock(mu_);
    camera& c = *cams_.at(id);
    return c.subRunning ? c.sub.VideoParams() : capture::RawVideoParams{};
  }

 private:
  Result<std::shared_ptr<capture::RTPQueue>> subscribe(const models::UUID& id,
                                                       const std::string& sub, bool isSub) {
    std::lock_guard lock(mu_);
    auto it = cams_.find(id);
    // A refused subscription returns before it is recorded, so the exact call counts in the tests
    // cover accepted subscriptions only.
    if (it == cams_.end() || !it->second->capturing) return Fail("camera not capturing");
    calls_.push_back((isSub ? "subscribe-sub " : "subscribe ") + sub);
    // Running the sub stream is a side effect of subscribing to it, as the interface promises.
    // From here on VideoParamsRawSub reports the sub hub's parameters.
    if (isSub) it->second->subRunning = true;
    return (isSub ? it->second->sub : it->second->main).Subscribe(sub);
  }

  std::mutex mu_;
  std::map<models::UUID, std::unique_ptr<camera>> cams_;
  // Accepted subscriptions and unsubscriptions in the order they came, each as a verb, a space and
  // the subscriber ID. Tests cut at the first space to compare the IDs.
  std::vector<std::string> calls_;
};

// The value can change through Set while relay threads read it through Current, so both take the
// mutex and Current returns a copy.
class fixedSecret final : public ClusterSecret {
 public:
  std::string Current() const override {
    std::lock_guard lock(mu);
    return value;
  }
  void Set(std::string v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  mutable std::mutex mu;
  std::string value = "cluster-secret";
};

const codec::Bytes kSPS = {0x67, 0x42, 0xc0, 0x1f, 0xda}, kPPS = {0x68, 0xce, 0x3c, 0x80};

// An H.264 packet of one NAL unit of the type (5 starts a keyframe).
codec::SharedRtpPacket packet(uint16_t seq, uint8_t nalType) {
  // The NAL unit type sits in the low five bits of the first byte, so type 5 gives 0x65 and type 1
  // gives 0x61. The relay has to tell a keyframe by these bits.
  codec::Bytes payload = {static_cast<uint8_t>(0x60 | nalType), 0x88, 0x84};
  // The timestamp follows from the sequence number: 3600 ticks a packet is 40 ms on the 90 kHz
  // clock of H.264 over RTP, so packet 2 carries 7200 and each packet is a picture of its own.
  return codec::BuildRtpPacket(codec::RtpHeader{true, 96, seq, seq * 3600u, 0x1234}, payload);
}

// One RTSP reader: DESCRIBE, SETUP and PLAY with the given password; the
// sequence numbers it receives.
class reader {
 public:
  reader(net::Runtime& rt, uint16_t port, const std::string& path, const std::string& password)
      : client_(rtsp::ClientOptions{.runtime = &rt}) {
    url_ = *rtsp::ParseUrl(fmt::format("rtsp://nvr:{}@127.0.0.1:{}{}", password, port, path));
    (void)client_.SetTarget("rtsp", url_.HostPort());
  }
  // The packet callback uses mu_ and seqs_, which are declared after client_ and so destroyed
  // before it. Closing the client here ends the reading while both still exist. Tests that call
  // Close themselves close it a second time here.
  ~reader() { client_.Close(); }

  Result<rtsp::DescribeResult> Describe() { return client_.Describe(url_); }

  // Describes the stream anew, even after an earlier Describe, then sets up its first media. The
  // first step that fails ends the sequence and its error is returned, so a test can read the RTSP
  // status from it.
  Status Play() {
    auto d = client_.Describe(url_);
    if (!d) return Fail(d.error());
    const rtsp::sdp::Media& m = d->session.medias.at(0);
    if (auto st = client_.Setup(d->base, m); !st) return st;
    // The callback has to be in place before PLAY is sent, or the first packets could arrive with
    // nobody recording them.
    client_.OnPacketRTP(m, m.formats.at(0), [this](const codec::RtpPacket& p, int64_t) {
      std::lock_guard lock(mu_);
      seqs_.push_back(p.sequence_number);
    });
    return client_.Play();
  }

  // Waits until `n` packets arrived; those that did.
  std::vector<uint16_t> Wait(size_t n) {
    // Gives up after 2000 rounds of 10 ms, about 20 seconds, and then returns what has come so
    // far, so a missing packet shows up as a failed comparison and not as a hang. The result may
    // hold more than n numbers.
    for (int i = 0; i < 2000; ++i) {
      {
        // The lock is released before the sleep; otherwise the callback could not add packets
        // while this waits.
        std::lock_guard lock(mu_);
        if (seqs_.size() >= n) return seqs_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return seqs_;
  }
  void Close() { client_.Close(); }

 private:
  rtsp::Client client_;
  rtsp::Url url_;
  std::mutex mu_;
  std::vector<uint16_t> seqs_;
};

// An error without an RTSP status, such as a failed connection, gives 0, which matches none of the
// codes the tests expect.
int statusOf(const Error& e) {
  const auto* s = e.Payload<rtsp::StatusError>();
  return s ? s->code : 0;
}

// The relay keeps references to the runtime, the capture and the secret, so relay_ is declared
// last and destroyed first.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_ = &cap_.Add(id_);
    // Port 0 lets the system choose a free port; newReader asks the relay for the one it got.
    relay_ = std::make_unique<RTSPRelay>(rt_, cap_, secret_, log::Logger(), "127.0.0.1:0");
    ASSERT_TRUE(relay_->Start());
  }
  void TearDown() override { relay_->Close(); }

  // Computed from the secret at the time of the call, so the result changes after secret_.Set. A
  // test that needs the old password has to save it first.
  std::string password() const { return media::RelayPassword(secret_.Current(), id_.String()); }
  std::string path(std::string_view suffix = "") const {
    return "/cameras/" + id_.String() + std::string(suffix);
  }
  std::unique_ptr<reader> newReader(std::string_view suffix = "") {
    return std::make_unique<reader>(rt_, relay_->Port(), path(suffix), password());
  }
  // Waits until the hub has `n` subscribers.
  bool waitSubscribers(media::PacketHub& hub, size_t n) {
    // Subscriptions end on the relay's own threads some time after a client closes, so the count
    // is polled, for about 20 seconds at most. The hub must reach exactly n; passing it does not
    // count.
    for (int i = 0; i < 2000 && hub.subscriberCount() != n; ++i) std::this_thread::sleep_for(10ms);
    return hub.subscriberCount() == n;
  }

  net::Runtime rt_{2};
  fakeCapture cap_;
  fixedSecret secret_;
  models::UUID id_ = models::UUID::New();
  fakeCapture::camera* cam_ = nullptr;
  std::unique_ptr<RTSPRelay> relay_;
};

TEST_F(RelayTest, DescriptionFollowsTheHubParameterSets) {
  // The origin line of the SDP body, from "o=" up to the carriage return. It stands for the
  // identity of a description: the test takes an equal origin as the same description served
  // again.
  auto originOf = [](const rtsp::DescribeResult& d) {
    size_t at = d.response.body.find("o=");
    return d.response.body.substr(at, d.response.body.find('\r', at) - at);
  };
  auto r = newReader();
  // Before any parameter set: H.264 without sprop, and not kept.
  auto d = r->Describe();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->session.medias.at(0).formats.at(0).codec, rtsp::sdp::Codec::H264);
  EXPECT_TRUE(d->session.medias[0].formats[0].h264.sps.empty());

  const codec::Bytes vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01};
  // The H.264 description served a moment ago must not stick: the hub now has H.265 parameter
  // sets, and the next DESCRIBE has to show them.
  cam_->main.UpdateVideoParams(capture::VideoCodec::H265, vps, sps, pps);
  d = r->Describe();
  ASSERT_TRUE(d) << d.error();
  const auto& f = d->session.medias.at(0).formats.at(0);
  EXPECT_EQ(f.codec, rtsp::sdp::Codec::H265) << d->response.body;
  EXPECT_EQ(f.h265.sps, std::string(sps.begin(), sps.end()));
  std::string first = originOf(*d);

  d = r->Describe();
  ASSERT_TRUE(d);
  EXPECT_EQ(originOf(*d), first) << "an unchanged stream is described by the same description";

  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  d = r->Describe();
  ASSERT_TRUE(d);
  // New parameter sets replace the stored description, so the origin must differ from that of the
  // H.265 one.
  EXPECT_NE(originOf(*d), first);
  EXPECT_EQ(d->session.medias.at(0).formats.at(0).h264.sps, std::string(kSPS.begin(), kSPS.end()));
}

TEST_F(RelayTest, CredentialsFollowTheClusterSecret) {
  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  // Saved before the secret changes. The same string is accepted now and must be refused with 401
  // after Set, without a restart of the relay.
  std::string before = password();
  EXPECT_TRUE(reader(rt_, relay_->Port(), path(), before).Describe());
  secret_.Set("rotated");
  auto old = reader(rt_, relay_->Port(), path(), before).Describe();
  ASSERT_FALSE(old);
  EXPECT_EQ(statusOf(old.error()), 401);
  EXPECT_TRUE(reader(rt_, relay_->Port(), path(), password()).Describe());
  // No secret: no password anybody could compute opens the stream.
  secret_.Set("");
  auto none =
      reader(rt_, relay_->Port(), path(), media::RelayPassword("", id_.String())).Describe();
  ASSERT_FALSE(none);
  EXPECT_EQ(statusOf(none.error()), 401);
}

TEST_F(RelayTest, StatusesOfTheRelay) {
  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  auto stopped = models::UUID::New();
  cap_.Add(stopped).capturing = false;
  // The password is the right one for this camera, so the refusal comes from the capture state and
  // is a 404, not a 401.
  auto notCapturing = reader(rt_, relay_->Port(), "/cameras/" + stopped.String(),
                             media::RelayPassword(secret_.Current(), stopped.String()))
                          .Describe();
  ASSERT_FALSE(notCapturing);
  EXPECT_EQ(statusOf(notCapturing.error()), 404);
  auto badPath = reader(rt_, relay_->Port(), path("/x"), password()).Describe();
  ASSERT_FALSE(badPath);
  EXPECT_EQ(statusOf(badPath.error()), 400);

  // Described while capturing, played after capture stopped.
  auto r = newReader();
  ASSERT_TRUE(r->Describe());
  cap_.SetCapturing(id_, false);
  // Play sends a DESCRIBE of its own first, so the 404 may come from that step as well as from
  // SETUP or PLAY.
  auto st = r->Play();
  ASSERT_FALSE(st);
  EXPECT_EQ(statusOf(st.error()), 404) << st.error();
}

// Each reader starts at a keyframe of its own, however far into the stream it joins.
TEST_F(RelayTest, ReadersStartAtTheirOwnKeyframes) {
  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  auto a = newReader();
  ASSERT_TRUE(a->Play());
  // The hub must have the relay's subscription before the first Send, as the test counts on packet
  // 2 reaching the reader.
  ASSERT_TRUE(waitSubscribers(cam_->main, 1));
  cam_->main.Send(packet(1, 1));
  cam_->main.Send(packet(2, 5));
  cam_->main.Send(packet(3, 1));
  // Packet 1 is no keyframe and comes before one, so it is withheld. Packet 2 opens the reader's
  // stream, and packet 3 passes because a keyframe went before it.
  EXPECT_EQ(a->Wait(2), (std::vector<uint16_t>{2, 3}));

  auto b = newReader();
  ASSERT_TRUE(b->Play());
  // Packet 4 goes to a, which has had its keyframe, but not to b, which is still waiting. Packet 5
  // is a keyframe and reaches both, so b starts at 5.
  cam_->main.Send(packet(4, 1));
  cam_->main.Send(packet(5, 5));
  EXPECT_EQ(a->Wait(4), (std::vector<uint16_t>{2, 3, 4, 5}));
  EXPECT_EQ(b->Wait(1), (std::vector<uint16_t>{5}));

  // Both read through one subscription of the stream.
  EXPECT_EQ(cam_->main.subscriberCount(), 1u);
  auto calls = cap_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("subscribe rtsp-relay-")) << calls[0];
  // The subscriber ID is the fixed prefix and eight more characters.
  EXPECT_EQ(calls[0].size(), std::string("subscribe rtsp-relay-").size() + 8);
}

// The stream's subscription lasts while any reader plays; a reader that
// comes after the capture closed the hub's queue gets a new one.
TEST_F(RelayTest, TheSubscriptionFollowsTheReadersAndTheHub) {
  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  auto a = newReader(), b = newReader();
  ASSERT_TRUE(a->Play());
  ASSERT_TRUE(b->Play());
  cam_->main.Send(packet(1, 5));
  ASSERT_EQ(b->Wait(1).size(), 1u);
  a->Close();  // its end reaches the relay in its own time; b plays on throughout
  cam_->main.Send(packet(2, 1));
  EXPECT_EQ(b->Wait(2), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(cam_->main.subscriberCount(), 1u);
  b->Close();
  ASSERT_TRUE(waitSubscribers(cam_->main, 0));
  auto calls = cap_.Calls();
  // One subscribe and one unsubscribe for two readers: a's leaving caused no call, as b was still
  // playing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "unsubscribe " + calls[0].substr(calls[0].find(' ') + 1));

  auto c = newReader();
  ASSERT_TRUE(c->Play());
  ASSERT_TRUE(waitSubscribers(cam_->main, 1));
  // The fake still counts as capturing, so only the queue has ended. The relay must notice that
  // its forwarder for this stream is finished and not hand it to the next reader.
  cam_->main.CloseAll();  // the capture stopped
  auto d = newReader();
  ASSERT_TRUE(d->Play());
  ASSERT_TRUE(waitSubscribers(cam_->main, 1));
  cam_->main.Send(packet(3, 5));
  EXPECT_EQ(d->Wait(1), (std::vector<uint16_t>{3}));
  calls = cap_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[3].starts_with("subscribe rtsp-relay-"));
  // Calls 2 and 3 are the subscriptions of c and d. Their subscriber IDs must differ, so d did not
  // reuse the ended one.
  EXPECT_NE(calls[2], calls[3]);
}

// A sub-stream reader waiting for its first keyframe holds the sub-stream
// subscription until its session ends.
TEST_F(RelayTest, SubReaderReleasesItsSubscriptionAtTeardown) {
  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  auto r = newReader("/sub");
  ASSERT_TRUE(r->Play());
  ASSERT_TRUE(waitSubscribers(cam_->sub, 1));
  // Not a keyframe, so the reader is still waiting for its start when it closes. Its subscription
  // has to be released all the same.
  cam_->sub.Send(packet(1, 1));
  r->Close();
  ASSERT_TRUE(waitSubscribers(cam_->sub, 0));
  auto calls = cap_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("subscribe-sub rtsp-relay-"));
  EXPECT_EQ(calls[1], "unsubscribe-sub " + calls[0].substr(calls[0].find(' ') + 1));
}

TEST_F(RelayTest, CloseEndsReadersAndTheirSubscriptions) {
  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  auto a = newReader(), b = newReader();
  ASSERT_TRUE(a->Play());
  ASSERT_TRUE(b->Play());
  ASSERT_TRUE(waitSubscribers(cam_->main, 1));
  relay_->Close();
  // Checked without waiting: when Close returns, the forwarders must already have unsubscribed.
  // TearDown calls Close again, which relies on Stop being idempotent.
  EXPECT_EQ(cam_->main.subscriberCount(), 0u);
}

// One connection from `from` that sends `bytes`, ends its side and reads
// until the relay closes it: once it returns, the relay has handled it.
bool connectOnce(const std::string& from, uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Without a limit a relay that keeps the connection open would block the test for good. After
  // ten seconds without data recv fails and the function returns false.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to another 127.x.x.x address makes the relay see a different client, with port 0
  // leaving the source port to the system. MSG_NOSIGNAL turns a broken connection into an error
  // instead of a SIGPIPE. Shutting down only the sending side leaves the answer readable.
  bool ok = ::inet_pton(AF_INET, from.c_str(), &src.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) &&
            ::shutdown(fd, SHUT_WR) == 0;
  char buf[4096];
  ssize_t n = 1;
  while (ok && n > 0) n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // Zero from recv is an orderly close by the relay. A timeout or a reset gives -1 and counts as a
  // failure.
  return ok && n == 0;
}

// Connections from several addresses, silent, with garbage, refused for want
// of credentials or playing with them, write a bounded number of lines: each
// kind at most once per window, however many connections come.
TEST_F(RelayTest, AFloodOfConnectionsWritesABoundedLog) {
  cam_->main.UpdateVideoParams(capture::VideoCodec::H264, {}, kSPS, kPPS);
  auto logs = std::make_shared<testsupport::LogCapture>();
  auto budget =
      net::DescriptorBudget::Make({.total = 1024, .unproven = 512, .unproven_per_client = 256});
  // A second relay beside the fixture's, on a port of its own, because this one needs a captured
  // log and a budget. The test makes 4 x 3 x 10 + 10 = 130 connections, fewer than the 256 one
  // client may hold unproven, so the budget itself turns none away.
  RTSPRelay relay(rt_, cap_, secret_, testsupport::LoggerTo(logs), "127.0.0.1:0",
                  RelayOptions{.budget = budget});
  ASSERT_TRUE(relay.Start());
  const auto started = std::chrono::steady_clock::now();

  constexpr int kEach = 10;
  const std::string describe = fmt::format(
      "DESCRIBE rtsp://127.0.0.1:{}{} RTSP/1.0\r\nCSeq: 1\r\n\r\n", relay.Port(), path());
  int connections = 0;
  for (const std::string from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (std::string_view bytes :
         {std::string_view(), std::string_view("\x16\x03\x01garbage\r\n\r\n"),
          std::string_view(describe)}) {
      for (int i = 0; i < kEach; ++i, ++connections) {
        ASSERT_TRUE(connectOnce(from, relay.Port(), bytes)) << from;
      }
    }
  }
  for (int i = 0; i < kEach; ++i, ++connections) {
    // The reader is destroyed at the end of each round, so every connection plays once and then
    // leaves.
    reader r(rt_, relay.Port(), path(), password());
    ASSERT_TRUE(r.Play());
  }
  // Every connection has given its place back: the relay has seen each end.
  for (int i = 0; i < 2000 && budget->Snapshot().held != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(budget->Snapshot().held, 0u);

  // The division of two durations yields a whole number, so an elapsed time of 2.5 windows gives 1
  // + 2 = 3: a line at the start and one after each full window. A slow run thus raises the bound
  // instead of failing the test.
  const auto windows = 1 + (std::chrono::steady_clock::now() - started) / log::Throttle::kWindow;
  std::map<std::string, int64_t> lines;
  for (const auto& rec : logs->Records()) ++lines[rec.value("msg", "")];
  // These two lower bounds show that the log was captured at all; with an empty log the upper
  // bound below would hold trivially. A message that is absent reads as 0 here and fails.
  EXPECT_GE(lines["rtsp relay conn opened"], 1);
  EXPECT_GE(lines["rtsp relay play started"], 1);
  // The bound holds for each message by itself, so a new log line that a client can repeat without
  // throttling fails here under its own text.
  for (const auto& [msg, n] : lines) EXPECT_LE(n, windows) << msg << " of " << connections;
}

}  // namespace
}  // namespace nvr::streaming
