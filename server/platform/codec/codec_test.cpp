/*
 * Tests the codec parsers, the RTP payloaders and depacketisers, decode-time extraction and the
 * NAL buffer builder. Recorded streams are split into access units and compared with a table of
 * expected values and with time files; what the recordings do not cover is written bit by bit or
 * as literal packets. The round trips send units through a payloader and back through a
 * depacketiser, so a fault in either shows as a difference in bytes. The last tests feed random
 * and damaged input from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "server/platform/codec/aac.h"
#include "server/platform/codec/dts.h"
#include "server/platform/codec/h264.h"
#include "server/platform/codec/h265.h"
#include "server/platform/codec/rtp_audio.h"
#include "server/platform/codec/rtp_h264.h"
#include "server/platform/codec/rtp_h265.h"
#include "server/platform/codec/rtp_keyframe.h"
#include "test/support/source_dir.h"

namespace nvr::codec {
namespace {

// The payload comes in as a view, so its bytes must outlive the Push that reads the packet. A
// temporary passed here lives to the end of the full expression, which is enough when the call is
// nested in Push.
RtpPacket rtp(uint16_t seq, uint32_t ts, bool marker, ByteView payload) {
  return RtpPacket{.marker = marker, .sequence_number = seq, .timestamp = ts, .payload = payload};
}

std::string fixturePath(const std::string& name) {
  return testsupport::SourcePath("test/fixtures/codec/" + name).string();
}

// A file that cannot be opened reads as empty. readAccessUnits then gives one empty unit, and the
// callers that check the number of units fail there.
Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Splits an Annex B stream into access units at its access unit delimiters
// (the fixtures carry one before every unit but the first; a delimiter before
// the first slice of a unit opens nothing new); the delimiters are dropped.
std::vector<std::vector<Bytes>> readAccessUnits(const std::string& name, bool h265) {
  Bytes data = readFile(fixturePath(name));
  std::vector<Bytes> nals;
  size_t i = 0, start = SIZE_MAX;
  // Written as a sum because data.size() - 3 would wrap for a file shorter than three bytes.
  while (i + 3 <= data.size()) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        // A start code may have four bytes, 00 00 00 01. The match is then at its second zero, and
        // the first would stay on the unit before. A NAL unit does not end in a zero byte, so
        // trimming the zeros takes nothing from it.
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        nals.emplace_back(data.begin() + start, data.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) nals.emplace_back(data.begin() + start, data.end());
  // Starts with one empty unit, so back() is valid from the first NAL unit on, and a delimiter at
  // the very start finds no slice and opens nothing.
  std::vector<std::vector<Bytes>> aus(1);
  for (Bytes& n : nals) {
    bool aud = h265 ? H265NalTypeOf(n) == kH265AUD : H264NalTypeOf(n) == kH264AUD;
    if (!aud) {
      aus.back().push_back(std::move(n));
    } else if (std::ranges::any_of(aus.back(), [&](const Bytes& u) {
                 // Slice data has types below 32 in H.265 and 1 to 5 in H.264. Parameter sets and
                 // SEI lie outside these ranges, so a unit holding nothing else yet is still
                 // waiting for its picture.
                 return h265 ? H265NalTypeOf(u) < 32
                             : H264NalTypeOf(u) >= 1 && H264NalTypeOf(u) <= 5;
               })) {
      aus.emplace_back();
    }
  }
  return aus;
}

struct PacketTimes {
  int64_t pts, dts;
};
// Reads one "pts,dts" pair per line and skips lines that do not hold two numbers. The pairs are in
// the order of the access units, so entry i belongs to unit i.
std::vector<PacketTimes> readTimes(const std::string& name) {
  std::ifstream f(fixturePath(name));
  std::vector<PacketTimes> out;
  std::string line;
  while (std::getline(f, line)) {
    PacketTimes t{};
    if (std::sscanf(line.c_str(), "%ld,%ld", &t.pts, &t.dts) == 2) out.push_back(t);
  }
  return out;
}

// Gives the first unit of the type, or null. The pointer leads into au and is good as long as that
// vector is left unchanged.
const Bytes* findNal(const std::vector<Bytes>& au, bool h265, uint8_t type) {
  for (const Bytes& n : au) {
    if ((h265 ? H265NalTypeOf(n) : H264NalTypeOf(n)) == type) return &n;
  }
  return nullptr;
}

TEST(BitReader, ExpGolombAndBounds) {
  // 1 | 010 | 011 | 00100 | 00101 -> ue 0,1,2,3,4
  const Bytes data = {0b10100110, 0b01000010, 0b10000000};
  BitReader br(data);
  EXPECT_EQ(br.UE(), 0u);
  EXPECT_EQ(br.UE(), 1u);
  EXPECT_EQ(br.UE(), 2u);
  EXPECT_EQ(br.UE(), 3u);
  EXPECT_EQ(br.UE(), 4u);
  EXPECT_TRUE(br.Ok());
  // The five codes take 1 + 3 + 3 + 5 + 5 = 17 of the 24 bits. Seven are left, one too few for
  // this read.
  br.U(8);
  EXPECT_FALSE(br.Ok()) << "a read past the end sets the error";

  const Bytes seData = {0b01001100, 0b10000000};
  BitReader se(seData);  // se: 010 -> +1, 011 -> -1, 001 00 -> +2
  EXPECT_EQ(se.SE(), 1);
  EXPECT_EQ(se.SE(), -1);
  EXPECT_EQ(se.SE(), 2);

  // 64 zero bits: the reader gives up at the 32nd, with data still left, so the error comes from
  // the limit on zeros and not from the end of the data.
  const Bytes zeroData(8, 0);
  BitReader zeros(zeroData);
  zeros.UE();
  EXPECT_FALSE(zeros.Ok()) << "more than 31 leading zeros";
}

TEST(Unescape, RemovesEmulationPrevention) {
  // The last 03 goes too, although nothing follows it. In the next case the first 03 has a single
  // zero before it and stays.
  EXPECT_EQ(Unescape(Bytes{0, 0, 3, 1, 0, 0, 3, 0, 0, 3}), (Bytes{0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Unescape(Bytes{0, 3, 0, 0, 3}), (Bytes{0, 3, 0, 0}));
  EXPECT_EQ(Unescape(Bytes{1, 2, 3, 4}, 2), (Bytes{1, 2}));
}

struct StreamCase {
  std::string name;
  bool h265;
  uint32_t width, height, profile, level, reorder;  // as ffprobe reports them
  // pocType2 expects pic_order_cnt_type 2, where output order is decode order, so those rows have
  // a reorder depth of 0. fields expects frame_mbs_only to be off.
  bool pocType2, fields;
  std::string codecString;
};
// After "avc1." come profile, constraint flags and level as two hex digits each: profile 100 is
// 64, level 11 is 0b, and 244 is f4. In the H.265 string the profile and the level are decimal.
const StreamCase kStreams[] = {
    {"h264_bf0.h264", false, 160, 120, 100, 11, 0, true, false, "avc1.64000b"},
    {"h264_bf2.h264", false, 160, 120, 100, 11, 1, false, false, "avc1.64000b"},
    {"h264_pyramid.h264", false, 160, 120, 100, 11, 2, false, false, "avc1.64000b"},
    {"h264_baseline.h264", false, 160, 120, 66, 11, 0, true, false, "avc1.42c00b"},
    {"h264_444.h264", false, 160, 120, 244, 11, 2, false, false, "avc1.f4000b"},
    {"h264_interlaced.h264", false, 160, 120, 100, 21, 0, false, true, "avc1.640015"},
    {"h265_bf.hevc", true, 176, 100, 1, 30, 2, false, false, "hev1.1.6.L30.90"},
};

TEST(ParameterSets, FixturesMatchFfprobe) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.name);
    auto aus = readAccessUnits(c.name, c.h265);
    // Checked first, because a wrong split would make aus[0] something other than the unit with
    // the parameter sets.
    ASSERT_EQ(aus.size(), 50u);
    if (!c.h265) {
      const Bytes* spsNal = findNal(aus[0], false, kH264SPS);
      ASSERT_NE(spsNal, nullptr);
      auto sps = ParseH264SPS(*spsNal);
      ASSERT_TRUE(sps) << sps.error();
      EXPECT_EQ(sps->width, c.width);
      EXPECT_EQ(sps->height, c.height);
      EXPECT_GT(sps->crop_bottom, 0u) << "120 lines are 8 macroblock rows less 8 cropped";
      EXPECT_EQ(!sps->frame_mbs_only, c.fields);
      EXPECT_EQ(sps->profile_idc, c.profile);
      EXPECT_EQ(sps->level_idc, c.level);
      // An SPS need not carry the reorder depth; a missing one counts as 0 here and so passes for
      // the rows that expect no reordering.
      EXPECT_EQ(sps->max_num_reorder_frames.value_or(0), c.reorder);
      EXPECT_EQ(sps->pic_order_cnt_type == 2, c.pocType2);
      EXPECT_EQ(H264CodecString(*spsNal), c.codecString);
      const Bytes* ppsNal = findNal(aus[0], false, kH264PPS);
      ASSERT_NE(ppsNal, nullptr);
      auto pps = ParseH264PPS(*ppsNal);
      ASSERT_TRUE(pps);
      EXPECT_EQ(pps->sps_id, sps->sps_id);
    } else {
      const Bytes* vpsNal = findNal(aus[0], true, kH265VPS);
      const Bytes* spsNal = findNal(aus[0], true, kH265SPS);
      const Bytes* ppsNal = findNal(aus[0], true, kH265PPS);
      // The three pointers are dereferenced just below, so a missing parameter set has to end the
      // test here.
      ASSERT_TRUE(vpsNal && spsNal && ppsNal);
      auto vps = ParseH265VPS(*vpsNal);
      auto sps = ParseH265SPS(*spsNal);
      auto pps = ParseH265PPS(*ppsNal);
      ASSERT_TRUE(vps) << vps.error();
      ASSERT_TRUE(sps) << sps.error();
      ASSERT_TRUE(pps) << pps.error();
      EXPECT_EQ(sps->width, c.width);
      EXPECT_EQ(sps->height, c.height);
      // With 4:2:0 chroma one step of the window is two luma lines: 104 - 2 * 2 = 100.
      EXPECT_EQ(sps->conf_bottom, 2u) << "100 lines are 104 coded less 2 chroma rows";
      EXPECT_EQ(sps->ptl.profile_idc, c.profile);
      EXPECT_EQ(vps->ptl.profile_idc, c.profile);
      EXPECT_EQ(sps->ptl.level_idc, c.level);
      EXPECT_EQ(sps->max_num_reorder_pics, c.reorder);
      // The second argument decides whether the constraint bytes are appended: the same VPS ends
      // in L30.90 with them and in L30 without.
      EXPECT_EQ(H265CodecString(*vpsNal, true), c.codecString);
      EXPECT_EQ(H265CodecString(*vpsNal, false), "hev1.1.6.L30");
    }
  }
}

// Writes bits MSB first, for parameter sets that the fixtures' encoders do not make.
class BitWriter {
 public:
  void U(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  // Writes v + 1 in binary with as many zeros in front as it has bits after its first. For 4 that
  // is 5, or 101, so 00101 comes out. The sum is taken in 64 bits so that it cannot wrap for the
  // large codes the tests use.
  void UE(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    U(0, n);
    U(uint32_t(x), n + 1);
  }
  // The inverse of BitReader::SE: 3 becomes code 5, -2 becomes code 4, and 0 stays 0.
  void SE(int32_t v) { UE(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
  // Adds the stop bit and then zeros up to a whole byte: 13 bits become 14, then 16. It appends to
  // bits_ itself, so it is the last call on a writer. No emulation-prevention bytes are put in.
  Bytes Finish() {
    bits_.push_back(1);  // rbsp stop bit
    while (bits_.size() % 8) bits_.push_back(0);
    Bytes out;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits_[i + k]);
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

// A High profile SPS from its NAL header to seq_scaling_matrix_present_flag (set).
void writeHighProfileUpToScalingLists(BitWriter& w) {
  // The NAL header of an SPS, then profile_idc 100, the constraint flags and level_idc 31. Profile
  // 100 is one of those whose SPS carries the chroma and scaling fields written next.
  w.U(0x67, 8);
  w.U(100, 8);
  w.U(0, 8);
  w.U(31, 8);
  w.UE(0);  // sps_id
  w.UE(1);  // chroma_format_idc
  // Luma and chroma bit depth, both as the excess over 8, then the transform bypass flag, off.
  w.UE(0);
  w.UE(0);
  w.U(0, 1);
  w.U(1, 1);  // seq_scaling_matrix_present_flag
}

// High profile 320x240 with all eight scaling lists (one falling back to the
// default), NAL HRD parameters and a reorder depth of 2 in the VUI: every
// field after a wrong skip would come out garbled.
TEST(ParameterSets, H264ScalingListsAndHrd) {
  BitWriter w;
  writeHighProfileUpToScalingLists(w);
  // With chroma_format_idc 1 there are eight lists, six of 16 entries and two of 64.
  for (int i = 0; i < 8; ++i) {
    w.U(1, 1);
    if (i == 1) {
      // A list starts from a scale of 8, so a delta of -8 brings the next scale to 0.
      w.SE(-8);  // next scale 0: use the default list, nothing more follows
      continue;
    }
    // The deltas -2 and 3 take turns, so the scale runs 6, 9, 7, 10 and slowly upwards. It does
    // not reach 0, which would end the list early and shift the fields behind it.
    for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.SE(j % 2 ? 3 : -2);
  }
  w.UE(0);  // log2_max_frame_num_minus4
  w.UE(0);  // pic_order_cnt_type
  // 2 + 4 = 6, the log2_max_poc_lsb expected below.
  w.UE(2);  // log2_max_pic_order_cnt_lsb_minus4
  w.UE(3);  // max_num_ref_frames
  w.U(0, 1);
  // Sizes are stored less one: (19 + 1) * 16 = 320 and (14 + 1) * 16 = 240.
  w.UE(19);   // 20 macroblocks wide
  w.UE(14);   // 15 high
  w.U(1, 1);  // frame_mbs_only_flag
  w.U(1, 1);
  w.U(0, 1);  // no cropping
  w.U(1, 1);  // vui
  w.U(1, 1);
  // Only the value 255 is followed by an explicit width and height of 16 bits each, so a parser
  // has to read 32 bits more here than for the other aspect ratios.
  w.U(255, 8);  // Extended_SAR
  w.U(4, 16);
  w.U(3, 16);
  w.U(0, 1);
  w.U(1, 1);  // video signal type with colour description
  w.U(5, 3);
  w.U(0, 1);
  w.U(1, 1);
  // Three bytes: colour primaries, transfer characteristics and matrix coefficients. They are
  // there because the flag just before is set.
  w.U(0x010101, 24);
  w.U(0, 1);
  w.U(1, 1);  // timing
  w.U(1, 32);
  w.U(50, 32);
  w.U(1, 1);
  w.U(1, 1);  // nal hrd
  // The count is stored less one, so the loop below writes two entries, each a bit rate, a buffer
  // size and a constant-rate flag.
  w.UE(1);    // two CPBs
  w.U(4, 4);
  w.U(5, 4);
  for (int i = 0; i < 2; ++i) {
    w.UE(1000);
    w.UE(2000);
    w.U(1, 1);
  }
  // Four lengths of 5 bits each close the HRD block. They are part of every HRD block, however
  // many entries it has.
  w.U(23, 5);
  w.U(23, 5);
  w.U(23, 5);
  w.U(24, 5);
  w.U(0, 1);  // no vcl hrd
  // Present because one of the two HRD blocks is; with neither, this bit would be left out and the
  // fields after it would move up by one.
  w.U(0, 1);  // low_delay_hrd_flag
  w.U(0, 1);
  w.U(1, 1);  // bitstream restriction
  w.U(1, 1);
  w.UE(2);
  w.UE(1);
  w.UE(16);
  w.UE(16);
  // The farthest fields checked. They come out as 2 and 4 only if the scaling lists, the aspect
  // ratio, the colour description and the HRD block were all passed over by the right number of
  // bits.
  w.UE(2);  // max_num_reorder_frames
  w.UE(4);
  Bytes sps = w.Finish();
  auto s = ParseH264SPS(sps);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->width, 320u);
  EXPECT_EQ(s->height, 240u);
  EXPECT_EQ(s->log2_max_poc_lsb, 6u);
  EXPECT_EQ(s->max_num_ref_frames, 3u);
  EXPECT_EQ(s->time_scale, 50u);
  EXPECT_EQ(s->max_num_reorder_frames, 2u);
  EXPECT_EQ(s->max_dec_frame_buffering, 4u);
}

// A scaling-list delta lies in -128..127; a camera's larger one is refused,
// not wrapped (nor overflowed) into a plausible value.
TEST(ParameterSets, H264RefusesOutOfRangeScalingDeltas) {
  struct Case {
    std::string_view name;
    uint32_t deltaCode;  // ue(v) code of the se(v) delta
  };
  // As signed values the codes are 128, -129, 2147483647 and -2147483647: one step outside the
  // range on either side, then the largest that 31 leading zeros can hold.
  for (const Case& c : {Case{"above 127", 2 * 128 - 1}, Case{"below -128", 2 * 129},
                        Case{"largest positive", 0xFFFFFFFD}, Case{"largest code", 0xFFFFFFFE}}) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    writeHighProfileUpToScalingLists(w);
    w.U(1, 1);  // the first list is present
    w.UE(c.deltaCode);
    // Leaves 64 more bits behind the delta, so that running out of data is not what gets the SPS
    // refused.
    for (int i = 0; i < 64; ++i) w.UE(0);
    auto s = ParseH264SPS(w.Finish());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "h264 sps: bad scaling list delta");
  }
}

// A VPS with the given general profile_tier_level bytes (header + 4 fixed bytes first).
Bytes vpsWith(uint8_t b6, std::array<uint8_t, 4> compat, uint8_t level, uint8_t constraint0) {
  Bytes v = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, b6};
  v.insert(v.end(), compat.begin(), compat.end());
  v.insert(v.end(), {constraint0, 0, 0, 0, 0, 0, level});
  return v;
}

TEST(H265CodecString, FromProfileTierLevel) {
  struct Case {
    std::string name;
    Bytes vps;
    std::string want;
  };
  // The compatibility flags are printed in hex with their bits reversed: 60 00 00 00 has flags 1
  // and 2 set and gives 6, while 20 00 00 00 has flag 2 alone and gives 4. Constraint bytes that
  // are zero at the end are left off, and so "no constraint bytes" stops at the level.
  const Case cases[] = {
      {"main", vpsWith(0x01, {0x60, 0, 0, 0}, 93, 0xB0), "hev1.1.6.L93.B0"},
      {"main 10", vpsWith(0x02, {0x20, 0, 0, 0}, 120, 0xB0), "hev1.2.4.L120.B0"},
      {"high tier", vpsWith(0x21, {0x60, 0, 0, 0}, 120, 0xB0), "hev1.1.6.H120.B0"},
      {"no constraint bytes", vpsWith(0x01, {0x60, 0, 0, 0}, 93, 0), "hev1.1.6.L93"},
      {"17 bytes", Bytes(17, 0x01), "hev1.1.6.L93.B0"},
      {"escaped to 17",
       [] {
         // 18 bytes, of which the 03 behind two zeros is removed. 17 remain, so the default shows
         // that the length is judged after unescaping.
         Bytes v(18, 0x01);
         v[3] = 0;
         v[4] = 0;
         v[5] = 3;
         return v;
       }(),
       "hev1.1.6.L93.B0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H265CodecString(c.vps, true), c.want);
  }
  // The default of a short VPS is the same in the archive form.
  EXPECT_EQ(H265CodecString(Bytes(17, 0x01), false), "hev1.1.6.L93.B0");
}

TEST(DecodeTime, MatchesFfprobeSteps) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.name);
    auto aus = readAccessUnits(c.name, c.h265);
    std::string base = c.name.substr(0, c.name.find('.'));
    auto times = readTimes(base + ".times");
    ASSERT_EQ(times.size(), aus.size());
    // Fresh extractors for each stream. They carry state from unit to unit, so the units must go
    // in one by one in decode order.
    H264DtsExtractor h264;
    H265DtsExtractor h265;
    if (c.fields) {
      // Field pictures are not handled: the caller falls back to DTS = PTS.
      EXPECT_FALSE(h264.Extract(NalBuffer::Of(aus[0]).Units(), times[0].pts));
      continue;
    }
    std::vector<int64_t> dts;
    for (size_t i = 0; i < aus.size(); ++i) {
      // The buffer made by Of is a temporary that lives to the end of this statement, as long as
      // Extract needs the views into it.
      auto d = c.h265 ? h265.Extract(NalBuffer::Of(aus[i]).Units(), times[i].pts)
                      : h264.Extract(NalBuffer::Of(aus[i]).Units(), times[i].pts);
      ASSERT_TRUE(d) << "unit " << i << ": " << d.error();
      // Two rules hold for each unit whatever the file of times says: a picture is not decoded
      // after it is shown, and decode times strictly rise.
      EXPECT_LE(*d, times[i].pts) << "unit " << i;
      if (!dts.empty()) {
        EXPECT_GT(*d, dts.back()) << "unit " << i;
      }
      dts.push_back(*d);
    }
    for (size_t i = 0; i < dts.size(); ++i) {
      // Compares distances from the first unit, since the extractor may place its whole timeline
      // at another offset than the recorded one.
      EXPECT_EQ(dts[i] - dts[0], times[i].dts - times[0].dts) << "unit " << i;
    }
  }
}

TEST(DecodeTime, WorkedExample) {
  // Decode order I0 P3 B1 B2 P6 B4 B5 with reorder depth 1, synthetic POC timeline.
  detail::PocTimeline t;
  t.Reset(1, 3000, false);
  // The place of each picture in display order, listed in decode order. The loop makes the POC
  // twice that number and the PTS 3000 times it.
  const int64_t display[] = {0, 3, 1, 2, 6, 4, 5};
  // Starts one frame before the first PTS, for the reorder depth of 1, and rises by 3000. B1 is
  // third to be decoded and has PTS 3000, equal to its DTS; a start at 0 would give it DTS 6000,
  // after it is due.
  const int64_t want[] = {-3000, 0, 3000, 6000, 9000, 12000, 15000};
  for (size_t n = 0; n < 7; ++n) {
    EXPECT_EQ(t.Next(display[n] * 2, n == 0, display[n] * 3000), want[n]) << n;
  }
}

TEST(DecodeTime, RefusesWithoutParameterSets) {
  H264DtsExtractor x;
  // An IDR slice with no SPS or PPS before it: the fields needed for its order count cannot be
  // located, so an error is expected and not a guess.
  EXPECT_FALSE(x.Extract(NalBuffer::Of(std::vector<Bytes>{{0x65, 0x88, 0x80}}).Units(), 0));
}

TEST(AudioSpecificConfig, ParseAndWrite) {
  struct Case {
    std::string name;
    Bytes asc;
    uint32_t aot, rate, channels, extRate;
  };
  // An object type takes 5 bits, a rate index 4 and a channel configuration 4. 14 08 is 00010 1000
  // 0001: type 2, index 8 for 16000 Hz, one channel. An object type of 31 is an escape, with 6
  // more bits added to 32. In the HE-AAC case the second rate index, 4, gives the 44100.
  const Case cases[] = {
      {"lc 16k mono", {0x14, 0x08}, 2, 16000, 1, 0},
      {"lc 44.1k stereo", {0x12, 0x10}, 2, 44100, 2, 0},
      {"lc 48k stereo", {0x11, 0x90}, 2, 48000, 2, 0},
      {"explicit he-aac", {0x2B, 0x92, 0x08, 0x00}, 5, 22050, 2, 44100},
      {"escape aot 31", {0xF8, 0x08, 0x00}, 32 + 0, 44100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseAudioSpecificConfig(c.asc);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->object_type, c.aot);
    EXPECT_EQ(a->sample_rate, c.rate);
    EXPECT_EQ(a->channel_config, c.channels);
    EXPECT_EQ(a->extension_sample_rate, c.extRate);
  }
  EXPECT_EQ(WriteAudioSpecificConfig(16000, 1), (Bytes{0x14, 0x08}));
  EXPECT_EQ(WriteAudioSpecificConfig(44100, 2), (Bytes{0x12, 0x10}));
  // 12345 Hz is not in the table of rates, so the rate has to travel as a number of its own and
  // come back unchanged.
  auto odd = ParseAudioSpecificConfig(WriteAudioSpecificConfig(12345, 1));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->sample_rate, 12345u);
  EXPECT_EQ(odd->channel_config, 1u);
  // One byte holds the object type and three of the four bits of the rate index, so the config is
  // cut short.
  EXPECT_FALSE(ParseAudioSpecificConfig(Bytes{0x17}));
  EXPECT_FALSE(ParseAudioSpecificConfig(Bytes{0x17, 0x80})) << "rate index 14 is reserved";
}

// What ffmpeg opens passes (each verdict checked against ffprobe on a file
// holding the config); reserved and explicit fields, layouts that do not read
// whole and object types it has no decoder for are refused, the field named.
TEST(AudioSpecificConfig, CheckPlayable) {
  struct Case {
    std::string name;
    Bytes asc;
    std::string refusal;  // empty: playable
  };
  // The first of the layout cases has channel configuration 0 and carries its own layout, with one
  // front element. The last byte of that layout is the length of a comment: 0 reads whole, while 5
  // promises bytes that are not there.
  const Case cases[] = {
      {"lc 48k stereo", {0x11, 0x90}, ""},
      {"lc 16k mono", {0x14, 0x08}, ""},
      {"main 48k mono", {0x09, 0x88}, ""},
      {"ssr 48k mono", {0x19, 0x88}, ""},
      {"explicit he-aac over lc", {0x2B, 0x92, 0x08, 0x00}, ""},
      {"mono laid out by a program config element",
       {0x11, 0x80, 0x04, 0xC4, 0x00, 0x00, 0x00, 0x00}, ""},
      {"program config element missing", {0x11, 0x80},
       "channel configuration 0 without a channel layout"},
      {"program config element short of its comment",
       {0x11, 0x80, 0x04, 0xC4, 0x00, 0x00, 0x00, 0x05},
       "channel configuration 0 without a channel layout"},
      {"reserved channel configuration 15", {0x11, 0xF8}, "channel configuration 15"},
      {"reserved channel configuration 8", {0x11, 0xC0}, "channel configuration 8"},
      {"explicit rate", WriteAudioSpecificConfig(12345, 1), "explicit sampling frequency 12345 Hz"},
      {"absurd explicit rate", WriteAudioSpecificConfig(0xFFFFFF, 2),
       "explicit sampling frequency 16777215 Hz"},
      {"scalable", {0x31, 0x88}, "audio object type 6"},
      {"he-aac over scalable", {0x2B, 0x92, 0x18}, "audio object type 6"},
      {"escaped object type", {0xF8, 0x08, 0x00}, "audio object type 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asc = ParseAudioSpecificConfig(c.asc);
    // Parsing takes all of these configs, even those that cannot be played, so a refusal comes
    // from CheckPlayable alone.
    ASSERT_TRUE(asc) << asc.error();
    Status st = CheckPlayable(*asc);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }
}

// Packetises `nals` into RTP views and feeds them to the depacketiser.
template <class Pay, class Depay>
std::vector<AccessUnit> roundTrip(Pay& pay, Depay& depay,
                                  const std::vector<std::vector<Bytes>>& aus, uint16_t mtu,
                                  size_t* maxPayload) {
  std::vector<AccessUnit> out;
  uint16_t seq = 1000;
  uint32_t ts = 0;
  for (const auto& au : aus) {
    // The buffer behind the views is gone after this statement, while the payloads are read in the
    // loop below, so they must not point into it.
    auto payloads = pay.Payload(mtu, NalBuffer::Of(au).Units());
    for (size_t i = 0; i < payloads.size(); ++i) {
      *maxPayload = std::max(*maxPayload, payloads[i].size());
      // The marker goes on the last packet of a unit. Sequence numbers run on across units, so the
      // depacketiser sees no gap between them.
      RtpPacket v = rtp(seq++, ts, i + 1 == payloads.size(), payloads[i]);
      auto r = depay.Push(v);
      if (r) {
        out.push_back(std::move(*r));
      } else {
        // A packet that does not complete a unit has to say that more are needed; another error
        // means that the payloader made something the depacketiser refuses.
        EXPECT_TRUE(Is(r.error(), ErrNeedMorePackets)) << r.error();
      }
    }
    ts += 3000;
  }
  return out;
}

// The bytes step by 7 modulo 256, so a value comes back only after 256 bytes and a piece that is
// lost, repeated or shifted shows in a comparison. n must be at least 1, as the first byte is
// always replaced by the header.
Bytes pattern(size_t n, uint8_t header0, uint8_t header1, bool h265) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
  b[0] = header0;
  if (h265 && n > 1) b[1] = header1;
  return b;
}

// The builder reserves from the last unit and keeps the views after the bytes
// in one block: units around and past the reserve, and views that need more
// room than the slack, must all come out whole, and stay so when moved.
TEST(NalBufferBuilder, UnitsAroundTheReserveComeOutWhole) {
  struct Case {
    std::string_view name;
    std::vector<size_t> unitSizes;
  };
  const std::vector<Case> cases = {
      {"one byte", {1}},
      {"the first reserve exactly", {4096}},
      {"one past the first reserve", {4097}},
      {"a keyframe after small units", {300, 200, 100'000}},
      {"many tiny units: views larger than the bytes", std::vector<size_t>(1000, 1)},
      {"a small unit after a large one", {100'000, 10}},
  };
  NalBufferBuilder b;  // one builder for all, so each case starts from the last one's size
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> want;
    for (size_t n : c.unitSizes) {
      want.push_back(pattern(n, uint8_t(n), 0, false));
      b.Begin();
      // In packet-sized pieces, as the depacketisers append them.
      for (size_t at = 0; at < n; at += 1200) {
        b.Append(ByteView(want.back()).subspan(at, std::min<size_t>(1200, n - at)));
      }
      b.End();
    }
    b.Begin();
    // These bytes can grow the block although they are dropped. After the unit of 4096 they need
    // 4146, so the block doubles to 8192, and Take trims it to 4112 with 16-byte views.
    b.Append(pattern(50, 1, 0, false));
    b.Drop();  // a unit dropped at the end leaves nothing behind
    NalBuffer taken = b.Take();
    EXPECT_TRUE(taken == want);
    // Moving passes on the pointer to the block and not its bytes, so the views still point at the
    // right place.
    NalBuffer moved = std::move(taken);
    EXPECT_TRUE(moved == want);
    EXPECT_TRUE(taken.empty());  // a moved-from buffer holds nothing
    EXPECT_EQ(taken.ByteCount(), 0u);
    EXPECT_EQ(b.Units(), 0u);
  }
}

TEST(Rtp, RoundTripAroundTheMtu) {
  const uint16_t mtu = 1200;
  for (bool h265 : {false, true}) {
    // The sizes crowd around the points where the number of packets changes. A FU-A packet of 1200
    // bytes has room for 1198 after its two header bytes, and the unit's own header byte is not
    // sent again: two packets carry at most 1 + 2 * 1198 = 2397 bytes, and 2398 needs a third.
    for (size_t size : {1u, 2u, 3u, 100u, 1196u, 1197u, 1198u, 1199u, 1200u, 1201u, 1202u, 2397u,
                        2398u, 2399u, 2400u, 5000u, 70000u}) {
      // An H.265 NAL header alone takes two bytes.
      if (h265 && size < 2) continue;
      SCOPED_TRACE(std::to_string(size) + (h265 ? " h265" : " h264"));
      // An access unit of parameter sets, one small unit and one of `size` bytes.
      std::vector<Bytes> au;
      if (h265) {
        au = {pattern(24, 0x40, 0x01, true), pattern(40, 0x42, 0x01, true),
              pattern(8, 0x44, 0x01, true), pattern(size, 0x26, 0x01, true)};
      } else {
        au = {pattern(20, 0x67, 0, false), pattern(5, 0x68, 0, false),
              pattern(size, 0x65, 0, false)};
      }
      // The same unit twice: the second comes out equal only if nothing of the first is left in
      // the payloader or the depacketiser.
      std::vector<std::vector<Bytes>> aus = {au, au};
      size_t maxPayload = 0;
      std::vector<AccessUnit> got;
      if (h265) {
        H265Payloader pay;
        H265Depacketizer depay;
        got = roundTrip(pay, depay, aus, mtu, &maxPayload);
      } else {
        H264Payloader pay;
        H264Depacketizer depay;
        got = roundTrip(pay, depay, aus, mtu, &maxPayload);
      }
      EXPECT_LE(maxPayload, mtu);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].nal_units, au);
      EXPECT_EQ(got[1].nal_units, au);
      EXPECT_EQ(got[1].timestamp, 3000u);
    }
  }
}

TEST(Rtp, KeyframeStartsWithAggregatedParameterSets) {
  H264Payloader pay;
  std::vector<Bytes> au = {pattern(20, 0x67, 0, false), pattern(5, 0x68, 0, false),
                           pattern(3000, 0x65, 0, false)};
  auto p = pay.Payload(1200, NalBuffer::Of(au).Units());
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0][0] & 0x1F, kH264STAPA);
  EXPECT_EQ(p[0][0] & 0x60, 0x60) << "NRI is the maximum of the units";
  EXPECT_TRUE(H264PayloadStartsKeyframe(p[0]));
  // At this MTU 3000 bytes need at least three packets, so p[2] lies inside the slice and has no
  // start bit. Joining a stream there would miss the beginning of the picture.
  EXPECT_FALSE(H264PayloadStartsKeyframe(p[2]));
  H265Payloader pay5;
  std::vector<Bytes> au5 = {pattern(24, 0x40, 0x01, true), pattern(40, 0x42, 0x01, true),
                            pattern(8, 0x44, 0x01, true), pattern(3000, 0x26, 0x01, true)};
  auto p5 = pay5.Payload(1200, NalBuffer::Of(au5).Units());
  EXPECT_EQ(H265NalTypeOf(p5[0]), kH265AP);
  EXPECT_TRUE(H265PayloadStartsKeyframe(p5[0]));
  EXPECT_FALSE(H265PayloadStartsKeyframe(p5[2]));
}

TEST(Rtp, KeyframeTestsOfOnePayload) {
  struct Case {
    std::string_view name;
    Bytes payload;
    bool h265;
    bool idr, keyframeStart;
  };
  // The second flag says that the payload holds IDR or IRAP data, the third that a keyframe can
  // start at it. An SPS alone has just the third. A middle fragment counts as IDR data in the
  // H.265 rows but not in the H.264 ones. In the bytes, 7c is FU-A with NRI 3, and 85 is the start
  // bit with type 5; H.265 types stand one bit to the left.
  const Case cases[] = {
      {"empty", {}, false, false, false},
      {"h264 IDR slice", {0x65, 0x88}, false, true, true},
      {"h264 non-IDR slice", {0x41, 0x9a}, false, false, false},
      {"h264 SPS alone", {0x67, 0x42}, false, false, true},
      {"h264 PPS alone", {0x68, 0xce}, false, false, false},
      {"h264 FU-A start of IDR", {0x7c, 0x85, 0x00}, false, true, true},
      {"h264 FU-A middle of IDR", {0x7c, 0x05, 0x00}, false, false, false},
      {"h264 FU-A of non-IDR", {0x7c, 0x81, 0x00}, false, false, false},
      {"h264 STAP-A SPS PPS", {0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce}, false, false, true},
      {"h264 STAP-A SPS PPS IDR",
       {0x78, 0, 1, 0x67, 0, 1, 0x68, 0, 2, 0x65, 0x88},
       false,
       true,
       true},
      {"h264 STAP-A with zero size", {0x78, 0, 0, 0, 1, 0x65}, false, true, true},
      {"h264 STAP-A truncated unit", {0x78, 0, 5, 0x65}, false, false, false},
      {"h265 IDR_W_RADL", {19 << 1, 1}, true, true, true},
      {"h265 CRA", {21 << 1, 1}, true, true, true},
      {"h265 reserved 22", {22 << 1, 1}, true, false, false},
      {"h265 RASL", {8 << 1, 1}, true, false, false},
      {"h265 FU of CRA without start bit", {49 << 1, 1, 21}, true, true, false},
      {"h265 FU of trailing picture", {49 << 1, 1, 0x81}, true, false, false},
      {"h265 VPS carries no IRAP", {32 << 1, 1}, true, false, true},
      {"h265 SPS alone", {33 << 1, 1}, true, false, true},
      {"h265 PPS alone", {34 << 1, 1}, true, false, false},
      {"h265 FU start of IDR_W_RADL", {49 << 1, 1, 0x80 | 19}, true, true, true},
      {"h265 AP VPS SPS PPS",
       {48 << 1, 1, 0, 2, 32 << 1, 1, 0, 2, 33 << 1, 1, 0, 2, 34 << 1, 1},
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoCodec codec = c.h265 ? VideoCodec::H265 : VideoCodec::H264;
    EXPECT_EQ(c.h265 ? H265PayloadContainsIRAP(c.payload) : H264PayloadContainsIDR(c.payload),
              c.idr);
    EXPECT_EQ(RTPIsKeyframeStart(c.payload, codec), c.keyframeStart);
  }
}

TEST(Rtp, TimestampChangeEndsAnAccessUnit) {
  H264Depacketizer d;
  Bytes slice = {0x41, 1, 2, 3};
  EXPECT_TRUE(Is(d.Push(rtp(1, 100, false, slice)).error(), ErrNeedMorePackets));
  // No packet here has the marker, so the new timestamp alone closes the unit. What comes back is
  // the unit of timestamp 100 with its one slice; the slice just pushed is not in it.
  auto au = d.Push(rtp(2, 200, false, slice));
  ASSERT_TRUE(au);
  EXPECT_EQ(au->timestamp, 100u);
  EXPECT_EQ(au->nal_units.size(), 1u);
}

TEST(Rtp, LostFragmentIsDropped) {
  H264Payloader pay;
  auto p =
      pay.Payload(1200, NalBuffer::Of(std::vector<Bytes>{pattern(5000, 0x65, 0, false)}).Units());
  ASSERT_GE(p.size(), 4u);
  H264Depacketizer d;
  uint16_t seq = 0;
  for (size_t i = 0; i < p.size(); ++i, ++seq) {
    // The step of the loop still counts seq up, so the number is used and the depacketiser sees
    // the gap.
    if (i == 2) continue;  // lost
    auto r = d.Push(rtp(seq, 0, i + 1 == p.size(), p[i]));
    // Holds for the last fragment too, marker and all: a unit with a hole in it is not given out.
    EXPECT_FALSE(r) << "packet " << i;
  }
  // The next unit comes through whole.
  auto r = d.Push(rtp(++seq, 3000, true, Bytes{0x41, 9, 9}));
  // The loop left seq one past the last fragment and ++seq skips one more number, so a gap right
  // before a whole unit does not spoil that unit.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->nal_units, (std::vector<Bytes>{{0x41, 9, 9}}));
}

TEST(Rtp, H265DecodingOrderNumbers) {
  // With sprop-max-don-diff > 0 every packet carries DONL (and APs DOND).
  H265Depacketizer d(true);
  const Bytes single = {0x02, 0x01, 0x00, 0x07, 0xAA, 0xBB};               // TRAIL_R, DONL 7
  const Bytes ap = {0x60, 0x01, 0x00, 0x08, 0x00, 0x03, 0x40, 0x01, 0xCC,  // DONL 8, VPS
                    0x01, 0x00, 0x03, 0x42, 0x01, 0xDD};                   // DOND 1, SPS
  const Bytes fuStart = {0x62, 0x01, 0x93, 0x00, 0x0A, 0x11};              // IDR start, DONL 10
  // 0x53 is the end bit with type 19. Only the first fragment carries a DONL, so here the data
  // starts right after the FU header.
  const Bytes fuEnd = {0x62, 0x01, 0x53, 0x22};
  ASSERT_TRUE(Is(d.Push(rtp(1, 0, false, single)).error(), ErrNeedMorePackets));
  ASSERT_TRUE(Is(d.Push(rtp(2, 0, false, ap)).error(), ErrNeedMorePackets));
  ASSERT_TRUE(Is(d.Push(rtp(3, 0, false, fuStart)).error(), ErrNeedMorePackets));
  auto au = d.Push(rtp(4, 0, true, fuEnd));
  ASSERT_TRUE(au) << au.error();
  // The order numbers are gone from each unit. The header of the fragmented one is rebuilt: type
  // 19 from the FU header gives 0x26, and the second byte 0x01 is kept.
  EXPECT_EQ(au->nal_units, (std::vector<Bytes>{{0x02, 0x01, 0xAA, 0xBB},
                                               {0x40, 0x01, 0xCC},
                                               {0x42, 0x01, 0xDD},
                                               {0x26, 0x01, 0x11, 0x22}}));
}

TEST(Rtp, MalformedPacketsGiveErrors) {
  struct Case {
    std::string name;
    bool h265;
    Bytes payload;
  };
  // 0x18, 0x19, 0x1A and 0x1D are the H.264 packet types 24, 25, 26 and 29. The H.265 types stand
  // one bit to the left: 0x60 is 48, 0x62 is 49 and 0x64 is 50.
  const Case cases[] = {
      {"empty", false, {}},
      {"stap-a size past the end", false, {0x18, 0x00, 0x10, 0x67, 0x01}},
      {"stap-a odd byte", false, {0x18, 0x00, 0x02, 0x67, 0x01, 0x00}},
      {"stap-a zero size", false, {0x18, 0x00, 0x00}},
      {"fu-a header only", false, {0x7C, 0x85}},
      {"fu-a without start", false, {0x7C, 0x05, 1, 2, 3}},
      {"stap-b", false, {0x19, 0, 0, 1}},
      {"mtap16", false, {0x1A, 0, 0, 1}},
      {"fu-b", false, {0x1D, 0x85, 1}},
      {"type 0", false, {0x00, 1, 2}},
      {"h265 one byte", true, {0x40}},
      {"h265 ap size past the end", true, {0x60, 0x01, 0x00, 0x20, 0x40}},
      {"h265 ap one-byte unit", true, {0x60, 0x01, 0x00, 0x01, 0x40}},
      {"h265 fu header only", true, {0x62, 0x01, 0x93}},
      {"h265 fu without start", true, {0x62, 0x01, 0x13, 1, 2}},
      {"h265 paci", true, {0x64, 0x01, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker is set, so each packet claims to complete its unit, and waiting for more would be
    // a wrong answer.
    RtpPacket v = rtp(1, 0, true, c.payload);
    auto r = c.h265 ? H265Depacketizer().Push(v) : H264Depacketizer().Push(v);
    ASSERT_FALSE(r);
    EXPECT_FALSE(Is(r.error(), ErrNeedMorePackets)) << r.error();
  }
}

TEST(Rtp, AacAccessUnits) {
  AacDepacketizer d(AacRtpParams{});
  // Two units of 3 and 2 bytes: headers 13+3 bits each.
  Bytes p = {0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 1, 2, 3, 4, 5};
  // 0x0020 announces 32 bits of headers, which is two. 0x0018 is size 3 with index 0, since 3 << 3
  // = 24, and 0x0010 is size 2 in the same way.
  auto r = d.Push(rtp(1, 1024, true, p));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->units, (std::vector<Bytes>{{1, 2, 3}, {4, 5}}));
  // One unit of 5 bytes split over two packets.
  Bytes a = {0x00, 0x10, 0x00, 0x28, 1, 2, 3};
  Bytes b = {0x00, 0x10, 0x00, 0x28, 4, 5};
  // Both packets name the full size: 0x0028 is 5 << 3. Three bytes are there and the marker is not
  // set, so the unit stays open until the second packet brings the other two.
  EXPECT_TRUE(Is(d.Push(rtp(2, 2048, false, a)).error(), ErrNeedMorePackets));
  auto f = d.Push(rtp(3, 2048, true, b));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->units, (std::vector<Bytes>{{1, 2, 3, 4, 5}}));
  // In turn: half a length field, no headers at all, 64 bits of headers announced with one byte
  // behind them, and a unit of 5 bytes that has one although the marker says it is complete.
  for (Bytes bad : {Bytes{0x00}, Bytes{0x00, 0x00}, Bytes{0x00, 0x40, 0x00},
                    Bytes{0x00, 0x10, 0x00, 0x28, 1}}) {
    EXPECT_FALSE(AacDepacketizer(AacRtpParams{}).Push(rtp(1, 0, true, bad)));
  }
  // Lengths from the camera's fmtp that no AU header can hold.
  struct Case {
    std::string_view name;
    AacRtpParams params;
  };
  for (const Case& c : {
           Case{"size length too large", {INT_MAX, 3, 3}},
           Case{"size length zero", {0, 3, 3}},
           Case{"index length too large", {13, INT_MAX, 3}},
           Case{"index length past a read", {13, 33, 3}},
           Case{"index length negative", {13, -1, 3}},
           Case{"index delta length too large", {13, 3, INT_MAX}},
           Case{"index delta length negative", {13, 3, INT_MIN}},
       }) {
    SCOPED_TRACE(c.name);
    // The packet is the one that was read without trouble above, so the parameters are all that
    // can be refused. An index length of 33 is one bit more than BitReader::U reads at once.
    auto got = AacDepacketizer(c.params).Push(rtp(1, 1024, true, p));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "aac rtp: bad parameters");
  }
}

TEST(RtpPacket, BuildParse) {
  const Bytes payload = {9, 9, 9};
  auto p = BuildRtpPacket({.marker = true,
                           .payload_type = 111,
                           .sequence_number = 65535,
                           .timestamp = 0xDEADBEEF,
                           .ssrc = 42},
                          payload);
  auto q = ParseRtpPacket(p->raw);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->marker);
  EXPECT_EQ(q->payload_type, 111);
  EXPECT_EQ(q->sequence_number, 65535);
  EXPECT_EQ(q->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(q->ssrc, 42u);
  EXPECT_TRUE(std::ranges::equal(q->payload, payload));
  EXPECT_TRUE(std::ranges::equal(p->payload, payload));
  // The fixed header is 12 bytes, and nothing else is added without CSRC entries, an extension or
  // padding.
  EXPECT_EQ(p->raw.size(), 12 + payload.size());
  EXPECT_FALSE(ParseRtpPacket(Bytes{0x80, 0, 0}));
  // 0x8F is version 2 with 15 CSRC entries. They would take 60 bytes, and the packet ends right
  // after its fixed header.
  EXPECT_FALSE(ParseRtpPacket(Bytes{0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RtpPacket, ParseSkipsCsrcExtensionAndPadding) {
  std::vector<uint8_t> pkt = {
      0xb1, 0xe0, 0x12, 0x34,  // V=2 P=1 X=1 CC=1; M=1 PT=96; seq 0x1234
      0x00, 0x00, 0x10, 0x00,  // ts 4096
      0xde, 0xad, 0xbe, 0xef,  // ssrc
      0x01, 0x02, 0x03, 0x04,  // CSRC
      0xbe, 0xde, 0x00, 0x01,  // one-byte extension header, 1 word
      0x10, 0xaa, 0x00, 0x00,  // the extension word
      0x65, 0x88,              // payload
      0x00, 0x02,              // 2 bytes of padding
  };
  auto p = ParseRtpPacket(pkt);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 96);
  EXPECT_EQ(p->sequence_number, 0x1234);
  EXPECT_EQ(p->timestamp, 4096u);
  EXPECT_EQ(p->ssrc, 0xdeadbeef);
  // Of the 28 bytes, 12 are the fixed header, 4 the CSRC, 8 the extension with its header and 2
  // the padding, which leaves 2. The last byte of a padded packet gives the length of the padding,
  // itself included.
  ASSERT_EQ(p->payload.size(), 2u);
  EXPECT_EQ(p->payload[0], 0x65);
  EXPECT_EQ(p->raw.size(), pkt.size());

  auto bad = pkt;
  bad[0] = 0x40;  // version 1
  EXPECT_FALSE(ParseRtpPacket(bad));
  bad = pkt;
  bad.back() = 40;  // padding longer than the packet
  EXPECT_FALSE(ParseRtpPacket(bad));
  // One byte short of the fixed header.
  EXPECT_FALSE(ParseRtpPacket(std::span(pkt).first(11)));

  // A fixed seed gives the same packets on each run. Lengths go from 0 to 39, so many packets end
  // inside the header, the CSRC list or the extension.
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> r(rng() % 40);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    if (auto q = ParseRtpPacket(r)) {
      // Most random packets may well be refused; one that is accepted must have a payload that
      // lies within the bytes passed in.
      ASSERT_GE(q->payload.data(), r.data());
      ASSERT_LE(q->payload.data() + q->payload.size(), r.data() + r.size());
    }
  }
}

// Random bytes and mutated fixtures must only ever give errors: run under the
// sanitizers, a read out of bounds ends the test.
TEST(Parsers, SurviveRandomInput) {
  std::mt19937 rng(1234);
  auto aus = readAccessUnits("h264_bf2.h264", false);
  auto aus5 = readAccessUnits("h265_bf.hevc", true);
  std::vector<Bytes> seeds;
  // Units of both codecs go into one pool, and each mutated unit is given to the parsers of both.
  // The first four access units are used, cut to 200 bytes a unit, which keeps the parameter sets
  // and slice headers likely targets of a change.
  for (auto* set : {&aus, &aus5}) {
    for (size_t i = 0; i < 4; ++i) {
      for (const Bytes& n : (*set)[i])
        seeds.push_back(Bytes(n.begin(), n.begin() + std::min<size_t>(n.size(), 200)));
    }
  }
  // Kept for the whole run, so that damaged input also meets the state which earlier input left
  // behind.
  H264DtsExtractor dts4;
  H265DtsExtractor dts5;
  H264Depacketizer dep4;
  H265Depacketizer dep5(true);
  AacDepacketizer depA(AacRtpParams{});
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes b = seeds[rng() % seeds.size()];
    int flips = 1 + rng() % 4;
    // Changes one to four bytes, and in about a third of the rounds the unit is then cut short,
    // possibly to nothing. The checks for an empty unit keep the remainder from being taken by
    // zero.
    for (int f = 0; f < flips && !b.empty(); ++f) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 3 == 0 && !b.empty()) b.resize(rng() % b.size());
    (void)ParseH264SPS(b);
    (void)ParseH264PPS(b);
    (void)ParseH265VPS(b);
    (void)ParseH265SPS(b);
    (void)ParseH265PPS(b);
    (void)ParseAudioSpecificConfig(b);
    (void)ParseRtpPacket(b);
    (void)H265CodecString(b, true);
    (void)dts4.Extract(NalBuffer::Of(std::vector<Bytes>{b}).Units(), iter);
    (void)dts5.Extract(NalBuffer::Of(std::vector<Bytes>{b}).Units(), iter);
    // Sequence numbers rise without a gap and three packets in a row share a timestamp, so that
    // fragments can join up. The marker is random, so a unit may end by marker or by a change of
    // timestamp.
    RtpPacket v = rtp(uint16_t(iter), uint32_t(iter / 3), rng() % 2 == 0, b);
    (void)dep4.Push(v);
    (void)dep5.Push(v);
    (void)depA.Push(v);
  }
}

}  // namespace
}  // namespace nvr::codec
