/*
 * Reads SDP text into a Session of medias and formats, and writes a Session back as text. Parse
 * first gathers the raw attributes of the formats line by line, then classify derives the codec
 * and its typed parameters once the text has been read. The builder functions make ready formats
 * without parsing. Marshal gets the fmtp text from fmtpOf, which uses the typed fields for H264
 * and H265 and the fmtp map for other codecs, so a change to a format must go where fmtpOf looks.
 */
#include "server/platform/rtsp/sdp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>

#include "server/platform/core/ascii.h"
#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::rtsp::sdp {
namespace {

// The whole trimmed text must be a number that fits T: "96" gives 96, while "96x", an empty string
// and an overflow give nullopt.
template <class T>
std::optional<T> number(std::string_view s, int base = 10) {
  T v{};
  s = TrimSpace(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "1190" becomes the two bytes 0x11 0x90. An odd length or a pair that does not parse gives an
// empty string, not a partial one.
std::string hexDecode(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() % 2 != 0) return {};
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto byte = number<unsigned>(s.substr(i, 2), 16);
    if (!byte) return {};
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

// A parameter set that does not decode is left out: it will come in band.
std::string base64Param(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return {};
  auto d = Base64Decode(s);
  if (!d) {
    // Some cameras leave out the padding.
    std::string padded(s);
    while (padded.size() % 4 != 0) padded.push_back('=');
    // Six characters gain two '=' to make eight. If this fails too, the result is empty and
    // callers treat the set as absent.
    d = Base64Decode(padded);
  }
  return d ? *d : std::string{};
}

// The view points into the fmtp map, so it must not outlive a change to that entry. Keys are
// stored in lower case by parseFmtp and must be asked for that way; a missing key looks the same
// as an empty value.
std::string_view param(const Format& f, const char* key) {
  auto it = f.fmtp.find(key);
  return it == f.fmtp.end() ? std::string_view{} : std::string_view(it->second);
}

int paramInt(const Format& f, const char* key) { return number<int>(param(f, key)).value_or(0); }

// Needs the rtpmap and fmtp data already in place. An encoding matched by no branch leaves the
// codec as it was.
void classify(Format& f, std::string_view mediaType) {
  std::string enc = AsciiLower(f.encoding);
  // Payload types 0 and 8 are statically assigned, so a description may omit their rtpmap. The
  // name is filled in and enc recomputed so that the G711 branch below matches; an explicit rtpmap
  // takes precedence.
  if (enc.empty() && (f.payload_type == 0 || f.payload_type == 8)) {
    f.encoding = f.payload_type == 0 ? "PCMU" : "PCMA";
    f.clock_rate = 8000;
    enc = AsciiLower(f.encoding);
  }
  if (enc == "h264") {
    f.codec = Codec::H264;
    f.h264.packetization_mode = paramInt(f, "packetization-mode");
    std::string_view sets = param(f, "sprop-parameter-sets");
    while (!sets.empty()) {
      size_t comma = sets.find(',');
      std::string nal = base64Param(sets.substr(0, comma));
      if (!nal.empty()) {
        // The low five bits of the first byte are the NAL type: 0x67 gives 7, an SPS, and 0x68
        // gives 8, a PPS. The first set of either type wins, and other types are dropped.
        int type = static_cast<uint8_t>(nal[0]) & 0x1f;
        if (type == 7 && f.h264.sps.empty())
          f.h264.sps = std::move(nal);
        else if (type == 8 && f.h264.pps.empty())
          f.h264.pps = std::move(nal);
      }
      sets = comma == std::string_view::npos ? std::string_view{} : sets.substr(comma + 1);
    }
  } else if (enc == "h265") {
    f.codec = Codec::H265;
    f.h265.vps = base64Param(param(f, "sprop-vps"));
    f.h265.sps = base64Param(param(f, "sprop-sps"));
    f.h265.pps = base64Param(param(f, "sprop-pps"));
    f.h265.max_don_diff = paramInt(f, "sprop-max-don-diff");
  } else if (enc == "mpeg4-generic" && mediaType == "audio") {
    // The encoding name is not limited to audio, hence the check of the media type as well.
    f.codec = Codec::MPEG4Audio;
    f.mpeg4audio.config = hexDecode(param(f, "config"));
    f.mpeg4audio.size_length = paramInt(f, "sizelength");
    f.mpeg4audio.index_length = paramInt(f, "indexlength");
    f.mpeg4audio.index_delta_length = paramInt(f, "indexdeltalength");
    f.mpeg4audio.mode = param(f, "mode");
  } else if (enc == "pcmu" || enc == "pcma") {
    f.codec = Codec::G711;
    f.g711.mulaw = enc == "pcmu";
  }
}

// a=rtpmap:<pt> <enc>/<clock>[/<ch>]
void parseRtpmap(Media& m, std::string_view v) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return;
  auto pt = number<unsigned>(v.substr(0, sp));
  if (!pt || *pt > 127) return;
  for (Format& f : m.formats) {
    if (f.payload_type != *pt) continue;
    std::string_view desc = TrimSpace(v.substr(sp + 1));
    size_t s1 = desc.find('/');
    f.encoding = desc.substr(0, s1);
    if (s1 != std::string_view::npos) {
      std::string_view rest = desc.substr(s1 + 1);
      size_t s2 = rest.find('/');
      // An unreadable clock rate becomes 0 and an unreadable channel count 1; without a second
      // slash the count keeps its default.
      f.clock_rate = number<uint32_t>(rest.substr(0, s2)).value_or(0);
      if (s2 != std::string_view::npos) f.channels = number<int>(rest.substr(s2 + 1)).value_or(1);
    }
  }
}

// a=fmtp:<pt> k=v;k=v
void parseFmtp(Media& m, std::string_view v) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return;
  auto pt = number<unsigned>(v.substr(0, sp));
  if (!pt) return;
  for (Format& f : m.formats) {
    if (f.payload_type != *pt) continue;
    std::string_view params = v.substr(sp + 1);
    while (!params.empty()) {
      size_t semi = params.find(';');
      std::string_view kv = TrimSpace(params.substr(0, semi));
      // Moves on before the checks below, so that the continue for an item without '=' cannot loop
      // forever.
      params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
      // Splits at the first '=' only, so base64 padding at the end of a value is kept.
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      // A repeated key overwrites the earlier value, and several fmtp lines for one payload type
      // add to the same map.
      f.fmtp[AsciiLower(TrimSpace(kv.substr(0, eq)))] = std::string(TrimSpace(kv.substr(eq + 1)));
    }
  }
}

}  // namespace

