#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "server/platform/codec/access_unit.h"
#include "server/platform/codec/h264.h"
#include "server/platform/codec/h265.h"
#include "server/platform/core/error.h"

namespace nvr::codec {

namespace detail {

// Decode times from picture order counts, for a constant but unknown frame
// interval: with reorder depth R and k = display index - decode index,
// DTS(n) = DTS(n-1) + (PTS(n) - DTS(n-1)) / (k + R + 1).
class PocTimeline {
 public:
  // A new SPS: forget the pictures seen so far.
  void Reset(uint32_t reorder, int64_t firstInterval, bool pocStepOne);
  // The POC of a picture from its LSB, by the wrap rule against the previous
  // reference picture; `restart` (IDR, or an IRAP that starts the stream)
  // gives MSB 0.
  int64_t Poc(uint32_t lsb, uint32_t maxLsb, bool isReference, bool restart);
  // The picture's DTS; `restart` begins a new decode numbering at this POC.
  int64_t Next(int64_t poc, bool restart, int64_t pts);
  bool Started() const { return started_; }

 private:
  uint32_t reorder_ = 0;
  int64_t firstInterval_ = 3000;
  int64_t step_ = 2;
  bool started_ = false;
  int64_t prevDts_ = 0;
  int64_t basePoc_ = 0;
  int64_t n_ = 0;
  int64_t prevRefMsb_ = 0;
  uint32_t prevRefLsb_ = 0;
};

}  // namespace detail

// Derives decode times for an H.264 stream from its picture order counts.
// Extract fails (and the caller uses DTS = PTS) without an SPS, for
// pic_order_cnt_type 1, for field coding, and for an unparsable slice header.
class H264DtsExtractor {
 public:
  Result<int64_t> Extract(NalViews nal_units, int64_t pts);

 private:
  std::array<Bytes, 32> spsBytes_;
  std::array<std::optional<H264SPS>, 32> sps_;
  std::array<std::optional<H264PPS>, 256> pps_;
  detail::PocTimeline timeline_;
};

// The same for H.265.
class H265DtsExtractor {
 public:
  Result<int64_t> Extract(NalViews nal_units, int64_t pts);

 private:
  int64_t interval_ = 3000;  // from the VPS timing, for the first unit
  std::array<Bytes, 16> spsBytes_;
  std::array<std::optional<H265SPS>, 16> sps_;
  std::array<std::optional<H265PPS>, 64> pps_;
  detail::PocTimeline timeline_;
};

}  // namespace nvr::codec
