/*
 * Instantiates the connection over TLS and dials it: DialTls builds the client context, creates
 * the connection on its own strand and leaves the network steps to DialWith.
 */
#include "server/platform/http/ws_conn.h"

namespace nvr::ws::detail {

template class ConnImpl<ssl::stream<tcp::socket>>;

Result<std::shared_ptr<Conn>> DialTls(net::Runtime& rt, const Context& ctx, const DialTarget& to,
                                      const http::Headers& headers, const DialOptions& opts) {
  auto tlsCtx = net::MakeClientTlsContext(opts.tls);
  // A context that cannot be built ends the dial before any lookup.
  if (!tlsCtx) return Fail(Wrap("websocket: dial", tlsCtx.error()));
  // The context must outlive the stream: keep it with the connection.
  auto conn = std::make_shared<ConnImpl<ssl::stream<tcp::socket>>>(
      rt, to.remote, asio::make_strand(rt.Io()), **tlsCtx);
  conn->Keep(*tlsCtx);
  return DialWith(rt, ctx, conn, to, headers, opts);
}

}  // namespace nvr::ws::detail
