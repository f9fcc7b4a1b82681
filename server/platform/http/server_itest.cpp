#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "server/platform/core/channel.h"
#include "server/platform/http/testing.h"
#include "server/platform/net/socket.h"
#include "test/support/loopback.h"

namespace nvr::http {
namespace {

using testing::RawConn;
using testing::TestServer;
using namespace std::chrono_literals;

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, extra);
}

// Polls `cond` for up to 10 s: what the server does after a reply is seen
// only through its books.
template <class Cond>
bool waitFor(Cond cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// Handlers by path, one per framing case.
void framingHandler(ResponseWriter& w, Request& r) {
  std::string p = r.Path();
  if (p == "/small") {
    w.Header().Set("Content-Type", "text/plain");
    (void)WriteString(w, "hello");
  } else if (p == "/large") {
    (void)WriteString(w, std::string(5000, 'x'));
  } else if (p == "/flushed") {
    (void)WriteString(w, "ab");
    (void)w.Flush();
    (void)WriteString(w, "cd");
  } else if (p == "/nocontent") {
    w.WriteHeader(204);
    EXPECT_TRUE(Is(WriteString(w, "x").error(), ErrBodyNotAllowed));
  } else if (p == "/trailers") {
    w.Header().Set("Trailer", "X-Count, X-Sum");
    w.WriteHeader(200);
    (void)WriteString(w, "body");
    w.Header().Set("X-Count", "3");
    w.Header().Set("X-Sum", "7");
  } else if (p == "/frozen") {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(201);
    w.Header().Set("X-After", "1");
    w.WriteHeader(500);
    (void)WriteString(w, "ok");
  } else if (p == "/declared") {
    w.Header().Set("Content-Length", "3");
    EXPECT_TRUE(Is(WriteString(w, "abcd").error(), ErrContentLength));
    (void)WriteString(w, "abc");
  } else if (p == "/short") {
    w.Header().Set("Content-Length", "10");
    (void)WriteString(w, "abc");
  }
}

struct FramingCase {
  std::string_view name;
  std::string request;
  std::vector<std::string_view> has, hasNot;
  bool closes = false;
};

TEST(ServerTest, WriterFraming) {
  TestServer srv(framingHandler);
  const std::vector<FramingCase> cases = {
      {"small body gets Content-Length",
       get("/small"),
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Type: text/plain\r\n",
        "Date: ", "\r\n\r\nhello"},
       {"Transfer-Encoding", "Server:"}},
      {"large body is chunked",
       get("/large"),
       {"Transfer-Encoding: chunked\r\n", "\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"flushed body is chunked",
       get("/flushed"),
       {"Transfer-Encoding: chunked\r\n", "\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"HEAD has headers and no body",
       "HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 5\r\n", "Content-Type: text/plain\r\n"},
       {"hello"}},
      {"HEAD keeps the length the handler declared",
       "HEAD /declared HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 3\r\n"},
       {"abc", "Transfer-Encoding"}},
      {"HEAD of a large body has its length, not chunks",
       "HEAD /large HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 5000\r\n"},
       {"xxx", "Transfer-Encoding"}},
      {"204 has no body",
       get("/nocontent"),
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "Transfer-Encoding", "x"}},
      {"trailers come in the last chunk",
       get("/trailers"),
       {"Trailer: X-Count, X-Sum\r\n", "4\r\nbody\r\n0\r\nX-Count: 3\r\nX-Sum: 7\r\n\r\n"},
       {"Content-Length"}},
      {"header frozen at the first status",
       get("/frozen"),
       {"HTTP/1.1 201 Created\r\n", "X-Before: 1\r\n"},
       {"X-After", "500"}},
      {"declared length is honoured",
       get("/declared"),
       {"Content-Length: 3\r\n", "\r\n\r\nabc"},
       {"abcd"}},
      {"short body closes",
       get("/short"),
       {"Content-Length: 10\r\n", "Connection: close\r\n"},
       {},
       true},
      {"HTTP/1.0 body ends with the connection",
       "GET /large HTTP/1.0\r\n\r\n",
       {"Connection: close\r\n"},
       {"Transfer-Encoding", "Content-Length"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    std::string got;
    if (c.closes) {
      EXPECT_TRUE(conn.ReadToEOF());
      got = conn.Data();
    } else {
      // Keep-alive: a second request on the same connection must still work.
      ASSERT_TRUE(conn.Send(get("/small", "Connection: close\r\n")));
      EXPECT_TRUE(conn.ReadToEOF());
      got = conn.Data();
      EXPECT_NE(got.find("hello", got.find("HTTP/1.1", 1)), std::string::npos) << got;
    }
    for (auto s : c.has) EXPECT_NE(got.find(s), std::string::npos) << s << "\n" << got;
    for (auto s : c.hasNot) {
      auto first = got.substr(0, c.closes ? std::string::npos : got.find("HTTP/1.1", 1));
      EXPECT_EQ(first.find(s), std::string::npos) << s << "\n" << got;
    }
  }
}

