#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "server/platform/core/error.h"
#include "server/platform/http/tls_options.h"

namespace nvr::net {

// A TLS 1.2+ client context that verifies peers unless insecure.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientTlsContext(const TlsOptions& o);

// Per connection, before the handshake: SNI (never for IP literals, RFC 6066)
// and host-name verification (Asio checks none by default).
template <class NextLayer>
Status PrepareClientTls(boost::asio::ssl::stream<NextLayer>& s, const std::string& host,
                        bool insecure);

bool IsIPLiteral(std::string_view host);

}  // namespace nvr::net

#include <boost/asio/ssl/host_name_verification.hpp>

namespace nvr::net {

template <class NextLayer>
Status PrepareClientTls(boost::asio::ssl::stream<NextLayer>& s, const std::string& host,
                        bool insecure) {
  if (!IsIPLiteral(host) && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) {
    return Fail("tls: set server name");
  }
  if (!insecure) s.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return Ok();
}

}  // namespace nvr::net
