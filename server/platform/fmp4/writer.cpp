/*
 * Serializes fragmented MP4: an init segment made of ftyp and moov, and media fragments made of a
 * moof and its mdat. Boxes are built by nesting Begin and End calls on a BoxWriter that appends to
 * the caller's buffer, so their pairing decides the structure. WriteInit walks the tracks, and
 * trak picks a sample entry by codec. A fragment leaves by one of two routes that share writeMoof
 * and eachPayloadPiece: WriteFragment copies the payload behind the headers, GatherFragment only
 * lists spans of it. Both depend on Sample::Size agreeing with the pieces really emitted.
 */
#include <algorithm>

#include "server/platform/fmp4/fmp4.h"
#include "server/platform/fmp4/params.h"

namespace nvr::fmp4 {
namespace {

constexpr uint32_t kVideoBitrate = 1'000'000;
constexpr uint32_t kAudioBitrate = 128'825;
// Three letters of five bits each, counted from a = 1: u 21, n 14 and d 4 pack to 0x55C4.
constexpr uint16_t kLanguageUnd = 0x55C4;

void matrix(BoxWriter& w) {
  // The identity transform: 0x10000 is 1.0 in 16.16, while the last element is 2.30, where 1.0 is
  // 0x40000000.
  for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) w.U32(v);
}

void btrt(BoxWriter& w, uint32_t bitrate) {
  w.Begin(FourCC("btrt"));
  w.U32(0);
  // Maximum and average get the same nominal constant; nothing is measured from the samples.
  w.U32(bitrate);
  w.U32(bitrate);
  w.End();
}

// Writes the 78 bytes common to avc1 and hvc1, which must come right after Begin and before the
// codec's own child box.
void visualEntryFields(BoxWriter& w, const Track& t) {
  w.Zeros(6);
  w.U16(1);  // data_reference_index
  w.Zeros(16);
  w.U16(t.width);
  w.U16(t.height);
  // 72 dpi in 16.16, horizontal and then vertical.
  w.U32(0x00480000);
  w.U32(0x00480000);
  w.U32(0);
  w.U16(1);  // frame_count
  w.Zeros(32);
  w.U16(0x0018);
  w.U16(0xFFFF);
}

// The length field has 16 bits, so callers first refuse units above 0xFFFF bytes, which the cast
// would truncate.
void nalWithLength(BoxWriter& w, const Bytes& nal) {
  w.U16(uint16_t(nal.size()));
  w.Put(nal);
}

Status avc1(BoxWriter& w, const Track& t, const H264& c) {
  // Bytes 1 to 3 of the SPS are copied into avcC below, hence the minimum of four.
  if (c.sps.size() < 4 || c.sps.size() > 0xFFFF || c.pps.empty() || c.pps.size() > 0xFFFF) {
    return Fail("avc1: bad parameter sets");
  }
  // Parsed before the first Begin, so a bad SPS leaves no half-open avc1 box.
  auto sps = ParseH264Sps(c.sps);
  if (!sps) return Fail(Wrap("avc1", sps.error()));
  w.Begin(FourCC("avc1"));
  visualEntryFields(w, t);
  w.Begin(FourCC("avcC"));
  w.U8(1);
  w.U8(c.sps[1]);
  w.U8(c.sps[2]);
  w.U8(c.sps[3]);
  w.U8(0xFF);  // 4-byte NAL lengths
  w.U8(0xE1);  // one SPS
  nalWithLength(w, c.sps);
  w.U8(1);
  nalWithLength(w, c.pps);
  uint8_t profile = c.sps[1];
  // These profiles add chroma format and bit depths to avcC. The upper bits are reserved ones:
  // 4:2:0 at 8 bits gives 0xFD, 0xF8, 0xF8. The final zero says that no SPS extensions follow.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    w.U8(uint8_t(0xFC | sps->chroma_format_idc));
    w.U8(uint8_t(0xF8 | ((sps->bit_depth_luma - 8) & 7)));
    w.U8(uint8_t(0xF8 | ((sps->bit_depth_chroma - 8) & 7)));
    w.U8(0);
  }
  w.End();
  btrt(w, kVideoBitrate);
  w.End();
  return Ok();
}

