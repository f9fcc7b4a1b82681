#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::rtsp {

inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr size_t kMaxHeaders = 64;

// Header fields in their order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  size_t Size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string uri;  // the Request-URI exactly as sent
  Headers headers;
  std::string body;

  std::string Serialize() const;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  std::string Serialize() const;
};

// RFC 2326 section 10.12: '$', channel, 16-bit length, payload.
struct InterleavedFrame {
  uint8_t channel = 0;
  std::span<const uint8_t> payload;  // borrowed from the parsed buffer
};

// The 4 bytes that lead an interleaved frame of `size` bytes on `channel`.
inline std::array<uint8_t, 4> InterleavedHeader(uint8_t channel, size_t size) {
  return {'$', channel, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xff)};
}

std::string SerializeInterleaved(uint8_t channel, std::span<const uint8_t> payload);
// The interleaved frame at the front of `data` when there is a whole one: the
// fast path of a reader, which sees little else once media flows.
std::optional<InterleavedFrame> ParseInterleaved(std::span<const uint8_t> data);
// The bytes a frame takes on the wire.
inline size_t WireSize(const InterleavedFrame& f) { return 4 + f.payload.size(); }

// The standard reason phrase of a status code ("" when unknown).
std::string_view ReasonPhrase(int status);

// One step of the incremental stream parser: either more bytes are needed
// (nothing consumed) or one item was parsed from the front of the buffer.
struct NeedMore {};
using ParsedItem = std::variant<NeedMore, Request, Response, InterleavedFrame>;
struct ParseStep {
  ParsedItem item;
  size_t consumed = 0;
};

// Parses the item at the front of `data`: an interleaved frame, a request or a
// response. Malformed input and input over the limits fail; the stream is then
// unusable. Header names are case-insensitive; there is no line folding.
Result<ParseStep> ParseNext(std::span<const uint8_t> data, size_t maxHeaderBytes = kMaxHeaderBytes);

// The channels of "interleaved=a-b" in a Transport header (b is a+1 when only
// a is given).
std::optional<std::pair<int, int>> InterleavedChannels(std::string_view transport);

// CSeq of a message, when present and numeric.
std::optional<uint32_t> CSeqOf(const Headers& h);

}  // namespace nvr::rtsp
