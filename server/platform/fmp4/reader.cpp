/*
 * Parses MP4 boxes held in memory, in two stages. ParseInit finds the moov and builds the tracks
 * with their codec settings and sample defaults; ParseFragments then needs that result to resolve
 * the track ids and defaults of each moof. Both descend through BoxWalker, which bounds every box
 * by the span that encloses it. Codec settings are copied out, while sample payloads are spans
 * into the caller's data, so that data must outlive the fragments.
 */
#include <optional>

#include "server/platform/fmp4/fmp4.h"

namespace nvr::fmp4 {
namespace {

// Bytes outside printable ASCII show as '?', so a damaged type cannot put control characters into
// an error message.
std::string typeText(uint32_t type) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = char(type >> (24 - 8 * i));
    if (c >= 0x20 && c < 0x7F) s[size_t(i)] = c;
  }
  return s;
}

struct Box {
  uint32_t type = 0;
  size_t offset = 0;  // of the box header within the walked span
  std::span<const uint8_t> whole, body;
};

// Walks the boxes of one level. 64-bit and to-the-end sizes are refused:
// our files never have them, and half-supporting them is how readers overrun.
class BoxWalker {
 public:
  explicit BoxWalker(std::span<const uint8_t> data) : data_(data) {}

  // Gives none only when the boxes fill the span exactly; 1 to 7 bytes left over are an error. On
  // failure pos_ stays where it was, and it never passes the end of the data.
  Result<std::optional<Box>> Next() {
    if (pos_ == data_.size()) return std::nullopt;
    if (data_.size() - pos_ < 8) return Fail("truncated box header");
    ByteReader r(data_.subspan(pos_));
    uint32_t size = r.U32();
    uint32_t type = r.U32();
    if (size == 1) return Fail(fmt::format("box '{}': 64-bit size not supported", typeText(type)));
    if (size == 0) return Fail(fmt::format("box '{}': size to end not supported", typeText(type)));
    if (size < 8) return Fail(fmt::format("box '{}': size {} too small", typeText(type), size));
    // Compared with the bytes left, not by adding to pos_, so a large size cannot overflow: at 60
    // of 100 bytes, a size of 48 fails against 40.
    if (size > data_.size() - pos_) return Fail(fmt::format("box '{}' truncated", typeText(type)));
    Box b{type, pos_, data_.subspan(pos_, size), data_.subspan(pos_ + 8, size - 8)};
    pos_ += size;
    return b;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Calls fn for every child box of `body`; fn returns Status.
template <class Fn>
Status eachChild(std::span<const uint8_t> body, Fn&& fn) {
  BoxWalker walk(body);
  for (;;) {
    auto next = walk.Next();
    if (!next) return Fail(next.error());
    if (!*next) return Ok();
    if (auto st = fn(**next); !st) return st;
  }
}

// The walk goes on after a match, so a malformed later sibling still fails through `st`. Callers
// must check `st` before using the result, because a box may have been found before the error.
std::optional<Box> firstChild(std::span<const uint8_t> body, uint32_t type, Status& st) {
  std::optional<Box> found;
  st = eachChild(body, [&](const Box& b) -> Status {
    if (!found && b.type == type) found = b;
    return Ok();
  });
  return found;
}

std::unexpected<Error> truncated(std::string_view what) {
  return Fail(fmt::format("{}: truncated", what));
}

// Reads a 16-bit length and that many bytes, and copies them so that the codec settings do not
// depend on the input buffer.
Result<Bytes> lengthPrefixed(ByteReader& r) {
  uint16_t n = r.U16();
  auto s = r.Span(n);
  if (!r.ok()) return Fail("truncated parameter set");
  return Bytes(s.begin(), s.end());
}

Result<H264> parseAvcC(std::span<const uint8_t> body) {
  ByteReader r(body);
  // Five fixed bytes come before the SPS count, which sits in the low five bits of the sixth.
  r.Skip(5);
  H264 c;
  unsigned sps = r.U8() & 0x1F;
  for (unsigned i = 0; i < sps; ++i) {
    auto nal = lengthPrefixed(r);
    if (!nal) return Fail(Wrap("avcC", nal.error()));
    // Only the first set is kept, but the others must still be read to reach the PPS count behind
    // them.
    if (i == 0) c.sps = std::move(*nal);
  }
  unsigned pps = r.U8();
  for (unsigned i = 0; i < pps; ++i) {
    auto nal = lengthPrefixed(r);
    if (!nal) return Fail(Wrap("avcC", nal.error()));
    if (i == 0) c.pps = std::move(*nal);
  }
  if (!r.ok()) return truncated("avcC");
  return c;
}

Result<H265> parseHvcC(std::span<const uint8_t> body) {
  ByteReader r(body);
  // The fixed part of the record is 22 bytes; the number of NAL unit arrays follows it.
  r.Skip(22);
  H265 c;
  unsigned arrays = r.U8();
  for (unsigned a = 0; a < arrays && r.ok(); ++a) {
    unsigned type = r.U8() & 0x3F;
    unsigned count = r.U16();
    for (unsigned i = 0; i < count; ++i) {
      auto nal = lengthPrefixed(r);
      if (!nal) return Fail(Wrap("hvcC", nal.error()));
      // Types 32, 33 and 34 are VPS, SPS and PPS. The first non-empty unit of each fills its slot;
      // repeats and other types, such as SEI, are read past.
      Bytes* slot = type == 32 ? &c.vps : type == 33 ? &c.sps : type == 34 ? &c.pps : nullptr;
      if (slot != nullptr && slot->empty()) *slot = std::move(*nal);
    }
  }
  if (!r.ok()) return truncated("hvcC");
  return c;
}

// Seven bits per byte, high bit set while more follow, at most four bytes: 0x81 0x00 gives (1 <<
// 7) | 0 = 128, and the padded form 0x80 0x80 0x80 0x22 gives 34.
uint32_t descriptorLength(ByteReader& r) {
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = r.U8();
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return len;
}

// The DecoderSpecificInfo of an esds, or none.
Result<std::optional<Bytes>> parseEsds(std::span<const uint8_t> body) {
  ByteReader r(body);
  r.Skip(4);  // version and flags
  // Tag 3 is the ES descriptor that wraps the rest. Another tag counts as no config rather than as
  // an error.
  if (r.U8() != 3) return std::nullopt;
  ByteReader es(r.Span(descriptorLength(r)));
  if (!r.ok()) return truncated("esds");
  // The stream id comes first, then a flags byte that tells which optional fields precede the
  // nested descriptors: a two-byte stream dependency, a URL with its own length byte, and a
  // two-byte clock reference.
  es.Skip(2);
  uint8_t flags = es.U8();
  if (flags & 0x80) es.Skip(2);
  if (flags & 0x40) es.Skip(es.U8());
  if (flags & 0x20) es.Skip(2);
  while (es.ok() && es.Left() > 0) {
    uint8_t tag = es.U8();
    auto d = es.Span(descriptorLength(es));
    if (!es.ok()) return truncated("esds");
    if (tag != 4) continue;
    ByteReader dcd(d);
    // Tag 4 is the decoder config: 13 fixed bytes, then nested descriptors, where tag 5 holds the
    // AudioSpecificConfig.
    dcd.Skip(13);
    while (dcd.ok() && dcd.Left() > 0) {
      uint8_t t = dcd.U8();
      auto info = dcd.Span(descriptorLength(dcd));
      if (!dcd.ok()) return truncated("esds");
      if (t == 5) return Bytes(info.begin(), info.end());
    }
  }
  if (!es.ok()) return truncated("esds");
  return std::nullopt;
}

constexpr size_t kVisualEntryFields = 78;
constexpr size_t kAudioEntryFields = 28;

// Picks the config box to look for by entry type, skips the fixed fields and parses that box. An
// entry of another type, or one without its config, comes back as Unknown with all its bytes,
// header included, so it is kept rather than refused.
Result<Codec> parseSampleEntry(const Box& entry, uint32_t handler) {
  Codec unknown = Unknown{handler, Bytes(entry.whole.begin(), entry.whole.end())};
  size_t fields = 0;
  uint32_t config = 0;
  switch (entry.type) {
    case FourCC("avc1"):
    case FourCC("avc3"):
      fields = kVisualEntryFields, config = FourCC("avcC");
      break;
    case FourCC("hvc1"):
    case FourCC("hev1"):
      fields = kVisualEntryFields, config = FourCC("hvcC");
      break;
    case FourCC("mp4a"): {
      fields = kAudioEntryFields, config = FourCC("esds");
      ByteReader r(entry.body);
      r.Skip(8);
      uint16_t version = r.U16();  // QuickTime sound entry versions add fields
      // The config box is searched for after the fixed fields, so their length must be exact:
      // version 1 gives 28 + 16 = 44 bytes, version 2 gives 28 + 36 = 64.
      fields += version == 1 ? 16 : version == 2 ? 36 : 0;
      break;
    }
    default:
      return unknown;
  }
  if (entry.body.size() < fields) return truncated(typeText(entry.type));
  Status st;
  auto cfg = firstChild(entry.body.subspan(fields), config, st);
  if (!st) return Fail(Wrap(typeText(entry.type), st.error()));
  if (!cfg) return unknown;
  if (config == FourCC("avcC")) {
    auto c = parseAvcC(cfg->body);
    if (!c) return Fail(c.error());
    return Codec(std::move(*c));
  }
  if (config == FourCC("hvcC")) {
    auto c = parseHvcC(cfg->body);
    if (!c) return Fail(c.error());
    return Codec(std::move(*c));
  }
  auto asc = parseEsds(cfg->body);
  if (!asc) return Fail(asc.error());
  if (!*asc) return unknown;
  return Codec(Aac{std::move(**asc)});
}

// Fills one track from tkhd and from mdhd, hdlr and minf inside mdia. The three flags record what
// was seen, since a child that is absent raises no error during the walk.
Result<Track> parseTrak(std::span<const uint8_t> body) {
  Track t;
  bool haveTkhd = false, haveMdhd = false, haveEntry = false;
  uint32_t handler = 0;
  Status st = eachChild(body, [&](const Box& b) -> Status {
    if (b.type == FourCC("tkhd")) {
      ByteReader r(b.body);
      uint8_t version = r.U8();
      // Skips the rest of the version and flags and the two timestamps, which take 8 bytes each in
      // version 1 and 4 each in version 0.
      r.Skip(3 + (version == 1 ? 16 : 8));
      t.id = r.U32();
      r.Skip(4 + (version == 1 ? 8 : 4) + 8 + 8 + 36);
      // Width and height are 16.16 fixed point, so the shift keeps whole pixels: 0x07800000 gives
      // 1920.
      t.width = uint16_t(r.U32() >> 16);
      t.height = uint16_t(r.U32() >> 16);
      if (!r.ok()) return truncated("tkhd");
      haveTkhd = true;
      return Ok();
    }
    if (b.type != FourCC("mdia")) return Ok();
    return eachChild(b.body, [&](const Box& m) -> Status {
      ByteReader r(m.body);
      if (m.type == FourCC("mdhd")) {
        uint8_t version = r.U8();
        r.Skip(3 + (version == 1 ? 16 : 8));
        t.timescale = r.U32();
        if (!r.ok()) return truncated("mdhd");
        haveMdhd = true;
      } else if (m.type == FourCC("hdlr")) {
        r.Skip(8);
        handler = r.U32();
        if (!r.ok()) return truncated("hdlr");
      } else if (m.type == FourCC("minf")) {
        Status inner;
        auto stbl = firstChild(m.body, FourCC("stbl"), inner);
        if (!inner) return inner;
        if (!stbl) return Ok();
        auto stsd = firstChild(stbl->body, FourCC("stsd"), inner);
        if (!inner) return inner;
        if (!stsd || stsd->body.size() < 8) return Fail("trak without sample description");
        // The first 8 bytes are version, flags and the entry count. Only the first entry is
        // parsed, so further sample descriptions do not reach the track.
        BoxWalker entries(stsd->body.subspan(8));
        auto entry = entries.Next();
        if (!entry) return Fail(Wrap("stsd", entry.error()));
        if (!*entry) return Fail("stsd without entries");
        // The handler comes before minf in every writer we know of.
        auto codec = parseSampleEntry(**entry, handler);
        if (!codec) return Fail(codec.error());
        t.codec = std::move(*codec);
        haveEntry = true;
      }
      return Ok();
    });
  });
  if (!st) return Fail(st.error());
  if (!haveTkhd || !haveMdhd || !haveEntry) return Fail("incomplete trak");
  return t;
}

}  // namespace

Result<Init> ParseInit(std::span<const uint8_t> file) {
  BoxWalker top(file);
  for (;;) {
    auto next = top.Next();
    if (!next) return Fail(Wrap("parse init", next.error()));
    if (!*next) return Fail("parse init: no moov box");
    // Boxes before moov are passed over, and what follows it is not examined because the function
    // returns from here.
    if ((*next)->type != FourCC("moov")) continue;
    Init init;
    // Defaults are gathered first and matched to tracks after the walk, so an mvex may stand
    // before the trak boxes. If two trex boxes name one track, the later wins.
    std::vector<std::pair<uint32_t, SampleDefaults>> trex;
    Status st = eachChild((*next)->body, [&](const Box& b) -> Status {
      if (b.type == FourCC("trak")) {
        auto t = parseTrak(b.body);
        if (!t) return Fail(Wrap("trak", t.error()));
        init.tracks.push_back(std::move(*t));
      } else if (b.type == FourCC("mvex")) {
        return eachChild(b.body, [&](const Box& x) -> Status {
          if (x.type != FourCC("trex")) return Ok();
          ByteReader r(x.body);
          r.Skip(4);
          uint32_t id = r.U32();
          SampleDefaults d{r.U32(), r.U32(), r.U32(), r.U32()};
          if (!r.ok()) return truncated("trex");
          trex.emplace_back(id, d);
          return Ok();
        });
      }
      return Ok();
    });
    if (!st) return Fail(Wrap("parse init", st.error()));
    for (auto& [id, d] : trex) {
      for (Track& t : init.tracks) {
        if (t.id == id) t.defaults = d;
      }
    }
    return init;
  }
}

namespace {

struct TfhdFields {
  uint32_t flags = 0;
  uint64_t base_data_offset = 0;
  const Track* track = nullptr;
  SampleDefaults d;
};

// Starts from the track's trex defaults and lets each field present in the box replace its own.
// The optional fields have to be read in this order, as their positions depend on which earlier
// ones exist.
Result<TfhdFields> parseTfhd(std::span<const uint8_t> body, const Init& init) {
  ByteReader r(body);
  TfhdFields f;
  f.flags = r.U32() & 0xFFFFFF;
  uint32_t id = r.U32();
  if (!r.ok()) return truncated("tfhd");
  f.track = init.Find(id);
  if (f.track == nullptr) return Fail(fmt::format("fragment of unknown track {}", id));
  f.d = f.track->defaults;
  if (f.flags & 0x01) f.base_data_offset = r.U64();
  if (f.flags & 0x02) f.d.description_index = r.U32();
  if (f.flags & 0x08) f.d.duration = r.U32();
  if (f.flags & 0x10) f.d.size = r.U32();
  if (f.flags & 0x20) f.d.flags = r.U32();
  if (!r.ok()) return truncated("tfhd");
  return f;
}

// One trun's samples appended to `out`; `dataPos` is where its data starts
// unless the run gives an offset, and ends after its data. `sampleBudget` is
// what is left of the input's sample allowance: a sound input spends at least
// one byte (of payload) per sample, so no input holds more samples than bytes,
// and hostile runs of empty samples cannot make the work outgrow the input.
Status parseTrun(std::span<const uint8_t> body, std::span<const uint8_t> data, uint64_t base,
                 const SampleDefaults& d, uint64_t& dataPos, size_t& sampleBudget,
                 std::vector<Sample>& out) {
  ByteReader r(body);
  uint32_t vf = r.U32();
  uint8_t version = uint8_t(vf >> 24);
  uint32_t flags = vf & 0xFFFFFF;
  uint32_t count = r.U32();
  // The offset is signed. A negative one wraps in unsigned arithmetic and lands on base minus its
  // amount; a result outside the data is refused at the first sample.
  if (flags & 0x01) dataPos = base + uint64_t(int64_t(int32_t(r.U32())));
  uint32_t firstFlags = 0;
  bool hasFirstFlags = flags & 0x04;
  if (hasFirstFlags) firstFlags = r.U32();
  if (!r.ok()) return truncated("trun");
  // Four bytes for each per-sample field present: flags 0xB00 mean duration, size and composition
  // offset, so 12 bytes, and 10 samples need 120. The count is tested against the bytes left
  // before the loop runs.
  size_t perSample = 4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) +
                          ((flags & 0x800) != 0));
  if (perSample != 0 && uint64_t(count) * perSample > r.Left()) return truncated("trun");
  if (count > sampleBudget) return Fail("trun: implausible sample count");
  sampleBudget -= count;
  // Grown by push_back, not reserved run by run: an exact reserve per run
  // would copy every earlier sample again for each of thousands of runs.
  for (uint32_t i = 0; i < count; ++i) {
    Sample s;
    s.duration = (flags & 0x100) ? r.U32() : d.duration;
    uint32_t size = (flags & 0x200) ? r.U32() : d.size;
    uint32_t sampleFlags = (flags & 0x400) ? r.U32() : d.flags;
    // Overrides the first sample's flags even when the run carries flags per sample; that field
    // was read above all the same, which keeps the reader in step.
    if (i == 0 && hasFirstFlags) sampleFlags = firstFlags;
    if (flags & 0x800) {
      uint32_t raw = r.U32();
      // Version 0 offsets are unsigned and are capped to fit the signed field; later versions are
      // signed already.
      s.pts_offset = version == 0 ? int32_t(std::min<uint32_t>(raw, INT32_MAX)) : int32_t(raw);
    }
    if (!r.ok()) return truncated("trun");
    // The first test keeps the subtraction in the second from wrapping. Once both pass, dataPos +
    // size is at most the data size, so the cast below loses nothing.
    if (dataPos > data.size() || size > data.size() - dataPos) {
      return Fail("trun: sample data outside the input");
    }
    s.non_sync = (sampleFlags & kNonSyncSampleFlags) != 0;
    s.payload = data.subspan(size_t(dataPos), size);
    dataPos += size;
    out.push_back(s);
  }
  return Ok();
}

