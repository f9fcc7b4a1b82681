#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nvr::codec {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// An MSB-first reader over RBSP bytes (emulation prevention already removed).
// Reads past the end or overlong exp-Golomb codes set a sticky error flag and
// give 0, so a parser checks Ok() once after a group of reads.
class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data) {}
  explicit BitReader(Bytes&&) = delete;  // would read a destroyed temporary

  // n in 0..32.
  uint32_t U(int n);
  bool Flag() { return U(1) != 0; }
  // ue(v); more than 31 leading zeros is an error.
  uint32_t UE();
  // se(v)
  int32_t SE();
  void Skip(size_t n);
  // True while RBSP data remains before the trailing stop bit.
  bool MoreRbspData() const;

  bool Ok() const { return ok_; }
  size_t BitsLeft() const { return ok_ ? data_.size() * 8 - pos_ : 0; }
  size_t BitPos() const { return pos_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Removes emulation-prevention bytes: the 0x03 of every 00 00 03 sequence.
// At most `limit` output bytes are produced (slice headers need only the start).
Bytes Unescape(ByteView nal, size_t limit = SIZE_MAX);
// The same into `out`, up to its size; the bytes written.
size_t Unescape(ByteView nal, std::span<uint8_t> out);

}  // namespace nvr::codec
