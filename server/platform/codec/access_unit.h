#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "server/platform/codec/bits.h"

namespace nvr::codec {

// NAL units borrowed from the buffer that holds them.
using NalViews = std::span<const ByteView>;

// Limits on what one access unit may grow to.
inline constexpr size_t kMaxAccessUnitBytes = 8 << 20;
inline constexpr size_t kMaxNalUnitsPerAccessUnit = 1024;

// The NAL units of one access unit in one buffer, back to back (no start
// codes, emulation prevention in place), with a view of each. The views live in
// the same block, after the bytes: a unit costs one allocation. Immutable once
// built; moving keeps the views valid, and there is no copy.
class NalBuffer {
 public:
  NalBuffer() = default;
  NalBuffer(NalBuffer&& o) noexcept
      : data_(std::move(o.data_)),
        size_(std::exchange(o.size_, 0)),
        views_(std::exchange(o.views_, {})) {}
  NalBuffer& operator=(NalBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    views_ = std::exchange(o.views_, {});
    return *this;
  }

  // Copies the units into one buffer (sources that do not depacketise RTP, tests).
  static NalBuffer Of(std::span<const Bytes> units);

  NalViews Units() const { return views_; }
  size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  ByteView operator[](size_t i) const { return views_[i]; }
  auto begin() const { return views_.begin(); }
  auto end() const { return views_.end(); }
  // The bytes of every unit.
  size_t ByteCount() const { return size_; }

  // Same units, byte for byte.
  bool operator==(const std::vector<codec::Bytes>& units) const;

 private:
  friend class NalBufferBuilder;
  struct freeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, freeDeleter> data_;
  size_t size_ = 0;
  NalViews views_;  // into data_, after the bytes
};

// Collects NAL units, whole or piece by piece, straight into the buffer the
// access unit will keep: a packet's payload is copied once, into its place.
// The buffer is reserved from the last unit's size and trimmed when taken
// (glibc's realloc shrinks in place and often grows in place), so a unit
// rarely moves while it grows and never keeps the slack. Reserving for the
// largest recent unit (a keyframe) would spare the growth, but the trimmed
// tails of the smaller units then split the heap into holes too small for the
// next reservation, and memory per camera rises.
class NalBufferBuilder {
 public:
  NalBufferBuilder() = default;
  NalBufferBuilder(const NalBufferBuilder&) = delete;
  NalBufferBuilder& operator=(const NalBufferBuilder&) = delete;
  ~NalBufferBuilder();

  // Starts a unit; every unit started is ended, dropped or part of a Clear.
  void Begin();
  void Append(ByteView bytes);
  // Ends the unit; an empty unit is dropped.
  void End();
  // Drops the unit begun last.
  void Drop();
  bool InUnit() const { return inUnit_; }

  size_t Units() const { return ranges_.size(); }
  // Bytes of the ended units and of the one in progress.
  size_t ByteCount() const { return size_; }

  // The ended units; the builder starts empty again.
  NalBuffer Take();
  void Clear();

 private:
  void reserve(size_t need);

  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
  size_t unitStart_ = 0;
  bool inUnit_ = false;
  std::vector<std::pair<size_t, size_t>> ranges_;  // offset, length
  size_t lastSize_ = 0;
};

}  // namespace nvr::codec