const Format* Media::Find(Codec c) const {
  for (const Format& f : formats) {
    if (f.codec == c) return &f;
  }
  return nullptr;
}

// Searches in the order of the m= lines; both pointers are set or both are null. They point into
// the session's vectors, so adding medias or formats can invalidate them.
std::pair<const Media*, const Format*> Session::Find(Codec c) const {
  for (const Media& m : medias) {
    if (const Format* f = m.Find(c)) return {&m, f};
  }
  return {nullptr, nullptr};
}

Result<Session> Parse(std::string_view text) {
  Session s;
  // Null until the first m= line, which is how session-level attributes are told from those of a
  // media.
  Media* media = nullptr;
  bool sawVersion = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Accepts CRLF as well as bare LF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return Fail("invalid SDP line");
    char kind = line[0];
    std::string_view value = line.substr(2);
    switch (kind) {
      case 'v':
        if (TrimSpace(value) != "0") return Fail("unsupported SDP version");
        sawVersion = true;
        break;
      case 's':
        if (!media) s.name = value;
        break;
      case 'm': {
        // m=<media> <port> <proto> <fmt> ...
        Media m;
        m.index = static_cast<int>(s.medias.size());
        std::vector<std::string_view> parts;
        while (!value.empty()) {
          size_t sp = value.find(' ');
          // A space at position 0 comes from repeated spaces and would yield an empty part. The
          // port is parsed as parts[1] but not used.
          if (sp != 0) parts.push_back(value.substr(0, sp));
          value = sp == std::string_view::npos ? std::string_view{} : value.substr(sp + 1);
        }
        if (parts.size() < 3) return Fail("invalid SDP media line");
        m.type = parts[0];
        m.protocol = parts[2];
        for (size_t i = 3; i < parts.size(); ++i) {
          auto pt = number<unsigned>(parts[i]);
          // A format token that is not a payload type is skipped, so one odd token does not reject
          // the description.
          if (!pt || *pt > 127) continue;
          Format f;
          f.payload_type = static_cast<uint8_t>(*pt);
          m.formats.push_back(std::move(f));
        }
        s.medias.push_back(std::move(m));
        // Taken anew after every push_back, since growth of the vector may move the earlier
        // elements.
        media = &s.medias.back();
        break;
      }
      case 'a': {
        size_t colon = value.find(':');
        std::string_view name = value.substr(0, colon);
        std::string_view v =
            colon == std::string_view::npos ? "" : TrimSpace(value.substr(colon + 1));
        // Before the first m= line the control value belongs to the session, afterwards to the
        // latest media.
        if (name == "control") {
          (media ? media->control : s.control) = v;
        } else if (media && name == "rtpmap") {
          parseRtpmap(*media, v);
        } else if (media && name == "fmtp") {
          parseFmtp(*media, v);
        }
        break;
      }
      default:
        break;  // o= c= t= b= i= and the rest carry nothing we use
    }
  }
  // Also catches empty text, which never enters the loop.
  if (!sawVersion) return Fail("invalid SDP: missing version");
  // Done last because rtpmap and fmtp lines may come in either order and classify needs both.
  for (Media& m : s.medias) {
    for (Format& f : m.formats) classify(f, m.type);
  }
  return s;
}

