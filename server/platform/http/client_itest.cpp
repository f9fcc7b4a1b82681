/*
 * Each test runs a Client against a TestServer whose handler is a lambda, and checks what the
 * client hands back: status, headers, trailers, body bytes or error text. Where a peer must
 * misbehave, the handler hijacks the socket and writes raw reply bytes, so framing and closing are
 * under the test's control. Handlers run on server threads while the test body runs on its own, so
 * what they share is guarded by a mutex, an atomic or a Channel. Failures that concern the body
 * show up in ReadAll or Read, after Do has already succeeded.
 */
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "server/platform/core/channel.h"
#include "server/platform/http/client.h"
#include "server/platform/http/testing.h"
#include "server/platform/net/socket.h"

namespace nvr::http {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

// A body that yields its pieces one by one, to stream a chunked upload.
class Pieces final : public BodyReader {
 public:
  explicit Pieces(std::vector<std::string> p) : pieces_(std::move(p)) {}
  Result<size_t> Read(std::span<std::byte> out) override {
    // Zero bytes means the end of the body, so an empty piece in the list would end the upload
    // there.
    if (i_ >= pieces_.size()) return size_t{0};
    const std::string& p = pieces_[i_++];
    std::memcpy(out.data(), p.data(), p.size());
    return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
};

TEST(ClientTest, ReusesOneConnectionAndStreamsBodies) {
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      remotes.insert(std::string(r.RemoteAddr()));
    }
    // The upload is read to its end before the reply starts, so no unread bytes stand in the way
    // of reusing the connection.
    auto body = ReadAll(r.Body(), 1 << 20);
    // A trailer is announced before the first body write; its value is only known, and set, once
    // the body has gone out.
    w.Header().Set("Trailer", "X-Len");
    (void)WriteString(w, fmt::format("{} {} {} {}", r.Method(), r.Target(),
                                     r.ContentLength() ? "sized" : "chunked", *body));
    w.Header().Set("X-Len", std::to_string(body->size()));
  });
  Client client(srv.Rt(), {});
  for (int i = 0; i < 10; ++i) {
    auto resp = client.Do(Context(), {.url = srv.URL() + "/n?i=" + std::to_string(i)});
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->StatusCode(), 200);
    // A GET without a body counts as sized with length 0, and the echoed body is empty, hence the
    // space at the end.
    EXPECT_EQ(*resp->ReadAll(1000), fmt::format("GET /n?i={} sized ", i));
    EXPECT_EQ(resp->Trailer().Get("X-Len"), "0");
  }
  auto up = client.Do(
      Context(), {.method = "PUT",
                  .url = srv.URL() + "/up",
                  .body = std::make_shared<Pieces>(std::vector<std::string>{"ab", "cd", "ef"})});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(*up->ReadAll(1000), "PUT /up chunked abcdef");
  // The response in "up" is still alive here, so the single connection expected below also shows
  // that reading a body to its end is enough to free its connection.
  auto sized = client.Do(Context(), {.method = "POST",
                                     .url = srv.URL() + "/up",
                                     .body = std::make_shared<StringBody>("xyz"),
                                     .length = 3});
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_EQ(*sized->ReadAll(1000), "POST /up sized xyz");
  std::lock_guard lock(mu);
  EXPECT_EQ(remotes.size(), 1u) << "one TCP connection for every request";
}

// Byte i of the bodies below: a piece written or read at a wrong offset shows.
char patternAt(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4099) % 26); }

// The offset is that of the whole body, so adjoining pieces join up: pattern(0, 5) + pattern(5, 3)
// equals pattern(0, 8). Stepping by 7 repeats every 26 bytes; the extra letter per 4099 bytes
// makes a shift by a multiple of 26 show too.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = patternAt(from + i);
  return s;
}