// Every operation on a connection's socket runs on its strand. Clients that
// leave as soon as they have asked race the end of their handler (the last
// bytes and the close) against the background read that sees them go; under
// ThreadSanitizer or AddressSanitizer a socket touched from a worker thread
// shows up here.
TEST(ServerTest, ClientsLeavingWhileTheirRepliesFinish) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    (void)WriteString(w, std::string(r.Path() == "/big" ? 64 * 1024 : 10, 'x'));
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        RawConn c(srv.Port());
        ASSERT_TRUE(c.Connected());
        (void)c.Send(get((t + i) % 2 ? "/big" : "/small"));
        if (i % 3 == 0) c.ShutdownWrite();
      }
    });
  }
  for (std::thread& c : clients) c.join();
  RawConn after(srv.Port());
  ASSERT_TRUE(after.Send(get("/small", "Connection: close\r\n")));
  // A server the leaving clients wedged never answers. A working one may still
  // be ending their connections on a loaded machine: it is given as long as it
  // gives a request to reach its handler.
  ASSERT_TRUE(after.ReadToEOF(ServerOptions{}.request_timeout));
  EXPECT_TRUE(after.Data().starts_with("HTTP/1.1 200 OK\r\n")) << after.Data();
}

TEST(ServerTest, PipelinedRequestsAnswerInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) { (void)WriteString(w, r.Path()); });
  RawConn conn(srv.Port());
  ASSERT_TRUE(conn.Send(get("/one") + get("/two") + get("/three", "Connection: close\r\n")));
  ASSERT_TRUE(conn.ReadToEOF());
  const std::string& d = conn.Data();
  auto a = d.find("\r\n\r\n/one"), b = d.find("\r\n\r\n/two"), c = d.find("\r\n\r\n/three");
  ASSERT_NE(a, std::string::npos) << d;
  ASSERT_NE(b, std::string::npos) << d;
  ASSERT_NE(c, std::string::npos) << d;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(ServerTest, RequestBodiesAndLimits) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/limited") r.SetBody(LimitBody(r.BodyPtr(), 8));
    auto body = ReadAll(r.Body(), 1 << 20);
    if (!body) return WriteError(w, body.error().Message(), 413);
    (void)WriteString(w, fmt::format("{}:{}", body->size(), *body));
  });
  struct Case {
    std::string_view name, request, want;
  };
  for (const Case& c : {
           Case{"content-length body",
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                "\r\n\r\n5:hello"},
           Case{"chunked body",
                "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                "\r\n\r\n5:abcde"},
           Case{"over the route's limit",
                "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789",
                "http: request body too large"},
           Case{"at the route's limit",
                "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n12345678",
                "\r\n\r\n8:12345678"},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_NE(conn.ReadUntil(c.want).find(c.want), std::string::npos) << conn.Data();
  }
}

TEST(ServerTest, ExpectContinueIsAnsweredOnTheFirstRead) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.Body(), 1 << 20);
    (void)WriteString(w, body ? *body : "error");
  });
  RawConn conn(srv.Port());
  ASSERT_TRUE(
      conn.Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_NE(conn.ReadUntil("\r\n\r\n").find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos);
  ASSERT_TRUE(conn.Send("data"));
  EXPECT_NE(conn.ReadUntil("\r\n\r\ndata").find("HTTP/1.1 200 OK"), std::string::npos)
      << conn.Data();
}

TEST(ServerTest, MalformedAndOversizedHeads) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)WriteString(w, "ok"); });
  {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send("NOT HTTP AT ALL\r\n\r\n"));
    ASSERT_TRUE(conn.ReadToEOF());
    EXPECT_TRUE(conn.Data().starts_with("HTTP/1.1 400 Bad Request\r\n")) << conn.Data();
  }
  {
    RawConn conn(srv.Port());
    // Just under the limit passes (large cookies and tokens).
    ASSERT_TRUE(
        conn.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60'000, 'a') + "\r\n\r\n"));
    EXPECT_NE(conn.ReadUntil("ok").find("200 OK"), std::string::npos);
  }
  {
    // A megabyte of head: the reply arrives although the client was still
    // sending when the server stopped reading.
    RawConn conn(srv.Port());
    std::thread sender([&] {
      (void)conn.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    });
    conn.ReadToEOF();
    sender.join();
    EXPECT_TRUE(conn.Data().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << conn.Data().substr(0, 100);
  }
}

// Heads the server answers itself, and their near misses that reach the handler.
TEST(ServerTest, HeadsAnsweredWithoutTheHandler) {
  std::atomic<int> served = 0;
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++served;
    (void)WriteString(w, "ok");
  });
  struct Case {
    std::string_view name, request, want;
    bool reachesHandler;
  };
  for (const Case& c : {
           Case{"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n",
                "HTTP/1.1 417 Expectation Failed\r\n", false},
           Case{"100-continue in any case",
                "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nConnection: close\r\n\r\n",
                "HTTP/1.1 200 OK\r\n", true},
           Case{"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n", false},
           Case{"HTTP/1.0 may omit Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
       }) {
    SCOPED_TRACE(c.name);
    int before = served.load();
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    ASSERT_TRUE(conn.ReadToEOF());
    EXPECT_TRUE(conn.Data().starts_with(c.want)) << conn.Data();
    EXPECT_EQ(served.load() - before, c.reachesHandler ? 1 : 0);
  }
}

