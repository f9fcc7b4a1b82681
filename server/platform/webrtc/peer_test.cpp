// Answers to recorded browser offers: payload-type choice, direction, our
// SSRCs and host candidates on loopback only.

#include "server/platform/webrtc/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "server/platform/webrtc/criticals_testing.h"
#include "server/platform/webrtc/offer.h"
#include "server/platform/webrtc/testing.h"

namespace nvr::webrtc {
namespace {

// Chrome-like: VP8 at 96 (the trap for an internal PT 96), H.264 at 102 and
// 106 with mode 1, 104 and 108 with mode 0, Opus at 111.
constexpr std::string_view kChromeOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09:DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:"
    "EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:105 rtx/90000\r\n"
    "a=fmtp:105 apt=104\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=rtcp-fb:106 nack\r\n"
    "a=rtcp-fb:106 nack pli\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:107 rtx/90000\r\n"
    "a=fmtp:107 apt=106\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 H264/90000\r\n"
    "a=fmtp:109 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 0 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09:DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:"
    "EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n";

// Firefox-like: audio first, Opus at 109, H.264 at 126 (mode 1) and 97 (mode 0).
constexpr std::string_view kFirefoxOffer =
    "v=0\r\n"
    "o=mozilla...THIS_IS_SDPARTA-99.0 5702381338440112456 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 "
    "1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:"
    "0A\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=ice-options:trickle\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=recvonly\r\n"
    "a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ice-pwd:c1b9e2a6d5d2a4b0c6e8f0a2b4c6d8e0\r\n"
    "a=ice-ufrag:7b2f1c3a\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:109 opus/48000/2\r\n"
    "a=rtpmap:9 G722/8000/1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000/1\r\n"
    "a=setup:actpass\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127 97 98\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=recvonly\r\n"
    "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"
    "a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"
    "a=fmtp:120 max-fs=12288;max-fr=60\r\n"
    "a=fmtp:124 apt=120\r\n"
    "a=fmtp:121 max-fs=12288;max-fr=60\r\n"
    "a=fmtp:125 apt=121\r\n"
    "a=fmtp:127 apt=126\r\n"
    "a=fmtp:98 apt=97\r\n"
    "a=ice-pwd:c1b9e2a6d5d2a4b0c6e8f0a2b4c6d8e0\r\n"
    "a=ice-ufrag:7b2f1c3a\r\n"
    "a=mid:1\r\n"
    "a=rtcp-fb:126 nack\r\n"
    "a=rtcp-fb:126 nack pli\r\n"
    "a=rtcp-fb:126 ccm fir\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:120 VP8/90000\r\n"
    "a=rtpmap:124 rtx/90000\r\n"
    "a=rtpmap:121 VP9/90000\r\n"
    "a=rtpmap:125 rtx/90000\r\n"
    "a=rtpmap:126 H264/90000\r\n"
    "a=rtpmap:127 rtx/90000\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=rtpmap:98 rtx/90000\r\n"
    "a=setup:actpass\r\n";

// An offer without any usable H.264 format: VP8 and a mode-0 H.264 only.
std::string vp8Only() {
  std::string s(kChromeOffer);
  for (size_t at; (at = s.find("packetization-mode=1")) != std::string::npos;) s[at + 19] = '0';
  return s;
}

TEST(OfferTest, ChoosesPayloadTypes) {
  struct Case {
    std::string_view name;
    std::string sdp;
    std::string profile;
    std::optional<uint8_t> video, audio;
    std::vector<MediaKind> order;
  };
  const std::vector<MediaKind> va{MediaKind::Video, MediaKind::Audio};
  const std::vector<MediaKind> av{MediaKind::Audio, MediaKind::Video};
  for (const Case& c : {
           Case{"chrome, no camera profile: 42e01f", std::string(kChromeOffer), "", 106, 111, va},
           Case{"chrome, a high-profile camera", std::string(kChromeOffer), "640028", 109, 111, va},
           Case{"chrome, a baseline camera", std::string(kChromeOffer), "42001e", 102, 111, va},
           Case{"chrome, profile without a mode-1 format", std::string(kChromeOffer), "4d0029", 106,
                111, va},
           Case{"firefox", std::string(kFirefoxOffer), "", 126, 109, av},
           Case{"mode 0 only", vp8Only(), "", std::nullopt, 111, va},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ParseOffer(c.sdp, c.profile);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->video_pt, c.video);
    EXPECT_EQ(got->audio_pt, c.audio);
    EXPECT_EQ(got->media, c.order);
  }
}

TEST(OfferTest, TurnURLEscapesTheCredentials) {
  EXPECT_EQ(TurnURL({.host = "turn.example",
                     .port = 3478,
                     .transport = "udp",
                     .user = "1700000000:ab-_CD12",
                     .credential = "q+/w=="}),
            "turn://1700000000%3Aab-_CD12:q%2B%2Fw%3D%3D@turn.example:3478?transport=udp");
  EXPECT_EQ(TurnURL({.host = "h", .port = 5349, .transport = "tcp", .user = "u", .tls = true}),
            "turns://u:@h:5349?transport=tcp");
}

std::vector<std::string> lines(const std::string& sdp, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST(PeerTest, AnswersRecordedOffers) {
  struct Case {
    std::string_view name, offer;
    std::string videoRtpmap, audioRtpmap;
    std::vector<std::string> mediaLines;
  };
  for (const Case& c : {
           Case{"chrome",
                kChromeOffer,
                "a=rtpmap:106 H264/90000",
                "a=rtpmap:111 OPUS/48000/2",
                {"m=video", "m=audio"}},
           Case{"firefox",
                kFirefoxOffer,
                "a=rtpmap:126 H264/90000",
                "a=rtpmap:109 OPUS/48000/2",
                {"m=audio", "m=video"}},
       }) {
    SCOPED_TRACE(c.name);
    auto peer = Peer::Answer(
        Context(), c.offer,
        {.video_ssrc = 0x12345678, .audio_ssrc = 0x9abcdef0, .local_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(peer) << peer.error();
    const std::string& sdp = (*peer)->AnswerSdp();
    auto media = lines(sdp, "m=");
    ASSERT_EQ(media.size(), c.mediaLines.size()) << sdp;
    for (size_t i = 0; i < media.size(); ++i) EXPECT_TRUE(media[i].starts_with(c.mediaLines[i]));
    EXPECT_EQ(lines(sdp, "a=sendonly").size(), 2u) << sdp;
    EXPECT_TRUE(lines(sdp, "a=inactive").empty()) << sdp;
    EXPECT_EQ(lines(sdp, "a=rtpmap:").size(), 2u) << sdp;
    EXPECT_EQ(lines(sdp, c.videoRtpmap).size(), 1u) << sdp;
    EXPECT_EQ(lines(sdp, c.audioRtpmap).size(), 1u) << sdp;
    EXPECT_FALSE(lines(sdp, "a=ssrc:305419896 ").empty()) << sdp;   // 0x12345678
    EXPECT_FALSE(lines(sdp, "a=ssrc:2596069104 ").empty()) << sdp;  // 0x9abcdef0
    auto candidates = lines(sdp, "a=candidate:");
    ASSERT_FALSE(candidates.empty()) << sdp;
    for (const std::string& cand : candidates) {
      EXPECT_NE(cand.find(" 127.0.0.1 "), std::string::npos) << cand;
      EXPECT_NE(cand.find(" typ host"), std::string::npos) << cand;
    }
    (*peer)->Close();
    (*peer)->Close();
    EXPECT_FALSE((*peer)->WriteVideo(std::vector<uint8_t>(20)));
  }
}

// Both senders are in the RTP session, under the SSRCs the answer announces,
// before the viewer has the answer: kept alive from then on, they are there
// whenever the camera's packets start.
TEST(PeerTest, BothSendersExistWhenTheAnswerIsReturned) {
  for (std::string_view offer : {kChromeOffer, kFirefoxOffer}) {
    testing::SessionWatch watch;
    auto peer = Peer::Answer(
        Context(), offer,
        {.video_ssrc = 0x12345678, .audio_ssrc = 0x9abcdef0, .local_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(peer) << peer.error();
    std::vector<uint32_t> ssrcs = watch.InternalSSRCs();
    std::ranges::sort(ssrcs);
    EXPECT_EQ(ssrcs, (std::vector<uint32_t>{0x12345678, 0x9abcdef0}));
  }
}

TEST(PeerTest, AnOfferWithoutModeOneH264AnswersVideoInactive) {
  auto peer = Peer::Answer(
      Context(), vp8Only(),
      {.video_ssrc = 0x12345678, .audio_ssrc = 0x9abcdef0, .local_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ((*peer)->VideoPT(), std::nullopt);
  EXPECT_EQ((*peer)->AudioPT(), 111);
  const std::string& sdp = (*peer)->AnswerSdp();
  EXPECT_EQ(lines(sdp, "a=sendonly").size(), 1u) << sdp;
  EXPECT_EQ(lines(sdp, "a=inactive").size(), 1u) << sdp;
  // Video packets have nowhere to go and are dropped without an error.
  EXPECT_TRUE((*peer)->WriteVideo(std::vector<uint8_t>(20, 0x80)));
}

TEST(PeerTest, BadOffersAndACancelledRequest) {
  const PeerOptions opts{
      .video_ssrc = 0x12345678, .audio_ssrc = 0x9abcdef0, .local_addresses = {"127.0.0.1"}};
  EXPECT_FALSE(Peer::Answer(Context(), "not an sdp", opts));
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  auto peer = Peer::Answer(ctx, kChromeOffer, opts);
  // Gathering on loopback may complete before the wait looks at the context.
  if (!peer) {
    EXPECT_EQ(peer.error().Message(), "context canceled");
  }
}

}  // namespace
}  // namespace nvr::webrtc
