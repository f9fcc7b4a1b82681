/*
 * Checks the MP4 code mainly by writing boxes and reading them back. Parameter sets from fixture
 * streams describe the tracks, and helpers build fragments from seeded random payloads that they
 * keep alive beside the fragment. The round trips compare the parsed model with the one written,
 * and the gathered form is compared with the written bytes. Boxes assembled by hand cover forms
 * the writer does not make, and damaged input must give an error or results that stay inside the
 * buffer.
 */
#include "server/platform/fmp4/fmp4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "server/platform/fmp4/params.h"
#include "test/fixtures/fmp4/elementary.h"

namespace nvr::fmp4 {
namespace {

using testfixtures::AccessUnits;
using testfixtures::ParseAdts;
using testfixtures::ReadFixture;

// Takes the first parameter set of each kind and ignores later repeats. In H.264 the NAL type is
// the low five bits of the first byte, 7 for an SPS and 8 for a PPS.
struct Fixtures {
  H264 h264;
  H265 h265;
  Aac aac;
  Fixtures() {
    for (auto& au : AccessUnits(ReadFixture("h264.h264"), false)) {
      for (auto& nal : au) {
        if ((nal[0] & 0x1F) == 7 && h264.sps.empty()) h264.sps = nal;
        if ((nal[0] & 0x1F) == 8 && h264.pps.empty()) h264.pps = nal;
      }
    }
    for (auto& au : AccessUnits(ReadFixture("h265.h265"), true)) {
      for (auto& nal : au) {
        // H.265 keeps the type in the six bits below the top one: a first byte of 0x40 gives 32
        // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
        int type = (nal[0] >> 1) & 0x3F;
        Bytes* slot = type == 32   ? &h265.vps
                      : type == 33 ? &h265.sps
                      : type == 34 ? &h265.pps
                                   : nullptr;
        if (slot && slot->empty()) *slot = nal;
      }
    }
    aac.asc = ParseAdts(ReadFixture("aac.adts")).asc;
  }
};

// The fixture files are read once, on the first call, and the tests then share the result as
// const.
const Fixtures& fx() {
  static Fixtures f;
  return f;
}

TEST(Params, ParsesFixtureParameterSets) {
  auto avc = ParseH264Sps(fx().h264.sps);
  ASSERT_TRUE(avc) << avc.error();
  EXPECT_EQ(avc->profile_idc, 100);
  EXPECT_EQ(avc->width, 320);
  EXPECT_EQ(avc->height, 180);  // 192 coded rows, cropped
  EXPECT_EQ(avc->chroma_format_idc, 1u);

  auto hevc = ParseH265Sps(fx().h265.sps);
  ASSERT_TRUE(hevc) << hevc.error();
  EXPECT_EQ(hevc->profile_space_tier_idc & 0x1F, 1);  // Main
  EXPECT_EQ(hevc->width, 320);
  EXPECT_EQ(hevc->height, 180);

  auto asc = ParseAudioSpecificConfig(fx().aac.asc);
  ASSERT_TRUE(asc) << asc.error();
  EXPECT_EQ(asc->object_type, 2u);
  EXPECT_EQ(asc->sample_rate, 48000u);
  EXPECT_EQ(asc->channel_config, 1u);
}

TEST(Params, AudioSpecificConfigForms) {
  struct Case {
    std::string_view name;
    Bytes asc;
    bool ok;
    uint32_t aot, rate;
  };
  // The fields are packed by bits: five for the object type, four for the frequency index. 0x12
  // 0x10 starts 00010 0100, which is type 2 and index 4, or 44100 Hz. Type 31 adds six more bits
  // to 32, and index 15 is followed by the rate itself in 24 bits, here 0x007D00 = 32000. In 0x16
  // 0x88 the index is 13, which is reserved. A lone 0x12 ends inside the index.
  for (const Case& c : {
           Case{"LC 44.1 kHz stereo", {0x12, 0x10}, true, 2, 44100},
           Case{"escape object type 31 + 6 bits", {0xF8, 0x06, 0x20}, true, 32 + 0, 48000},
           Case{"explicit 24-bit rate", {0x17, 0x80, 0x3E, 0x80, 0x08}, true, 2, 32000},
           Case{"reserved frequency index", {0x16, 0x88}, false, 0, 0},
           Case{"truncated", {0x12}, false, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseAudioSpecificConfig(c.asc);
    ASSERT_EQ(cfg.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(cfg->object_type, c.aot);
      EXPECT_EQ(cfg->sample_rate, c.rate);
    }
  }
}

Init h264AacInit() {
  return Init{{Track{1, 90000, 320, 180, fx().h264, {}}, Track{2, 48000, 0, 0, fx().aac, {}}}};
}

TEST(Init, RoundTripsEveryCodec) {
  // The third track has a codec the model does not interpret: its entry is a bare 8-byte box that
  // must come back unchanged. Its default duration of 40 shows that the trex values survive the
  // trip too.
  for (const Init& init : {h264AacInit(), Init{{Track{1, 90000, 320, 180, fx().h265, {}}}},
                           Init{{Track{7,
                                       1000,
                                       0,
                                       0,
                                       Unknown{FourCC("text"), {0, 0, 0, 8, 't', 'x', '3', 'g'}},
                                       {1, 40, 0, 0}}}}}) {
    Bytes out;
    ASSERT_TRUE(WriteInit(init, out));
    auto back = ParseInit(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, init);
  }
}

TEST(Init, RefusesParameterSetsThatDoNotParse) {
  Bytes out;
  EXPECT_FALSE(WriteInit(Init{{Track{1, 90000, 0, 0, H264{{0x67, 1}, {0x68}}, {}}}}, out));
  // Both calls share one buffer, so the final check shows that neither refusal left part of an
  // init segment behind.
  EXPECT_FALSE(WriteInit(Init{{Track{2, 48000, 0, 0, Aac{{}}, {}}}}, out));
  EXPECT_TRUE(out.empty());
}

// A fragment whose payloads live in `store`, for comparisons after parsing.
struct Built {
  // Owns the bytes that the samples in frag point to. Moving a Built keeps those buffers in place,
  // but the fragment of a copy would still borrow from the original.
  std::vector<Bytes> store;
  Fragment frag;
};

Built mixedFragment(uint32_t seq) {
  Built b;
  b.frag.seq = seq;
  // Seeding with seq makes the payloads repeatable and different from one fragment to the next.
  std::mt19937 rng(seq);
  auto payload = [&](size_t n) -> std::span<const uint8_t> {
    Bytes p(n);
    for (auto& x : p) x = uint8_t(rng());
    b.store.push_back(std::move(p));
    return b.store.back();
  };
  b.store.reserve(16);
  TrackFragment video{1, 3600ull * 10 * seq, {}};
  // The presentation offsets are positive, negative and zero, so the round trip fails if the sign
  // is lost. Just the first sample is a sync sample.
  video.samples.push_back({3600, 7200, false, payload(900)});
  video.samples.push_back({3600, -3600, true, payload(120)});
  video.samples.push_back({3600, 0, true, payload(77)});
  TrackFragment audio{2, 1024ull * 5 * seq, {}};
  for (int i = 0; i < 4; ++i) audio.samples.push_back({1024, 0, false, payload(200 + i)});
  b.frag.trafs = {video, audio};
  return b;
}

// Payloads are compared by content, since one side points into the parsed file and the other into
// the builder's store. A failed ASSERT leaves this helper but does not stop the calling test.
void expectSameFragment(const Fragment& got, const Fragment& want) {
  EXPECT_EQ(got.seq, want.seq);
  ASSERT_EQ(got.trafs.size(), want.trafs.size());
  for (size_t t = 0; t < want.trafs.size(); ++t) {
    const auto &g = got.trafs[t], &w = want.trafs[t];
    EXPECT_EQ(g.track_id, w.track_id);
    EXPECT_EQ(g.base_time, w.base_time);
    ASSERT_EQ(g.samples.size(), w.samples.size());
    for (size_t i = 0; i < w.samples.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "track " << w.track_id << " sample " << i);
      EXPECT_EQ(g.samples[i].duration, w.samples[i].duration);
      EXPECT_EQ(g.samples[i].pts_offset, w.samples[i].pts_offset);
      EXPECT_EQ(g.samples[i].non_sync, w.samples[i].non_sync);
      EXPECT_TRUE(std::ranges::equal(g.samples[i].payload, w.samples[i].payload));
    }
  }
}

TEST(Fragments, RoundTripThroughAFile) {
  Bytes file;
  ASSERT_TRUE(WriteInit(h264AacInit(), file));
  std::vector<Built> built;
  for (uint32_t seq = 1; seq <= 3; ++seq) built.push_back(mixedFragment(seq));
  built[2].frag.trafs.erase(built[2].frag.trafs.begin());  // an audio-only fragment
  // The fragments follow the init segment in the same buffer, so ParseFragments also has to step
  // over ftyp and moov. All writing ends before parsing starts, because the parsed payloads borrow
  // from this buffer and growth could move it.
  for (const Built& b : built) WriteFragment(b.frag, file);

  auto init = ParseInit(file);
  ASSERT_TRUE(init) << init.error();
  auto frags = ParseFragments(file, *init);
  ASSERT_TRUE(frags) << frags.error();
  ASSERT_EQ(frags->size(), 3u);
  for (size_t i = 0; i < 3; ++i) expectSameFragment((*frags)[i], built[i].frag);
}

// Video samples as NAL units (written length-prefixed) of assorted sizes, and
// audio samples as plain payloads, in one fragment.
struct BuiltUnits {
  std::vector<Bytes> store;
  std::vector<std::vector<std::span<const uint8_t>>> units;
  Fragment frag;
};

BuiltUnits unitsFragment() {
  BuiltUnits b;
  std::mt19937 rng(7);
  const std::vector<std::vector<size_t>> sizes = {{5, 3000}, {40}, {1, 2, 700}, {64}, {9000}};
  b.store.reserve(16);
  b.units.reserve(sizes.size());
  TrackFragment video{1, 0, {}};
  for (const auto& sample : sizes) {
    auto& units = b.units.emplace_back();
    for (size_t n : sample) {
      Bytes p(n);
      for (auto& x : p) x = uint8_t(rng());
      b.store.push_back(std::move(p));
      units.push_back(b.store.back());
    }
    // The view of the units is taken after the inner loop, since adding a unit could reallocate
    // the array it points to.
    video.samples.push_back({.duration = 3600, .non_sync = true, .nal_units = units});
  }
  TrackFragment audio{2, 0, {}};
  for (size_t n : {300, 12}) {
    // Parentheses give n copies of one byte; the value wraps for 300, which fills with 44.
    b.store.push_back(Bytes(n, uint8_t(n)));
    audio.samples.push_back({.duration = 1024, .payload = b.store.back()});
  }
  b.frag = Fragment{4, {video, audio}};
  return b;
}

// Reads through borrowed pieces, so both g and the fragment it was gathered from must still be
// alive and unchanged.
Bytes joined(const GatheredFragment& g) {
  Bytes out;
  for (auto piece : g.pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Gathered, a fragment is the same bytes as written whole, and no sample is
// copied: after the moof every piece is a unit's length or a sample's bytes
// where they lie. One GatheredFragment serves fragment after fragment.
TEST(Fragments, GatheredPiecesGiveTheSameBytesWithoutCopyingSamples) {
  BuiltUnits units = unitsFragment();
  Built mixed = mixedFragment(2);
  Fragment audioOnly = mixed.frag;
  audioOnly.trafs.erase(audioOnly.trafs.begin());
  GatheredFragment g;
  // The first fragment comes round again after the smaller ones, so pieces or lengths left over
  // from an earlier call would show as a mismatch.
  for (const Fragment* f : {&units.frag, &mixed.frag, &audioOnly, &units.frag}) {
    SCOPED_TRACE(f->trafs.size());
    Bytes whole;
    WriteFragment(*f, whole);
    GatherFragment(*f, g);
    EXPECT_EQ(joined(g), whole);
    EXPECT_EQ(g.Size(), whole.size());
    ASSERT_FALSE(g.pieces.empty());
    EXPECT_EQ(g.pieces[0].data(), g.head.data());

    // Addresses are collected rather than bytes: a copied sample would have equal content but a
    // different address. The order is that of the mdat, track by track.
    std::vector<const uint8_t*> sampleBytes;
    for (const TrackFragment& tf : f->trafs) {
      for (const Sample& s : tf.samples) {
        if (s.nal_units.empty()) sampleBytes.push_back(s.payload.data());
        for (auto nal : s.nal_units) sampleBytes.push_back(nal.data());
      }
    }
    std::vector<const uint8_t*> got;
    for (size_t i = 1; i < g.pieces.size(); ++i) {
      // A length piece is recognised by pointing at an entry of g.lengths. The loop starts at 1
      // because piece 0 is the head.
      bool isLength = std::ranges::any_of(
          g.lengths, [&](const auto& l) { return g.pieces[i].data() == l.data(); });
      if (!isLength) got.push_back(g.pieces[i].data());
    }
    EXPECT_EQ(got, sampleBytes);
  }
}

uint32_t trunFlags(const Bytes& frag) {
  // Looks for the type, which follows a 4-byte size, so the scan can start at 4. After the type
  // come one version byte and three flag bytes: i + 4 is the version and i + 5 to i + 7 are the
  // flags. The first match counts, and 0 means there was none.
  for (size_t i = 4; i + 8 <= frag.size(); ++i) {
    if (std::equal(frag.begin() + long(i), frag.begin() + long(i) + 4, "trun")) {
      return (uint32_t(frag[i + 5]) << 16) | (uint32_t(frag[i + 6]) << 8) | frag[i + 7];
    }
  }
  return 0;
}

TEST(Fragments, OptionalTrunFieldsOnlyWhenNeeded) {
  Bytes payload(10, 1);
  struct Case {
    std::string_view name;
    Sample sample;
    uint32_t flags;
  };
  // 0x301 is data offset (0x001), duration (0x100) and size (0x200). A non-sync sample adds
  // per-sample flags (0x400), giving 0x701; a nonzero offset adds composition offsets (0x800),
  // giving 0xB01.
  for (const Case& c : {Case{"sync, no offset", {100, 0, false, payload}, 0x301},
                        Case{"non-sync", {100, 0, true, payload}, 0x701},
                        Case{"offset", {100, -5, false, payload}, 0xB01}}) {
    SCOPED_TRACE(c.name);
    Bytes out;
    WriteFragment(Fragment{1, {TrackFragment{1, 0, {c.sample}}}}, out);
    EXPECT_EQ(trunFlags(out), c.flags);
  }
}

// Foreign forms the writer never makes: tfhd defaults, trun v0, first-sample
// flags, and data located by base-data-offset.
TEST(Fragments, ReadsTfhdDefaultsAndFirstSampleFlags) {
  // The track default marks samples as non-sync, so a sync sample can come just from the run's
  // first-sample flags.
  Init init{{Track{1, 90000, 0, 0, fx().h264, {1, 0, 0, kNonSyncSampleFlags}}}};
  Bytes file;
  BoxWriter w(file);
  w.Begin(FourCC("moof"));
  w.BeginFull(FourCC("mfhd"), 0, 0);
  w.U32(9);
  w.End();
  w.Begin(FourCC("traf"));
  // The flags announce, in this order, a base data offset (0x01), a default duration (0x08) and a
  // default size (0x10). The fields below must follow the same order.
  w.BeginFull(FourCC("tfhd"), 0, 0x01 | 0x08 | 0x10);
  w.U32(1);
  w.U64(0);  // base-data-offset: patched below
  w.U32(3000);
  w.U32(4);
  w.End();
  // The run carries a data offset (0x01) and first-sample flags (0x04) but nothing per sample, so
  // durations and sizes come from the tfhd.
  w.BeginFull(FourCC("trun"), 0, 0x04 | 0x01);
  w.U32(3);
  w.U32(0);  // data offset from the base
  w.U32(0);  // first sample: sync
  w.End();
  w.End();
  w.End();
  size_t mdat = file.size();
  w.Begin(FourCC("mdat"));
  for (uint8_t i = 0; i < 12; ++i) w.U8(i);
  w.End();
  uint64_t base = mdat + 8;
  // The base offset field lies at byte 48: moof header 8, mfhd 16, traf header 8, then 16 bytes of
  // tfhd up to the end of the track id. It can be filled in just now because it depends on where
  // the mdat landed. The moof takes 88 bytes, so the base is 96.
  for (int i = 0; i < 8; ++i) file[48 + size_t(i)] = uint8_t(base >> (56 - 8 * i));

  auto frags = ParseFragments(file, init);
  ASSERT_TRUE(frags) << frags.error();
  ASSERT_EQ(frags->size(), 1u);
  const auto& s = (*frags)[0].trafs.at(0).samples;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_FALSE(s[0].non_sync);
  EXPECT_TRUE(s[1].non_sync);
  EXPECT_EQ(s[2].duration, 3000u);
  // Samples are 4 bytes long and each mdat byte holds its own index, so the third sample starts
  // with 8.
  EXPECT_EQ(s[2].payload[0], 8);
}

TEST(Reader, RejectsMalformedBoxes) {
  Bytes good;
  ASSERT_TRUE(WriteInit(h264AacInit(), good));
  // Takes the bytes by value, so each case damages its own copy and `good` stays valid.
  auto set32 = [](Bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    return b;
  };
  // The edits rely on moov starting at byte 32, right after ftyp. A change in the length of ftyp
  // would make them hit other bytes.
  size_t moov = 8 + 24;
  struct Case {
    std::string_view name;
    Bytes file;
  };
  // In the format a size of 1 announces a 64-bit size and 0 means up to the end of the file; the
  // reader is expected to refuse both. For the size past the end, a box of the whole file's length
  // starting at byte 32 overshoots by 32.
  for (const Case& c :
       {Case{"empty", {}}, Case{"64-bit size", set32(good, moov, 1)},
        Case{"size to end", set32(good, moov, 0)}, Case{"size below header", set32(good, moov, 7)},
        Case{"size past the end", set32(good, moov, uint32_t(good.size()))},
        Case{"child past its parent", set32(good, moov + 8, 0xFFFF)},
        Case{"truncated", Bytes(good.begin(), good.end() - 1)}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseInit(c.file));
  }
}

TEST(Reader, SampleDataOutsideTheFileIsAnError) {
  Built b = mixedFragment(1);
  Bytes frag;
  WriteFragment(b.frag, frag);
  auto init = h264AacInit();
  // The last payload bytes are cut off, and the mdat box shrunk to match, so
  // that the box structure stays sound and only the run points past the end.
  Bytes cut(frag.begin(), frag.end() - 10);
  // Starts as "not found". Here i is the start of the box, with its type four bytes later, so
  // mdatAt points at the size field to rewrite.
  size_t mdatAt = frag.size();
  for (size_t i = 0; i + 8 <= frag.size(); ++i) {
    if (std::equal(frag.begin() + long(i) + 4, frag.begin() + long(i) + 8, "mdat")) mdatAt = i;
  }
  // The payloads add up to 1903 bytes, so the mdat shrinks from 1911 to 1901 while the last audio
  // sample still claims its full 203 bytes.
  uint32_t size = uint32_t(cut.size() - mdatAt);
  for (int i = 0; i < 4; ++i) cut[mdatAt + size_t(i)] = uint8_t(size >> (24 - 8 * i));
  auto r = ParseFragments(cut, init);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("outside"), std::string::npos) << r.error();
}

// One fragment of `runs` runs of `count` samples of `size` bytes each, from
// the track defaults; the first run locates the data, the rest follow it.
Bytes manyRuns(uint32_t runs, uint32_t count, uint32_t size) {
  Bytes file;
  BoxWriter w(file);
  // Adds up the moof header, mfhd, traf header, tfhd and 16 bytes a run, plus 4 for the offset
  // that just the first run has. It must match the boxes written below, since the data offset is
  // derived from it: with 3000 runs the moof is 48060 bytes and the data starts at 48068.
  const uint32_t moofSize = 8 + 16 + 8 + 24 + runs * 16 + 4;
  w.Begin(FourCC("moof"));
  w.BeginFull(FourCC("mfhd"), 0, 0);
  w.U32(1);
  w.End();
  w.Begin(FourCC("traf"));
  // 0x020000 makes the moof's first byte the base for data offsets. The other two bits give the
  // default duration and size.
  w.BeginFull(FourCC("tfhd"), 0, 0x08 | 0x10 | 0x020000);
  w.U32(1);
  w.U32(3000);
  w.U32(size);
  w.End();
  for (uint32_t i = 0; i < runs; ++i) {
    w.BeginFull(FourCC("trun"), 0, i == 0 ? 0x01 : 0);
    w.U32(count);
    if (i == 0) w.U32(moofSize + 8);
    w.End();
  }
  w.End();
  w.End();
  w.Begin(FourCC("mdat"));
  // Widening to 64 bits first keeps the product from wrapping. With a size of 0 no byte is
  // written, so even a count of 0xFFFFFFFF costs nothing here.
  for (uint64_t i = 0; i < uint64_t(runs) * count * size; ++i) w.U8(uint8_t(i));
  w.End();
  return file;
}

// Each sample costs at least one byte of a sound input, so no input holds more
// samples than bytes: a claim beyond that is refused before any work is spent.
TEST(Reader, SampleCountsAreBoundByTheInput) {
  Init init{{Track{1, 90000, 0, 0, fx().h264, {1, 0, 0, 0}}}};
  struct Case {
    std::string_view name;
    uint32_t runs, count, size;
    bool ok;
  };
  // The bound has to hold for the total over all runs. A run of 100 empty samples fits by itself,
  // but 200 of them claim 20000 samples in a file of 3268 bytes. Ten runs of ten claim 100 in 228
  // bytes and pass.
  for (const Case& c : {
           Case{"many runs of one sample", 3000, 1, 1, true},
           Case{"a few empty samples", 10, 10, 0, true},
           Case{"many runs of empty samples", 200, 100, 0, false},
           Case{"one run claiming more samples than bytes", 1, 0xFFFFFFFF, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    Bytes file = manyRuns(c.runs, c.count, c.size);
    auto frags = ParseFragments(file, init);
    if (!c.ok) {
      ASSERT_FALSE(frags);
      EXPECT_NE(frags.error().Message().find("implausible sample count"), std::string::npos)
          << frags.error();
      continue;
    }
    ASSERT_TRUE(frags) << frags.error();
    const auto& samples = frags->at(0).trafs.at(0).samples;
    ASSERT_EQ(samples.size(), size_t(c.runs) * c.count);
    if (c.size != 0) {
      // Contiguous runs: the last sample is the last byte of the mdat.
      EXPECT_EQ(samples.back().payload.data() + c.size, file.data() + file.size());
    }
  }
}

// Random mutations of a valid file: the reader must answer (either way) and
// never read outside its input; the sanitizers catch the rest.
TEST(Reader, SurvivesRandomMutations) {
  Bytes file;
  ASSERT_TRUE(WriteInit(h264AacInit(), file));
  Built b1 = mixedFragment(1), b2 = mixedFragment(2);
  WriteFragment(b1.frag, file);
  WriteFragment(b2.frag, file);
  auto init = h264AacInit();
  // The fixed seed repeats the same sequence of mutations, but the time limit decides how far into
  // it a run gets.
  std::mt19937 rng(12345);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    Bytes m = file;
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0:
          m[at] = uint8_t(rng());
          break;
        case 1:
          m[at] ^= uint8_t(1u << (rng() % 8));
          break;
        case 2:
          // Since at is below the size, this can just shorten the data and leaves at least one
          // byte, which keeps the modulo above from dividing by zero on the next edit.
          m.resize(at + 1);
          break;
        default:
          m[at] = rng() % 2 ? 0xFF : 0x00;
          break;
      }
    }
    auto parsed = ParseInit(m);
    // When the damaged init no longer parses, the intact one stands in, so the fragment reader is
    // exercised in each round.
    auto frags = ParseFragments(m, parsed ? *parsed : init);
    if (frags) {
      for (const Fragment& f : *frags) {
        for (const TrackFragment& tf : f.trafs) {
          for (const Sample& s : tf.samples) {
            // Reaching this point means the parse succeeded, so even an empty payload must lie
            // within m.
            ASSERT_GE(s.payload.data(), m.data());
            ASSERT_LE(s.payload.data() + s.payload.size(), m.data() + m.size());
          }
        }
      }
    }
    ++rounds;
  }
  // Fails if the loop got through too few rounds to mean much.
  EXPECT_GT(rounds, 100);
}

}  // namespace
}  // namespace nvr::fmp4
