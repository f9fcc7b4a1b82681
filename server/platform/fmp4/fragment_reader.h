#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "server/platform/core/error.h"
#include "server/platform/fmp4/fmp4.h"

namespace nvr::fmp4 {

// A fragmented-MP4 file read front to back from a byte stream, one fragment
// at a time: memory holds the init part and one fragment, however long the
// file. A fragment is a moof with the boxes after it up to the next moof.
class FragmentReader {
 public:
  // Fills some of the span; 0 at the end of the stream.
  using Source = std::function<Result<size_t>(std::span<uint8_t>)>;
  struct Limits {
    size_t init = 4 << 20;
    size_t fragment = 32 << 20;
  };

  FragmentReader(Source read, Limits limits) : read_(std::move(read)), limits_(limits) {}

  // Reads every box up to and including the first moov and the tracks it
  // describes ("parse init: ..."). Call once, first.
  Status ReadInit();
  // The init part, byte for byte as stored.
  std::span<const uint8_t> InitBytes() const { return init_; }
  const Init& Tracks() const { return tracks_; }

  // The next fragment's bytes, valid until the next call; none at the end of
  // the stream, or where the stream ends inside the fragment's boxes
  // (Truncated then tells). Boxes before the first moof are skipped. A
  // fragment over the limit is an error, as is a read failure.
  Result<std::optional<std::span<const uint8_t>>> Next();
  // Whether the stream ended inside a box.
  bool Truncated() const { return truncated_; }

 private:
  struct header {
    uint32_t size = 0, type = 0;
    std::array<char, 4> name{};  // the type's bytes, for messages
    std::string_view text() const { return {name.data(), name.size()}; }
  };
  // The next box's header, read or peeked; none at the end of the stream.
  Result<std::optional<header>> nextHeader();
  // Appends the box whose header was just taken to `out`, within `limit`
  // bytes in all; false when the stream ends inside it.
  Result<bool> appendBox(const header& h, Bytes& out, size_t limit, std::string_view what);
  // Reads until `out` is full or the stream ends; gives the bytes read.
  Result<size_t> fill(std::span<uint8_t> out);

  Source read_;
  Limits limits_;
  Bytes init_;
  Init tracks_;
  Bytes frag_;
  std::optional<header> peeked_;
  bool truncated_ = false;
};

}  // namespace nvr::fmp4