Status hvc1(BoxWriter& w, const Track& t, const H265& c) {
  for (const Bytes* nal : {&c.vps, &c.sps, &c.pps}) {
    if (nal->empty() || nal->size() > 0xFFFF) return Fail("hvc1: bad parameter sets");
  }
  auto sps = ParseH265Sps(c.sps);
  if (!sps) return Fail(Wrap("hvc1", sps.error()));
  w.Begin(FourCC("hvc1"));
  visualEntryFields(w, t);
  w.Begin(FourCC("hvcC"));
  w.U8(1);
  w.U8(sps->profile_space_tier_idc);
  w.U32(sps->compatibility_flags);
  w.Put(sps->constraint_flags);
  w.U8(sps->level_idc);
  w.U16(0xF000);  // min_spatial_segmentation_idc 0
  w.U8(0xFC);     // parallelismType 0
  w.U8(uint8_t(0xFC | sps->chroma_format_idc));
  w.U8(uint8_t(0xF8 | ((sps->bit_depth_luma - 8) & 7)));
  w.U8(uint8_t(0xF8 | ((sps->bit_depth_chroma - 8) & 7)));
  w.U16(0);  // avgFrameRate
  // One nested temporal layer gives 8 + 4 + 3 = 0x0F; the low 3 means four-byte NAL lengths, which
  // Sample::Size counts on.
  w.U8(uint8_t(((sps->num_temporal_layers & 7) << 3) | (sps->temporal_id_nested ? 4 : 0) | 3));
  w.U8(3);
  // The keys are the HEVC NAL unit types of VPS, SPS and PPS; each array holds a single unit.
  const std::pair<uint8_t, const Bytes*> arrays[] = {{32, &c.vps}, {33, &c.sps}, {34, &c.pps}};
  for (auto [type, nal] : arrays) {
    w.U8(0x80 | type);  // array_completeness 1
    w.U16(1);
    nalWithLength(w, *nal);
  }
  w.End();
  btrt(w, kVideoBitrate);
  w.End();
  return Ok();
}

// Descriptor header with the 4-byte length form, the most widely accepted.
void descriptor(BoxWriter& w, uint8_t tag, uint32_t length) {
  // Seven bits go in each byte, with the high bit set on all but the last: length 300 becomes 80
  // 80 82 2C. Tag and length thus take 5 bytes whatever the value, which the sums in mp4a rely on.
  w.U8(tag);
  w.U8(uint8_t(0x80 | ((length >> 21) & 0x7F)));
  w.U8(uint8_t(0x80 | ((length >> 14) & 0x7F)));
  w.U8(uint8_t(0x80 | ((length >> 7) & 0x7F)));
  w.U8(uint8_t(length & 0x7F));
}

Status mp4a(BoxWriter& w, const Aac& c) {
  auto cfg = ParseAudioSpecificConfig(c.asc);
  if (!cfg) return Fail(Wrap("mp4a", cfg.error()));
  if (c.asc.size() > 0xFFFF) return Fail("mp4a: audio specific config too long");
  // Configuration 7 means eight channels; 1 to 6 equal their channel count.
  uint16_t channels = cfg->channel_config == 7 ? 8 : uint16_t(cfg->channel_config);
  if (channels == 0) channels = 2;  // layout in a PCE: players read it from the ASC
  w.Begin(FourCC("mp4a"));
  w.Zeros(6);
  w.U16(1);
  w.Zeros(8);
  w.U16(channels);
  w.U16(16);
  w.U16(0);
  w.U16(0);
  // A 16.16 field: 88.2 and 96 kHz do not fit, players take the rate from the ASC.
  w.U32(cfg->sample_rate > 65535 ? 0 : cfg->sample_rate << 16);
  w.BeginFull(FourCC("esds"), 0, 0);
  // Sizes are summed from the innermost descriptor outwards because each header precedes its
  // contents. A two-byte ASC gives dsi 7, dcd 20, sl 6 and an outer length of 3 + 25 + 6 = 34. A
  // field added below must be added to these sums too.
  uint32_t dsi = 5 + uint32_t(c.asc.size());
  uint32_t dcd = 13 + dsi;
  uint32_t sl = 5 + 1;
  descriptor(w, 3, 3 + (5 + dcd) + sl);
  w.U16(0);  // ES_ID
  w.U8(0);
  descriptor(w, 4, dcd);
  w.U8(0x40);  // MPEG-4 audio
  w.U8(0x15);  // audio stream
  w.U24(0);
  w.U32(kAudioBitrate);
  w.U32(kAudioBitrate);
  descriptor(w, 5, uint32_t(c.asc.size()));
  w.Put(c.asc);
  descriptor(w, 6, 1);
  w.U8(2);
  w.End();
  btrt(w, kAudioBitrate);
  w.End();
  return Ok();
}

