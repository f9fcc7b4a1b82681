/*
 * Sets up client TLS in two stages: a shared context fixes the trusted CAs, the lowest protocol
 * version and the verify mode, then a per-connection step, before the handshake, ties the
 * certificate to the host being dialled. The context alone checks only the chain. After a failed
 * handshake, the verification result kept in the SSL object decides which error is reported.
 */
#include "server/platform/net/tls.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "server/platform/net/errors.h"

namespace nvr::net {

bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

Status PrepareClientTls(SSL* ssl, const std::string& host, bool insecure) {
  bool ip = IsIPLiteral(host);
  // Sent even when insecure, since a server may choose its certificate by this name.
  if (!ip && !SSL_set_tlsext_host_name(ssl, host.c_str())) return Fail("tls: set server name");
  if (insecure) return Ok();
  // OpenSSL's own check during verification: a mismatch is reported as the
  // verification error ("hostname mismatch"), like any other refusal.
  int ok = 0;
  if (ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    // With this flag "*.example.com" can still match a host, but "w*.example.com" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, host.c_str());
  }
  if (ok != 1) return Fail("tls: set host name check");
  return Ok();
}

Error HandshakeError(SSL* ssl, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return Errorf("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  return Error(ErrorText(ec));
}

Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientTlsContext(const TlsOptions& o) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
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
