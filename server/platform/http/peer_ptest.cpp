// Against independent peers: curl, python3-websockets, a python TLS server
// and headless Chromium, all on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/platform/core/channel.h"
#include "server/platform/core/time.h"
#include "server/platform/http/client.h"
#include "server/platform/http/content.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/testing.h"
#include "server/platform/http/ws.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::http {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The trailing slash matters: script names are appended with a plain +.
const std::string kTestdata = testsupport::SourcePath("server/platform/http/testdata/").string();

std::string In(const testsupport::TempDir& dir, std::string_view name) {
  return (dir.Path() / name).string();
}

// A self-signed certificate `name`.crt with its key `name`.key in `dir`.
void makeCert(const testsupport::TempDir& dir, const std::string& name, const std::string& san) {
  // -nodes leaves the key unencrypted, so a peer can load it without a passphrase. Being
  // self-signed, the certificate also serves as its own ca_file in the tests below.
  testsupport::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                          " -addext subjectAltName=" + san + " -keyout " + In(dir, name + ".key") +
                          " -out " + In(dir, name + ".crt") + " 2>/dev/null");
}

// A peer program whose first output line is the port it listens on; it is
// ended after 30 s at the latest.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args)
      : out_(dir_.Path() / "out"), proc_(withTimeout(std::move(args)), out_) {}
  // Waits for the first line; 0 if none comes.
  int Port() {
    // 0 stands for a port not yet known, so a later call after a failed wait polls again, while a
    // found port is kept.
    if (port_ == 0) {
      for (auto until = std::chrono::steady_clock::now() + 30s;
           firstLine().empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      // With no line after 30 s this is atoi of an empty string, which gives the 0 that callers
      // assert against.
      port_ = std::atoi(firstLine().c_str());
    }
    return port_;
  }
  // Waits for the exit; the output after the first line.
  std::string Finish() {
    // The output is read only after the exit, so nothing the peer prints late is missed.
    proc_.Wait();
    std::string all = testsupport::ReadFile(out_);
    size_t nl = all.find('\n');
    return nl == std::string::npos ? "" : all.substr(nl + 1);
  }

 private:
  static std::vector<std::string> withTimeout(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "30"});
    return args;
  }
  // Stays empty until the newline has been written, so Port cannot take the first digits of a
  // half-written number for the whole.
  std::string firstLine() const {
    std::string all = testsupport::ReadFile(out_);
    size_t nl = all.find('\n');
    return nl == std::string::npos ? "" : all.substr(0, nl);
  }

  // The order of these members matters: out_ is built from dir_ and proc_ from out_. Destruction
  // runs in reverse, so the directory goes last.
  testsupport::TempDir dir_{"nvr-http-peer"};
  fs::path out_;
  testsupport::Process proc_;
  int port_ = 0;
};

