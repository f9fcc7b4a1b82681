#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/http/headers.h"
#include "server/platform/http/request.h"
#include "server/platform/net/runtime.h"
#include "server/platform/net/tls_options.h"

namespace nvr::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{0};                  // whole exchange incl. the body; 0 = none
  std::chrono::milliseconds response_header_timeout{0};  // request written -> header read
  std::chrono::milliseconds dial_timeout{10'000};
  size_t max_idle_per_host = 32;
  std::chrono::seconds idle_timeout{90};
  // Off: a 3xx comes back like any status, and no secret travels to a redirect
  // target. On: GET/HEAD (and 301/302/303 turned into GET) follow up to 10
  // hops; credentials are dropped when the host changes.
  bool follow_redirects = false;
  net::TlsOptions tls;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::shared_ptr<BodyReader> body;  // none = no body
  std::optional<uint64_t> length;    // unknown with a body = chunked
  // Each read of the response body fails once no byte came for this long, so
  // a server that stops sending without closing ends the exchange; 0 = none.
  std::chrono::milliseconds body_read_timeout{0};
};

namespace detail {
struct ClientExchange;
}

class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  // Gives the connection back to the pool when the body was read to its end.
  ~ClientResponse();

  int StatusCode() const;
  const Headers& Header() const;
  // Trailers, once the body was read to its end.
  const Headers& Trailer() const;
  BodyReader& Body();
  Result<std::string> ReadAll(size_t cap);

 private:
  friend class Client;
  explicit ClientResponse(std::shared_ptr<detail::ClientExchange> x);
  std::shared_ptr<detail::ClientExchange> x_;
};

// One shared, thread-safe HTTP/1.1 client with a keep-alive pool. It never
// reads proxy settings from the environment.
class Client {
 public:
  Client(net::Runtime& rt, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Cancelling ctx (or the timeout) ends the exchange, body reads included.
  Result<ClientResponse> Do(const Context& ctx, ClientRequest req);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The URL with its password and the values of its secret parameters masked,
// for error texts and logs.
std::string RedactURL(std::string_view url);

}  // namespace nvr::http
