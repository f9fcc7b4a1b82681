/*
 * Checks the SDP reader and writer against each other and against literal text. The parsing tests
 * hand Parse a camera-style description, small bad or unusual tracks, text that must be refused
 * and randomly damaged text. The marshal tests build a Format with the helper functions, write it
 * with Marshal, look for the expected lines in the text and then Parse that text again. Literal
 * lines matter there because a fault shared by writer and reader would survive a plain round trip.
 */
#include "server/platform/rtsp/sdp.h"

#include <gtest/gtest.h>

#include <random>

namespace nvr::rtsp::sdp {
namespace {

// As a camera writes it: H.265 first, H.264 second, AAC, PCMA static, LF only.
constexpr std::string_view kCamera =
    "v=0\n"
    "o=- 1 1 IN IP4 10.0.0.5\n"
    "s=Media Presentation\n"
    "c=IN IP4 0.0.0.0\n"
    "t=0 0\n"
    "a=control:rtsp://10.0.0.5/live/\n"
    "m=video 0 RTP/AVP 97\n"
    "a=rtpmap:97 H265/90000\n"
    "a=fmtp:97 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ; "
    "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvAEAAAAwAQAAADAZQg; "
    "sprop-pps=RAHBcrRiQA==;sprop-max-don-diff=0\n"
    "a=control:trackID=1\n"
    "m=video 0 RTP/AVP 96\n"
    "a=rtpmap:96 H264/90000\n"
    "a=fmtp:96 Packetization-Mode=1; profile-level-id=640028; "
    "sprop-parameter-sets=Z2QAKKwbGoB4AiflwFuAgICgAAB9AAAdTAE=,aO44MA==\n"
    "a=control:trackID=2\n"
    "m=audio 0 RTP/AVP 98 8\n"
    "a=rtpmap:98 mpeg4-generic/16000/1\n"
    "a=fmtp:98 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1408; SizeLength=13; "
    "IndexLength=3; "
    "IndexDeltaLength=3\n"
    "a=control:trackID=3\n";

// Walks the fixture in the order of its m= lines, so medias[0] is H.265, medias[1] H.264 and
// medias[2] the audio line with two formats.
TEST(SdpTest, ParsesCameraDescription) {
  auto s = Parse(kCamera);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->control, "rtsp://10.0.0.5/live/");
  ASSERT_EQ(s->medias.size(), 3u);

  const Format& h265 = s->medias[0].formats.at(0);
  EXPECT_EQ(h265.codec, Codec::H265);
  EXPECT_EQ(h265.clock_rate, 90000u);
  // An H.265 NAL unit keeps its type in the six bits below the top bit of the first byte: 0x40 >>
  // 1 is 32, a VPS. SPS and PPS are 33 and 34, so a set stored in the wrong field shows up here.
  EXPECT_EQ((static_cast<uint8_t>(h265.h265.vps.at(0)) >> 1) & 0x3f, 32);
  EXPECT_EQ((static_cast<uint8_t>(h265.h265.sps.at(0)) >> 1) & 0x3f, 33);
  EXPECT_EQ((static_cast<uint8_t>(h265.h265.pps.at(0)) >> 1) & 0x3f, 34);
  EXPECT_EQ(s->medias[0].control, "trackID=1");

  // Both results point into s, so they are good only while s is alive and its medias are
  // unchanged.
  auto [m264, f264] = s->Find(Codec::H264);
  ASSERT_TRUE(m264);
  EXPECT_EQ(m264->index, 1);
  EXPECT_EQ(f264->payload_type, 96);
  EXPECT_EQ(f264->h264.packetization_mode, 1);  // keys are case-insensitive
  // H.264 keeps the type in the low five bits instead: 0x67 & 0x1f is 7, an SPS.
  EXPECT_EQ(static_cast<uint8_t>(f264->h264.sps.at(0)) & 0x1f, 7);
  EXPECT_EQ(f264->h264.pps, std::string("\x68\xee\x38\x30", 4));