// Serves a file, a short text, a reply with trailers and an upload counter through one Mux, then
// runs a curl command per case and looks for a telling piece of its output.
TEST(CurlPeerTest, FramingRangesConditionalsAndUploads) {
  testsupport::TempDir dir("nvr-http");
  // Bytes 0 to 3 stay zero, 4 to 7 hold "ftyp", and the rest cycles through the alphabet, so the
  // range 0-7 ends in exactly those four letters.
  std::string media(200000, '\0');
  std::memcpy(media.data() + 4, "ftyp", 4);
  for (size_t i = 8; i < media.size(); ++i) media[i] = static_cast<char>('a' + i % 26);
  std::string path = In(dir, "seg.mp4");
  // The unnamed stream closes at the end of the statement, so the file is complete before a
  // handler opens it.
  std::ofstream(path, std::ios::binary) << media;
  std::ofstream(In(dir, "upload.bin"), std::ios::binary) << std::string(50000, 'u');

  Mux mux;
  mux.Handle("GET /seg.mp4", [&](ResponseWriter& w, Request& r) {
    // A failed ASSERT here returns from the handler only; the test goes on and its cases then fail
    // on their own output.
    auto f = OSFile::Open(path);
    ASSERT_TRUE(f);
    ServeContent(w, r, "seg.mp4", (*f)->ModTime(), **f);
  });
  mux.Handle("GET /small", [](ResponseWriter& w, Request&) { (void)WriteString(w, "small"); });
  mux.Handle("GET /trailers", [](ResponseWriter& w, Request&) {
    // The trailer's name is announced before the body is written; its value is set only afterwards
    // and is expected behind the last chunk.
    w.Header().Set("Trailer", "X-Export-Segments-Streamed");
    (void)WriteString(w, "data");
    w.Header().Set("X-Export-Segments-Streamed", "4");
  });
  mux.Handle("POST /upload", [](ResponseWriter& w, Request& r) {
    // The limit of 1 MiB leaves ample room for the 50000 bytes sent; the reply is the count, which
    // shows that chunk framing did not end up in the body.
    auto body = ReadAll(r.Body(), 1 << 20);
    (void)WriteString(w, body ? std::to_string(body->size()) : body.error().Message());
  });
  TestServer srv(mux.AsHandler());
  std::string url = srv.URL();
  auto file = OSFile::Open(path);
  ASSERT_TRUE(file);
  // HTTP dates carry whole seconds, so the file's time is cut to seconds before it is compared
  // with what the server sends.
  std::string lastMod =
      FormatHTTPDate(std::chrono::floor<std::chrono::seconds>((*file)->ModTime()));

  struct Case {
    std::string name, args, want;
  };
  // Ranges include both ends, so 0-99 must yield 100 bytes, and 9999999 lies past the 200000 byte
  // file, hence 416. Cases that look for curl's -v messages add 2>&1, as those go to stderr.
  // --path-as-is stops curl from cleaning "/a/../small" itself, which would leave the server
  // nothing to redirect.
  const std::vector<Case> cases = {
      {"keep-alive reuses the connection", "-v " + url + "/small " + url + "/small 2>&1",
       "Re-using existing connection"},
      {"HEAD", "-sI " + url + "/seg.mp4", "Content-Length: 200000"},
      {"HEAD shows ranges", "-sI " + url + "/seg.mp4", "Accept-Ranges: bytes"},
      {"one range",
       "-s -r 0-99 -o /dev/null -w '%{http_code} %{size_download}' " + url + "/seg.mp4", "206 100"},
      {"first bytes hold ftyp", "-s -r 0-7 " + url + "/seg.mp4 | tail -c 4", "ftyp"},
      {"two ranges are multipart", "-s -r 0-9,20-29 -D - -o /dev/null " + url + "/seg.mp4",
       "multipart/byteranges; boundary="},
      {"unsatisfiable range", "-s -r 9999999- -o /dev/null -w '%{http_code}' " + url + "/seg.mp4",
       "416"},
      {"not modified since",
       "-s -o /dev/null -w '%{http_code}' -z '" + lastMod + "' " + url + "/seg.mp4", "304"},
      {"If-Range with the date applies the range",
       "-s -r 0-9 -H 'If-Range: " + lastMod + "' -o /dev/null -w '%{http_code}' " + url +
           "/seg.mp4",
       "206"},
      {"100-continue",
       "-sv -H 'Expect: 100-continue' --data-binary @" + In(dir, "upload.bin") + " " + url +
           "/upload 2>&1",
       "HTTP/1.1 100 Continue"},
      {"chunked upload",
       "-s -H 'Transfer-Encoding: chunked' --data-binary @" + In(dir, "upload.bin") + " " + url +
           "/upload",
       "50000"},
      {"trailers in the last chunk", "-s --raw " + url + "/trailers",
       "0\r\nX-Export-Segments-Streamed: 4\r\n"},
      {"301 to the cleaned path",
       "--path-as-is -s -o /dev/null -w '%{http_code} %{redirect_url}' '" + url +
           "/a/../small?q=1'",
       "301 " + url + "/small?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // --max-time turns a reply that never ends into a failed case instead of a hung test.
    std::string out = testsupport::RunCommand("curl --max-time 20 " + c.args).output;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

void wsEcho(ResponseWriter& w, Request& r) {
  // The small read limit lets a client provoke the refusal of an oversized message; Read then
  // fails and the loop ends.
  auto c = ws::Upgrade(w, r, {.read_limit = 512});
  if (!c) return;
  for (;;) {
    auto m = (*c)->Read();
    if (!m) break;
    if (!(*c)->Write(m->type, std::as_bytes(std::span(m->data)))) break;
  }
  (*c)->Close();
}

TEST(WebSocketPeerTest, PythonClientAgainstOurServer) {
  TestServer srv(wsEcho);
  std::string out = testsupport::RunCommand(
                        "timeout 30 /usr/bin/python3 " + kTestdata +
                        "ws_client.py ws://127.0.0.1:" + std::to_string(srv.Port()) + "/ws 2>&1")
                        .output;
  EXPECT_NE(out.find("text hello\n"), std::string::npos) << out;
  EXPECT_NE(out.find("binary 000102\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pong ok\n"), std::string::npos) << out;
  // 1009 is the protocol's close code for a message that is too big, here one over the 512 bytes
  // that wsEcho allows.
  EXPECT_NE(out.find("closed 1009\n"), std::string::npos) << out;
}

// Two peers in turn: the first covers echo, a large message, a ping and both ways of closing from
// our side, the second a close that the server starts.
TEST(WebSocketPeerTest, OurDialAgainstPythonServer) {
  net::Runtime rt(2);
  {
    Peer py({"/usr/bin/python3", kTestdata + "ws_server.py", "3"});
    // Port also serves as the wait for the server to start; dialling earlier could be refused.
    ASSERT_GT(py.Port(), 0);
    std::string url = "ws://127.0.0.1:" + std::to_string(py.Port()) + "/";
    auto c = ws::Dial(rt, Context(), url, {});
    ASSERT_TRUE(c) << c.error();
    // The handler runs while Read is at work, so it only passes the payload on with TrySend, and
    // the test checks it afterwards.
    Channel<std::string> pings(4);
    (*c)->SetPingHandler([&](std::string_view p) { pings.TrySend(std::string(p)); });
    ASSERT_TRUE((*c)->WriteText("echo me"));
    auto m = (*c)->Read();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data, "echo me");
    // 3 MiB is far past 65535, the most that a frame's 16-bit length can state, so both directions
    // need the longer length form or several frames.
    std::string big(3 << 20, 'B');
    ASSERT_TRUE((*c)->Write(ws::MessageType::Binary, std::as_bytes(std::span(big))));
    m = (*c)->Read();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data.size(), big.size());
    EXPECT_EQ(m->type, ws::MessageType::Binary);
    ASSERT_TRUE((*c)->WriteText("ping-me"));
    ASSERT_TRUE((*c)->WriteText("after"));
    m = (*c)->Read();  // the ping arrives during this read
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "after");
    // TryRecv does not wait: the ping must have been handled by the time Read returned "after". A
    // missing one shows up as an empty string.
    EXPECT_EQ(pings.TryRecv().value_or(""), "server-ping");
    ASSERT_TRUE((*c)->WriteClose(1000, "stream ended", std::chrono::steady_clock::now() + 5s));
    (*c)->Close();

    // This second connection is closed without WriteClose, so the server should report 1006, the
    // code for a connection that ended without a close frame.
    auto c2 = ws::Dial(rt, Context(), url, {});
    ASSERT_TRUE(c2);
    (*c2)->Close();
    // Finish waits for the server to exit, so both connections have to be closed before this call.
    std::string rest = py.Finish();
    EXPECT_NE(rest.find("client closed 1000 stream ended"), std::string::npos) << rest;
    EXPECT_NE(rest.find("client closed 1006"), std::string::npos) << rest;
  }
  {
    Peer py({"/usr/bin/python3", kTestdata + "ws_server.py", "3"});
    auto c = ws::Dial(rt, Context(), "ws://127.0.0.1:" + std::to_string(py.Port()) + "/", {});
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->WriteText("close 4001 bye"));
    auto m = (*c)->Read();
    // A close from the peer surfaces as a failed Read, with the code and reason carried in the
    // error's CloseError payload.
    ASSERT_FALSE(m);
    auto* ce = m.error().Payload<ws::CloseError>();
    ASSERT_NE(ce, nullptr) << m.error();
    EXPECT_EQ(ce->code, 4001);
    EXPECT_EQ(ce->reason, "bye");
    (*c)->Close();
  }
  // Stopped after the blocks above, so the connections made on this runtime are gone by then.
  rt.Stop();
}

