// The server on 127.0.0.1 against raw sockets and our own client: statuses,
// authentication, interleaved delivery, slow readers, limits, deadlines, the
// budgets of connections and Stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "server/platform/core/ids.h"
#include "server/platform/rtsp/client.h"
#include "server/platform/rtsp/server.h"
#include "test/support/eventually.h"

namespace nvr::rtsp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "s3cret";

// Serves "/cam" (with kPassword) from one stream; "/open" needs no password;
// any other path is refused as the relay refuses a bad one, a DESCRIBE of
// "/slow" once Release is called (each one waits for a Release of its own).
class testHandler : public Handler {
 public:
  std::shared_ptr<ServerStream> stream;
  std::atomic<int> sessionsOpened{0}, sessionsClosed{0}, connsOpened{0}, connsClosed{0};
  std::atomic<int> playStatus{200};

  std::optional<std::string> ExpectedPassword(const RequestCtx& ctx) override {
    if (ctx.path == "/cam") return std::string(kPassword);
    return std::nullopt;
  }
  std::pair<int, std::shared_ptr<ServerStream>> OnDescribe(const RequestCtx& ctx) override {
    if (ctx.path == "/slow") {
      std::unique_lock lock(mu);
      slowEntered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return slowReleased; });
      slowEntered = slowReleased = false;
    }
    return known(ctx.path) ? std::pair{200, stream} : std::pair{400, nullptr};
  }
  std::pair<int, std::shared_ptr<ServerStream>> OnSetup(const RequestCtx& ctx) override {
    std::lock_guard lock(mu);
    setupPaths.push_back(ctx.path + "#" + std::to_string(ctx.track));
    return known(ctx.path) ? std::pair{200, stream} : std::pair{400, nullptr};
  }
  int OnPlay(const RequestCtx& ctx) override { return ctx.session ? playStatus.load() : 500; }
  void OnConnOpen(const ServerConn&) override { ++connsOpened; }
  void OnConnClose(const ServerConn& c, const Error& why) override {
    {
      std::lock_guard lock(mu);
      closeReasons[c.Remote()] = why.Message();
    }
    ++connsClosed;
  }
  void OnSessionOpen(ServerSession& s) override {
    {
      std::lock_guard lock(mu);
      sessions[s.Conn().Remote()] = &s;
    }
    ++sessionsOpened;
  }
  void OnSessionClose(ServerSession& s) override {
    {
      std::lock_guard lock(mu);
      std::erase_if(sessions, [&](const auto& kv) { return kv.second == &s; });
    }
    ++sessionsClosed;
  }

  std::vector<std::string> SetupPaths() {
    std::lock_guard lock(mu);
    return setupPaths;
  }
  // Why the connection from `remote` ended; nothing while it is open.
  std::optional<std::string> CloseReason(const std::string& remote) {
    std::lock_guard lock(mu);
    auto it = closeReasons.find(remote);
    if (it == closeReasons.end()) return std::nullopt;
    return it->second;
  }
  // The packets the session of the connection from `remote` dropped; nothing
  // without one.
  std::optional<uint64_t> Dropped(const std::string& remote) {
    std::lock_guard lock(mu);
    auto it = sessions.find(remote);
    if (it == sessions.end()) return std::nullopt;
    return it->second->Dropped();
  }
  // Until a DESCRIBE of "/slow" is in the handler.
  void WaitSlow() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return slowEntered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    slowReleased = true;
    cv.notify_all();
  }

 private:
  static bool known(const std::string& p) { return p == "/cam" || p == "/open"; }
  std::mutex mu;
  std::condition_variable cv;
  bool slowEntered = false, slowReleased = false;
  std::vector<std::string> setupPaths;
  std::map<std::string, std::string> closeReasons;
  std::map<std::string, ServerSession*> sessions;  // open ones, by their connection's Remote
};

