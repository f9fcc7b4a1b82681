#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nvr::fmp4 {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t FourCC(std::string_view s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Big-endian appends and box nesting into a growable buffer. Box sizes are
// patched in the buffer when the box ends, so the output itself is written
// once, front to back.
class BoxWriter {
 public:
  explicit BoxWriter(Bytes& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { U8(uint8_t(v >> 8)), U8(uint8_t(v)); }
  void U24(uint32_t v) { U8(uint8_t(v >> 16)), U16(uint16_t(v)); }
  void U32(uint32_t v) { U16(uint16_t(v >> 16)), U16(uint16_t(v)); }
  void U64(uint64_t v) { U32(uint32_t(v >> 32)), U32(uint32_t(v)); }
  void Put(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void Tag(uint32_t fourcc) { U32(fourcc); }

  void Begin(uint32_t type) {
    open_.push_back(out_.size());
    U32(0);
    U32(type);
  }
  void BeginFull(uint32_t type, uint8_t version, uint32_t flags) {
    Begin(type);
    U32((uint32_t(version) << 24) | (flags & 0xFFFFFF));
  }
  void End() {
    size_t start = open_.back();
    open_.pop_back();
    Patch32(start, uint32_t(out_.size() - start));
  }
  size_t Pos() const { return out_.size(); }
  void Patch32(size_t at, uint32_t v) {
    out_[at] = uint8_t(v >> 24), out_[at + 1] = uint8_t(v >> 16);
    out_[at + 2] = uint8_t(v >> 8), out_[at + 3] = uint8_t(v);
  }

 private:
  Bytes& out_;
  std::vector<size_t> open_;
};

// Bounds-checked big-endian reads over a borrowed span. A read past the end
// sets a sticky failure and yields zeros; callers check ok() at their step
// boundaries.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  size_t Pos() const { return pos_; }
  size_t Left() const { return ok_ ? data_.size() - pos_ : 0; }
  std::span<const uint8_t> Data() const { return data_; }

  uint8_t U8() { return uint8_t(Take(1)); }
  uint16_t U16() { return uint16_t(Take(2)); }
  uint32_t U24() { return uint32_t(Take(3)); }
  uint32_t U32() { return uint32_t(Take(4)); }
  uint64_t U64() { return Take(8); }
  std::span<const uint8_t> Span(size_t n) {
    if (!Need(n)) return {};
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void Skip(size_t n) {
    if (Need(n)) pos_ += n;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  uint64_t Take(size_t n) {
    if (!Need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace nvr::fmp4
