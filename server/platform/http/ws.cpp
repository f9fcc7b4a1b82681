/*
 * Turns an HTTP request into a server-side WebSocket, or opens a client one from a ws or wss URL.
 * The server path checks the headers, takes the socket over from the HTTP server, runs Beast's
 * accept on the connection's executor while waiting for its result, and then registers the
 * connection with the runtime. The client path splits the URL into a DialTarget and leaves the
 * connecting to DialTls or DialWith.
 */
#include "server/platform/http/ws.h"

#include <boost/url/parse.hpp>

#include "server/platform/http/ws_conn.h"

namespace nvr::ws {

namespace detail {
// The TLS stream is instantiated in ws_tls.cpp.
template class ConnImpl<tcp::socket>;
}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::ConnImpl;
using detail::ErrorCode;
using detail::tcp;

// Compares whole comma-separated items, ignoring case, across every value of the header. For
// "keep-alive, Upgrade" the first item ends at comma 10; the next search from 11 finds none, so
// substr takes the rest, and trimming leaves "Upgrade".
bool headerHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  for (const std::string& v : r.HeaderMap().Values(name)) {
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      std::string_view t = std::string_view(v).substr(pos, comma - pos);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (http::EqualFold(t, token)) return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r,
                                      UpgradeOptions opts) {
  std::string key = r.Header("Sec-WebSocket-Key");
  // Checked before Hijack, while the 400 can still go out through w.
  if (r.Method() != "GET" || !headerHasToken(r, "Connection", "upgrade") ||
      !headerHasToken(r, "Upgrade", "websocket") || r.Header("Sec-WebSocket-Version") != "13" ||
      key.empty()) {
    http::WriteError(w, "Bad Request", 400);
    return Fail("websocket: the client is not using the websocket protocol");
  }
  auto h = w.Hijack();
  if (!h) return Fail(Wrap("websocket: hijack", h.error()));
  if (!h->leftover.empty()) {
    // A client may not send frames before it has seen the 101.
    ErrorCode ec;
    h->socket->socket.close(ec);
    return Fail("websocket: client sent data before handshake is complete");
  }
  net::Runtime& rt = *h->runtime;
  auto conn = std::make_shared<ConnImpl<tcp::socket>>(rt, std::string(r.RemoteAddr()),
                                                      std::move(h->socket->socket));
  // The socket's place in the server's budget is the WebSocket's while it lives.
  if (h->lease) conn->Keep(std::make_shared<net::BudgetLease>(std::move(h->lease)));
  auto& ws = conn->Ws();
  // These options must be in place before async_accept, because the decorator edits the 101
  // response that the accept sends.
  ws.set_option(detail::NoTimeouts());
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  ws.read_message_max(static_cast<uint64_t>(opts.read_limit));
  // The handshake needs only these fields; the rest of the head stays out of Beast.
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, std::string(r.Target()), 11};
  for (const char* name :
       {"Host", "Connection", "Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}) {
    std::string v = r.Header(name);
    // Caps each copied value at 4096 bytes; an empty one is left out of the request altogether.
    if (v.size() > 4096) v.resize(4096);
    if (!v.empty()) req.set(name, v);
  }
  auto st = net::Blocking<void>(rt, conn->Ex(), [conn, req = std::move(req)](auto done) mutable {
    // Beast keeps a reference to the request until the accept completes, so the handler holds msg,
    // and conn with it, alive.
    auto msg = std::make_shared<bhttp::request<bhttp::empty_body>>(std::move(req));
    conn->Ws().async_accept(*msg, [conn, msg, done](ErrorCode ec) {
      if (ec) return done(Fail(Errorf("websocket: accept: {}", ec.message())));
      done(Ok());
    });
  });
  if (!st) {
    conn->Close();
    return Fail(st.error());
  }
  // Reached only after a successful handshake; a failed one has already closed the connection.
  rt.Register(conn);
  return std::shared_ptr<Conn>(conn);
}

Result<std::shared_ptr<Conn>> Dial(net::Runtime& rt, const Context& ctx, std::string_view url,
                                   const http::Headers& headers, DialOptions opts) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Errorf("websocket: parse url: {}", u.error().message()));
  std::string scheme(u->scheme());
  bool tls = scheme == "wss";
  if (!tls && scheme != "ws") return Fail(Errorf("websocket: bad scheme \"{}\"", scheme));
  bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  std::string host = v6 ? u->host_ipv6_address().to_string() : std::string(u->encoded_host());
  uint16_t def = tls ? 443 : 80;
  uint16_t port = u->has_port() ? u->port_number() : def;
  std::string h = v6 ? "[" + host + "]" : host;
  std::string target(u->encoded_path());
  if (target.empty()) target = "/";
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  detail::DialTarget to{.host = host,
                        .port = port,
                        .hostHeader = port == def ? h : h + ":" + std::to_string(port),
                        .target = std::move(target),
                        .remote = h + ":" + std::to_string(port)};
  if (tls) return detail::DialTls(rt, ctx, to, headers, opts);
  auto conn = std::make_shared<ConnImpl<tcp::socket>>(rt, to.remote, asio::make_strand(rt.Io()));
  return detail::DialWith(rt, ctx, conn, to, headers, opts);
}

}  // namespace nvr::ws
