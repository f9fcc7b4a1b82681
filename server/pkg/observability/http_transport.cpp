/*
 * Carries error reports over HTTP for the reporting client, one blocking POST per call. Each
 * transport owns a runtime and a client built on it, and hands back the status with the two
 * headers that tell the sender to slow down.
 */
#include "server/pkg/observability/http_transport.h"

#include "server/platform/http/client.h"
#include "server/platform/net/runtime.h"

namespace nvr::observability {

namespace {

class HTTPTransport final : public sentry::Transport {
 public:
  explicit HTTPTransport(net::TlsOptions tls)
      : runtime_(1), client_(runtime_, http::ClientOptions{.tls = std::move(tls)}) {}
  // Stops the runtime first, while client_ still exists; the members are then destroyed in reverse
  // order, client_ before the runtime_ it refers to.
  ~HTTPTransport() override { runtime_.Stop(); }

  Result<Response> Post(const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string body, std::chrono::milliseconds timeout) override {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    // The size is read here because the next statement moves the body away.
    req.length = body.size();
    req.body = std::make_shared<http::StringBody>(std::move(body));
    auto resp = client_.Do(Context().WithTimeout(timeout), std::move(req));
    if (!resp) return Fail(resp.error());
    // Drain a small answer so the connection can be reused.
    (void)resp->ReadAll(64 << 10);
    return Response{resp->StatusCode(), resp->Header().Get("Retry-After"),
                    resp->Header().Get("X-Sentry-Rate-Limits")};
  }

 private:
  net::Runtime runtime_;
  http::Client client_;
};

}  // namespace

std::unique_ptr<sentry::Transport> NewHTTPTransport(net::TlsOptions tls) {
  return std::make_unique<HTTPTransport>(std::move(tls));
}

}  // namespace nvr::observability
