/*
 * Reads bit fields and exp-Golomb codes from a byte span, and strips the emulation-prevention
 * bytes that would garble them. UE and SE build on U and share its position and error flag: after
 * a failure they give 0 and the position stays put.
 */
#include "server/platform/codec/bits.h"

#include <algorithm>

namespace nvr::codec {

uint32_t BitReader::U(int n) {
  if (!ok_ || n < 0 || n > 32) {
    ok_ = false;
    return 0;
  }
  // Compares with the bits left instead of adding to pos_, which stays within the data, so the
  // subtraction cannot wrap.
  if (static_cast<size_t>(n) > data_.size() * 8 - pos_) {
    ok_ = false;
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
    ++pos_;
  }
  return static_cast<uint32_t>(v);
}

uint32_t BitReader::UE() {
  int zeros = 0;
  while (ok_ && U(1) == 0) {
    if (++zeros > 31) {
      ok_ = false;
      return 0;
    }
  }
  if (!ok_) return 0;
  if (zeros == 0) return 0;
  // For 00101 there are 2 zeros and the suffix 01: 3 + 1 = 4.
  uint64_t v = (uint64_t{1} << zeros) - 1 + U(zeros);
  if (v > UINT32_MAX) {
    ok_ = false;
    return 0;
  }
  return static_cast<uint32_t>(v);
}

int32_t BitReader::SE() {
  uint32_t k = UE();
  // Odd codes are positive, even ones negative or zero: 1, 2, 3 give 1, -1, 2.
  if (k & 1) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

void BitReader::Skip(size_t n) {
  if (!ok_ || n > data_.size() * 8 - pos_) {
    ok_ = false;
    return;
  }
  pos_ += n;
}

bool BitReader::MoreRbspData() const {
  if (!ok_) return false;
  size_t total = data_.size() * 8;
  if (pos_ >= total) return false;
  // Find the last set bit (the stop bit); data remains if it lies after pos_.
  size_t last = total;
  for (size_t i = data_.size(); i-- > 0;) {
    if (data_[i] != 0) {
      for (int b = 0; b < 8; ++b) {
        if (data_[i] & (1 << b)) {
          last = i * 8 + (7 - b);
          break;
        }
      }
      break;
    }
  }
  if (last == total) return false;
  return pos_ < last;
}

size_t Unescape(ByteView nal, std::span<uint8_t> out) {
  size_t n = 0;
  int zeros = 0;
  for (uint8_t b : nal) {
    if (n == out.size()) break;
    if (zeros >= 2 && b == 0x03) {
      // The count restarts, so 00 00 03 00 00 03 loses both 03 bytes.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

Bytes Unescape(ByteView nal, size_t limit) {
  Bytes out(std::min(nal.size(), limit));
  out.resize(Unescape(nal, std::span(out)));
  return out;
}

}  // namespace nvr::codec
