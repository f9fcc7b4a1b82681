/*
 * Pulls boxes off a byte source one header at a time and gathers whole boxes into init_ or frag_.
 * ReadInit has to run first: it stops right after moov, so the stream then stands at the box that
 * follows. Next skips to a moof and collects boxes until it meets the header of another moof. The
 * source cannot be rewound, so that header waits in peeked_ for the following call.
 */
#include "server/platform/fmp4/fragment_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace nvr::fmp4 {

namespace {

constexpr size_t kHeader = 8;
// Boxes skipped between the init part and the first moof are read in pieces
// of this size, so that they take no room of their own.
constexpr size_t kSkipPiece = 64 << 10;

// Widening each byte before its shift keeps a top byte of 0x80 or more out of an int's sign bit.
// The span must hold at least four bytes.
uint32_t be32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

// A short read is not the end: the source is asked again for the rest until it gives 0.
Result<size_t> FragmentReader::fill(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = read_(out.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::optional<FragmentReader::header>> FragmentReader::nextHeader() {
  if (peeked_) return std::exchange(peeked_, std::nullopt);
  uint8_t b[kHeader];
  Result<size_t> n = fill(b);
  if (!n) return Fail(n.error());
  // No bytes at all is an end between boxes; 1 to 7 bytes mean the stream stopped inside a header.
  if (*n < kHeader) {
    if (*n > 0) truncated_ = true;
    return std::nullopt;
  }
  header h{be32(std::span(b, 4)), be32(std::span(b + 4, 4))};
  std::copy_n(b + 4, 4, h.name.begin());
  // As the whole-file reader: our files never have these sizes.
  if (h.size == 1) return Fail(fmt::format("box '{}': 64-bit size not supported", h.text()));
  if (h.size == 0) return Fail(fmt::format("box '{}': size to end not supported", h.text()));
  if (h.size < kHeader) return Fail(fmt::format("box '{}': size {} too small", h.text(), h.size));
  return h;
}

Result<bool> FragmentReader::appendBox(const header& h, Bytes& out, size_t limit,
                                       std::string_view what) {
  const size_t at = out.size();
  // Checked before the resize, so a huge size field allocates nothing. Testing the size first
  // keeps the subtraction from wrapping: with a limit of 100, 60 bytes held and a box of 48, 60 >
  // 52 fails.
  if (h.size > limit || at > limit - h.size) {
    return Fail(fmt::format("{} over {} bytes (a '{}' box of {} bytes after {})", what, limit,
                            h.text(), h.size, at));
  }
  out.resize(at + h.size);
  uint8_t* p = out.data() + at;
  // The header has already left the stream, so its eight bytes are rebuilt here to keep the copy
  // identical to the input.
  p[0] = uint8_t(h.size >> 24), p[1] = uint8_t(h.size >> 16), p[2] = uint8_t(h.size >> 8);
  p[3] = uint8_t(h.size), p[4] = uint8_t(h.type >> 24), p[5] = uint8_t(h.type >> 16);
  p[6] = uint8_t(h.type >> 8), p[7] = uint8_t(h.type);
  Result<size_t> n = fill(std::span(out).subspan(at + kHeader));
  if (!n) return Fail(n.error());
  if (*n < h.size - kHeader) {
    truncated_ = true;
    return false;
  }
  return true;
}

Status FragmentReader::ReadInit() {
  for (;;) {
    auto h = nextHeader();
    if (!h) return Fail(Wrap("parse init", h.error()));
    if (!*h) return Fail("parse init: no moov box");
    auto whole = appendBox(**h, init_, limits_.init, "init part");
    if (!whole) return Fail(Wrap("parse init", whole.error()));
    if (!*whole) return Fail("parse init: no moov box");
    if ((*h)->type == FourCC("moov")) break;
  }
  Result<Init> tracks = ParseInit(init_);
  if (!tracks) return Fail(tracks.error());
  tracks_ = std::move(*tracks);
  return Ok();
}

Result<std::optional<std::span<const uint8_t>>> FragmentReader::Next() {
  frag_.clear();
  std::optional<header> h;
  for (;;) {
    auto next = nextHeader();
    if (!next) return Fail(next.error());
    if (!*next) return std::nullopt;
    if ((*next)->type == FourCC("moof")) {
      h = *next;
      break;
    }
    // frag_ serves as scratch space here and must be emptied again, since appendBox adds after
    // whatever it holds.
    for (size_t left = (*next)->size - kHeader; left > 0;) {
      frag_.resize(std::min(left, kSkipPiece));
      auto n = fill(frag_);
      if (!n) return Fail(n.error());
      if (*n < frag_.size()) {
        truncated_ = true;
        return std::nullopt;
      }
      left -= *n;
    }
    frag_.clear();
  }
  while (h) {
    auto whole = appendBox(*h, frag_, limits_.fragment, "fragment");
    if (!whole) return Fail(whole.error());
    if (!*whole) return std::nullopt;
    auto next = nextHeader();
    if (!next) return Fail(next.error());
    h = *next;
    if (h && h->type == FourCC("moof")) {
      peeked_ = h;
      break;
    }
  }
  return std::span<const uint8_t>(frag_);
}

}  // namespace nvr::fmp4