// Builds one fragment. Data positions count from the start of `data`, not from the moof, which is
// why the whole span is passed along with the box's offset in it.
Result<Fragment> parseMoof(const Box& moof, std::span<const uint8_t> data, const Init& init,
                           size_t& sampleBudget) {
  Fragment frag;
  uint64_t prevTrafEnd = moof.offset;
  bool firstTraf = true;
  Status st = eachChild(moof.body, [&](const Box& b) -> Status {
    if (b.type == FourCC("mfhd")) {
      ByteReader r(b.body);
      r.Skip(4);
      frag.seq = r.U32();
      if (!r.ok()) return truncated("mfhd");
      return Ok();
    }
    if (b.type != FourCC("traf")) return Ok();
    Status inner;
    auto tfhdBox = firstChild(b.body, FourCC("tfhd"), inner);
    if (!inner) return inner;
    if (!tfhdBox) return Fail("traf without tfhd");
    auto tfhd = parseTfhd(tfhdBox->body, init);
    if (!tfhd) return Fail(tfhd.error());
    // An explicit base wins. Otherwise the first traf, or one flagged 0x020000, counts from the
    // start of the moof, and a later unflagged traf goes on where the previous one's data ended.
    uint64_t base = moof.offset;
    if (tfhd->flags & 0x01) {
      base = tfhd->base_data_offset;
    } else if (!(tfhd->flags & 0x020000) && !firstTraf) {
      base = prevTrafEnd;
    }
    firstTraf = false;
    TrackFragment tf;
    tf.track_id = tfhd->track->id;
    uint64_t dataPos = base;
    // tfhd was fetched beforehand because each trun needs its defaults. dataPos is shared between
    // the runs, so one without an offset continues right behind the last.
    inner = eachChild(b.body, [&](const Box& c) -> Status {
      if (c.type == FourCC("tfdt")) {
        ByteReader r(c.body);
        uint8_t version = r.U8();
        r.Skip(3);
        tf.base_time = version == 1 ? r.U64() : r.U32();
        if (!r.ok()) return truncated("tfdt");
        return Ok();
      }
      if (c.type == FourCC("trun")) {
        return parseTrun(c.body, data, base, tfhd->d, dataPos, sampleBudget, tf.samples);
      }
      return Ok();
    });
    if (!inner) return inner;
    prevTrafEnd = dataPos;
    frag.trafs.push_back(std::move(tf));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return frag;
}

}  // namespace

Result<std::vector<Fragment>> ParseFragments(std::span<const uint8_t> data, const Init& init) {
  std::vector<Fragment> out;
  // One allowance covers all the runs of all fragments in this input; parseTrun lowers it as it
  // goes.
  size_t sampleBudget = data.size();
  BoxWalker top(data);
  for (;;) {
    auto next = top.Next();
    if (!next) return Fail(Wrap("parse fragments", next.error()));
    if (!*next) return out;
    if ((*next)->type != FourCC("moof")) continue;
    auto frag = parseMoof(**next, data, init, sampleBudget);
    // Fragments are numbered from 1 in messages, so a failure after two good ones names fragment
    // 3.
    if (!frag) return Fail(Wrap(fmt::format("parse fragment {}", out.size() + 1), frag.error()));
    out.push_back(std::move(*frag));
  }
}

}  // namespace nvr::fmp4