TEST(ServerTest, AbortDropsTheConnectionWithoutAReply) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    (void)WriteString(w, std::string(10000, 'a'));
    Abort();
  });
  RawConn conn(srv.Port());
  ASSERT_TRUE(conn.Send(get("/")));
  ASSERT_TRUE(conn.ReadToEOF());
  EXPECT_NE(conn.Data().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(conn.Data().find("\r\n0\r\n\r\n"), std::string::npos) << "stream must be truncated";
  EXPECT_EQ(conn.Data().find("500"), std::string::npos);
}

TEST(ServerTest, HijackHandsOverSocketAndLeftover) {
  TestServer srv([](ResponseWriter& w, Request&) {
    ASSERT_TRUE(w.CanHijack());
    auto h = w.Hijack();
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(Is(WriteString(w, "x").error(), ErrHijacked));
    std::string reply = "raw:" + h->leftover;
    boost::system::error_code ec;
    boost::asio::write(h->socket->socket, boost::asio::buffer(reply), ec);
    h->socket->socket.close(ec);
  });
  RawConn conn(srv.Port());
  ASSERT_TRUE(conn.Send(get("/") + "EXTRA"));
  ASSERT_TRUE(conn.ReadToEOF());
  EXPECT_EQ(conn.Data(), "raw:EXTRA");
}

// A request's context ends when its client leaves, when the server stops,
// and when the server closes the connection itself (a write past its
// deadline to a client that reads nothing); the writer tells the handler
// whether it was the client.
TEST(ServerTest, ClientDisconnectCancelsRequestContext) {
  enum class End { kClientLeaves, kServerStops, kWriteDeadline };
  for (End end : {End::kClientLeaves, End::kServerStops, End::kWriteDeadline}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::promise<std::pair<bool, bool>> ended;  // cancelled, client gone
    Channel<bool> started(1);
    TestServer srv([&](ResponseWriter& w, Request& r) {
      started.TrySend(true);
      if (end == End::kWriteDeadline) {
        const std::string chunk(1 << 20, 'z');
        (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
        for (int i = 0; i < 256 && WriteString(w, chunk); ++i) {
        }
      }
      // The server's close of the socket ends the read that watches for
      // the client, and with it the context.
      bool cancelled = !r.Ctx().Sleep(20s);
      ended.set_value({cancelled, w.ClientGone()});
    });
    auto conn = std::make_unique<RawConn>(srv.Port());  // reads nothing
    ASSERT_TRUE(conn->Send(get("/")));
    ASSERT_TRUE(started.RecvFor(Context(), 10s));
    if (end == End::kClientLeaves) conn.reset();
    if (end == End::kServerStops) srv.Srv().Stop();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::pair(true, end == End::kClientLeaves));
  }
}

TEST(ServerTest, RemoteAddressIsUnmapped) {
  Channel<std::string> seen(4);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        seen.TrySend(std::string(r.RemoteAddr()));
        (void)WriteString(w, "ok");
      },
      ":0");
  RawConn v4(srv.Port());
  ASSERT_TRUE(v4.Send(get("/")));
  auto a = seen.RecvFor(Context(), 5s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("127.0.0.1:")) << *a;
  if (::access("/proc/net/if_inet6", F_OK) == 0) {
    RawConn v6(srv.Port(), true);
    ASSERT_TRUE(v6.Send(get("/")));
    auto b = seen.RecvFor(Context(), 5s);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->starts_with("[::1]:")) << *b;
  }
}