TEST(WebSocketPeerTest, OurDialAgainstPythonTlsServer) {
  testsupport::TempDir dir("nvr-http");
  makeCert(dir, "localhost", "DNS:localhost");
  net::Runtime rt(2);
  {
    Peer py({"/usr/bin/python3", kTestdata + "ws_server.py", "3", In(dir, "localhost.crt"),
             In(dir, "localhost.key")});
    ASSERT_GT(py.Port(), 0);
    auto c = ws::Dial(rt, Context(), "wss://localhost:" + std::to_string(py.Port()) + "/", {},
                      {.tls = {.ca_file = In(dir, "localhost.crt")}});
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE((*c)->WriteText("over tls"));
    auto m = (*c)->Read();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data, "over tls");
    ASSERT_TRUE((*c)->WriteClose(1000, "done", std::chrono::steady_clock::now() + 5s));
    (*c)->Close();
    // The close code and reason are checked on the server's side, which shows that the close frame
    // also made it through TLS.
    std::string rest = py.Finish();
    EXPECT_NE(rest.find("client closed 1000 done"), std::string::npos) << rest;
  }
  rt.Stop();
}

// Each case runs twice, once through Client and once through ws::Dial, against a fresh server each
// time. A success must also return the name the server saw in the TLS handshake.
TEST(TlsPeerTest, VerifiesCertificateHostAndSendsSNI) {
  testsupport::TempDir dir("nvr-http");
  makeCert(dir, "localhost", "DNS:localhost");
  makeCert(dir, "other", "DNS:other.example");
  net::Runtime rt(2);
  struct Case {
    std::string name, cert, host;
    bool ok;
    std::string body;
  };
  for (const Case& c : {
           Case{"valid certificate and name", "localhost", "localhost", true, "sni=localhost"},
           Case{"certificate for another name", "other", "localhost", false, ""},
           Case{"IP literal not in the certificate", "localhost", "127.0.0.1", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    Peer py({"/usr/bin/python3", kTestdata + "tls_server.py", In(dir, c.cert + ".crt"),
             In(dir, c.cert + ".key")});
    ASSERT_GT(py.Port(), 0);
    // Each client trusts the very certificate its server presents, so the two failing cases can
    // only fail on the name, not on an unknown issuer.
    Client client(rt, {.timeout = 10s, .tls = {.ca_file = In(dir, c.cert + ".crt")}});
    auto resp =
        client.Do(Context(), {.url = "https://" + c.host + ":" + std::to_string(py.Port()) + "/"});
    EXPECT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
    // The body is read only on an expected success; an unexpected one has already failed the check
    // above.
    if (resp && c.ok) {
      EXPECT_EQ(*resp->ReadAll(100), c.body);
    }
    py.Finish();

    // The WebSocket dial makes the same checks; the peer speaks no WebSocket,
    // so a dial that passes them ends at the upgrade.
    Peer wsPeer({"/usr/bin/python3", kTestdata + "tls_server.py", In(dir, c.cert + ".crt"),
                 In(dir, c.cert + ".key")});
    ASSERT_GT(wsPeer.Port(), 0);
    auto conn =
        ws::Dial(rt, Context(), "wss://" + c.host + ":" + std::to_string(wsPeer.Port()) + "/", {},
                 {.tls = {.ca_file = In(dir, c.cert + ".crt")}});
    ASSERT_FALSE(conn);
    // Tells the two failures apart: a HandshakeError payload means that TLS succeeded and the HTTP
    // answer was no upgrade, here a plain 200. A certificate failure comes earlier and carries no
    // such payload.
    const ws::HandshakeError* refused = conn.error().Payload<ws::HandshakeError>();
    if (c.ok) {
      ASSERT_NE(refused, nullptr) << conn.error();
      EXPECT_EQ(refused->status, 200);
    } else {
      EXPECT_EQ(refused, nullptr);
      EXPECT_TRUE(conn.error().Message().starts_with("tls: handshake")) << conn.error();
    }
    wsPeer.Finish();
  }
  rt.Stop();
}

// The browser's work is checked from both ends: the server records the message it received, and
// the dumped page must show the echo in its title.
TEST(ChromiumPeerTest, LoadsAPageAndOpensAWebSocket) {
  Channel<std::string> got(4);
  Channel<bool> echoed(1);
  Mux mux;
  // The page's image is answered only once the socket has echoed, so the
  // page's load event, which ends --dump-dom, cannot come before it.
  mux.Handle("GET /", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)WriteString(w,
                      "<html><body><script>"
                      "const s = new WebSocket('ws://' + location.host + '/ws');"
                      "s.onopen = () => s.send('hello from the browser');"
                      "s.onmessage = (e) => { document.title = 'echo:' + e.data; };"
                      "</script><img src=\"/after-echo\"></body></html>");
  });
  mux.Handle("GET /after-echo", [&](ResponseWriter& w, Request&) {
    (void)echoed.RecvFor(Context(), 30s);
    // A failed image still lets the load event fire, so no picture data is needed.
    w.WriteHeader(404);
  });
  mux.Handle("GET /ws", [&](ResponseWriter& w, Request& r) {
    auto c = ws::Upgrade(w, r);
    if (!c) return;
    auto m = (*c)->Read();
    if (m) {
      got.TrySend(m->data);
      (void)(*c)->Write(m->type, std::as_bytes(std::span(m->data)));
    }
    // Sent even when the read failed, so that the image request need not sit out its 30 s.
    echoed.TrySend(true);
    (void)(*c)->WriteClose(1000, "", std::chrono::steady_clock::now() + 1s);
    (*c)->Close();
  });
  TestServer srv(mux.AsHandler());
  testsupport::TempDir profile("nvr-http");
  // The limits are nested: the image waits at most 30 s, the browser 60 s, and timeout ends the
  // whole command after 90 s. The new profile directory keeps the run apart from any existing
  // browser state.
  std::string out =
      testsupport::RunCommand(
          "timeout 90 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
          "--disable-background-networking --disable-component-update --no-first-run "
          "--user-data-dir=" +
          In(profile, "p") + " --timeout=60000 --dump-dom " + srv.URL() + "/ 2>/dev/null")
          .output;
  // The browser has exited by now, so a message should already be queued; on failure the dumped
  // page is printed as a clue.
  auto m = got.RecvFor(Context(), 5s);
  ASSERT_TRUE(m) << out;
  EXPECT_EQ(*m, "hello from the browser");
  EXPECT_NE(out.find("echo:hello from the browser"), std::string::npos) << out;
}

}  // namespace
}  // namespace nvr::http