  const Media& audio = s->medias[2];
  ASSERT_EQ(audio.formats.size(), 2u);
  const Format& aac = audio.formats[0];
  EXPECT_EQ(aac.codec, Codec::MPEG4Audio);
  EXPECT_EQ(aac.clock_rate, 16000u);
  // The fmtp value is hex text, so the four characters 1408 become the two bytes 0x14 0x08.
  EXPECT_EQ(aac.mpeg4audio.config, std::string("\x14\x08", 2));
  EXPECT_EQ(aac.mpeg4audio.size_length, 13);
  EXPECT_EQ(aac.mpeg4audio.index_length, 3);
  EXPECT_EQ(aac.mpeg4audio.index_delta_length, 3);
  const Format& pcma = audio.formats[1];
  EXPECT_EQ(pcma.codec, Codec::G711);  // static type 8 without an rtpmap
  EXPECT_FALSE(pcma.g711.mulaw);
  EXPECT_EQ(pcma.clock_rate, 8000u);
}

// A fault inside one track costs that track a parameter or its specific codec, while Parse still
// succeeds and keeps the media.
TEST(SdpTest, TrackLevelProblemsDoNotFailTheDescription) {
  struct Case {
    std::string_view name, media;
    // A plain function pointer, so the lambdas in the table cannot capture; all they see is the
    // parsed session.
    void (*check)(const Session&);
  };
  const Case cases[] = {
      {"bad base64 drops only that set",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 "
       "sprop-parameter-sets=!!!,aO44MA==\r\n",
       [](const Session& s) {
         // The list is split at the comma before decoding, so the undecodable first entry leaves
         // sps empty and the second still fills pps.
         EXPECT_TRUE(s.medias[0].formats[0].h264.sps.empty());
         EXPECT_FALSE(s.medias[0].formats[0].h264.pps.empty());
       }},
      {"AAC without config", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n",
       [](const Session& s) {
         // The encoding name is in capitals here and in lower case in the camera text; both must
         // give the same codec.
         EXPECT_EQ(s.medias[0].formats[0].codec, Codec::MPEG4Audio);
         EXPECT_TRUE(s.medias[0].formats[0].mpeg4audio.config.empty());
         EXPECT_EQ(s.medias[0].formats[0].channels, 2);
       }},
      {"LATM is generic", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/48000\r\n",
       [](const Session& s) { EXPECT_EQ(s.medias[0].formats[0].codec, Codec::Generic); }},
      {"PCMU static", "m=audio 0 RTP/AVP 0\r\n",
       [](const Session& s) {
         EXPECT_EQ(s.medias[0].formats[0].codec, Codec::G711);
         EXPECT_TRUE(s.medias[0].formats[0].g711.mulaw);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared prefix has no o= line, so these cases also require Parse to accept a description
    // without one. The joined string is a temporary, which is fine because Session keeps its text
    // in strings of its own.
    auto s = Parse(std::string("v=0\r\ns=x\r\nt=0 0\r\n") + std::string(c.media));
    ASSERT_TRUE(s) << s.error();
    // Fatal, because each check indexes medias[0] straight away.
    ASSERT_EQ(s->medias.size(), 1u);
    c.check(*s);
  }
}

// In turn: no type=value line, no v= line, a version other than 0, and an m= line that stops after
// the media type. Unlike a bad attribute, a broken m= line fails the whole description.
TEST(SdpTest, RejectsWhatIsNotADescription) {
  EXPECT_FALSE(Parse("hello"));
  EXPECT_FALSE(Parse("s=no version\n"));
  EXPECT_FALSE(Parse("v=1\n"));
  EXPECT_FALSE(Parse("v=0\nm=video\n"));
}

TEST(SdpTest, RandomInput) {
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(11);
  std::string seed(kCamera);
  for (int i = 0; i < 5000; ++i) {
    // Each round damages a fresh copy, so at most six edits separate it from valid text and much
    // of it still reaches the deeper parsing.
    std::string s = seed;
    for (int e = 0; e < 6; ++e) {
      // The size cannot reach zero here: six erasures take at most 6 * 16 = 96 bytes, far fewer
      // than the fixture holds.
      size_t at = rng() % s.size();
      if (rng() % 2)
        s[at] = static_cast<char>(rng());
      else
        s.erase(at, 1 + rng() % 16);
    }
    (void)Parse(s);  // must not crash or read out of bounds
  }
}

// What a server writes reads back the same, parameter sets included; a set
// not known yet is left out rather than written empty.
TEST(MarshalTest, RoundTripsVideoFormats) {
  struct Case {
    std::string name;
    Format format;
    // Searched for as substrings; a trailing CRLF in an entry also proves that nothing follows on
    // that line.
    std::vector<std::string> lines;
  };
  // The SPS has a zero byte inside, so its length is passed explicitly; a bare literal would end
  // after two bytes. Its bytes 0x64 0x00 0x28 after the NAL header are what
  // profile-level-id=640028 spells.
  std::vector<Case> cases = {
      {"h264",
       H264Format(96, std::string("\x67\x64\x00\x28\xac", 5), "\x68\xee"),
       {"a=rtpmap:96 H264/90000",
        "a=fmtp:96 "
        "packetization-mode=1;profile-level-id=640028;sprop-parameter-sets=Z2QAKKw=,aO4="}},
      {"h264 before its parameter sets",
       H264Format(96, "", ""),
       {"a=fmtp:96 packetization-mode=1\r\n"}},
      {"h265",
       H265Format(96, "\x40\x01", "\x42\x01", "\x44\x01"),
       {"a=rtpmap:96 H265/90000", "a=fmtp:96 sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE="}},
  };
  for (const Case& c : cases) {
    Session in;
    in.control = "*";
    in.medias.push_back(Media{0, "video", "RTP/AVP", "trackID=0", {c.format}});
    std::string text = Marshal(in, 42, "10.0.0.1");
    // The 42 is the originID argument, and the session was given no name, so this also pins the s=
    // line written in that case.
    EXPECT_TRUE(text.starts_with("v=0\r\no=- 42 1 IN IP4 10.0.0.1\r\ns=Stream\r\n")) << text;
    for (const std::string& line : c.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << "\n" << text;
    }
    auto out = Parse(text);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->control, "*");
    ASSERT_EQ(out->medias.size(), 1u);
    const Media& m = out->medias[0];
    EXPECT_EQ(m.control, "trackID=0");
    ASSERT_EQ(m.formats.size(), 1u);
    const Format& f = m.formats[0];
    EXPECT_EQ(f.codec, c.format.codec) << c.name;
    // All five sets are compared in every case: those of the other codec are empty in the input
    // and must come back empty.
    EXPECT_EQ(f.h264.sps, c.format.h264.sps) << c.name;
    EXPECT_EQ(f.h264.pps, c.format.h264.pps) << c.name;
    EXPECT_EQ(f.h265.vps, c.format.h265.vps) << c.name;
    EXPECT_EQ(f.h265.sps, c.format.h265.sps) << c.name;
    EXPECT_EQ(f.h265.pps, c.format.h265.pps) << c.name;
  }
}

// An AAC format written by a server reads back with its AAC-hbr parameters,
// the config as the bytes it was given.
TEST(MarshalTest, RoundTripsAacFormats) {
  struct Case {
    std::string name;
    Format format;
    std::string rtpmap, config;
  };
  // The keys stand in alphabetical order because the fmtp map is sorted; config sorts before them
  // all and is put in front when the line is built below.
  const std::string fmtp =
      "indexdeltalength=3;indexlength=3;mode=AAC-hbr;profile-level-id=1;sizelength=13;"
      "streamtype=5";
  // Mono is written without a channel count and stereo with /2, so the mono case also checks that
  // a missing count reads back as 1.
  std::vector<Case> cases = {
      {"mono 16 kHz", MPEG4AudioFormat(97, 16000, 1, "\x14\x08"),
       "a=rtpmap:97 mpeg4-generic/16000\r\n", "1408"},
      {"stereo 48 kHz", MPEG4AudioFormat(97, 48000, 2, "\x11\x90"),
       "a=rtpmap:97 mpeg4-generic/48000/2\r\n", "1190"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session in;
    in.medias.push_back(Media{0, "audio", "RTP/AVP", "trackID=1", {c.format}});
    std::string text = Marshal(in, 42, "10.0.0.1");
    EXPECT_NE(text.find(c.rtpmap), std::string::npos) << text;
    std::string line = "a=fmtp:97 config=" + c.config + ";" + fmtp + "\r\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    auto out = Parse(text);
    ASSERT_TRUE(out);
    auto [media, f] = out->Find(Codec::MPEG4Audio);
    ASSERT_NE(f, nullptr) << text;
    EXPECT_EQ(f->clock_rate, c.format.clock_rate);
    EXPECT_EQ(f->channels, c.format.channels);
    EXPECT_EQ(f->mpeg4audio.config, c.format.mpeg4audio.config);
    EXPECT_EQ(f->mpeg4audio.size_length, 13);
    EXPECT_EQ(f->mpeg4audio.index_length, 3);
    EXPECT_EQ(f->mpeg4audio.index_delta_length, 3);
    EXPECT_EQ(f->mpeg4audio.mode, "AAC-hbr");
  }
}

}  // namespace
}  // namespace nvr::rtsp::sdp
