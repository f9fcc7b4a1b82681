#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/fmp4/bytes.h"

// One ISO BMFF (fragmented MP4) box model shared by the segment writer, the
// live fragmenter and the archive reader: an init segment (ftyp + moov) that
// describes tracks, and fragments (moof + mdat) that carry samples.
namespace nvr::fmp4 {

struct H264 {
  Bytes sps, pps;  // NAL units with their headers, no start codes
  bool operator==(const H264&) const = default;
};
struct H265 {
  Bytes vps, sps, pps;
  bool operator==(const H265&) const = default;
};
struct Aac {
  Bytes asc;  // AudioSpecificConfig
  bool operator==(const Aac&) const = default;
};
// A sample entry we do not interpret: carried through as the whole entry box.
struct Unknown {
  uint32_t handler = 0;  // hdlr handler_type, e.g. FourCC("vide")
  Bytes sample_entry;
  bool operator==(const Unknown&) const = default;
};
using Codec = std::variant<H264, H265, Aac, Unknown>;

// trex defaults, used by readers for fields a fragment leaves out.
struct SampleDefaults {
  uint32_t description_index = 1, duration = 0, size = 0, flags = 0;
  bool operator==(const SampleDefaults&) const = default;
};

struct Track {
  uint32_t id = 0;
  uint32_t timescale = 0;
  uint16_t width = 0, height = 0;  // video only
  Codec codec;
  SampleDefaults defaults;
  bool operator==(const Track&) const = default;
};

struct Init {
  std::vector<Track> tracks;
  const Track* Find(uint32_t track_id) const;
  bool operator==(const Init&) const = default;
};

// sample_flags of a non-sync sample (sample_is_non_sync_sample).
constexpr uint32_t kNonSyncSampleFlags = 0x00010000;

// NAL units borrowed from the buffer that holds them.
using NalViews = std::span<const std::span<const uint8_t>>;

struct Sample {
  uint32_t duration = 0;   // track ticks
  int32_t pts_offset = 0;  // composition minus decode time
  bool non_sync = false;
  // Borrowed: the caller's bytes when writing, the parsed input when reading.
  std::span<const uint8_t> payload;
  // When writing a video sample: its NAL units, which go into the mdat in
  // AVCC form (each after its 4-byte big-endian length) in place of
  // `payload`, so that no one builds the prefixed copy first.
  NalViews nal_units;

  // The bytes the sample takes in the mdat.
  size_t Size() const;
};

struct TrackFragment {
  uint32_t track_id = 0;
  uint64_t base_time = 0;  // tfdt baseMediaDecodeTime
  std::vector<Sample> samples;
};

struct Fragment {
  uint32_t seq = 0;  // mfhd sequence_number
  std::vector<TrackFragment> trafs;
};

// A video track of the given codec (H264 or H265), its size read from the
// SPS; fails when the SPS does not parse.
Result<Track> NewVideoTrack(uint32_t id, uint32_t timescale, Codec codec);

// Appends ftyp + moov for the tracks, in order. Fails on a codec description
// that cannot be turned into a sample entry (an SPS or ASC that does not parse).
Status WriteInit(const Init& init, Bytes& out);

// Appends one moof + mdat: the trafs in the given order (empty ones skipped),
// their payloads in the same order in one mdat.
void WriteFragment(const Fragment& fragment, Bytes& out);

// A fragment as the pieces it is made of, in file order, so that it can go
// to a file in one gather write without its samples being copied: the moof
// and the mdat's header in `head`, each video unit's 4-byte big-endian length
// in `lengths`, and the samples' bytes where they lie. The pieces borrow from
// `head`, `lengths` and the samples of the fragment gathered.
struct GatheredFragment {
  Bytes head;
  std::vector<std::array<uint8_t, 4>> lengths;
  std::vector<std::span<const uint8_t>> pieces;

  GatheredFragment() = default;
  // A copy's pieces would still point into the original.
  GatheredFragment(const GatheredFragment&) = delete;
  GatheredFragment& operator=(const GatheredFragment&) = delete;
  GatheredFragment(GatheredFragment&&) = default;
  GatheredFragment& operator=(GatheredFragment&&) = default;

  size_t Size() const;
};

// The same bytes as WriteFragment, as pieces in `out` (its contents replaced,
// its capacity kept for the next fragment).
void GatherFragment(const Fragment& fragment, GatheredFragment& out);

// Reads the tracks of the first moov. Bounds-checked: malformed input gives
// an error, never a read outside `file`.
Result<Init> ParseInit(std::span<const uint8_t> file);

// Reads every moof (with its samples' payloads resolved inside `data`) among
// the top-level boxes of `data`; other top-level boxes are skipped, so a whole
// file may be passed. Fields a fragment leaves out come from the tracks'
// defaults. The samples' payloads borrow from `data`.
Result<std::vector<Fragment>> ParseFragments(std::span<const uint8_t> data, const Init& init);

}  // namespace nvr::fmp4