// Bodies of a few MiB written in uneven pieces and read with a large buffer
// arrive byte for byte, whatever their framing; a body cut short gives its
// bytes first, then the error.
TEST(ClientTest, LargeBodiesArriveWholeInEveryFraming) {
  constexpr size_t kSize = 3 << 20;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/short") {
      auto h = w.Hijack();
      ASSERT_TRUE(h);
      // The header promises 100 bytes more than are sent, so the close comes in mid-body.
      std::string reply =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kSize + 100) +
          pattern(0, kSize);
      boost::system::error_code ec;
      boost::asio::write(h->socket->socket, boost::asio::buffer(reply), ec);
      h->socket->socket.close(ec);
      return;
    }
    if (r.Path() == "/sized") w.Header().Set("Content-Length", std::to_string(kSize));
    size_t off = 0;
    // These pieces sit around the 4096 and 65536 marks and add up to 373729 bytes; the last write
    // carries the remaining 2771999 of 3145728.
    for (size_t piece : {size_t{1}, size_t{4095}, size_t{4097}, size_t{65536}, size_t{300000}}) {
      if (!WriteString(w, pattern(off, piece))) return;
      off += piece;
    }
    if (r.Path() == "/flushed" && !w.Flush()) return;
    (void)WriteString(w, pattern(off, kSize - off));
  });
  Client client(srv.Rt(), {});
  std::vector<std::byte> buf(256 << 10);
  for (std::string_view path : {"/sized", "/chunked", "/flushed", "/short"}) {
    SCOPED_TRACE(path);
    auto resp = client.Do(Context(), {.url = srv.URL() + std::string(path)});
    ASSERT_TRUE(resp) << resp.error();
    std::string got;
    Result<size_t> n = size_t{0};
    // The loop ends on an error or on zero bytes, and n keeps that last result, which the checks
    // below use to tell a cut body from a complete one.
    while ((n = resp->Body().Read(buf)) && *n > 0) {
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    ASSERT_EQ(got.size(), kSize);
    // Compared as a bool, so that a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(got == pattern(0, kSize)) << "bodies differ";
    if (path == "/short") {
      ASSERT_FALSE(n);
      EXPECT_NE(n.error().Message().find("partial message"), std::string::npos)
          << n.error().Message();
    } else {
      EXPECT_TRUE(n) << n.error();
    }
  }
}

TEST(ClientTest, RetriesOnceWhenAPooledConnectionWentStale) {
  std::atomic<int> served{0};
  Channel<bool> dropped(4);
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++served;
    // The reply says keep-alive, but the server drops the connection after it.
    auto h = w.Hijack();
    ASSERT_TRUE(h);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    boost::system::error_code ec;
    boost::asio::write(h->socket->socket, boost::asio::buffer(reply), ec);
    h->socket->socket.close(ec);
    // Sent only after the close, so whoever receives it knows the pooled connection is already
    // dead on the server's side.
    dropped.TrySend(true);
  });
  Client client(srv.Rt(), {});
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context(), {.url = srv.URL() + "/"});
    ASSERT_TRUE(resp) << "request " << i << ": " << resp.error();
    EXPECT_EQ(*resp->ReadAll(100), "ok");
    // The next request finds its pooled connection closed by the server.
    ASSERT_TRUE(dropped.RecvFor(Context(), 10s)) << "request " << i;
  }
  // A failed attempt on a dead connection never reaches the handler, so three requests count three
  // even when two of them had to be retried.
  EXPECT_EQ(served.load(), 3);
}

// A peer's chunked reply whose last chunk arrives a byte at a time, whole or
// cut short: read, or refused, without the parser library's debug assertion
// ending the process.
TEST(ClientTest, ALastChunkSplitAcrossReads) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto h = w.Hijack();
    ASSERT_TRUE(h);
    const std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // This default serves "/cut": the final line break lacks its "\n", so the body never formally
    // ends.
    std::vector<std::string> pieces = {head + "0\r\n", "\r"};  // cut
    if (r.Path() == "/whole") pieces = {head + "0\r\n", "\r", "\n"};
    if (r.Path() == "/after-a-chunk") pieces = {head + "3\r\nabc\r\n0\r\n", "\r", "\n"};
    boost::system::error_code ec;
    for (const std::string& piece : pieces) {
      boost::asio::write(h->socket->socket, boost::asio::buffer(piece), ec);
      std::this_thread::sleep_for(100ms);  // each piece a read of its own
    }
    h->socket->socket.close(ec);
  });
  Client client(srv.Rt(), {});
  struct Case {
    std::string_view path;
    std::optional<std::string> body;  // nullopt: the read fails
  };
  for (const Case& c : {Case{"/whole", ""}, Case{"/after-a-chunk", "abc"}, Case{"/cut", {}}}) {
    SCOPED_TRACE(c.path);
    auto resp = client.Do(Context(), {.url = srv.URL() + std::string(c.path)});
    // Do succeeds even for "/cut", because the head arrives whole; the failure belongs to the body
    // read.
    ASSERT_TRUE(resp) << resp.error();
    auto body = resp->ReadAll(100);
    EXPECT_EQ(body.has_value(), c.body.has_value()) << (body ? *body : body.error().Message());
    if (body && c.body) {
      EXPECT_EQ(*body, *c.body);
    }
  }
}