TEST(ServerTest, ShutdownWaitsForRequestsInFlightNotHijacked) {
  std::promise<void> slowStarted, release;
  auto releaseF = release.get_future().share();
  std::promise<void> hijacked;
  std::atomic<bool> hijackedDone{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      slowStarted.set_value();
      releaseF.wait();
      (void)WriteString(w, "slow done");
    } else if (r.Path() == "/hijack") {
      auto h = w.Hijack();
      ASSERT_TRUE(h);
      hijacked.set_value();
      // An echo on the taken-over socket, until the client closes it.
      boost::system::error_code ec;
      char buf[64];
      for (;;) {
        size_t n = h->socket->socket.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        boost::asio::write(h->socket->socket, boost::asio::buffer(buf, n), ec);
      }
      hijackedDone = true;
    } else {
      (void)WriteString(w, "ok");
    }
  });
  RawConn idle(srv.Port());
  ASSERT_TRUE(idle.Send(get("/")));
  idle.ReadUntil("ok");
  RawConn slow(srv.Port());
  ASSERT_TRUE(slow.Send(get("/slow")));
  slowStarted.get_future().wait();
  RawConn hj(srv.Port());
  ASSERT_TRUE(hj.Send(get("/hijack")));
  hijacked.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] {
    return srv.Srv().Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  EXPECT_TRUE(idle.ReadToEOF()) << "idle keep-alive connection must be closed";
  EXPECT_EQ(srv.Wait().error().Message(), ErrServerClosed.Message());
  RawConn late(srv.Port());
  EXPECT_FALSE(late.Connected());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout) << "slow request in flight";
  release.set_value();
  ASSERT_TRUE(shutdown.get());
  ASSERT_TRUE(slow.ReadToEOF());
  EXPECT_NE(slow.Data().find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(slow.Data().find("slow done"), std::string::npos);
  // The hijacked connection outlives the shutdown.
  ASSERT_TRUE(hj.Send("ping"));
  EXPECT_EQ(hj.ReadUntil("ping"), "ping");
  hj.Close();
}

// At the stop, each connection by what it holds: nothing of a request is
// closed; part of a request no handler has yet is answered 503 and closed; a
// request in flight gets its own reply, with "Connection: close".
TEST(ServerTest, ShutdownAnswersWhatHoldsPartOfARequest) {
  std::promise<void> slowStarted, release;
  auto releaseF = release.get_future().share();
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      slowStarted.set_value();
      releaseF.wait();
    }
    (void)ReadAll(r.Body(), 1 << 20);
    (void)WriteString(w, r.Path() == "/slow" ? "slow done" : "ok");
  });
  constexpr std::string_view kStopping = "503 Service Unavailable: node is shutting down";
  struct Case {
    std::string_view name;
    std::string answered;    // a request answered before the stop, keeping the connection
    std::string partial;     // then sent, and on the server's side before the stop
    std::string_view reply;  // what follows the answer, if any; empty: a close
  };
  const std::vector<Case> cases = {
      {"a new connection, nothing sent", "", "", ""},
      {"a new connection, its head arriving", "", "GET / HTTP/1.1\r\nHost: x\r\n", kStopping},
      {"its body arriving", "", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       kStopping},
      {"kept alive, nothing sent", get("/"), "", ""},
      {"kept alive, its next head arriving", get("/"), "GET / HTTP/1.1\r\n", kStopping},
      {"kept alive, its next body arriving", get("/"),
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", kStopping},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& conn = conns.emplace_back(std::make_unique<RawConn>(srv.Port()));
    if (!c.answered.empty()) {
      ASSERT_TRUE(conn->Send(c.answered));
      ASSERT_NE(conn->ReadUntil("ok").find("ok"), std::string::npos);
      conn->Clear();
    }
    ASSERT_TRUE(conn->Send(c.partial));
    ASSERT_TRUE(conn->WaitDelivered());
  }
  RawConn slow(srv.Port());
  ASSERT_TRUE(slow.Send(get("/slow")));
  slowStarted.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] {
    return srv.Srv().Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    RawConn& conn = *conns[i];
    EXPECT_TRUE(conn.ReadToEOF());
    if (cases[i].reply.empty()) {
      EXPECT_EQ(conn.Data(), "");
      continue;
    }
    EXPECT_TRUE(conn.Data().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << conn.Data();
    EXPECT_NE(conn.Data().find("Connection: close\r\n"), std::string::npos) << conn.Data();
    EXPECT_TRUE(conn.Data().ends_with(cases[i].reply)) << conn.Data();
  }
  release.set_value();
  ASSERT_TRUE(slow.ReadToEOF());
  EXPECT_NE(slow.Data().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(slow.Data().ends_with("slow done")) << slow.Data();
  EXPECT_TRUE(shutdown.get());
}

// Constructing binds nothing; Start reports a bind failure as its error; Stop
// ends the connections and is idempotent.
TEST(ServerTest, StartReportsBindFailureAndStopIsIdempotent) {
  // An address of its own: once freed, the port cannot be taken by another
  // test's server listening on 127.0.0.1 meanwhile.
  const std::string host = testsupport::SpareLoopbackAddress();
  net::Runtime rt(2);
  Server first(rt, {.addr = host + ":0",
                    .handler = [](ResponseWriter& w, Request&) { (void)WriteString(w, "ok"); }});
  EXPECT_FALSE(first.WaitBound(0ms)) << "constructing does not listen";
  ASSERT_TRUE(first.Start());
  EXPECT_FALSE(first.Start()) << "once only";
  uint16_t port = first.WaitBound(0ms).value_or(0);
  ASSERT_NE(port, 0);
  RawConn idle(host, port);
  ASSERT_TRUE(idle.Send(get("/")));
  EXPECT_NE(idle.ReadUntil("ok").find("ok"), std::string::npos);

  std::string addr = host + ":" + std::to_string(port);
  Server second(rt, {.addr = addr});
  auto st = second.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + addr + ": bind: address already in use");

  first.Stop();
  EXPECT_TRUE(idle.ReadToEOF()) << "Stop closes the connections";
  first.Stop();
  RawConn refused(host, port);
  EXPECT_FALSE(refused.Connected());
}

