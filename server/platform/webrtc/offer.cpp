/*
 * Reads a browser's SDP offer and picks the payload types to send with. ParseOffer walks the
 * m-lines in order, gathers each one's rtpmap and fmtp attributes, then joins them by payload
 * type. The small parsers above it return nullopt for text they cannot use, which skips that
 * attribute and does not fail the offer. An offer with no usable codec therefore still succeeds,
 * with the payload type left empty.
 */
#include "server/platform/webrtc/offer.h"

#include <gst/sdp/sdp.h>

#include <charconv>
#include <map>

#include "server/platform/core/ascii.h"

namespace nvr::webrtc {
namespace {

struct H264Format {
  uint8_t pt;
  bool mode1 = false;
  std::string profile;  // profile-level-id, lower case
};

// RTP gives the payload type seven bits, hence the limit of 127.
std::optional<uint8_t> parsePT(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || v > 127) return std::nullopt;
  return uint8_t(v);
}

// "<pt> <rest>" of an a=rtpmap or a=fmtp value.
std::optional<std::pair<uint8_t, std::string_view>> splitPT(std::string_view v) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto pt = parsePT(v.substr(0, sp));
  if (!pt) return std::nullopt;
  return std::make_pair(*pt, v.substr(sp + 1));
}

// Splits "a=1;b=2" into a map. Keys and values are lowered, so later comparisons can use
// lower-case literals; a piece without '=' is skipped and a repeated key keeps its last value.
std::map<std::string, std::string> fmtpParams(std::string_view v) {
  std::map<std::string, std::string> out;
  while (!v.empty()) {
    size_t semi = v.find(';');
    std::string_view kv = TrimSpace(v.substr(0, semi));
    v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out[AsciiLower(TrimSpace(kv.substr(0, eq)))] = AsciiLower(TrimSpace(kv.substr(eq + 1)));
  }
  return out;
}

std::optional<uint8_t> chooseH264(const std::vector<H264Format>& formats,
                                  std::string_view cameraProfile) {
  // The first two hex digits are the profile alone: a camera's "640028" gives "64", which matches
  // an offered "64001f" whatever its level.
  std::string want = AsciiLower(cameraProfile.substr(0, 2));
  auto first = [&](auto pred) -> std::optional<uint8_t> {
    for (const H264Format& f : formats) {
      if (f.mode1 && pred(f)) return f.pt;
    }
    return std::nullopt;
  };
  if (!want.empty()) {
    if (auto pt = first([&](const H264Format& f) { return f.profile.starts_with(want); })) {
      return pt;
    }
  }
  if (auto pt = first([](const H264Format& f) { return f.profile == "42e01f"; })) return pt;
  if (auto pt = first([](const H264Format& f) { return f.profile == "42001f"; })) return pt;
  return first([](const H264Format&) { return true; });
}

}  // namespace

Result<OfferChoice> ParseOffer(std::string_view sdp, std::string_view profile_level_id) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(std::string(sdp).c_str(), &msg) != GST_SDP_OK || !msg) {
    return Fail("parse offer sdp");
  }
  OfferChoice out;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    std::string_view kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
    MediaKind k = kind == "video"   ? MediaKind::Video
                  : kind == "audio" ? MediaKind::Audio
                                    : MediaKind::Other;
    out.media.push_back(k);
    std::vector<H264Format> h264;
    // These views point into msg, which must outlive them; it is freed only after the last m-line.
    std::map<uint8_t, std::string_view> fmtps;
    std::optional<uint8_t> opus;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (!attr->key || !attr->value) continue;
      std::string_view key = attr->key;
      auto pv = splitPT(attr->value);
      if (!pv) continue;
      if (key == "fmtp") {
        fmtps[pv->first] = pv->second;
      } else if (key == "rtpmap") {
        std::string enc = AsciiLower(TrimSpace(pv->second));
        if (enc == "h264/90000") h264.push_back({pv->first});
        if (enc == "opus/48000/2" && !opus) opus = pv->first;
      }
    }
    // The join waits until all attributes are read, since an fmtp may come before its rtpmap. A
    // later video m-line is tried only while no earlier one gave a usable format.
    if (k == MediaKind::Video && !out.video_pt) {
      for (H264Format& f : h264) {
        auto it = fmtps.find(f.pt);
        if (it == fmtps.end()) continue;  // mode 0 without an fmtp
        auto params = fmtpParams(it->second);
        // operator[] yields an empty string for an absent parameter, so a format that does not
        // state its mode stays at mode 0 and is passed over.
        f.mode1 = params["packetization-mode"] == "1";
        f.profile = params["profile-level-id"];
      }
      out.video_pt = chooseH264(h264, profile_level_id);
    }
    if (k == MediaKind::Audio && !out.audio_pt) out.audio_pt = opus;
  }
  gst_sdp_message_free(msg);
  return out;
}

}  // namespace nvr::webrtc
