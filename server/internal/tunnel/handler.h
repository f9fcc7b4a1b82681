#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/platform/core/context.h"
#include "server/platform/http/response.h"
#include "shared/tunnel/frame.h"

namespace nvr::tunnel {

inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kBadGatewayReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// A relayed response is held whole before it goes out as one frame.
inline constexpr size_t kMaxRelayedResponse = 64 << 20;

// Serves relayed HTTP requests in memory with the API's complete handler
// chain, which marks them as relayed.
class Handler {
 public:
  Handler(http::Handler handler, log::Logger log, size_t responseCap = kMaxRelayedResponse)
      : handler_(std::move(handler)), log_(std::move(log)), cap_(responseCap) {}

  // The FrameHTTPResponse for a FrameHTTPRequest, under its stream id. The
  // request runs under `ctx`, which is cancelled when the response outgrows
  // the cap.
  Frame HandleHTTPRequest(const Context& ctx, const Frame& req) const;

 private:
  http::Handler handler_;
  log::Logger log_;
  // Shared by copies: the relay can send any number of bad requests.
  std::shared_ptr<log::Throttle> failureLines_ = std::make_shared<log::Throttle>();
  size_t cap_;
};

}  // namespace nvr::tunnel