TEST(ServerTest, ShutdownDeadlineLeavesSlowRequestRunning) {
  std::promise<void> started, release;
  auto releaseF = release.get_future().share();
  TestServer srv([&](ResponseWriter& w, Request&) {
    started.set_value();
    releaseF.wait();
    (void)WriteString(w, "done");
  });
  RawConn slow(srv.Port());
  ASSERT_TRUE(slow.Send(get("/")));
  started.get_future().wait();
  auto st = srv.Srv().Shutdown(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  release.set_value();
  EXPECT_NE(slow.ReadUntil("done").find("done"), std::string::npos);
}

// A client that reads nothing is cut at the handler's write deadline, or
// without one at the server's write limit.
TEST(ServerTest, WriteDeadlineKillsAStuckConnection) {
  for (bool ownDeadline : {true, false}) {
    SCOPED_TRACE(ownDeadline ? "the handler's deadline" : "the server's write limit");
    std::promise<Error> failed;
    TestServer srv(ServerOptions{.handler =
                                     [&](ResponseWriter& w, Request&) {
                                       std::string chunk(1 << 20, 'z');
                                       for (int i = 0; i < 256; ++i) {
                                         if (ownDeadline) {
                                           (void)w.SetWriteDeadline(
                                               std::chrono::steady_clock::now() + 200ms);
                                         }
                                         auto n = WriteString(w, chunk);
                                         if (!n) return failed.set_value(n.error());
                                       }
                                       failed.set_value(Error("no error"));
                                     },
                                 .write_timeout = ownDeadline ? 0ms : 200ms});
    RawConn conn(srv.Port());  // never reads
    ASSERT_TRUE(conn.Send(get("/")));
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(Is(f.get(), ErrTimeout));
  }
}

// What a slow client holds ends with a time limit: no request, a head or a
// body that never ends, a kept-alive connection left idle.
TEST(ServerTest, TimeLimitsEndWhatASlowClientHolds) {
  std::atomic<int> served = 0;
  ServerOptions o{.handler = [&](ResponseWriter& w, Request& r) {
    ++served;
    auto body = ReadAll(r.Body(), 1 << 20);
    (void)WriteString(w, body ? "read " + *body : body.error().Message());
  }};
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.body_read_timeout = 300ms;
  TestServer srv(std::move(o));
  struct Case {
    std::string_view name;
    std::string request;
    int handlers;            // how many handlers it reached
    std::string_view reply;  // how the data read begins
  };
  for (const Case& c : {
           Case{"no request", "", 0, ""},
           Case{"a head never finished", "GET / HTTP/1.1\r\nHost: x\r\n", 0, ""},
           Case{"a body never finished",
                "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0, ""},
           Case{"idle after a reply", get("/"), 1, "HTTP/1.1 200 OK\r\n"},
           // The handler's own read of the rest runs out of time.
           Case{"a long body stalled past its start",
                "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                    std::string(70'000, 'b'),
                1, ""},
       }) {
    SCOPED_TRACE(c.name);
    int before = served.load();
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_TRUE(conn.ReadToEOF());
    EXPECT_TRUE(conn.Data().starts_with(c.reply)) << conn.Data();
    EXPECT_EQ(served.load() - before, c.handlers);
  }
}

// The start of a body is read before a handler runs: a client that sends
// its body slowly holds none of the handlers.
TEST(ServerTest, ASlowBodyHoldsNoHandler) {
  TestServer srv(ServerOptions{.handler =
                                   [](ResponseWriter& w, Request& r) {
                                     auto body = ReadAll(r.Body(), 1 << 20);
                                     (void)WriteString(w, body ? "read " + *body : "failed");
                                   },
                               .max_handlers = 1});
  RawConn slow(srv.Port());
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nslow"));
  RawConn quick(srv.Port());
  ASSERT_TRUE(quick.Send(get("/", "Connection: close\r\n")));
  EXPECT_NE(quick.ReadUntil("read ").find("HTTP/1.1 200 OK"), std::string::npos) << quick.Data();
  ASSERT_TRUE(slow.Send("body"));
  EXPECT_NE(slow.ReadUntil("read slowbody").find("read slowbody"), std::string::npos)
      << slow.Data();
}

// A request whose bytes keep coming, each in time for the per-read limit,
// still ends at the limit for the whole head and read-ahead.
TEST(ServerTest, ATrickledRequestEndsAtItsWholeDeadline) {
  std::atomic<int> served = 0;
  ServerOptions o{.handler = [&](ResponseWriter& w, Request&) {
    ++served;
    (void)WriteString(w, "served");
  }};
  o.header_timeout = 30s;
  o.body_read_timeout = 30s;
  o.request_timeout = 500ms;
  TestServer srv(std::move(o));
  struct Case {
    std::string_view name;
    std::string start;
    std::string piece;  // sent every 50 ms after the start
  };
  for (const Case& c : {
           Case{"head", "POST / HTTP/1.1\r\nHost: x\r\n", "X-Slow: a\r\n"},
           Case{"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.start));
    std::atomic<bool> done = false;
    std::thread trickle([&] {
      // Ends when the server closes; 400 pieces would outlast the test.
      for (int i = 0; i < 400 && !done && conn.Send(c.piece); ++i)
        std::this_thread::sleep_for(50ms);
    });
    EXPECT_TRUE(conn.ReadToEOF(20s));
    done = true;
    trickle.join();
    EXPECT_EQ(conn.Data(), "");
    EXPECT_EQ(served.load(), 0);
  }
}

// What an API's check does: "Bearer good" proves who sent the request, and a
// proof that finds no room is answered 503 then and there. False when it was.
bool proveGood(Request& r, ResponseWriter* w = nullptr) {
  if (r.Header("Authorization") != "Bearer good" || r.ProveSender()) return true;
  if (w != nullptr) {
    w->WriteHeader(503);
    (void)WriteString(*w, "no room");
  }
  return false;
}

// Every connection holds a place in the budget. A newcomer is never refused
// for what strangers hold: at its address's bound the address's oldest idle
// unproven connection gives way, at the unproven share's bound the one of the
// address holding the most; bad credentials prove nothing, good ones move a
// connection out of the strangers' share.
TEST(ServerTest, NewcomersFindRoomWhileStrangersFillTheirShare) {
  auto budget = net::DescriptorBudget::Make(
      {.total = 20, .unproven = 6, .unproven_per_client = 3, .grace = 0ms});
  ServerOptions o{.handler = [](ResponseWriter& w, Request& r) {
    if (!proveGood(r)) return;
    (void)WriteString(w, "done");
  }};
  o.budget = budget;
  // Strangers, silent or answered, stay until they give way, however long a
  // loaded machine takes over the steps below.
  o.header_timeout = o.request_timeout = o.unproven_idle_timeout = std::chrono::minutes(10);
  TestServer srv(std::move(o));
  auto served = [](RawConn& c, std::string_view extra = "") {
    c.Clear();
    return c.Send(get("/", extra)) && c.ReadUntil("done").starts_with("HTTP/1.1 200 OK\r\n");
  };
  // Never answered, a connection that gives way is told 503 as a newcomer
  // without room is, not left with an empty reply.
  auto closed = [](RawConn& c) {
    return c.ReadToEOF(20s) && c.Data().starts_with("HTTP/1.1 503 ") &&
           c.Data().find("Retry-After: 1\r\n") != std::string::npos;
  };
  auto unproven = [&] { return budget->Snapshot().unproven; };

  // The stranger's own address: two silent connections, then one that sent
  // bad credentials, then a user behind the same address. The oldest is
  // idle whether or not the server has finished with the answered one.
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<RawConn>(srv.Port()));
  RawConn bad(srv.Port());
  EXPECT_TRUE(served(bad, "Authorization: Bearer bad\r\n"));
  RawConn user(srv.Port());
  EXPECT_TRUE(served(user, "Authorization: Bearer good\r\n"));
  EXPECT_TRUE(closed(*silent[0])) << "the address's oldest idle unproven connection gave way";
  EXPECT_TRUE(waitFor([&] { return unproven() == 2; })) << unproven();

  // Three more addresses fill the share; a proven client of a fifth is served
  // and the address holding the most gives way.
  silent.push_back(std::make_unique<RawConn>(RawConn::From{"127.0.0.2"}, srv.Port()));
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawConn>(RawConn::From{"127.0.0.3"}, srv.Port()));
  }
  EXPECT_TRUE(waitFor([&] { return unproven() == 6; })) << unproven();
  RawConn other(RawConn::From{"127.0.0.5"}, srv.Port());
  EXPECT_TRUE(served(other, "Authorization: Bearer good\r\n"));
  EXPECT_TRUE(closed(*silent[3])) << "the oldest of 127.0.0.3, which held the most";
  EXPECT_TRUE(served(user)) << "a proven connection never gives way to strangers";
  EXPECT_EQ(unproven(), 5u);
  // Only those two gave way, however late a close might have come: after all
  // of the above, every other stranger is still served.
  EXPECT_TRUE(served(bad));
  for (size_t i : {1, 2, 4, 5}) EXPECT_TRUE(served(*silent[i])) << "stranger " << i;
}

// An answered connection that proved nothing waits for its next request only
// the short unproven idle limit; a proven one keeps the whole idle limit. A
// hijacked connection keeps its place until its new owner lets it go.
TEST(ServerTest, UnprovenConnectionsIdleBrieflyAndUpgradedOnesStayCounted) {
  auto budget = net::DescriptorBudget::Make(
      {.total = 20, .unproven = 6, .unproven_per_client = 3, .grace = 0ms});
  std::mutex mu;
  std::vector<Hijacked> taken;
  ServerOptions o{.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hijack") {
      auto h = w.Hijack();
      ASSERT_TRUE(h);
      std::lock_guard lock(mu);
      taken.push_back(std::move(*h));
      return;
    }
    if (!proveGood(r)) return;
    (void)WriteString(w, "done");
  }};
  o.budget = budget;
  o.unproven_idle_timeout = 200ms;
  TestServer srv(std::move(o));

  RawConn stranger(srv.Port()), user(srv.Port());
  ASSERT_TRUE(stranger.Send(get("/")));
  ASSERT_TRUE(user.Send(get("/", "Authorization: Bearer good\r\n")));
  EXPECT_TRUE(stranger.ReadToEOF(20s));
  EXPECT_NE(stranger.Data().find("done"), std::string::npos);
  user.Clear();
  ASSERT_TRUE(user.Send(get("/", "Authorization: Bearer good\r\n")));
  EXPECT_NE(user.ReadUntil("done").find("HTTP/1.1 200 OK"), std::string::npos)
      << "the proven connection outlived the stranger's idle limit";

  auto held = [&] { return budget->Snapshot().held; };
  ASSERT_TRUE(waitFor([&] { return held() == 1; })) << "only the user's connection is left";
  ASSERT_TRUE(user.Send(get("/hijack")));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return !taken.empty();
  }));
  EXPECT_EQ(held(), 1u) << "the upgraded socket still holds its place";
  EXPECT_EQ(budget->Snapshot().unproven, 0u);
  {
    std::lock_guard lock(mu);
    taken.clear();
  }
  EXPECT_EQ(held(), 0u);
}

