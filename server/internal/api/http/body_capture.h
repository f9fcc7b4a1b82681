#pragma once

// The request body as the access log sees it: the first 64 KiB of text-like
// bodies, taken before the handler runs without taking them from it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"
#include "server/platform/http/request.h"

namespace nvr::api {

// The most the access log keeps of a request or response body.
inline constexpr size_t kBodyCaptureLimit = 64 << 10;

// The "Content-Type" up to its first ";", trimmed and lower-cased.
std::string baseContentType(std::string_view contentType);

struct capturedBody {
  std::string data;
  bool truncated = false;
};

// What readAhead took from a body: at most limit + 1 bytes (one past tells a
// body of exactly the limit from a longer one).
struct readAheadBytes {
  std::string head;
  bool ended = false;            // the body ended within the head
  std::optional<Error> failure;  // the read failure that stopped the read-ahead
};
readAheadBytes readAhead(http::BodyReader& body, size_t limit);

// Reads up to the limit of a body whose type is empty, XML, plain text, JSON
// or a form; afterwards the request's body still yields the whole body as
// received, a read failure included at the place it happened.
capturedBody captureRequestBody(http::Request& r);

}  // namespace nvr::api
