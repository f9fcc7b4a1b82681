/*
 * Gathers the NAL units of an access unit in one block grown with realloc, then hands the block
 * over as a NalBuffer. Begin, Append and End note a unit as offset and length, because the block
 * may move while it grows. Take turns these into views once the block has its final size, and
 * gives up ownership of it.
 */
#include "server/platform/codec/access_unit.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace nvr::codec {

namespace {

constexpr size_t kMinReserve = 4096;

// Rounds up to the alignment of a ByteView, a power of two: with an alignment of 8, 13 bytes put
// the views at 16.
size_t viewsOffset(size_t bytes) {
  constexpr size_t align = alignof(ByteView);
  return (bytes + align - 1) & ~(align - 1);
}

}  // namespace

NalBuffer NalBuffer::Of(std::span<const codec::Bytes> units) {
  NalBufferBuilder b;
  for (const codec::Bytes& u : units) {
    b.Begin();
    b.Append(u);
    b.End();
  }
  return b.Take();
}

bool NalBuffer::operator==(const std::vector<codec::Bytes>& units) const {
  return std::ranges::equal(
      views_, units, [](ByteView a, const codec::Bytes& b) { return std::ranges::equal(a, b); });
}

NalBufferBuilder::~NalBufferBuilder() { std::free(data_); }

void NalBufferBuilder::reserve(size_t need) {
  if (need <= capacity_) return;
  // The first reservation of a unit guesses from the last unit; growing past
  // it doubles, which realloc often does in place.
  size_t want = std::max({need, capacity_ * 2, lastSize_ + lastSize_ / 4, kMinReserve});
  // A failed realloc leaves the old block in place, so data_ changes after the check and the
  // destructor still frees it.
  auto* p = static_cast<uint8_t*>(std::realloc(data_, want));
  if (p == nullptr) throw std::bad_alloc();
  data_ = p;
  capacity_ = want;
}

void NalBufferBuilder::Begin() {
  if (inUnit_) Drop();
  unitStart_ = size_;
  inUnit_ = true;
}

void NalBufferBuilder::Append(ByteView bytes) {
  if (bytes.empty()) return;
  reserve(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void NalBufferBuilder::End() {
  if (!inUnit_) return;
  inUnit_ = false;
  if (size_ > unitStart_) ranges_.emplace_back(unitStart_, size_ - unitStart_);
}

void NalBufferBuilder::Drop() {
  if (!inUnit_) return;
  inUnit_ = false;
  // The bytes stay in the block; the next Append overwrites them.
  size_ = unitStart_;
}

NalBuffer NalBufferBuilder::Take() {
  Drop();
  NalBuffer out;
  if (!ranges_.empty()) {
    // One block: the bytes, then their views. Trimmed (or grown) to fit first,
    // so the views point into the block kept.
    size_t at = viewsOffset(size_);
    size_t total = at + ranges_.size() * sizeof(ByteView);
    if (total != capacity_) {
      auto* p = static_cast<uint8_t*>(std::realloc(data_, total));
      if (p == nullptr) throw std::bad_alloc();
      data_ = p;
    }
    auto* views = reinterpret_cast<ByteView*>(data_ + at);
    for (size_t i = 0; i < ranges_.size(); ++i) {
      std::construct_at(views + i, data_ + ranges_[i].first, ranges_[i].second);
    }
    out.data_.reset(data_);
    out.size_ = size_;
    out.views_ = NalViews(views, ranges_.size());
    // Includes the views, so the next first reservation is at least this total and a quarter more.
    lastSize_ = total;
    data_ = nullptr;
    capacity_ = 0;
  }
  size_ = 0;
  ranges_.clear();
  return out;
}

void NalBufferBuilder::Clear() {
  inUnit_ = false;
  size_ = 0;
  ranges_.clear();
}

}  // namespace nvr::codec