TEST(ClientTest, RedirectsAreReturnedUnlessAskedToFollow) {
  std::atomic<int> secretsSeen{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // "/from" returns before the secret is counted, so the counter tells only of requests that
    // reached the redirect target.
    if (r.Path() == "/from") return Redirect(w, r, "/to?x=1", 302);
    if (!r.Header("X-Cluster-Secret").empty()) ++secretsSeen;
    (void)WriteString(w, "arrived " + std::string(r.Target()));
  });
  Client plain(srv.Rt(), {});
  ClientRequest req{.url = srv.URL() + "/from"};
  req.headers.Set("X-Cluster-Secret", "s");
  auto resp = plain.Do(Context(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode(), 302);
  EXPECT_EQ(resp->Header().Get("Location"), "/to?x=1");
  EXPECT_EQ(secretsSeen.load(), 0);

  Client following(srv.Rt(), {.follow_redirects = true});
  // Do takes the request by value, so the one passed to the first client can be sent again
  // unchanged.
  auto followed = following.Do(Context(), req);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->StatusCode(), 200);
  // The relative Location was resolved against the first URL, and its query survived.
  EXPECT_EQ(*followed->ReadAll(100), "arrived /to?x=1");
}

TEST(ClientTest, TimeoutsAndCancellation) {
  Channel<bool> trickling(1);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/silent") {
      (void)r.Ctx().Sleep(10s);
      return;
    }
    // Trickles one byte at a time until the client goes away; stalling, it
    // stops after half a second and keeps the connection.
    w.WriteHeader(200);
    // At 20 ms a byte, 25 bytes last about 500 ms, while 1000 would take some 20 s, longer than
    // any case waits.
    const int bytes = r.Path() == "/stall" ? 25 : 1000;
    for (int i = 0; i < bytes && !r.Ctx().Done(); ++i) {
      if (!WriteString(w, "x") || !w.Flush()) break;
      // By the sixth byte the body is surely flowing; with room for one signal, TrySend leaves no
      // backlog.
      if (i == 5) trickling.TrySend(true);
      r.Ctx().Sleep(20ms);
    }
    (void)r.Ctx().Sleep(10s);
  });
  struct Case {
    std::string_view name;
    ClientOptions opts;
    std::string path;
    bool cancelMidBody;
    std::string_view want;
    std::chrono::milliseconds bodyReadTimeout{0};
    std::chrono::milliseconds atLeast{0};  // the failure comes no sooner
  };
  for (const Case& c : {
           Case{"overall timeout bounds a trickling body",
                {.timeout = 300ms},
                "/trickle",
                false,
                "context deadline exceeded"},
           Case{"response header timeout",
                {.response_header_timeout = 200ms},
                "/silent",
                false,
                "timeout"},
           Case{"cancel mid-body", {}, "/trickle", true, "context canceled"},
           // Bounds each read, not the body: the trickle's half second passes.
           Case{"body read timeout ends a body that stops",
                {},
                "/stall",
                false,
                "read body: timeout",
                200ms,
                500ms},
       }) {
    SCOPED_TRACE(c.name);
    Client client(srv.Rt(), c.opts);
    Context ctx = Context().WithCancel();
    (void)trickling.TryRecv();  // left by an earlier case
    auto start = std::chrono::steady_clock::now();
    auto resp =
        client.Do(ctx, {.url = srv.URL() + c.path, .body_read_timeout = c.bodyReadTimeout});
    // A placeholder that matches no wanted text; the real error comes from Do or from the body
    // read, depending on the case.
    Error err("none");
    if (!resp) {
      err = resp.error();
    } else {
      std::thread canceller;
      if (c.cancelMidBody) {
        // Cancels once the body is flowing, while the read below waits for more.
        canceller = std::thread([&] {
          (void)trickling.RecvFor(Context(), 10s);
          ctx.Cancel();
        });
      }
      auto body = resp->ReadAll(1 << 20);
      // Joined before the assertion, which returns from the test on failure: destroying a thread
      // that is still joinable would end the process.
      if (canceller.joinable()) canceller.join();
      ASSERT_FALSE(body);
      err = body.error();
    }
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err;
    // For the stalled body, a 200 ms limit on the whole body would fail well before 500 ms; one on
    // each read starts over with every byte.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    // Below the handler's 10 s sleep, so it was the client that ended the exchange, not the
    // server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

TEST(ClientTest, DialFailuresAndBadURLs) {
  net::Runtime rt(1);
  Client client(rt, {});
  // Port 1 on loopback is expected to have no listener, so the dial is refused at once.
  auto refused = client.Do(Context(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1"),
            std::string::npos)
      << refused.error();
  EXPECT_FALSE(client.Do(Context(), {.url = "ftp://host/x"}));
  auto secret = client.Do(Context(), {.url = "http://user:pw@127.0.0.1:1/"});
  ASSERT_FALSE(secret);
  // The dial fails here as well, but its error text must not carry the password from the URL.
  EXPECT_EQ(secret.error().Message().find("pw"), std::string::npos) << secret.error();
}

}  // namespace
}  // namespace nvr::http
