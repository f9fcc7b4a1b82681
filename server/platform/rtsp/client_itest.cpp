// The client against a scripted raw-socket server on 127.0.0.1: the replies
// GStreamer cannot be made to give.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "server/platform/core/context.h"
#include "server/platform/rtsp/client.h"
#include "test/support/loopback.h"
#include "test/support/temp_dir.h"

namespace nvr::rtsp {
namespace {

using namespace std::chrono_literals;

// Answers each request of one connection with what the script returns:
// a reply text, nothing (stay silent), or "close" (drop the connection).
class ScriptedServer {
 public:
  using Script = std::function<std::optional<std::string>(const Request&, int fd)>;

  // The thread starts in the constructor's body, when the script, the listener and the mutex that
  // serve() uses are already built.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first so that serve() leaves its loops once it wakes, then
  // closing the listener ends a pending Accept and the shutdown ends a pending recv. The join
  // comes last, since it would wait forever on a thread still blocked in either call.
  ~ScriptedServer() {
    stop_ = true;
    listener_.Close();
    if (int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
  // Gives a copy made under the lock, so a test can walk the list while the server thread goes on
  // appending to it.
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  // Static and addressed by descriptor, so a test can push packets from its own thread on a
  // connection that the script handed out. MSG_NOSIGNAL turns a write to a closed peer into an
  // error instead of a SIGPIPE that would end the test process.
  static void Send(int fd, std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  // Handles one connection at a time on the server thread: bytes gather in `buf`, whole messages
  // are cut off its front, and each request is recorded and then passed to the script. The next
  // Accept comes after the current connection has ended.
  void serve() {
    while (!stop_) {
      int fd = listener_.Accept();
      if (fd < 0) return;
      conn_ = fd;
      std::string buf;
      char chunk[4096];
      bool open = true;
      while (open && !stop_) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // One recv can bring several messages or a part of one, so parsing repeats until the
        // parser asks for more. The unparsed tail stays in `buf` for the next recv.
        while (true) {
          auto step = ParseNext({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
          if (!step || std::holds_alternative<NeedMore>(step->item)) break;
          // Anything that is not a request, such as a receiver report in an interleaved frame or a
          // reply from the client, is dropped from the buffer without an answer.
          if (auto* req = std::get_if<Request>(&step->item)) {
            {
              // The lock ends before the script runs; a script calling Requests() would otherwise
              // block on a mutex its own thread holds. Recording first also lets a test see a
              // request that is never answered.
              std::lock_guard l(mu_);
              requests_.push_back(*req);
            }
            auto reply = script_(*req, fd);
            if (reply && *reply == "close") {
              open = false;
              break;
            }
            if (reply) Send(fd, *reply);
          }
          buf.erase(0, step->consumed);
        }
      }
      // Cleared before the close, because the system may reuse the number at once and the
      // destructor shuts down whatever descriptor it finds here.
      conn_ = -1;
      ::close(fd);
    }
  }

  Script script_;
  testsupport::LoopbackListener listener_;
  // -1 while no connection is being served; the destructor shuts down the socket only for values
  // from 0 up.
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Builds a full reply to `req`. Each entry of `headers` is a whole "Name: value" line without its
// line end, which is added here.
std::string reply(const Request& req, int status, std::vector<std::string> headers = {},
                  std::string body = "") {
  std::string s =
      "RTSP/1.0 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  // The client awaits a reply by its CSeq, so the request's number has to come back unchanged; "0"
  // stands in when the request had none.
  s += "CSeq: " + std::string(req.headers.Get("CSeq").value_or("0")) + "\r\n";
  for (auto& h : headers) s += h + "\r\n";
  // RTSP finds the end of a body by Content-Length, so a body sent without it would be parsed as
  // the start of the next message.
  if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return s + "\r\n" + body;
}

// Two media with relative control attributes, which the client must resolve against the base URL,
// and a session-level "*" that stands for the base itself. Video uses the dynamic payload type 96
// and so needs an rtpmap; audio uses the static type 0 and has none.
constexpr std::string_view kSdp =
    "v=0\r\ns=x\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n";

// Two seconds instead of the default ten, so that a test whose exchange goes wrong fails soon.
ClientOptions fastOptions() {
  ClientOptions o;
  o.read_timeout = 2s;
  o.write_timeout = 2s;
  return o;
}

// A 12-byte RTP header followed by the payload. The first byte 0x80 is version 2 with no padding,
// extension or CSRC entries; the second sets the marker bit above the payload type, so 96 (0x60)
// becomes 0xE0. Sequence number and timestamp are big-endian, and the SSRC is 0x01020304 in all
// packets, whatever their track.
std::string rtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, std::string_view payload) {
  std::string p = {static_cast<char>(0x80),
                   static_cast<char>(0x80 | pt),
                   static_cast<char>(seq >> 8),
                   static_cast<char>(seq),
                   static_cast<char>(ts >> 24),
                   static_cast<char>(ts >> 16),
                   static_cast<char>(ts >> 8),
                   static_cast<char>(ts),
                   1,
                   2,
                   3,
                   4};
  return p + std::string(payload);
}

// OPTIONS succeeds and DESCRIBE gets the failing status, so the error comes from the second
// request. It must carry both the readable text and a StatusError payload that callers can test by
// code.
TEST(ClientTest, StatusErrorsCarryTheCode) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view text;
  };
  for (const Case& c : {Case{"server error", 500, "bad status code: 500 (Internal Server Error)"},
                        Case{"not found", 404, "bad status code: 404 (Not Found)"}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](const Request& r, int) -> std::optional<std::string> {
      return reply(r, r.method == "OPTIONS" ? 200 : c.status);
    });
    Client client(fastOptions());
    ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
    auto res = client.Describe(*ParseUrl("rtsp://" + srv.HostPort() + "/cam"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.text);
    const StatusError* se = res.error().Payload<StatusError>();
    ASSERT_TRUE(se);
    EXPECT_EQ(se->code, c.status);
  }
}

// Three DESCRIBEs: the first goes unsigned and is offered Basic and Digest, the second is signed
// with n1 and told that the nonce is stale, the third must be signed with n2. The password "p:w"
// holds a colon itself, so the userinfo has to be split at the first one.
TEST(ClientTest, DigestWithoutQopAndStaleNonce) {
  std::atomic<int> describes{0};
  ScriptedServer srv([&](const Request& r, int) -> std::optional<std::string> {
    if (r.method == "OPTIONS") return reply(r, 200, {"Public: DESCRIBE, SETUP, PLAY"});
    int n = ++describes;
    auto authz = r.headers.Get("Authorization");
    if (n == 1) {
      EXPECT_FALSE(authz);
      return reply(r, 401,
                   {"WWW-Authenticate: Basic realm=\"cam\"",
                    "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\""});
    }
    // stale=true says that the nonce was refused, not the credentials, so this second 401 must
    // lead to another try instead of ending the attempt.
    if (n == 2)
      return reply(r, 401, {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", stale=true"});
    // A missing header becomes an empty string, and the checks below test `p` first, so an
    // unsigned request fails the expectations instead of crashing the server thread.
    auto p = auth::ParseHeader(authz.value_or(""));
    EXPECT_TRUE(p && p->Get("nonce") == "n2" && p->Get("uri") == r.uri);
    EXPECT_TRUE(p && auth::VerifyDigest(*p, "DESCRIBE", "p:w"));
    // The Content-Base differs from the request URL by its final slash, which lets the test tell
    // that the client took its base from the header.
    return reply(r, 200, {"Content-Base: rtsp://" + srv.HostPort() + "/cam/"}, std::string(kSdp));
  });
  Client client(fastOptions());
  ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
  auto res = client.Describe(*ParseUrl("rtsp://admin:p:w@" + srv.HostPort() + "/cam"));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->base.String(), "rtsp://" + srv.HostPort() + "/cam/");
  for (const Request& r : srv.Requests())
    EXPECT_EQ(r.uri.find("admin"), std::string::npos) << r.uri;
}

// The counterpart of the stale nonce: a signed request refused without stale=true means wrong
// credentials, so the client must give up after one retry and report the 401.
TEST(ClientTest, SecondUnauthorizedEndsTheAttempt) {
  ScriptedServer srv([&](const Request& r, int) -> std::optional<std::string> {
    if (r.method == "OPTIONS") return reply(r, 200);
    return reply(r, 401, {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n\", qop=\"auth\""});
  });
  Client client(fastOptions());
  ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
  auto res = client.Describe(*ParseUrl("rtsp://admin:hunter2@" + srv.HostPort() + "/cam"));
  ASSERT_FALSE(res);
  ASSERT_TRUE(res.error().Payload<StatusError>());
  EXPECT_EQ(res.error().Payload<StatusError>()->code, 401);
  // Error texts tend to end up in logs, so the password from the URL must not appear in them.
  EXPECT_EQ(res.error().Message().find("hunter2"), std::string::npos);
  EXPECT_EQ(srv.Requests().size(), 3u);  // OPTIONS, DESCRIBE, one signed retry
}

// Checks the error text for three ways a connection can fail during the first request: no reply in
// time, nobody listening, and the peer closing instead of answering.
TEST(ClientTest, TransportFailures) {
  {
    SCOPED_TRACE("silent server");
    ScriptedServer srv([](const Request&, int) { return std::optional<std::string>(); });
    ClientOptions o;
    o.read_timeout = 300ms;
    Client client(o);
    ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
    auto res = client.Describe(*ParseUrl("rtsp://" + srv.HostPort() + "/cam"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "read timeout");
  }
  {
    SCOPED_TRACE("refused");
    uint16_t port;
    {
      // The server lives just for this block, to obtain a port number. Its destructor closes the
      // listener, so the connect below is refused.
      ScriptedServer gone([](const Request&, int) { return std::optional<std::string>(); });
      port = gone.Port();
    }
    Client client(fastOptions());
    ASSERT_TRUE(client.SetTarget("rtsp", "127.0.0.1:" + std::to_string(port)));
    auto res = client.Describe(*ParseUrl("rtsp://127.0.0.1:" + std::to_string(port) + "/x"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  }
  {
    SCOPED_TRACE("closed mid-request");
    ScriptedServer srv([](const Request&, int) { return std::optional<std::string>("close"); });
    Client client(fastOptions());
    ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
    auto res = client.Describe(*ParseUrl("rtsp://" + srv.HostPort() + "/cam"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "EOF");
  }
}

// Close from another thread ends a request blocked in a read.
TEST(ClientTest, CloseUnblocksABlockedRead) {
  ScriptedServer srv([](const Request&, int) { return std::optional<std::string>(); });
  ClientOptions o;
  // Far longer than the test should take, so an early return of Describe is the work of Close and
  // not of the timeout.
  o.read_timeout = 60s;
  Client client(o);
  ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
  // Waits until the server has recorded a request before closing, so that Close meets an exchange
  // already under way and not a client that has yet to connect.
  std::thread closer([&] {
    while (srv.Requests().empty()) std::this_thread::sleep_for(5ms);
    client.Close();
  });
  auto res = client.Describe(*ParseUrl("rtsp://" + srv.HostPort() + "/cam"));
  // Joined before the assertion: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable ends the process.
  closer.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(client.Wait().Message(), "context canceled");
}

// SETUP, PLAY, packets with a common PTS, a server request answered, TEARDOWN on
// close, and the end of the stream as the closing error.
TEST(ClientTest, PlaysInterleavedPackets) {
  // Written by the server thread while it handles PLAY, before the reply goes out; once Play has
  // succeeded the test can send on it.
  std::atomic<int> playFd{-1};
  ScriptedServer srv([&](const Request& r, int fd) -> std::optional<std::string> {
    if (r.method == "OPTIONS")
      return reply(r, 200, {"Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER"});
    if (r.method == "DESCRIBE") return reply(r, 200, {}, std::string(kSdp));
    if (r.method == "SETUP") {
      // The reply to DESCRIBE has no Content-Base, so the base is the request URL ending in
      // "/cam/", and "trackID=0" must resolve to "/cam/trackID=0".
      bool video = r.uri.ends_with("/cam/trackID=0");
      EXPECT_TRUE(video || r.uri.ends_with("/cam/trackID=1")) << r.uri;
      // The server picks its own channels; the client must follow them.
      return reply(
          r, 200,
          {std::string("Transport: RTP/AVP/TCP;unicast;interleaved=") + (video ? "4-5" : "6-7"),
           "Session: abc123;timeout=60"});
    }
    if (r.method == "PLAY") {
      // SETUP gave "abc123;timeout=60"; the client has to send back the bare identifier without
      // the timeout parameter.
      EXPECT_EQ(r.headers.Get("Session"), "abc123");
      playFd = fd;
      std::string out = reply(r, 200);
      // The first packet follows the PLAY reply in the same send, so the client may read it during
      // the PLAY exchange and must still deliver it. Its length of 13 is the 12-byte header plus
      // one payload byte, and the temporary string lives until the whole statement has ended.
      out += SerializeInterleaved(
          4,
          std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(rtpPacket(96, 1, 0xfffff000u, "\x65").data()), 13));
      return out;
    }
    return std::nullopt;
  });
  Client client(fastOptions());
  ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
  auto desc = client.Describe(*ParseUrl("rtsp://" + srv.HostPort() + "/cam/"));
  ASSERT_TRUE(desc) << desc.error();
  const sdp::Media& video = desc->session.medias[0];
  const sdp::Media& audio = desc->session.medias[1];
  ASSERT_TRUE(client.Setup(desc->base, video));
  ASSERT_TRUE(client.Setup(desc->base, audio));

  // The callbacks append on the reader thread while the test thread polls the size, so both sides
  // take this lock.
  std::mutex mu;
  std::vector<std::pair<int, int64_t>> got;  // (pt, pts)
  client.OnPacketRTP(video, video.formats[0], [&](const codec::RtpPacket& p, int64_t pts) {
    std::lock_guard l(mu);
    got.emplace_back(p.payload_type, pts);
  });
  client.OnPacketRTP(audio, audio.formats[0], [&](const codec::RtpPacket& p, int64_t pts) {
    std::lock_guard l(mu);
    got.emplace_back(p.payload_type, pts);
  });
  ASSERT_TRUE(client.Play());

  auto send = [&](uint8_t ch, const std::string& pkt) {
    ScriptedServer::Send(
        playFd,
        SerializeInterleaved(ch, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()}));
  };
  // The 32-bit timestamp wraps between the second and third video packet.
  send(4, rtpPacket(96, 2, 0xffffff00u, "\x41"));
  // Audio has its own clock and an unrelated start value, 500, so its presentation time cannot
  // come from comparing its timestamp with the video's.
  send(6, rtpPacket(0, 9, 500, "\xff\xff"));
  // Channel 9 was not agreed in any SETUP. The frame must be skipped without reaching a callback
  // or ending the stream, which is why exactly four packets are expected below.
  send(9, rtpPacket(96, 3, 1, "unknown channel"));
  send(4, rtpPacket(96, 3, 0x100, "\x41"));
  // A request from the server in the middle of the stream. The closing error checked below is
  // still "EOF", so handling it must not end the client.
  ScriptedServer::Send(playFd, "GET_PARAMETER rtsp://x/cam RTSP/1.0\r\nCSeq: 77\r\n\r\n");
  // Polls for up to 400 × 5 ms, two seconds, and stops as soon as all four packets are in.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(mu);
      if (got.size() == 4) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::pair(96, int64_t{0}));
    // 0xffffff00 - 0xfffff000 = 0xf00, counted from the first video packet.
    EXPECT_EQ(got[1].second, 0xf00);
    EXPECT_EQ(got[2].first, 0);
    EXPECT_GE(got[2].second, 0);  // audio's zero is its arrival after the first video packet
    // The timestamp has wrapped: 0x100 + 0x100000000 - 0xfffff000 = 0x1100. Without unwrapping,
    // the result would be a large negative number.
    EXPECT_EQ(got[3].second, 0x1100);
  }
  ::shutdown(playFd, SHUT_RDWR);
  // Wait comes before Close, so that the end of the stream gives the closing error and not the
  // cancellation.
  EXPECT_EQ(client.Wait().Message(), "EOF");
  client.Close();
}

// Close while playing sends TEARDOWN so that the camera frees its session slot.
TEST(ClientTest, CloseSendsTeardown) {
  ScriptedServer srv([&](const Request& r, int) -> std::optional<std::string> {
    if (r.method == "DESCRIBE") return reply(r, 200, {}, std::string(kSdp));
    if (r.method == "SETUP")
      return reply(r, 200, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: s1"});
    // TEARDOWN gets no reply, so Close has to finish without one.
    if (r.method == "TEARDOWN") return std::nullopt;
    return reply(r, 200);
  });
  Client client(fastOptions());
  ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
  auto desc = client.Describe(*ParseUrl("rtsp://" + srv.HostPort() + "/cam"));
  ASSERT_TRUE(desc) << desc.error();
  ASSERT_TRUE(client.Setup(desc->base, desc->session.medias[0]));
  ASSERT_TRUE(client.Play());
  client.Close();
  EXPECT_EQ(client.Wait().Message(), "context canceled");
  bool teardown = false;
  // Close can return before the server thread has read the request, so the record is polled for up
  // to a second.
  for (int i = 0; i < 200 && !teardown; ++i) {
    for (const Request& r : srv.Requests()) {
      if (r.method == "TEARDOWN") {
        teardown = true;
        EXPECT_EQ(r.headers.Get("Session"), "s1");
        EXPECT_EQ(r.uri, "rtsp://" + srv.HostPort() + "/cam");  // the aggregate control "*"
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(teardown);
}

// A self-signed certificate for DNS:localhost only.
struct TestCert {
  std::string certPem, keyPem;
};

// The certificate names itself as issuer and is signed with its own key, so the same PEM text
// serves as the server's certificate and as the CA file that trusts it.
TestCert makeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which is the version that allows the
  // extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago for an hour from now; the early start keeps a small clock step from
  // making it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers all the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  // Runs a PEM writer against a memory BIO. BIO_get_mem_data gives a pointer into the BIO's own
  // memory, so the text is copied out before the BIO is freed.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
               PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
             })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Serves OPTIONS and DESCRIBE over TLS, one connection after another.
class TlsServer {
 public:
  // `play`: SETUP and PLAY are answered, and after PLAY a video packet follows
  // every 20 ms until the server is destroyed.
  explicit TlsServer(const TestCert& cert, bool play = false) : play_(play) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // These BIOs read the strings in place. All parsing is done before the constructor returns, so
    // `cert` may be a temporary.
    BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and the key, so the ones held here
    // are released right after.
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends the packet loop and closing the listener ends Accept; the context goes after the
  // join, since serve() creates its sessions from it. Nothing here interrupts an SSL_read on an
  // idle connection, so clients must be gone first, as they are when declared after the server.
  ~TlsServer() {
    stop_ = true;
    listener_.Close();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return listener_.Port(); }

 private:
  void serve() {
    // A write to a client that has gone fails instead of ending the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // SIGPIPE is sent to the thread whose write failed, so blocking it in this thread is enough.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
      int fd = listener_.Accept();
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate makes the handshake fail; the connection is then
      // dropped and the next one accepted, so one server can take all the cases of a test.
      if (SSL_accept(ssl) == 1) {
        std::string buf;
        char chunk[4096];
        int n;
        while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
          buf.append(chunk, static_cast<size_t>(n));
          // Parses one message per read, which is enough while the client sends a request and
          // waits for its reply before the next.
          auto step = ParseNext({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
          if (!step || std::holds_alternative<NeedMore>(step->item)) continue;
          auto* req = std::get_if<Request>(&step->item);
          if (!req) break;
          std::string out =
              req->method == "DESCRIBE" ? reply(*req, 200, {}, std::string(kSdp))
              : play_ && req->method == "SETUP"
                  ? reply(*req, 200,
                          {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: t1"})
                  : reply(*req, 200);
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          buf.erase(0, step->consumed);
          // From here the connection is written to and no longer read, so a TEARDOWN goes
          // unanswered. One frame is built and sent repeatedly with the same sequence number; the
          // loop ends on stop_ or when a write fails because the client has left.
          if (play_ && req->method == "PLAY") {
            std::string pkt = rtpPacket(96, 1, 0, "\x65");
            std::string frame =
                SerializeInterleaved(0, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()});
            while (!stop_ && SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) > 0) {
              std::this_thread::sleep_for(20ms);
            }
            break;
          }
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  const bool play_;
  std::atomic<bool> stop_{false};
  testsupport::LoopbackListener listener_;
  std::thread thread_;
};

// rtsps verifies the certificate chain and the host name.
TEST(ClientTest, TlsVerifiesCertificateAndHostName) {
  TestCert cert = makeCert();
  testsupport::TempDir dir;
  std::string caFile = (dir.Path() / "ca.pem").string();
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client opens it.
  std::ofstream(caFile) << cert.certPem;
  TlsServer srv(cert);
  std::string port = std::to_string(srv.Port());

  struct Case {
    std::string_view name, host;
    net::TlsOptions tls;
    bool ok;
  };
  // The same server is reached under both names, so the cases differ just in the name checked and
  // the trust settings. The third leaves the options at their defaults, where a self-made
  // certificate is not trusted; the fourth fails on both counts but has verification switched off.
  const Case cases[] = {
      {"trusted, matching name", "localhost", {caFile, false}, true},
      {"trusted, other name", "127.0.0.1", {caFile, false}, false},
      {"not in the system store", "localhost", {}, false},
      {"explicitly insecure", "127.0.0.1", {"", true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = fastOptions();
    o.tls = c.tls;
    Client client(o);
    std::string hostPort = std::string(c.host) + ":" + port;
    ASSERT_TRUE(client.SetTarget("rtsps", hostPort));
    auto res = client.Describe(*ParseUrl("rtsps://" + hostPort + "/cam"));
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Message());
    if (!c.ok && !res) {
      // The failure must come from verification: a refused connection or a timeout would also give
      // no result, and would prove nothing.
      EXPECT_NE(res.error().Message().find("certificate verify failed"), std::string::npos)
          << res.error();
    }
  }
}

// A camera with one video track on channels 0-1; PLAY's connection is left
// in `playFd` for the test to send packets on.
ScriptedServer::Script oneTrackCamera(std::atomic<int>& playFd) {
  // The script keeps a reference to `playFd`, so the caller declares the variable before the
  // server, which then stops its thread before the variable goes away.
  return [&playFd](const Request& r, int fd) -> std::optional<std::string> {
    if (r.method == "DESCRIBE") return reply(r, 200, {}, std::string(kSdp));
    if (r.method == "SETUP")
      return reply(r, 200, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: s1"});
    if (r.method == "PLAY") playFd = fd;
    return reply(r, 200);
  };
}

// Channel 0 is the RTP half of the 0-1 pair that oneTrackCamera grants in SETUP.
void sendVideo(int fd, const std::string& pkt) {
  ScriptedServer::Send(
      fd, SerializeInterleaved(0, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()}));
}

// Plays until the reader has drained the socket and waits for packets to
// gather (asking how long), runs `whileGathering` with the count of packets
// read, then closes: Close ends even a wait of an hour at once. `afterPlay`
// makes the server send more than the PLAY exchange read.
void expectCloseEndsAGather(
    ClientOptions o, std::string_view scheme, const std::string& hostPort,
    const std::function<void()>& afterPlay,
    const std::function<void(const std::atomic<int>& packets)>& whileGathering = {}) {
  std::atomic<int> asked{0};
  // Runs on the reader thread. Counting the calls tells the test that the reader has reached its
  // wait, and the answer of an hour means the wait will not run out during the test.
  o.read_gather = [&] {
    ++asked;
    return std::chrono::milliseconds(std::chrono::hours(1));
  };
  Client client(o);
  ASSERT_TRUE(client.SetTarget(scheme, hostPort));
  auto desc = client.Describe(*ParseUrl(std::string(scheme) + "://" + hostPort + "/cam"));
  ASSERT_TRUE(desc) << desc.error();
  const sdp::Media& video = desc->session.medias[0];
  ASSERT_TRUE(client.Setup(desc->base, video));
  std::atomic<int> packets{0};
  client.OnPacketRTP(video, video.formats[0], [&](const codec::RtpPacket&, int64_t) { ++packets; });
  ASSERT_TRUE(client.Play());
  afterPlay();
  // Allows up to ten seconds for the reader to start its first gather.
  for (int i = 0; i < 2000 && asked == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(asked.load(), 0) << "the reader drained the socket and waits to gather";
  // The reader asks after it has drained the socket, so the packets it read before asking have
  // already been through the callback.
  EXPECT_GE(packets.load(), 1);
  if (whileGathering) whileGathering(packets);
  client.Close();
  // No time is measured: a Close that waited for the gather to end would hang the test.
  EXPECT_EQ(client.Wait().Message(), "context canceled");
}

// Runs over plain TCP and over TLS, since the wait has to be woken on either kind of stream. The
// plain server needs a packet sent by hand, while the TLS server streams on its own after PLAY.
TEST(ClientTest, CloseEndsAGatheringWaitAtOnce) {
  {
    SCOPED_TRACE("rtsp");
    std::atomic<int> playFd{-1};
    ScriptedServer srv(oneTrackCamera(playFd));
    expectCloseEndsAGather(fastOptions(), "rtsp", srv.HostPort(),
                           [&] { sendVideo(playFd, rtpPacket(96, 1, 0, "\x65")); });
  }
  {
    SCOPED_TRACE("rtsps");
    TlsServer srv(makeCert(), /*play=*/true);
    ClientOptions o = fastOptions();
    o.tls.insecure = true;
    expectCloseEndsAGather(o, "rtsps", "127.0.0.1:" + std::to_string(srv.Port()), [] {});
  }
}

// A reader that handles each packet slowly (a busy node) still tells when the
// packets came: those of one read carry the time the read returned, not the
// time each was handled.
TEST(ClientTest, PacketsOfOneReadCarryTheTimeOfTheRead) {
  std::atomic<int> playFd{-1};
  ScriptedServer srv(oneTrackCamera(playFd));
  Client client(fastOptions());
  ASSERT_TRUE(client.SetTarget("rtsp", srv.HostPort()));
  auto desc = client.Describe(*ParseUrl("rtsp://" + srv.HostPort() + "/cam"));
  ASSERT_TRUE(desc) << desc.error();
  const sdp::Media& video = desc->session.medias[0];
  ASSERT_TRUE(client.Setup(desc->base, video));
  constexpr int kPackets = 20;
  struct handled {
    std::chrono::steady_clock::time_point read, at;
  };
  std::mutex mu;
  std::vector<handled> got;
  client.OnPacketRTP(video, video.formats[0], [&](const codec::RtpPacket&, int64_t) {
    {
      // The lock is dropped before the sleep, so the slow callback does not hold up the polling
      // thread.
      std::lock_guard l(mu);
      got.push_back({client.PacketReadAt(), std::chrono::steady_clock::now()});
    }
    std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(client.Play());
  for (int i = 0; i < 400 && playFd < 0; ++i) std::this_thread::sleep_for(5ms);
  // One send of a few hundred bytes over loopback: one read takes it all.
  std::string burst;
  // Each frame is 17 bytes, 4 of interleaving header, 12 of RTP header and 1 of payload, so the
  // burst comes to 340 bytes. The timestamps advance by 3600, which is 40 ms at 90 kHz.
  for (uint16_t seq = 0; seq < kPackets; ++seq) {
    std::string pkt = rtpPacket(96, seq, seq * 3600u, "\x41");
    burst += SerializeInterleaved(0, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()});
  }
  ScriptedServer::Send(playFd, burst);
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(mu);
      if (got.size() == kPackets) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Held until the end of the test, over Close too. That works because all 20 packets have been
  // recorded by now: a callback still waiting for this lock would keep Close from joining the
  // reader.
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), size_t(kPackets));
  // At least 19 × 5 ms = 95 ms lie between handling the first and the last packet, which proves
  // that the handling was spread out and gives the last check its meaning.
  EXPECT_GE(got.back().at - got.front().at, (kPackets - 1) * 5ms);
  for (const handled& h : got) EXPECT_LE(h.read, h.at);
  // The last packet came before the first was handled.
  EXPECT_LE(got.back().read, got.front().at);
  client.Close();
}

// A camera faster than one receive buffer a gather: the reader takes the
// packets as they fill the socket instead of waiting out its gather (an hour),
// so the camera is never held back.
TEST(ClientTest, AFastCameraIsReadBeforeTheGatherEnds) {
  std::atomic<int> playFd{-1};
  ScriptedServer srv(oneTrackCamera(playFd));
  // 4 MB, far more than the socket buffers on both sides hold, while the
  // camera goes on sending.
  constexpr int kPackets = 3300;
  // Each frame takes 4 + 12 + 1200 = 1216 bytes, so 3300 of them make 4,012,800 bytes. The single
  // small packet sent after PLAY brings the reader to its hour-long wait before the flood begins.
  expectCloseEndsAGather(
      fastOptions(), "rtsp", srv.HostPort(),
      [&] { sendVideo(playFd, rtpPacket(96, 0, 0, "\x65")); },
      [&](const std::atomic<int>& packets) {
        std::atomic<bool> stop{false};
        std::thread camera([&] {
          // The 16-bit sequence number runs on from 65535 to 0, as RTP allows, so the loop can
          // last as long as the test needs.
          for (uint16_t seq = 1; !stop; ++seq)
            sendVideo(playFd, rtpPacket(96, seq, seq * 3000u, std::string(1200, 'A')));
        });
        for (int i = 0; i < 6000 && packets < kPackets; ++i) std::this_thread::sleep_for(5ms);
        // Not a fatal assertion: the camera thread must still be stopped and joined below when the
        // count falls short.
        EXPECT_GE(packets.load(), kPackets);
        stop = true;
        // A reader that waits out its gather leaves the camera blocked in a send.
        if (packets < kPackets) ::shutdown(playFd, SHUT_WR);
        // Joined here because the thread uses `stop`, a local of this callback.
        camera.join();
      });
}

}  // namespace
}  // namespace nvr::rtsp