// An Unknown codec brings its own handler, so a passed-through audio track is still treated as
// sound by trak.
uint32_t handlerOf(const Codec& codec) {
  if (std::holds_alternative<Aac>(codec)) return FourCC("soun");
  if (auto* u = std::get_if<Unknown>(&codec)) return u->handler;
  return FourCC("vide");
}

Status sampleEntry(BoxWriter& w, const Track& t) {
  return std::visit(
      [&](const auto& c) -> Status {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, H264>) return avc1(w, t, c);
        if constexpr (std::is_same_v<C, H265>) return hvc1(w, t, c);
        if constexpr (std::is_same_v<C, Aac>) return mp4a(w, c);
        if constexpr (std::is_same_v<C, Unknown>) {
          // Copied verbatim with no Begin around it, so the bytes must already form a complete
          // box.
          w.Put(c.sample_entry);
          return Ok();
        }
      },
      t.codec);
}

// A failed sample entry returns with boxes still open; WriteInit then cuts the buffer back, so the
// partial output is dropped.
Status trak(BoxWriter& w, const Track& t) {
  uint32_t handler = handlerOf(t.codec);
  bool sound = handler == FourCC("soun");
  w.Begin(FourCC("trak"));
  w.BeginFull(FourCC("tkhd"), 0, 3);
  w.U32(0);
  w.U32(0);
  w.U32(t.id);
  w.U32(0);
  w.U32(0);  // duration
  w.Zeros(8);
  w.U16(0);              // layer
  w.U16(sound ? 1 : 0);  // audio tracks are alternatives of each other
  // Volume in 8.8: 0x0100 is full volume, and tracks without sound get 0.
  w.U16(sound ? 0x0100 : 0);
  w.U16(0);
  matrix(w);
  w.U32(uint32_t(t.width) << 16);
  w.U32(uint32_t(t.height) << 16);
  w.End();

  w.Begin(FourCC("mdia"));
  w.BeginFull(FourCC("mdhd"), 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(t.timescale);
  w.U32(0);
  w.U16(kLanguageUnd);
  w.U16(0);
  w.End();
  w.BeginFull(FourCC("hdlr"), 0, 0);
  w.U32(0);
  w.Tag(handler);
  w.Zeros(12);
  std::string_view name = sound ? "SoundHandler" : "VideoHandler";
  w.Put(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  // The view's size leaves out the terminator, which the name field needs.
  w.U8(0);
  w.End();

  w.Begin(FourCC("minf"));
  if (sound) {
    w.BeginFull(FourCC("smhd"), 0, 0);
    w.U32(0);
  } else {
    w.BeginFull(FourCC("vmhd"), 0, 1);
    w.Zeros(8);
  }
  w.End();
  w.Begin(FourCC("dinf"));
  w.BeginFull(FourCC("dref"), 0, 0);
  w.U32(1);
  w.BeginFull(FourCC("url "), 0, 1);  // self-contained
  w.End();
  w.End();
  w.End();

  w.Begin(FourCC("stbl"));
  w.BeginFull(FourCC("stsd"), 0, 0);
  w.U32(1);
  if (auto st = sampleEntry(w, t); !st) return st;
  w.End();
  // Empty sample tables: the samples live in the fragments.
  for (const char* box : {"stts", "stsc", "stsz", "stco"}) {
    w.BeginFull(FourCC(box), 0, 0);
    // stsz has one field more than the other three. Going through string_view compares characters,
    // not pointers.
    if (box == std::string_view("stsz")) w.U32(0);  // sample_size, before sample_count
    w.U32(0);
    w.End();
  }
  w.End();  // stbl
  w.End();  // minf
  w.End();  // mdia
  w.End();  // trak
  return Ok();
}

}  // namespace

size_t Sample::Size() const {
  if (nal_units.empty()) return payload.size();
  size_t n = 0;
  // Each unit follows a four-byte length in the mdat: units of 10 and 20 bytes make 38.
  for (auto nal : nal_units) n += 4 + nal.size();
  return n;
}

// Takes the picture size from the SPS, so an unparsable one is refused here, before WriteInit sees
// the track.
Result<Track> NewVideoTrack(uint32_t id, uint32_t timescale, Codec codec) {
  Track t{.id = id, .timescale = timescale};
  if (auto* h264 = std::get_if<H264>(&codec)) {
    auto sps = ParseH264Sps(h264->sps);
    if (!sps) return Fail(sps.error());
    t.width = sps->width, t.height = sps->height;
  } else if (auto* h265 = std::get_if<H265>(&codec)) {
    auto sps = ParseH265Sps(h265->sps);
    if (!sps) return Fail(sps.error());
    t.width = sps->width, t.height = sps->height;
  } else {
    return Fail("not a video codec");
  }
  // Moved last, because h264 and h265 point into `codec` until here.
  t.codec = std::move(codec);
  return t;
}

// The result points into `tracks` and is valid only while that element stays in place. The first
// match wins; an unknown id gives null.
const Track* Init::Find(uint32_t track_id) const {
  for (const Track& t : tracks) {
    if (t.id == track_id) return &t;
  }
  return nullptr;
}

// Appends to `out` and keeps what was there before; on failure `out` returns to its earlier
// length.
Status WriteInit(const Init& init, Bytes& out) {
  size_t start = out.size();
  BoxWriter w(out);
  w.Begin(FourCC("ftyp"));
  w.Tag(FourCC("mp42"));
  w.U32(1);
  for (const char* brand : {"mp41", "mp42", "isom", "hlsf"}) w.Tag(FourCC(brand));
  w.End();

  w.Begin(FourCC("moov"));
  w.BeginFull(FourCC("mvhd"), 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(1000);
  w.U32(0);
  w.U32(0x00010000);
  w.U16(0x0100);
  w.Zeros(10);
  matrix(w);
  w.Zeros(24);
  // All ones as next_track_ID, so no free id has to be worked out from the tracks.
  w.U32(0xFFFFFFFF);
  w.End();
  for (const Track& t : init.tracks) {
    if (auto st = trak(w, t); !st) {
      out.resize(start);
      return Fail(Wrap(fmt::format("track {}", t.id), st.error()));
    }
  }
  // mvex announces fragments. Each track gets a trex, whose defaults apply where a trun leaves a
  // field out.
  w.Begin(FourCC("mvex"));
  for (const Track& t : init.tracks) {
    w.BeginFull(FourCC("trex"), 0, 0);
    w.U32(t.id);
    w.U32(t.defaults.description_index);
    w.U32(t.defaults.duration);
    w.U32(t.defaults.size);
    w.U32(t.defaults.flags);
    w.End();
  }
  w.End();
  w.End();  // moov
  return Ok();
}

namespace {

size_t payloadBytesOf(const Fragment& fragment) {
  size_t n = 0;
  for (const TrackFragment& tf : fragment.trafs) {
    for (const Sample& s : tf.samples) n += s.Size();
  }
  return n;
}

// Appends the moof and the mdat's header; the payloads follow them.
void writeMoof(const Fragment& fragment, size_t payloadBytes, Bytes& out) {
  size_t moofStart = out.size();
  BoxWriter w(out);
  std::vector<size_t> dataOffsetAt;
  w.Begin(FourCC("moof"));
  w.BeginFull(FourCC("mfhd"), 0, 0);
  w.U32(fragment.seq);
  w.End();
  for (const TrackFragment& tf : fragment.trafs) {
    // Skipped here and in the patch loop below alike; otherwise `run` would no longer match
    // dataOffsetAt.
    if (tf.samples.empty()) continue;
    bool anyNonSync = std::ranges::any_of(tf.samples, &Sample::non_sync);
    bool anyOffset = std::ranges::any_of(tf.samples, [](const Sample& s) { return s.pts_offset; });
    // Data offset, then duration and size per sample. Columns of a trun are all or nothing, so one
    // non-sync sample adds a flags field to every sample; with none, the trex default applies.
    uint32_t flags = 0x000001 | 0x000100 | 0x000200;
    if (anyNonSync) flags |= 0x000400;
    if (anyOffset) flags |= 0x000800;
    w.Begin(FourCC("traf"));
    w.BeginFull(FourCC("tfhd"), 0, 0x020000);  // default-base-is-moof
    w.U32(tf.track_id);
    w.End();
    w.BeginFull(FourCC("tfdt"), 1, 0);
    w.U64(tf.base_time);
    w.End();
    w.BeginFull(FourCC("trun"), 1, flags);
    w.U32(uint32_t(tf.samples.size()));
    dataOffsetAt.push_back(w.Pos());
    w.U32(0);  // data_offset, patched once the moof size is known
    for (const Sample& s : tf.samples) {
      w.U32(s.duration);
      w.U32(uint32_t(s.Size()));
      if (anyNonSync) w.U32(s.non_sync ? kNonSyncSampleFlags : 0);
      // Version 1 of trun reads this as signed: -512 is stored as 0xFFFFFE00.
      if (anyOffset) w.U32(uint32_t(s.pts_offset));
    }
    w.End();
    w.End();
  }
  w.End();  // moof

  // The 8 is the mdat header. With a moof of 200 bytes and tracks of 1000 and 300 payload bytes,
  // the offsets are 208 and 1208.
  size_t dataStart = out.size() - moofStart + 8;  // first payload, from the moof start
  size_t run = 0;
  for (const TrackFragment& tf : fragment.trafs) {
    if (tf.samples.empty()) continue;
    w.Patch32(dataOffsetAt[run++], uint32_t(dataStart));
    for (const Sample& s : tf.samples) dataStart += s.Size();
  }
  // Written without Begin and End because the payload comes later, or in GatherFragment stays out
  // of this buffer; payloadBytes must therefore match it exactly.
  w.U32(uint32_t(8 + payloadBytes));
  w.Tag(FourCC("mdat"));
}

std::array<uint8_t, 4> bigEndian32(uint32_t n) {
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// Hands the mdat's payload to `put` piece by piece, in file order: a video
// sample's units each after their length, handed to `putLength`.
template <class PutLength, class Put>
void eachPayloadPiece(const Fragment& fragment, PutLength&& putLength, Put&& put) {
  // This order must stay that of the patch loop in writeMoof, or the data offsets would point at
  // the wrong samples.
  for (const TrackFragment& tf : fragment.trafs) {
    for (const Sample& s : tf.samples) {
      if (s.nal_units.empty()) {
        put(s.payload);
        continue;
      }
      for (auto nal : s.nal_units) {
        putLength(uint32_t(nal.size()));
        put(nal);
      }
    }
  }
}

size_t samplesOf(const Fragment& fragment) {
  size_t n = 0;
  for (const TrackFragment& tf : fragment.trafs) n += tf.samples.size();
  return n;
}

}  // namespace

void WriteFragment(const Fragment& fragment, Bytes& out) {
  size_t payloadBytes = payloadBytesOf(fragment);
  // An estimate that spares reallocations: the fixed headers of one track take 96 bytes, and a
  // sample at most four 32-bit fields.
  out.reserve(out.size() + 128 + samplesOf(fragment) * 16 + payloadBytes);
  writeMoof(fragment, payloadBytes, out);
  eachPayloadPiece(
      fragment,
      [&](uint32_t length) {
        auto b = bigEndian32(length);
        out.insert(out.end(), b.begin(), b.end());
      },
      [&](std::span<const uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
}

size_t GatheredFragment::Size() const {
  size_t n = 0;
  for (auto piece : pieces) n += piece.size();
  return n;
}

// The pieces alias both the sample data and `out` itself, so both must stay unchanged while the
// pieces are in use.
void GatherFragment(const Fragment& fragment, GatheredFragment& out) {
  out.head.clear();
  out.lengths.clear();
  out.pieces.clear();
  size_t units = 0, payloads = 0;
  for (const TrackFragment& tf : fragment.trafs) {
    for (const Sample& s : tf.samples) {
      units += s.nal_units.size();
      payloads += s.nal_units.empty() ? 1 : s.nal_units.size();
    }
  }
  // Sized up front: the pieces point into `lengths`, which must not move.
  out.lengths.reserve(units);
  // The head, a length per unit, and the payloads: one sample of two units plus one plain sample
  // gives 1 + 2 + 3 = 6.
  out.pieces.reserve(1 + units + payloads);
  out.head.reserve(128 + samplesOf(fragment) * 16);
  writeMoof(fragment, payloadBytesOf(fragment), out.head);
  // Taken only after writeMoof, once head has stopped growing; an earlier span could dangle.
  out.pieces.push_back(out.head);
  eachPayloadPiece(
      fragment,
      [&](uint32_t length) { out.pieces.push_back(out.lengths.emplace_back(bigEndian32(length))); },
      [&](std::span<const uint8_t> piece) {
        // An empty piece would only cost an entry of the gather list.
        if (!piece.empty()) out.pieces.push_back(piece);
      });
}

}  // namespace nvr::fmp4
