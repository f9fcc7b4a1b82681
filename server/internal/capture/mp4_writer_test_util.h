#pragma once

// Test helpers of the segment writer and recording sink: an in-memory segment
// file and frame sequences made from the checked-in fixtures.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/segment_files.h"
#include "test/fixtures/fmp4/elementary.h"

namespace nvr::capture::testing {

// The state of one in-memory file, kept after its writer is gone.
struct MemFile {
  std::mutex mu;
  Bytes data;
  bool closed = false, removed = false;
  int failWritesFrom = -1;  // the index of the first write that fails
  // A failing write first puts this many of its bytes into the file (a torn write).
  size_t tornBytes = 0;
  bool shortWrites = false;  // a write leaves out its last byte, without an error
  bool failClose = false;
  bool noSpace = false;  // the failures above are the store's "no space" outcome
  int writes = 0;

  Bytes Data() {
    std::lock_guard l(mu);
    return data;
  }
  bool Removed() {
    std::lock_guard l(mu);
    return removed;
  }
  bool Closed() {
    std::lock_guard l(mu);
    return closed;
  }
};

class MemFileWriter final : public SegmentFile {
 public:
  explicit MemFileWriter(std::shared_ptr<MemFile> f) : f_(std::move(f)) {}
  Result<size_t> Write(std::span<const uint8_t> d) override {
    const std::span<const uint8_t> pieces[] = {d};
    return WriteGather(pieces);
  }
  Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    std::lock_guard l(f_->mu);
    Bytes d;
    for (auto piece : pieces) d.insert(d.end(), piece.begin(), piece.end());
    int n = f_->writes++;
    if (f_->failWritesFrom >= 0 && n >= f_->failWritesFrom) {
      f_->data.insert(f_->data.end(), d.begin(),
                      d.begin() + long(std::min(f_->tornBytes, d.size())));
      return Fail(f_->noSpace ? Error::Wrapping("write: no space left on device", ErrNoSpace)
                              : Error("disk on fire"));
    }
    if (f_->shortWrites && !d.empty()) d.pop_back();
    f_->data.insert(f_->data.end(), d.begin(), d.end());
    return d.size();
  }
  Result<int64_t> Close() override {
    std::lock_guard l(f_->mu);
    f_->closed = true;
    if (f_->failClose) {
      return Fail(f_->noSpace ? Error::Wrapping("sync: no space left on device", ErrNoSpace)
                              : Error("fsync: input/output error"));
    }
    return int64_t(f_->data.size());
  }
  void Remove() override {
    std::lock_guard l(f_->mu);
    f_->closed = f_->removed = true;
  }

 private:
  std::shared_ptr<MemFile> f_;
};

// Segment files that keep only their size: an hour of frames fits in memory.
class SizeOnlyFiles final : public SegmentFileStore {
 public:
  class file final : public SegmentFile {
   public:
    Result<size_t> Write(std::span<const uint8_t> d) override {
      size_ += d.size();
      return d.size();
    }
    Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
      size_t n = 0;
      for (auto p : pieces) n += p.size();
      size_ += n;
      return n;
    }
    Result<int64_t> Close() override { return int64_t(size_); }
    void Remove() override {}

   private:
    size_t size_ = 0;
  };
  Result<CreatedSegmentFile> Create(const models::UUID&, std::string_view) override {
    ++created;
    return CreatedSegmentFile{std::make_unique<file>(), "/store"};
  }
  Status DeleteAll(std::string_view) override { return Ok(); }
  int created = 0;
};

struct Stream {
  VideoParams params;
  std::vector<testfixtures::AccessUnit> aus;  // pictures only, in decode order
  std::vector<bool> keyframes;
};

// The fixture's pictures; the parameter sets of its first keyframe become params.
inline Stream LoadVideo(bool h265) {
  Stream s;
  const VideoCodecProfile* profile = GetCodecProfile(h265 ? VideoCodec::H265 : VideoCodec::H264);
  s.params.Codec = profile->Codec;
  s.params.Profile = profile;
  for (auto& au : testfixtures::AccessUnits(
           testfixtures::ReadFixture(h265 ? "h265.h265" : "h264.h264"), h265)) {
    FramePtr f = NewFrame(profile->Codec, au, 0, 0);
    if (!f->HasVideoSlice) continue;
    if (s.params.SPS.empty()) {
      s.params.VPS.assign(f->VPS.begin(), f->VPS.end());
      s.params.SPS.assign(f->SPS.begin(), f->SPS.end());
      s.params.PPS.assign(f->PPS.begin(), f->PPS.end());
    }
    s.keyframes.push_back(f->Keyframe);
    s.aus.push_back(std::move(au));
  }
  return s;
}

}  // namespace nvr::capture::testing