// A newcomer the budget has no room for is told so: 503 with Retry-After,
// never a close without a word; a connection within its grace or being
// served is not closed for it.
TEST(ServerTest, ANewcomerWithoutRoomIsAnswered503) {
  auto budget = net::DescriptorBudget::Make(
      {.total = 20, .unproven = 6, .unproven_per_client = 2, .grace = std::chrono::hours(1)});
  std::atomic<bool> release{false};
  ServerOptions o{.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      while (!release.load()) std::this_thread::sleep_for(5ms);
    }
    (void)WriteString(w, "done");
  }};
  o.budget = budget;
  TestServer srv(std::move(o));
  RawConn slow(srv.Port()), young(srv.Port());
  ASSERT_TRUE(slow.Send(get("/slow")));
  ASSERT_TRUE(waitFor([&] { return budget->Snapshot().held == 2; }));
  RawConn late(srv.Port());
  ASSERT_TRUE(late.Send(get("/")));
  ASSERT_TRUE(late.ReadToEOF(20s));
  EXPECT_TRUE(late.Data().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << late.Data();
  EXPECT_NE(late.Data().find("Retry-After: 1\r\n"), std::string::npos);
  EXPECT_FALSE(young.Eof());
  release = true;
  EXPECT_TRUE(slow.ReadUntil("done").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(young.Send(get("/")));
  EXPECT_TRUE(young.ReadUntil("done").starts_with("HTTP/1.1 200 OK\r\n"));
}

// A connection is proven as the handler's check accepts it, before anything
// is written: a request that runs long holds no stranger's place. A proof
// that finds the proven room full (no idle proven connection to close) is
// refused by the handler, and that connection ends after its reply.
TEST(ServerTest, AProofTakesAProvenPlaceAtTheCheckOrTheRequestIsRefused) {
  auto budget = net::DescriptorBudget::Make(
      {.total = 3, .unproven = 2, .unproven_per_client = 2, .grace = 0ms});
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  ServerOptions o{.handler = [&](ResponseWriter& w, Request& r) {
    if (!proveGood(r, &w)) return;
    ++waiting;
    while (!release.load()) std::this_thread::sleep_for(5ms);
    (void)WriteString(w, "done");
  }};
  o.budget = budget;
  TestServer srv(std::move(o));
  RawConn a(srv.Port()), b(srv.Port());
  ASSERT_TRUE(a.Send(get("/", "Authorization: Bearer good\r\n")));
  ASSERT_TRUE(b.Send(get("/", "Authorization: Bearer good\r\n")));
  ASSERT_TRUE(waitFor([&] { return waiting.load() == 2; }));
  EXPECT_EQ(budget->Snapshot().unproven, 0u) << "proven while their replies wait";
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(get("/", "Authorization: Bearer good\r\n")));
  ASSERT_TRUE(c.ReadToEOF(20s));
  EXPECT_TRUE(c.Data().starts_with("HTTP/1.1 503 ")) << c.Data();
  EXPECT_NE(c.Data().find("Connection: close\r\n"), std::string::npos);
  release = true;
  EXPECT_TRUE(a.ReadUntil("done").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(b.ReadUntil("done").starts_with("HTTP/1.1 200 OK\r\n"));
}

// One address holds at most so many requests without credentials in flight;
// a request with them, or from after the others ended, is served.
TEST(ServerTest, AnonymousRequestsPerClientAddress) {
  Channel<bool> holding(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions o{.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hold") {
      holding.TrySend(true);
      released.wait();
    }
    (void)WriteString(w, "done");
  }};
  o.max_anonymous_per_client = 2;
  o.anonymous = [](const Request& r) { return !r.HeaderMap().Has("Authorization"); };
  TestServer srv(std::move(o));
  RawConn a(srv.Port()), b(srv.Port());
  ASSERT_TRUE(a.Send(get("/hold")));
  ASSERT_TRUE(b.Send(get("/hold")));
  ASSERT_TRUE(holding.RecvFor(Context(), 10s));
  ASSERT_TRUE(holding.RecvFor(Context(), 10s));

  RawConn third(srv.Port());
  ASSERT_TRUE(third.Send(get("/")));
  EXPECT_TRUE(third.ReadToEOF());
  EXPECT_TRUE(third.Data().starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << third.Data();
  RawConn withToken(srv.Port());
  ASSERT_TRUE(withToken.Send(get("/", "Authorization: Bearer t\r\n")));
  EXPECT_NE(withToken.ReadUntil("done").find("HTTP/1.1 200 OK"), std::string::npos);

  release.set_value();
  EXPECT_NE(a.ReadUntil("done").find("done"), std::string::npos);
  EXPECT_NE(b.ReadUntil("done").find("done"), std::string::npos);
  RawConn after(srv.Port());
  ASSERT_TRUE(after.Send(get("/")));
  EXPECT_NE(after.ReadUntil("done").find("HTTP/1.1 200 OK"), std::string::npos) << after.Data();
}

// A reply that ends the connection while the client is still sending a large
// body reaches the client whole: the server reads and drops the rest instead
// of resetting the connection under it.
TEST(ServerTest, AReplyBeforeTheBodyIsNotLostToAReset) {
  TestServer srv([](ResponseWriter& w, Request&) { WriteError(w, "request body too large", 413); });
  RawConn conn(srv.Port());
  const size_t size = 10 << 20;
  bool sent = false;
  std::thread sender([&] {
    sent =
        conn.Send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size)) &&
        conn.Send(std::string(size, 'x'));
  });
  sender.join();
  EXPECT_TRUE(sent) << "the server reset the connection while the body was sent";
  EXPECT_TRUE(conn.ReadToEOF());
  EXPECT_TRUE(conn.Data().starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << conn.Data();
  EXPECT_NE(conn.Data().find("Connection: close\r\n"), std::string::npos);
}

// The last chunk of a body arriving a byte at a time, whole or cut short:
// parsed, or refused, without the parser library's debug assertion ending the
// process.
TEST(ServerTest, ALastChunkSplitAcrossReads) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.Body(), 1 << 20);
    (void)WriteString(w, body ? "read " + *body : "failed");
  });
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    bool cut;               // the client stops sending after the pieces
    std::string_view want;  // the reply ends so; empty: none
  };
  for (const Case& c : {
           Case{"whole", {head + "3\r\nabc\r\n0\r\n", "\r", "\n"}, false, "read abc"},
           Case{"no chunk before it", {head + "0\r\n", "\r", "\n"}, false, "read "},
           Case{"cut after its CR", {head + "0\r\n", "\r"}, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.Port());
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(conn.Send(piece));
      std::this_thread::sleep_for(100ms);  // each piece a read of its own
    }
    if (c.cut) conn.ShutdownWrite();
    EXPECT_TRUE(conn.ReadToEOF());
    if (c.want.empty()) {
      EXPECT_EQ(conn.Data(), "");
    } else {
      EXPECT_TRUE(conn.Data().ends_with(c.want)) << conn.Data();
    }
  }
}

}  // namespace
}  // namespace nvr::http