// A blocking RTSP conversation on a raw socket, to 127.0.0.1 from `from`
// (another loopback address stands for another client machine).
class rawConn {
 public:
  explicit rawConn(uint16_t port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof src;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&src), &len);
    local_ = from + ":" + std::to_string(ntohs(src.sin_port));
  }
  ~rawConn() { ::close(fd_); }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // The server's Remote() of it.
  const std::string& Local() const { return local_; }

  void Send(std::string_view text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  // Sends the request and reads until its reply; frames read meanwhile are kept.
  std::optional<Response> Ask(std::string_view method, std::string_view uri,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r{std::string(method), std::string(uri), {}, {}};
    r.headers.Add("CSeq", std::to_string(++cseq_));
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    Send(r.Serialize());
    return Reply();
  }

  // The next reply; frames read meanwhile are kept.
  std::optional<Response> Reply() {
    for (;;) {
      auto item = Next();
      if (!item) return std::nullopt;
      if (auto* resp = std::get_if<Response>(&*item)) return *resp;
    }
  }

  // The next frame's payload; nothing on EOF or after the timeout.
  std::optional<std::string> NextFrame(std::chrono::milliseconds timeout = 20s) {
    for (;;) {
      auto item = Next(timeout);
      if (!item) return std::nullopt;
      if (std::holds_alternative<InterleavedFrame>(*item)) return lastFrame_;
    }
  }

  // Frames read so far, by any call.
  int Frames() const { return frames_; }

  // True when the server has closed the connection; does not wait.
  bool HungUp() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  // True when the server closed the connection within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout = 20s) {
    for (;;) {
      auto item = Next(timeout);
      if (!item) return eof_;
    }
  }

 private:
  std::optional<ParsedItem> Next(std::chrono::milliseconds timeout = 20s) {
    for (;;) {
      auto step = ParseNext(std::span(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
      if (!step) return std::nullopt;
      if (!std::holds_alternative<NeedMore>(step->item)) {
        ParsedItem item = step->item;
        if (auto* f = std::get_if<InterleavedFrame>(&item)) {
          lastFrame_.assign(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
          ++frames_;
        }
        buf_.erase(0, step->consumed);
        return item;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
      char chunk[8192];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  bool connected_ = false, eof_ = false;
  int cseq_ = 0, frames_ = 0;
  std::string buf_, lastFrame_, local_;
};

std::string basic(std::string_view pw) { return auth::BasicAuthorization("anyone", pw); }

// An RTP packet whose H.264 payload is one NAL unit of the type (5: IDR).
std::string rtpPacket(uint16_t seq, uint8_t nalType, size_t payloadSize = 100) {
  std::string p(12 + payloadSize, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = 96;
  p[2] = static_cast<char>(seq >> 8);
  p[3] = static_cast<char>(seq & 0xff);
  p[12] = static_cast<char>(0x60 | nalType);
  return p;
}

void write(ServerStream& s, const std::string& bytes) {
  auto pkt = codec::ParseRtpPacket(
      codec::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(pkt);
  s.WritePacketRTP(s.Description().medias[0], *pkt);
}

// Waits for `done`, bounded by what a loaded machine needs.
bool eventually(const std::function<bool()>& done) { return testsupport::Eventually(done); }

// What a budget reported.
class shedLog {
 public:
  net::DescriptorBudget::ShedFunc Func() {
    return [this](const net::DescriptorBudget::Shed& s) {
      std::lock_guard lock(mu_);
      seen_.push_back({s.cap, std::string(s.host), s.refused});
    };
  }
  struct Seen {
    net::DescriptorBudget::Cap cap;
    std::string host;
    bool refused;
  };
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Size() { return All().size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { server_->Stop(); }

  // A server with limits_ and the node budget, its stream in the handler.
  void start() {
    server_ = std::make_unique<Server>(rt_, ServerOptions{.addr = "127.0.0.1:0",
                                                          .handler = &handler_,
                                                          .limits = limits_,
                                                          .budget = nodeBudget_,
                                                          .on_shed = sheds_.Func()});
    ASSERT_TRUE(server_->Start());
    sdp::Session desc;
    desc.control = "*";
    desc.medias.push_back(sdp::Media{
        0, "video", "RTP/AVP", "trackID=0", {sdp::H264Format(96, "\x67\x42\xc0\x1f", "\x68\xce")}});
    handler_.stream = std::make_shared<ServerStream>(*server_, desc);
    ASSERT_TRUE(handler_.stream->Init());
  }

  std::string url(std::string_view path) const {
    return "rtsp://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  // SETUP and PLAY of /cam on the connection; the session id.
  std::string play(rawConn& c, std::string_view channels = "0-1") {
    auto s = c.Ask("SETUP", url("/cam/trackID=0"),
                   {{"Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::string(channels)},
                    {"Authorization", basic(kPassword)}});
    EXPECT_TRUE(s && s->status == 200) << (s ? s->Serialize() : "no reply");
    if (!s || s->status != 200) return "";
    std::string session(s->headers.Get("Session").value_or(""));
    session = session.substr(0, session.find(';'));
    const int framesBefore = c.Frames();
    auto p =
        c.Ask("PLAY", url("/cam/"), {{"Session", session}, {"Authorization", basic(kPassword)}});
    EXPECT_TRUE(p && p->status == 200) << (p ? p->Serialize() : "no reply");
    EXPECT_EQ(c.Frames(), framesBefore) << "a packet came before the reply to PLAY";
    return session;
  }

  // Waits until the handler counted `n` closed sessions.
  bool waitSessionsClosed(int n) {
    for (int i = 0; i < 2000 && handler_.sessionsClosed.load() < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return handler_.sessionsClosed.load() >= n;
  }

  // Until every connection the handler heard of has ended, so that the next
  // case finds the budgets empty.
  bool waitAllClosed() {
    return eventually([&] { return handler_.connsClosed.load() == handler_.connsOpened.load(); });
  }

  net::Runtime rt_{2};
  testHandler handler_;
  // What gives way to whom is what these cases look at: no grace.
  ServerLimits limits_ = [] {
    ServerLimits l;
    l.grace = 0ms;
    return l;
  }();
  std::shared_ptr<net::DescriptorBudget> nodeBudget_;
  shedLog sheds_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, StatusTable) {
  rawConn c(server_->Port());
  ASSERT_TRUE(c.Connected());
  auto auth = std::pair<std::string, std::string>{"Authorization", basic(kPassword)};
  auto tcp = std::pair<std::string, std::string>{"Transport", "RTP/AVP/TCP;interleaved=0-1"};
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::vector<Case> cases = {
      {"options needs no credentials", "OPTIONS", "/cam", {}, 200},
      {"describe without credentials", "DESCRIBE", "/cam", {}, 401},
      {"describe with a wrong password", "DESCRIBE", "/cam", {{"Authorization", basic("x")}}, 401},
      {"describe with Basic", "DESCRIBE", "/cam", {auth}, 200},
      {"a path with no password goes to the handler", "DESCRIBE", "/bad", {}, 400},
      {"setup over UDP",
       "SETUP",
       "/cam/trackID=0",
       {auth, {"Transport", "RTP/AVP;unicast;client_port=5000-5001"}},
       461},
      {"setup without credentials", "SETUP", "/cam/trackID=0", {tcp}, 401},
      {"setup of a track not described", "SETUP", "/cam/trackID=7", {auth, tcp}, 404},
      {"play without setup", "PLAY", "/cam", {auth}, 500},
      {"play of an unknown session", "PLAY", "/cam", {auth, {"Session", "0123456789abcdef"}}, 454},
      {"record is not served", "RECORD", "/cam", {auth}, 501},
      {"announce is not served", "ANNOUNCE", "/cam", {auth}, 501},
      {"keepalive", "GET_PARAMETER", "/cam", {}, 200},
  };
  for (const Case& k : cases) {
    auto r = c.Ask(k.method, url(k.path), k.headers);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << "\n" << r->Serialize();
    if (k.status == 401) {
      auto challenges = r->headers.GetAll("WWW-Authenticate");
      ASSERT_EQ(challenges.size(), 2u) << k.name;
      EXPECT_TRUE(challenges[0].starts_with("Digest realm=\"nvr\", nonce=\"")) << challenges[0];
      EXPECT_NE(challenges[0].find("algorithm=MD5"), std::string_view::npos);
      EXPECT_EQ(challenges[1], "Basic realm=\"nvr\"");
    }
  }
  auto opts = c.Ask("OPTIONS", "*");
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->headers.Get("Public").value_or(""),
            "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER");
  // The track suffix is stripped for the handler and only for SETUP.
  EXPECT_EQ(handler_.SetupPaths(), (std::vector<std::string>{"/cam#7"}));
}

TEST_F(ServerTest, DescribeAnswersTheStreamDescription) {
  rawConn c(server_->Port());
  auto r = c.Ask("DESCRIBE", url("/cam"), {{"Authorization", basic(kPassword)}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type").value_or(""), "application/sdp");
  EXPECT_EQ(r->headers.Get("Content-Base").value_or(""), url("/cam/"));
  auto desc = sdp::Parse(r->body);
  ASSERT_TRUE(desc) << r->body;
  auto [media, format] = desc->Find(sdp::Codec::H264);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->control, "trackID=0");
  EXPECT_EQ(format->h264.sps, "\x67\x42\xc0\x1f");
  EXPECT_EQ(format->fmtp.at("profile-level-id"), "42c01f");
  EXPECT_NE(r->body.find("o=- "), std::string::npos);
  EXPECT_NE(r->body.find(" IN IP4 127.0.0.1\r\n"), std::string::npos);
}

// Our own client speaks Digest to the server (it answers the Digest
// challenge, offered first) and receives the packets written unchanged.
TEST_F(ServerTest, ClientPlaysWithDigest) {
  ClientOptions o;
  o.runtime = &rt_;
  Client client(o);
  auto u = ParseUrl("rtsp://nvr:" + std::string(kPassword) +
                    "@127.0.0.1:" + std::to_string(server_->Port()) + "/cam");
  ASSERT_TRUE(u);
  ASSERT_TRUE(client.SetTarget("rtsp", u->HostPort()));
  auto d = client.Describe(*u);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->session.medias.size(), 1u);
  ASSERT_TRUE(client.Setup(d->base, d->session.medias[0]));
  std::mutex mu;
  std::vector<uint16_t> seqs;
  std::string firstRaw;
  client.OnPacketRTP(d->session.medias[0], d->session.medias[0].formats[0],
                     [&](const codec::RtpPacket& p, int64_t) {
                       std::lock_guard lock(mu);
                       if (seqs.empty()) firstRaw.assign(p.raw.begin(), p.raw.end());
                       seqs.push_back(p.sequence_number);
                     });
  ASSERT_TRUE(client.Play());
  std::string first = rtpPacket(1, 5);
  for (uint16_t seq = 1; seq <= 50; ++seq) {
    // Until the session plays, writes find no reader; keep writing.
    for (int i = 0; i < 500; ++i) {
      write(*handler_.stream, seq == 1 ? first : rtpPacket(seq, 1));
      std::lock_guard lock(mu);
      if (seq > 1 || !seqs.empty()) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::lock_guard lock(mu);
    if (!seqs.empty() && seqs.back() == 50) break;
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), 50);
  EXPECT_EQ(firstRaw, first);
  client.Close();
}

// A camera sending all the while: the reply to PLAY comes before the first
// packet of the session it starts, as a client reads them.
TEST_F(ServerTest, ThePlayReplyComesBeforeTheFirstPacket) {
  std::jthread writer([&](std::stop_token stop) {
    for (uint16_t seq = 0; !stop.stop_requested(); ++seq) {
      write(*handler_.stream, rtpPacket(seq, seq % 50 == 0 ? 5 : 1));
    }
  });
  for (int i = 0; i < 100 && !HasFailure(); ++i) {
    rawConn c(server_->Port());
    play(c);
  }
}

// A reader that stops reading loses packets, never holds up the writer or the
// other reader, and resumes at a keyframe.
TEST_F(ServerTest, StalledReaderDropsAndResumesAtKeyframe) {
  rawConn fast(server_->Port()), slow(server_->Port());
  play(fast);
  play(slow);
  std::atomic<bool> stop{false};
  std::atomic<int> fastGot{0};
  // A pause of the writer, as on a loaded machine, is no reason to stop reading.
  std::thread reader([&] {
    while (!stop) {
      if (fast.NextFrame(200ms)) ++fastGot;
    }
  });
  // Far more than the socket buffers (a few MiB) and the queue (1024 packets) hold, at
  // a pace the reading session keeps up with.
  constexpr int kPackets = 12000;
  uint16_t seq = 0;
  for (int i = 0; i < kPackets; ++i) {
    write(*handler_.stream, rtpPacket(++seq, 1, 1000));
    for (int w = 0; w < 2000 && fastGot < i - 256; ++w) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 2000 && fastGot < kPackets; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fastGot.load(), kPackets) << "the reading session lost packets";
  // Drain the stalled reader: it got the head of the stream, then nothing. The
  // quiet that ends the drain leaves a loaded machine's strand time to write.
  int before = 0;
  while (slow.NextFrame(1s)) ++before;
  EXPECT_GT(before, 0);
  EXPECT_LT(before, kPackets);
  // Non-keyframe packets stay dropped; the keyframe restarts it.
  write(*handler_.stream, rtpPacket(++seq, 1));
  write(*handler_.stream, rtpPacket(++seq, 5));
  write(*handler_.stream, rtpPacket(++seq, 1));
  auto f = slow.NextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(static_cast<uint8_t>((*f)[12]) & 0x1f, 5) << "resumed inside a picture";
  EXPECT_TRUE(slow.NextFrame());
  stop = true;
  reader.join();
}

// Batches far larger than a slow reader's socket takes at once: the socket
// cuts packets short and the queue carries their rest, so every packet
// arrives once, whole, in order, with a keepalive reply between them.
TEST_F(ServerTest, BatchesCutShortBySocketArriveWholeAndInOrder) {
  rawConn c(server_->Port());
  std::string session = play(c);
  constexpr int kPackets = 400, kBatch = 20;
  constexpr size_t kPayload = 60000;  // a batch is more than a socket holds
  // Packets sent and not yet read, whatever of them the sockets hold: within
  // the session's queue (4 MiB) even when the sockets hold nothing.
  constexpr int kInFlight = 60;
  std::atomic<int> got{0};
  std::jthread writer([&](std::stop_token stop) {
    uint16_t seq = 0;
    for (int i = 0; i < kPackets; i += kBatch) {
      while (got < i + kBatch - kInFlight && !stop.stop_requested()) {
        std::this_thread::sleep_for(1ms);
      }
      std::vector<codec::SharedRtpPacket> batch;
      for (int k = 0; k < kBatch; ++k, ++seq) {
        std::string payload(kPayload, static_cast<char>('a' + seq % 26));
        payload[0] = 0x61;  // a non-IDR slice
        batch.push_back(codec::BuildRtpPacket(
            {.payload_type = 96, .sequence_number = seq},
            codec::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
      }
      handler_.stream->WritePacketsRTP(handler_.stream->Description().medias[0], batch);
    }
  });  // a failed read below stops and joins it
  for (int i = 0; i < kPackets; ++i) {
    auto f = c.NextFrame();
    ASSERT_TRUE(f) << "frame " << i;
    ASSERT_EQ(f->size(), 12 + kPayload) << "frame " << i;
    uint16_t seq = static_cast<uint16_t>((uint8_t((*f)[2]) << 8) | uint8_t((*f)[3]));
    ASSERT_EQ(seq, i);
    ASSERT_EQ(f->substr(13), std::string(kPayload - 1, static_cast<char>('a' + seq % 26)))
        << "frame " << i;
    ++got;
    if (i % 50 == 0) std::this_thread::sleep_for(20ms);  // lets the socket fill
    if (i == kPackets / 2) {
      c.Send("GET_PARAMETER " + url("/cam/") + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session +
             "\r\nAuthorization: " + basic(kPassword) + "\r\n\r\n");
    }
  }
}

TEST_F(ServerTest, TeardownAndDisconnectCloseEachSessionOnce) {
  {
    rawConn c(server_->Port());
    std::string session = play(c);
    auto r = c.Ask("TEARDOWN", url("/cam/"), {{"Session", session}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(waitSessionsClosed(1));
    play(c);
  }  // the connection drops with a live session
  EXPECT_TRUE(waitSessionsClosed(2));
  for (int i = 0; i < 2000 && handler_.connsClosed < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler_.connsOpened.load(), 1);
  EXPECT_EQ(handler_.connsClosed.load(), 1);
  EXPECT_EQ(handler_.sessionsOpened.load(), 2);
  EXPECT_EQ(handler_.sessionsClosed.load(), 2);
}

TEST_F(ServerTest, StopEndsEveryConnection) {
  rawConn a(server_->Port()), b(server_->Port());
  play(a);
  play(b);
  ASSERT_TRUE(b.Ask("OPTIONS", "*"));
  server_->Stop();
  EXPECT_EQ(handler_.sessionsClosed.load(), 2);
  EXPECT_EQ(handler_.connsClosed.load(), 2);
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_TRUE(b.ClosedByPeer());
  write(*handler_.stream, rtpPacket(1, 5));  // no reader left; nothing happens
  rawConn late(server_->Port());
  EXPECT_FALSE(late.Connected() && late.Ask("OPTIONS", "*"));
}

TEST_F(ServerTest, SessionsOverTheLimitGet503AndClose) {
  rawConn c(server_->Port());
  for (size_t i = 0; i < limits_.max_sessions_per_conn; ++i) {
    auto r = c.Ask("SETUP", url("/open/trackID=0"), {{"Transport", "RTP/AVP/TCP"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // No channels named: 0-1 for the first media.
    EXPECT_EQ(r->headers.Get("Transport").value_or(""), "RTP/AVP/TCP;unicast;interleaved=0-1");
  }
  auto r = c.Ask("SETUP", url("/open/trackID=0"), {{"Transport", "RTP/AVP/TCP"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, OversizedHeadersGet503AndClose) {
  rawConn c(server_->Port());
  auto r = c.Ask("OPTIONS", "*", {{"X-Padding", std::string(limits_.max_header_bytes, 'x')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(c.ClosedByPeer());
}

// True once a keyframe written to the stream now reaches the connection
// (not one it had read before).
bool playing(rawConn& c, ServerStream& stream) {
  static std::atomic<uint16_t> nextSeq{1};
  uint16_t seq = nextSeq++;
  for (int i = 0; i < 50; ++i) {
    write(stream, rtpPacket(seq, 5));
    while (auto f = c.NextFrame(200ms)) {
      if (f->size() >= 4 && (uint8_t((*f)[2]) << 8 | uint8_t((*f)[3])) == seq) return true;
    }
  }
  return false;
}

// DESCRIBE, SETUP and PLAY of /cam proving kPassword with Digest (answering
// the server's challenge) or Basic; true once a packet written arrives.
bool view(rawConn& c, const std::string& base, ServerStream& stream, bool digest) {
  auth::ClientAuth creds("viewer", std::string(kPassword));
  auto ask = [&](std::string_view method, const std::string& uri,
                 std::vector<std::pair<std::string, std::string>> headers) {
    if (!digest) {
      headers.emplace_back("Authorization", basic(kPassword));
    } else if (creds.Ready()) {
      headers.emplace_back("Authorization", creds.Header(method, uri));
    }
    return c.Ask(method, uri, headers);
  };
  if (digest) {
    auto challenge = c.Ask("DESCRIBE", base);
    if (!challenge || challenge->status != 401 ||
        !creds.Accept(challenge->headers.GetAll("WWW-Authenticate"))) {
      ADD_FAILURE() << "no challenge: " << (challenge ? challenge->Serialize() : "no reply");
      return false;
    }
  }
  auto d = ask("DESCRIBE", base, {});
  if (!d || d->status != 200) {
    ADD_FAILURE() << "DESCRIBE: " << (d ? d->Serialize() : "no reply");
    return false;
  }
  auto s = ask("SETUP", base + "/trackID=0", {{"Transport", "RTP/AVP/TCP;interleaved=0-1"}});
  if (!s || s->status != 200) {
    ADD_FAILURE() << "SETUP: " << (s ? s->Serialize() : "no reply");
    return false;
  }
  std::string session(s->headers.Get("Session").value_or(""));
  auto p = ask("PLAY", base + "/", {{"Session", session.substr(0, session.find(';'))}});
  if (!p || p->status != 200) {
    ADD_FAILURE() << "PLAY: " << (p ? p->Serialize() : "no reply");
    return false;
  }
  return playing(c, stream);
}

class ShortDeadlines : public ServerTest {
 protected:
  ShortDeadlines() {
    limits_.first_request_timeout = 1s;
    limits_.auth_timeout = 2s;
  }
};

// A connection that sends no request, or none that proves a password, is
// closed at its deadline; one that authenticated stays.
TEST_F(ShortDeadlines, ConnectionsThatDoNotAuthenticateAreClosed) {
  using Talk = std::function<void(rawConn&)>;
  auto ask = [&](std::string method, std::string path,
                 std::vector<std::pair<std::string, std::string>> headers = {}) -> Talk {
    return [=, this](rawConn& c) { EXPECT_TRUE(c.Ask(method, url(path), headers)); };
  };
  auto digest = [&](rawConn& c) {
    auto challenge = c.Ask("DESCRIBE", url("/cam"));
    ASSERT_TRUE(challenge);
    auth::ClientAuth creds("viewer", std::string(kPassword));
    ASSERT_TRUE(creds.Accept(challenge->headers.GetAll("WWW-Authenticate")));
    auto r =
        c.Ask("DESCRIBE", url("/cam"), {{"Authorization", creds.Header("DESCRIBE", url("/cam"))}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  };
  auto tcp = std::pair<std::string, std::string>{"Transport", "RTP/AVP/TCP"};
  struct Case {
    std::string name;
    Talk talk;
    std::string closedFor;  // empty: stays open
  };
  // Those that stay open come first: once the last of the others is closed,
  // their own deadlines have passed too.
  std::vector<Case> cases = {
      {"Basic", ask("DESCRIBE", "/cam", {{"Authorization", basic(kPassword)}}), ""},
      {"Digest", digest, ""},
      {"silent", [](rawConn&) {}, "no request"},
      {"a head never finished", [](rawConn& c) { c.Send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n"); },
       "no request"},
      {"OPTIONS only", ask("OPTIONS", "/cam"), "not authenticated"},
      {"keepalives without credentials", ask("GET_PARAMETER", "/cam"), "not authenticated"},
      {"a wrong password", ask("DESCRIBE", "/cam", {{"Authorization", basic("wrong")}}),
       "not authenticated"},
      {"credentials on a bad path", ask("DESCRIBE", "/bad", {{"Authorization", basic(kPassword)}}),
       "not authenticated"},
      {"a path without a password", ask("SETUP", "/open/trackID=0", {tcp}), "not authenticated"},
  };
  std::vector<std::unique_ptr<rawConn>> conns;
  for (const Case& k : cases) {
    conns.push_back(std::make_unique<rawConn>(server_->Port()));
    ASSERT_TRUE(conns.back()->Connected()) << k.name;
    k.talk(*conns.back());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].closedFor.empty()) continue;
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(conns[i]->ClosedByPeer());
    ASSERT_TRUE(eventually([&] { return handler_.CloseReason(conns[i]->Local()).has_value(); }));
    EXPECT_NE(handler_.CloseReason(conns[i]->Local())->find(cases[i].closedFor), std::string::npos)
        << *handler_.CloseReason(conns[i]->Local());
  }
  auto staysOpen = [&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!cases[i].closedFor.empty()) continue;
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(handler_.CloseReason(conns[i]->Local()), std::nullopt);
      auto r = conns[i]->Ask("OPTIONS", "*");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
  };
  staysOpen();
  // A deadline armed on those by their last request would close them late:
  // once a silent connection and an unauthenticated one made after it have
  // been closed at theirs, it has passed too.
  rawConn silent(server_->Port()), unauthenticated(server_->Port());
  ask("OPTIONS", "/cam")(unauthenticated);
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(unauthenticated.ClosedByPeer());
  ASSERT_TRUE(
      eventually([&] { return handler_.CloseReason(unauthenticated.Local()).has_value(); }));
  staysOpen();
  EXPECT_EQ(sheds_.Size(), 0u) << "a deadline is not a cap";
}

// Beside the server's own budget, a node's that bounds nothing: it tells when
// every connection has given its place back.
class CountedPlaces : public ServerTest {
 protected:
  CountedPlaces() {
    nodeBudget_ = net::DescriptorBudget::Make(
        {.total = 1 << 20, .unproven = 1 << 19, .unproven_per_client = 1 << 19});
  }
  bool waitPlacesGivenBack() {
    return eventually([&] { return nodeBudget_->Snapshot().held == 0; });
  }
};

// The relay's case: connections that never authenticate take the places of
// one another, and a viewer with credentials gets in beside them, from
// another address or from theirs.
TEST_F(CountedPlaces, ViewersWithCredentialsAreServedBesideSilentConnections) {
  using Cap = net::DescriptorBudget::Cap;
  std::vector<std::pair<std::string, int>> eightAddresses;
  for (int i = 2; i <= 9; ++i) eightAddresses.emplace_back("127.0.0." + std::to_string(i), 16);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> strangers;  // address, connections
    bool digest;
    size_t closed;  // to make room
    Cap cap;
  };
  std::vector<Case> cases = {
      {"256 from another address", {{"127.0.0.2", 256}}, false, 256 - 16, Cap::kUnprovenPerClient},
      {"the unauthenticated share filled from eight addresses", eightAddresses, true, 1,
       Cap::kUnproven},
      {"256 from the viewer's own address",
       {{"127.0.0.1", 256}},
       true,
       256 - 16 + 1,
       Cap::kUnprovenPerClient},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(waitPlacesGivenBack()) << "the last case's connections are still open";
    sheds_.Clear();
    std::vector<std::unique_ptr<rawConn>> strangers;
    for (const auto& [addr, n] : k.strangers) {
      for (int i = 0; i < n; ++i) {
        strangers.push_back(std::make_unique<rawConn>(server_->Port(), addr));
        ASSERT_TRUE(strangers.back()->Connected());
      }
    }
    rawConn viewer(server_->Port(), "127.0.0.1");
    EXPECT_TRUE(view(viewer, url("/cam"), *handler_.stream, k.digest));
    // Closed, not only counted out: their descriptors are given back.
    auto hungUp = [&] {
      return size_t(std::ranges::count_if(strangers, [](const auto& c) { return c->HungUp(); }));
    };
    EXPECT_TRUE(eventually([&] { return hungUp() >= k.closed; }));
    EXPECT_EQ(hungUp(), k.closed);
    auto seen = sheds_.All();
    EXPECT_EQ(seen.size(), k.closed);
    for (const auto& s : seen) {
      EXPECT_EQ(s.cap, k.cap);
      EXPECT_FALSE(s.refused);
    }
  }
  EXPECT_TRUE(waitPlacesGivenBack());
}

// A player that stops reading is closed once its socket has taken nothing
// for the stall bound, and gives its places back.
class ShortStall : public CountedPlaces {
 protected:
  ShortStall() { limits_.stall_timeout = 1s; }
};

TEST_F(ShortStall, APlayerThatNeverReadsIsClosed) {
  rawConn c(server_->Port());
  play(c);
  uint16_t seq = 0;
  // Written until the server lets it go, bounded by what a loaded machine needs.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!handler_.CloseReason(c.Local()) && std::chrono::steady_clock::now() < giveUp) {
    write(*handler_.stream, rtpPacket(++seq, 1, 60000));
    std::this_thread::sleep_for(1ms);
  }
  auto why = handler_.CloseReason(c.Local());
  ASSERT_TRUE(why) << "a player that never reads was kept";
  EXPECT_NE(why->find("stopped reading"), std::string::npos) << *why;
  EXPECT_TRUE(waitSessionsClosed(1));
  EXPECT_TRUE(waitPlacesGivenBack());
}

// One address may hold only its part of the authenticated places: its next
// proof is refused while a viewer from another address gets a stream.
class PerAddressPart : public ServerTest {
 protected:
  PerAddressPart() { limits_.max_authenticated_per_client = 2; }
};

TEST_F(PerAddressPart, ASecondHostGetsAStreamWhileOneHoldsItsWholePart) {
  rawConn first(server_->Port(), "127.0.0.2"), second(server_->Port(), "127.0.0.2");
  ASSERT_TRUE(view(first, url("/cam"), *handler_.stream, false));
  ASSERT_TRUE(view(second, url("/cam"), *handler_.stream, true));
  rawConn third(server_->Port(), "127.0.0.2");
  auto d = third.Ask("DESCRIBE", url("/cam"), {{"Authorization", basic(kPassword)}});
  ASSERT_TRUE(d) << "no reply";
  EXPECT_EQ(d->status, 503);
  EXPECT_TRUE(third.ClosedByPeer());
  rawConn other(server_->Port(), "127.0.0.3");
  EXPECT_TRUE(view(other, url("/cam"), *handler_.stream, true));
  EXPECT_TRUE(playing(first, *handler_.stream));
  EXPECT_TRUE(playing(second, *handler_.stream));
  auto seen = sheds_.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cap, net::DescriptorBudget::Cap::kProvenPerClient);
  EXPECT_EQ(seen[0].host, "127.0.0.2");
  EXPECT_TRUE(seen[0].refused);
}

class TightBudget : public ServerTest {
 protected:
  TightBudget() {
    limits_.max_conns = 4;
    limits_.reserved_for_newcomers = 2;  // two places for the authenticated
    limits_.max_unauthenticated = 2;
    limits_.max_unauthenticated_per_client = 1;
  }
};

// A connection whose request is being answered, or whose session plays, keeps
// its place: a newcomer that finds no other to take is refused.
TEST_F(TightBudget, ConnectionsBeingServedKeepTheirPlaces) {
  auto refused = [&](const std::string& from) {
    rawConn late(server_->Port(), from);
    auto r = late.Reply();
    EXPECT_TRUE(r && r->status == 503) << (r ? r->Serialize() : "no reply");
    EXPECT_TRUE(late.ClosedByPeer());
  };
  {
    rawConn slow(server_->Port(), "127.0.0.2");
    slow.Send("DESCRIBE " + url("/slow") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    handler_.WaitSlow();
    refused("127.0.0.2");
    handler_.Release();
    auto r = slow.Reply();
    ASSERT_TRUE(r) << "the connection being answered was closed";
    EXPECT_EQ(r->status, 400);
  }
  ASSERT_TRUE(waitAllClosed());
  {
    // Without a password, as a handler may serve a path.
    rawConn player(server_->Port(), "127.0.0.3");
    auto s = player.Ask("SETUP", url("/open/trackID=0"), {{"Transport", "RTP/AVP/TCP"}});
    ASSERT_TRUE(s && s->status == 200);
    std::string session(s->headers.Get("Session").value_or(""));
    auto p = player.Ask("PLAY", url("/open/"), {{"Session", session.substr(0, session.find(';'))}});
    ASSERT_TRUE(p && p->status == 200);
    refused("127.0.0.3");
    EXPECT_TRUE(playing(player, *handler_.stream)) << "the player was closed";
  }
  auto seen = sheds_.All();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.cap, net::DescriptorBudget::Cap::kUnprovenPerClient);
    EXPECT_TRUE(s.refused);
  }
  EXPECT_EQ(seen[0].host, "127.0.0.2");
  EXPECT_EQ(seen[1].host, "127.0.0.3");
}

// Each state a connection can be in when a newcomer needs its place. Only one
// that is idle outside its handshake gives way, answered 503 first: a silent
// one past its grace, or one whose session has ended. In its handshake (from its first request
// until it plays), with a request under way, or playing, read or not, it
// keeps its place and the newcomer is refused.
TEST_F(TightBudget, WhatGivesWayToANewcomer) {
  using Cap = net::DescriptorBudget::Cap;
  using Into = std::function<void(rawConn&)>;
  const std::pair<std::string, std::string> auth{"Authorization", basic(kPassword)};
  const Into silent = [](rawConn&) {};
  const Into challenged = [&](rawConn& c) {
    auto r = c.Ask("DESCRIBE", url("/cam"));
    ASSERT_TRUE(r && r->status == 401);
  };
  const Into answering = [&](rawConn& c) {
    c.Send("DESCRIBE " + url("/slow") + " RTSP/1.0\r\nCSeq: 99\r\n\r\n");
    handler_.WaitSlow();
  };
  const Into described = [&](rawConn& c) {
    auto r = c.Ask("DESCRIBE", url("/cam"), {auth});
    ASSERT_TRUE(r && r->status == 200);
  };
  const Into setUp = [&](rawConn& c) {
    described(c);
    auto r = c.Ask("SETUP", url("/cam/trackID=0"), {{"Transport", "RTP/AVP/TCP"}, auth});
    ASSERT_TRUE(r && r->status == 200);
  };
  const Into playingOn = [&](rawConn& c) { play(c); };
  const Into neverReading = [&](rawConn& c) {
    play(c);
    uint16_t seq = 0;
    for (int i = 0; i < 100000 && handler_.Dropped(c.Local()).value_or(0) == 0; ++i) {
      write(*handler_.stream, rtpPacket(++seq, 1, 60000));
    }
    ASSERT_GT(handler_.Dropped(c.Local()).value_or(0), 0u) << "its socket never filled";
  };
  const Into ended = [&](rawConn& c) {
    std::string session = play(c);
    auto r = c.Ask("TEARDOWN", url("/cam/"), {{"Session", session}, auth});
    ASSERT_TRUE(r && r->status == 200);
  };
  const Into answeringAfterItsSession = [&](rawConn& c) {
    ended(c);
    answering(c);
  };
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    Into into;
    bool proven;  // it proved the password: a newcomer from elsewhere proves one
    bool waits;   // a request of it waits in the handler
    bool givesWay;
  };
  const Case cases[] = {
      {"new, within its grace", std::chrono::hours(1), silent, false, false, false},
      {"silent past its grace", 0ms, silent, false, false, true},
      {"authenticating: challenged", 0ms, challenged, false, false, false},
      {"a request under way", 0ms, answering, false, true, false},
      {"between DESCRIBE and SETUP", 0ms, described, true, false, false},
      {"between SETUP and PLAY", 0ms, setUp, true, false, false},
      {"playing and reading", 0ms, playingOn, true, false, false},
      {"playing, never reading", 0ms, neverReading, true, false, false},
      {"its session ended", 0ms, ended, true, false, true},
      {"a request under way after its session ended", 0ms, answeringAfterItsSession, true, true,
       false},
  };
  // Nothing ends by a deadline while a case runs.
  limits_.first_request_timeout = limits_.auth_timeout = limits_.stall_timeout =
      std::chrono::hours(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    limits_.grace = k.grace;
    start();
    sheds_.Clear();
    // For a proven one, a player holds the other authenticated place.
    std::unique_ptr<rawConn> player;
    if (k.proven) {
      player = std::make_unique<rawConn>(server_->Port(), "127.0.0.3");
      ASSERT_TRUE(view(*player, url("/cam"), *handler_.stream, false));
    }
    rawConn c(server_->Port(), "127.0.0.2");
    ASSERT_TRUE(c.Connected());
    k.into(c);
    ASSERT_FALSE(HasFatalFailure());

    rawConn newcomer(server_->Port(), k.proven ? "127.0.0.4" : "127.0.0.2");
    std::optional<Response> answer;
    if (k.proven) answer = newcomer.Ask("DESCRIBE", url("/cam"), {auth});
    // Refused at its accept, a newcomer is answered before it says anything.
    EXPECT_TRUE(eventually([&] { return sheds_.Size() > 0; }));
    auto seen = sheds_.All();
    const bool gaveWay = seen.size() == 1 && !seen[0].refused;
    if (!k.proven) answer = gaveWay ? newcomer.Ask("OPTIONS", "*") : newcomer.Reply();
    if (k.waits) handler_.Release();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cap, k.proven ? Cap::kTotal : Cap::kUnprovenPerClient);
    EXPECT_EQ(gaveWay, k.givesWay);
    EXPECT_TRUE(answer && answer->status == (gaveWay ? 200 : 503))
        << (answer ? answer->Serialize() : "the newcomer had no answer");
    if (gaveWay) {
      EXPECT_EQ(seen[0].host, "127.0.0.2");
      // Told, as a refused newcomer is, before its socket closes.
      auto told = c.Reply();
      EXPECT_TRUE(told && told->status == 503) << (told ? told->Serialize() : "closed unanswered");
      EXPECT_TRUE(c.ClosedByPeer());
      continue;
    }
    if (k.waits) {
      auto r = c.Reply();
      EXPECT_TRUE(r && r->status == 400) << "the request under way was cut";
    }
    auto r = c.Ask("OPTIONS", "*");
    EXPECT_TRUE(r && r->status == 200) << "it was closed";
  }
}

// Credentials proved where every authenticated place plays: the request is
// refused with 503 and the connection ends, rather than left among the
// unauthenticated; an OPTIONS still finds a place.
TEST_F(TightBudget, AProofWithoutAnAuthenticatedPlaceIsRefused) {
  rawConn first(server_->Port(), "127.0.0.2"), second(server_->Port(), "127.0.0.3");
  ASSERT_TRUE(view(first, url("/cam"), *handler_.stream, false));
  ASSERT_TRUE(view(second, url("/cam"), *handler_.stream, false));
  rawConn late(server_->Port(), "127.0.0.4");
  auto o = late.Ask("OPTIONS", "*", {});
  ASSERT_TRUE(o && o->status == 200) << (o ? o->Serialize() : "no reply");
  auto d = late.Ask("DESCRIBE", url("/cam"), {{"Authorization", basic(kPassword)}});
  ASSERT_TRUE(d) << "no reply";
  EXPECT_EQ(d->status, 503);
  EXPECT_TRUE(late.ClosedByPeer());
  EXPECT_TRUE(playing(first, *handler_.stream));
  EXPECT_TRUE(playing(second, *handler_.stream));
}

// A node's budget: each connection holds a place in it too, proved with its
// credentials, given back when it ends; a place it gives away closes the
// connection, and none left refuses it.
class NodeBudget : public ServerTest {
 protected:
  NodeBudget() {
    nodeBudget_ = net::DescriptorBudget::Make(
        {.total = 4, .unproven = 2, .unproven_per_client = 1, .grace = 0ms}, nodeSheds_.Func());
  }
  shedLog nodeSheds_;
};

TEST_F(NodeBudget, ConnectionsHoldPlacesInTheNodeBudget) {
  using Cap = net::DescriptorBudget::Cap;
  struct busyHolder final : net::BudgetHolder {
    bool GiveWay() override { return false; }
  };
  // Another server of the node is answering a request from 127.0.0.2.
  auto holder = std::make_shared<busyHolder>();
  net::BudgetLease other = nodeBudget_->Admit("127.0.0.2", holder);
  other.SetBusy(true);
  {
    rawConn refused(server_->Port(), "127.0.0.2");
    auto r = refused.Reply();
    EXPECT_TRUE(r && r->status == 503) << (r ? r->Serialize() : "no reply");
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  other.Release();

  rawConn viewer(server_->Port(), "127.0.0.1");
  auto d = viewer.Ask("DESCRIBE", url("/cam"), {{"Authorization", basic(kPassword)}});
  ASSERT_TRUE(d && d->status == 200);
  EXPECT_EQ(handler_.connsOpened.load(), 1) << "the refused connection reached the handler";
  EXPECT_TRUE(eventually([&] {
    auto n = nodeBudget_->Snapshot();
    return n.held == 1 && n.unproven == 0;
  })) << "the viewer's place was not proved";

  rawConn first(server_->Port(), "127.0.0.3");
  ASSERT_TRUE(eventually([&] { return nodeBudget_->Snapshot().held == 2; }));
  rawConn second(server_->Port(), "127.0.0.3");
  EXPECT_TRUE(first.ClosedByPeer()) << "the node's budget made room";

  ASSERT_TRUE(eventually([&] { return nodeSheds_.Size() >= 2; }));
  auto seen = nodeSheds_.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cap, Cap::kUnprovenPerClient);
  EXPECT_EQ(seen[0].host, "127.0.0.2");
  EXPECT_TRUE(seen[0].refused);
  EXPECT_EQ(seen[1].cap, Cap::kUnprovenPerClient);
  EXPECT_EQ(seen[1].host, "127.0.0.3");
  EXPECT_FALSE(seen[1].refused);
  EXPECT_EQ(sheds_.Size(), 0u) << "the server's own caps were not met";
  server_->Stop();
  EXPECT_EQ(handler_.connsClosed.load(), handler_.connsOpened.load());
  EXPECT_EQ(nodeBudget_->Snapshot().held, 0u);
}

TEST(ServerStart, AddressInUseComesBackFromStart) {
  net::Runtime rt(1);
  testHandler h;
  Server a(rt, ServerOptions{"127.0.0.1:0", &h, {}});
  ASSERT_TRUE(a.Start());
  Server b(rt, ServerOptions{"127.0.0.1:" + std::to_string(a.Port()), &h, {}});
  auto st = b.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("address already in use"), std::string::npos) << st.error();
}

}  // namespace
}  // namespace nvr::rtsp
