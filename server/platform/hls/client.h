#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/core/log_throttle.h"

namespace nvr::hls {

using Bytes = std::vector<uint8_t>;

enum class Codec { kH264, kH265, kAAC, kUnsupported };

// One elementary stream of the playlist, as libavformat sees it after probing.
struct Track {
  size_t index = 0;  // position in the track list (the stream index)
  Codec codec = Codec::kUnsupported;
  uint32_t clock_rate = 0;  // units of the times handed to this track's data callback
  Bytes vps, sps, pps;      // parameter sets from the stream header; may be empty (in band)
  Bytes asc;                // AAC AudioSpecificConfig; empty when it could not be built
};

// One video access unit: NAL units without start codes or length prefixes.
using VideoFunc = std::function<void(int64_t pts, int64_t dts, std::vector<Bytes> nal_units)>;
// Raw AAC access units (ADTS headers removed).
using AACFunc = std::function<void(int64_t pts, std::vector<Bytes> access_units)>;

class Client;
// Runs once on the client's thread when the tracks are known; it registers the data
// callbacks it wants. An error ends the client with that error.
using TracksFunc = std::function<Status(Client&, const std::vector<Track>&)>;

inline constexpr std::string_view kSystemCAFile = "/etc/ssl/certs/ca-certificates.crt";

// What one playlist may hold, reloads included: a camera's live playlist names
// a few segments and a long event playlist some thousands, while what the
// demuxer keeps grows with every entry and is parsed again at every reload. A
// client whose playlist passes either ends with an error saying so.
inline constexpr size_t kMaxPlaylistBytes = 4 << 20;
inline constexpr size_t kMaxPlaylistEntries = 10'000;

// libavformat's lines at warning level and above, credentials removed, with
// the number of lines left out before this one: a burst goes out, then a line
// every 10 s (kLogPolicy), so that a camera that makes the demuxer complain
// at every packet cannot flood the log.
inline constexpr LogThrottle::Policy kLogPolicy{.burst = 10, .interval = std::chrono::seconds(10)};
using LogHandler = std::function<void(int av_level, std::string_view line, uint64_t dropped)>;

struct Options {
  std::string ca_file{kSystemCAFile};
  std::chrono::microseconds rw_timeout{10'000'000};
  // Where the lines that this client's reading causes go, limited per client;
  // without one they go to the process-wide handler (SetLogHandler).
  LogHandler log;
};

// An HLS client over libavformat's HLS demuxer. Playlists come from cameras and are
// untrusted: only http, https, tls, tcp and crypto are reachable, and TLS peers are
// verified on every request, segments and keys included.
class Client {
 public:
  Client(std::string url, TracksFunc on_tracks, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Only from inside the tracks callback. Data callbacks run on the client's single
  // read thread; a callback that blocks stalls the download (back-pressure).
  void OnVideo(const Track& track, VideoFunc fn);
  void OnAAC(const Track& track, AACFunc fn);

  // No I/O: starts the read thread (open, probe, tracks callback, read loop).
  Status Start();
  // After a successful Start: blocks until the read thread ends; its closing error.
  Error Wait();
  // The same, or nothing once ctx ends first.
  std::optional<Error> Wait(const Context& ctx);
  // Interrupts every blocking libav call and joins the thread. Idempotent;
  // any thread but the client's own.
  void Stop();

  // The protocol whitelist the demuxer ended up with (tests check it reads back as ours).
  std::string ProtocolWhitelist() const;

 private:
  struct Stream;
  Error run();
  void finish(Error err);

  const std::string url_;
  const TracksFunc onTracks_;
  const Options options_;
  std::atomic<bool> cancelled_{false};
  std::map<int, VideoFunc> video_;
  std::map<int, AACFunc> aac_;
  std::vector<Track> tracks_;

  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  std::optional<Error> result_;
  std::string whitelist_;
  TaskGroup reader_;
};

// Removes the user information from every "scheme://user:pass@" in a text
// and masks secret parameters (RedactURLsInText): libavformat's lines name
// the playlists and segments they open.
std::string RedactUserinfo(std::string_view text);

// libavformat's log is process-wide. The lines no client's Options.log takes
// reach this handler, limited together from the time it is set; by default they
// go to standard error.
void SetLogHandler(LogHandler handler);

}  // namespace nvr::hls
