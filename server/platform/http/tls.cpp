/*
 * Builds client TLS contexts and tells IP literals from host names, which PrepareClientTls needs
 * to decide whether to send SNI.
 */
#include "server/platform/http/tls.h"

#include <boost/asio/ip/address.hpp>

namespace nvr::net {

bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientTlsContext(const TlsOptions& o) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // A given ca_file takes the place of the system's default locations. Loading happens even when
  // insecure, so an unreadable file still fails.
  if (o.ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(o.ca_file, ec);
  }
  if (ec) return Fail(Errorf("tls: load CA certificates: {}", ec.message()));
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(o.insecure ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

}  // namespace nvr::net
