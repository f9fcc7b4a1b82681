#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"
#include "server/platform/net/tls_options.h"

namespace nvr::net {

// A TLS 1.2+ client context that verifies peers unless insecure.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientTlsContext(const TlsOptions& o);

// Per connection, before the handshake: SNI (never for IP literals, RFC 6066)
// and the check of the certificate's host name or IP address (Asio checks
// none by default), unless insecure.
Status PrepareClientTls(SSL* ssl, const std::string& host, bool insecure);
template <class NextLayer>
Status PrepareClientTls(boost::asio::ssl::stream<NextLayer>& s, const std::string& host,
                        bool insecure) {
  return PrepareClientTls(s.native_handle(), host, insecure);
}

// A failed client handshake: "certificate verify failed: <reason>" when the
// peer's certificate was refused, else the error's own text.
Error HandshakeError(SSL* ssl, const boost::system::error_code& ec);

bool IsIPLiteral(std::string_view host);

}  // namespace nvr::net
