#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::rtsp::sdp {

enum class Codec { H264, H265, MPEG4Audio, G711, Generic };

struct H264Params {
  std::string sps, pps;  // raw NAL units; empty when absent or not decodable
  int packetization_mode = 0;
};

struct H265Params {
  std::string vps, sps, pps;
  int max_don_diff = 0;
};

// RFC 3640 (AAC-hbr and friends).
struct MPEG4AudioParams {
  std::string config;  // the AudioSpecificConfig bytes; empty when absent or bad hex
  int size_length = 0, index_length = 0, index_delta_length = 0;
  std::string mode;
};

struct G711Params {
  bool mulaw = true;  // PCMU; false for PCMA
};

// One payload format of a media line.
struct Format {
  uint8_t payload_type = 0;
  std::string encoding;  // as written in the rtpmap ("H264", "mpeg4-generic"...)
  uint32_t clock_rate = 0;
  int channels = 1;
  std::map<std::string, std::string> fmtp;  // keys lower-case, blanks trimmed
  Codec codec = Codec::Generic;
  H264Params h264;
  H265Params h265;
  MPEG4AudioParams mpeg4audio;
  G711Params g711;
};

struct Media {
  int index = 0;         // position in the description
  std::string type;      // "video", "audio", ...
  std::string protocol;  // "RTP/AVP"
  std::string control;   // a=control, as written
  std::vector<Format> formats;

  const Format* Find(Codec c) const;
};

struct Session {
  std::string name;     // s=
  std::string control;  // session-level a=control
  std::vector<Media> medias;

  // The first media carrying a format of the codec, with that format.
  std::pair<const Media*, const Format*> Find(Codec c) const;
};

// Parses a session description (RFC 8866), CRLF or LF line ends.
Result<Session> Parse(std::string_view text);

// Video formats as a server describes them (packetisation mode 1 for H.264).
Format H264Format(uint8_t payloadType, std::string sps, std::string pps);
Format H265Format(uint8_t payloadType, std::string vps, std::string sps, std::string pps);
// AAC in RFC 3640 AAC-hbr (13-bit sizes, 3-bit indices), clocked at the sample
// rate; `config` is the AudioSpecificConfig. Its parameters are in the fmtp map
// as well, as Parse would leave them.
Format MPEG4AudioFormat(uint8_t payloadType, uint32_t sampleRate, int channels, std::string config);

// The description a server sends, CRLF line ends. H.264 and H.265 formats are
// written from their parameter sets (an empty set is left out); other formats
// from their fmtp map. `originID` and `originAddr` (IPv4 or IPv6 text) fill o=.
std::string Marshal(const Session& s, uint64_t originID, std::string_view originAddr);

}  // namespace nvr::rtsp::sdp