Format H264Format(uint8_t payloadType, std::string sps, std::string pps) {
  Format f;
  f.payload_type = payloadType;
  f.encoding = "H264";
  f.clock_rate = 90000;
  f.codec = Codec::H264;
  // The fmtp map stays empty, since fmtpOf builds the H264 parameters from these fields.
  f.h264 = H264Params{std::move(sps), std::move(pps), 1};
  return f;
}

Format H265Format(uint8_t payloadType, std::string vps, std::string sps, std::string pps) {
  Format f;
  f.payload_type = payloadType;
  f.encoding = "H265";
  f.clock_rate = 90000;
  f.codec = Codec::H265;
  f.h265 = H265Params{std::move(vps), std::move(sps), std::move(pps), 0};
  return f;
}

Format MPEG4AudioFormat(uint8_t payloadType, uint32_t sampleRate, int channels,
                        std::string config) {
  Format f;
  f.payload_type = payloadType;
  f.encoding = "mpeg4-generic";
  f.clock_rate = sampleRate;
  f.channels = channels;
  f.codec = Codec::MPEG4Audio;
  f.mpeg4audio = MPEG4AudioParams{std::move(config), 13, 3, 3, "AAC-hbr"};
  // For this codec fmtpOf writes the map, so it must agree with the fields above. The sizes 13 + 3
  // make a 16-bit header per access unit. The config is read back from f because the argument has
  // been moved from.
  f.fmtp = {{"streamtype", "5"},
            {"profile-level-id", "1"},
            {"mode", f.mpeg4audio.mode},
            {"sizelength", "13"},
            {"indexlength", "3"},
            {"indexdeltalength", "3"},
            {"config", HexEncode(f.mpeg4audio.config)}};
  return f;
}

namespace {

std::string fmtpOf(const Format& f) {
  std::vector<std::string> params;
  // Leaves out an absent parameter set instead of writing a key with no value.
  auto add = [&](std::string_view key, const std::string& nal) {
    if (!nal.empty()) params.push_back(fmt::format("{}={}", key, Base64Encode(nal)));
  };
  if (f.codec == Codec::H264) {
    params.push_back(fmt::format("packetization-mode={}", f.h264.packetization_mode));
    // profile-level-id is the three bytes after the NAL header: an SPS starting 67 42 C0 1E gives
    // 42 C0 1E in hex. Shorter sets do not hold them.
    if (f.h264.sps.size() >= 4) {
      params.push_back(fmt::format("profile-level-id={}", HexEncode(f.h264.sps.substr(1, 3))));
    }
    // Written only as a pair; a receiver lacking one of them has to get both in band.
    if (!f.h264.sps.empty() && !f.h264.pps.empty()) {
      params.push_back(fmt::format("sprop-parameter-sets={},{}", Base64Encode(f.h264.sps),
                                   Base64Encode(f.h264.pps)));
    }
  } else if (f.codec == Codec::H265) {
    add("sprop-vps", f.h265.vps);
    add("sprop-sps", f.h265.sps);
    add("sprop-pps", f.h265.pps);
  } else {
    for (const auto& [k, v] : f.fmtp) params.push_back(fmt::format("{}={}", k, v));
  }
  return fmt::format("{}", fmt::join(params, ";"));
}

}  // namespace

std::string Marshal(const Session& s, uint64_t originID, std::string_view originAddr) {
  // Only IPv6 addresses contain a colon, so "::1" is announced as IP6.
  std::string ipVersion = originAddr.find(':') != std::string_view::npos ? "IP6" : "IP4";
  // The connection address is zero, as is the port on the m= lines, because RTSP settles the
  // transport in SETUP. The session name must not be empty, hence the fallback.
  std::string out =
      fmt::format("v=0\r\no=- {} 1 IN {} {}\r\ns={}\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n", originID,
                  ipVersion, originAddr, s.name.empty() ? "Stream" : s.name);
  if (!s.control.empty()) out += fmt::format("a=control:{}\r\n", s.control);
  for (const Media& m : s.medias) {
    std::string pts;
    for (const Format& f : m.formats) pts += fmt::format(" {}", f.payload_type);
    out += fmt::format("m={} 0 {}{}\r\n", m.type, m.protocol.empty() ? "RTP/AVP" : m.protocol, pts);
    for (const Format& f : m.formats) {
      // A format without a name gets no rtpmap line, which only a static payload type can do
      // without.
      if (!f.encoding.empty()) {
        out += fmt::format("a=rtpmap:{} {}/{}", f.payload_type, f.encoding, f.clock_rate);
        // A single channel is the default in rtpmap and is left unwritten.
        if (f.channels > 1) out += fmt::format("/{}", f.channels);
        out += "\r\n";
      }
      if (std::string fmtp = fmtpOf(f); !fmtp.empty()) {
        out += fmt::format("a=fmtp:{} {}\r\n", f.payload_type, fmtp);
      }
    }
    if (!m.control.empty()) out += fmt::format("a=control:{}\r\n", m.control);
  }
  return out;
}

}  // namespace nvr::rtsp::sdp
