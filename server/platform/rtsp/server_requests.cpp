#include "server/platform/rtsp/server_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/url_text.h"
#include "server/platform/rtsp/auth.h"
#include "server/platform/rtsp/server_conn.h"
#include "server/platform/rtsp/server_session.h"
#include "server/platform/rtsp/server_state.h"

namespace nvr::rtsp::detail {

// Path and query of a Request-URI, absolute or not.
struct Target {
  std::string scheme_authority;  // "rtsp://host:port" as sent, without userinfo
  std::string raw_path;          // as sent
  std::string path;              // percent-decoded
  std::string query;
};

namespace {

constexpr std::string_view kRealm = "nvr";
constexpr int64_t kNonceMaxAgeSeconds = 300;
constexpr std::string_view kPublic =
    "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER";

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<Target> parseTarget(std::string_view uri) {
  Target t;
  std::string_view tail = uri;
  if (auto parts = SplitURL(uri)) {
    t.scheme_authority = fmt::format("{}://{}", parts->scheme, parts->hostport);
    tail = parts->tail;
  } else if (!uri.starts_with('/')) {
    return std::nullopt;
  }
  size_t q = tail.find('?');
  t.raw_path = tail.substr(0, q);
  if (q != std::string_view::npos) t.query = tail.substr(q + 1);
  auto decoded = PercentDecode(t.raw_path);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

// Removes a trailing "/trackID=<i>" and gives i.
int stripTrack(std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  std::string_view last = std::string_view(path).substr(slash + 1);
  if (!last.starts_with("trackID=")) return -1;
  std::string_view digits = last.substr(8);
  int track = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), track);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return -1;
  path.resize(slash);
  return track;
}

struct TransportChoice {
  bool tcp = false;
  std::optional<std::pair<int, int>> channels;
};

// The first TCP transport of the Transport header's list.
TransportChoice chooseTransport(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    std::string_view proto = entry.substr(0, entry.find(';'));
    if (proto.ends_with("/TCP") || proto.ends_with("/tcp")) {
      return TransportChoice{true, InterleavedChannels(entry)};
    }
  }
  return {};
}

}  // namespace

void Requests::Answer(const Request& req) {
  Response resp;
  std::shared_ptr<Session> starts;
  resp.status = 200;
  const std::string& m = req.method;
  auto target =
      m == "OPTIONS" && req.uri == "*" ? std::optional<Target>(Target{}) : parseTarget(req.uri);
  if (!target) {
    resp.status = 400;
  } else if (m == "OPTIONS") {
    resp.headers.Set("Public", std::string(kPublic));
  } else if (m == "DESCRIBE") {
    describe(req, *target, resp);
  } else if (m == "SETUP") {
    setup(req, std::move(*target), resp);
  } else if (m == "PLAY") {
    starts = play(req, *target, resp);
  } else if (m == "TEARDOWN") {
    teardown(req, resp);
    return;
  } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
    if (auto s = req.headers.Get("Session")) resp.headers.Set("Session", std::string(*s));
  } else {
    resp.status = 501;
  }
  // Past a limit the connection ends once the reply is written.
  send(resp, req, std::exchange(overLimit_, false));
  // Its first packet follows the reply that says it plays: the stream's
  // writers send to a reader the moment it is added.
  if (starts) starts->stream->addReader(starts);
}

bool Requests::Playing() const {
  return std::ranges::any_of(sessions_, [](const auto& s) { return s->playing; });
}

void Requests::EndSessions() {
  for (auto& s : sessions_) endSession(s);
  sessions_.clear();
}

void Requests::send(Response& resp, const Request& req, bool last) {
  if (resp.reason.empty()) resp.reason = ReasonPhrase(resp.status);
  if (auto cseq = req.headers.Get("CSeq")) resp.headers.Set("CSeq", std::string(*cseq));
  resp.headers.Set("Server", "nvr");
  conn_.Reply(resp.Serialize(), last);
}

std::shared_ptr<Session> Requests::sessionOf(const Request& req, bool* unknown) {
  *unknown = false;
  auto h = req.headers.Get("Session");
  if (!h) return nullptr;
  std::string_view id = h->substr(0, h->find(';'));
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  for (auto& s : sessions_) {
    if (s->ID() == id) return s;
  }
  *unknown = true;
  return nullptr;
}

bool Requests::authorized(const RequestCtx& ctx, const Session* s, Response& resp,
                          std::optional<std::string>* proved) {
  std::optional<std::string> pw = srv_.opts.handler->ExpectedPassword(ctx);
  // A request on a session whose path tells nothing (an aggregate URL) must
  // prove what the session's SETUP proved.
  if (!pw && s) pw = s->password;
  if (proved) *proved = pw;
  if (!pw) return true;
  int64_t now = unixSeconds();
  bool stale = false;
  if (auto value = ctx.req.headers.Get("Authorization")) {
    if (auto a = auth::ParseHeader(*value)) {
      bool verified = auth::VerifyBasic(*a, *pw);
      if (!verified && a->scheme == "digest" && a->Get("realm") == kRealm &&
          auth::VerifyDigest(*a, ctx.req.method, *pw)) {
        auto st = auth::CheckNonce(srv_.nonceKey, a->Get("nonce"), now, kNonceMaxAgeSeconds);
        verified = st == auth::NonceState::Valid;
        stale = st == auth::NonceState::Stale;
      }
      if (verified) {
        // An empty password proves nothing about who sent it.
        if (pw->empty() || authenticated_) return true;
        if (!conn_.Prove()) {
          // Authenticated, but no place is left for it: refused at its
          // start, and the connection ends, rather than left among strangers.
          resp.status = 503;
          overLimit_ = true;
          return false;
        }
        authenticated_ = true;
        return true;
      }
    }
  }
  resp.status = 401;
  for (std::string& c : auth::Challenges(kRealm, auth::MakeNonce(srv_.nonceKey, now), stale)) {
    resp.headers.Add("WWW-Authenticate", std::move(c));
  }
  return false;
}

void Requests::describe(const Request& req, const Target& t, Response& resp) {
  RequestCtx ctx{conn_, nullptr, req, t.path, t.query};
  if (!authorized(ctx, nullptr, resp, nullptr)) return;
  auto [status, stream] = srv_.opts.handler->OnDescribe(ctx);
  resp.status = status;
  if (status != 200) return;
  if (!stream) {
    resp.status = 500;
    return;
  }
  resp.headers.Set("Content-Type", "application/sdp");
  std::string base = t.scheme_authority + t.raw_path;
  if (!base.ends_with('/')) base += '/';
  resp.headers.Set("Content-Base", std::move(base));
  resp.body = sdp::Marshal(stream->Description(), stream->originID_, conn_.Local());
}

void Requests::setup(const Request& req, Target t, Response& resp) {
  bool unknown = false;
  std::shared_ptr<Session> s = sessionOf(req, &unknown);
  if (unknown) {
    resp.status = 454;
    return;
  }
  int track = stripTrack(t.path);
  RequestCtx ctx{conn_, s.get(), req, t.path, t.query, track};
  std::optional<std::string> proved;
  if (!authorized(ctx, s.get(), resp, &proved)) return;
  auto transport = chooseTransport(req.headers.Get("Transport").value_or(""));
  if (!transport.tcp) {
    resp.status = 461;
    return;
  }
  if (s && s->playing) {
    resp.status = 455;
    return;
  }
  bool fresh = !s;
  if (fresh) {
    if (sessions_.size() >= srv_.opts.limits.max_sessions_per_conn) {
      resp.status = 503;
      overLimit_ = true;
      return;
    }
    s = std::make_shared<Session>(conn_, HexEncode(RandomBytes(8)));
    ctx.session = s.get();
  }
  auto [status, stream] = srv_.opts.handler->OnSetup(ctx);
  resp.status = status;
  if (status != 200) return;
  if (!stream || (s->stream && s->stream != stream)) {
    resp.status = stream ? 459 : 500;
    return;
  }
  const auto& medias = stream->Description().medias;
  const sdp::Media* media = nullptr;
  for (const sdp::Media& md : medias) {
    if (track >= 0 ? md.control == fmt::format("trackID={}", track) : medias.size() == 1) {
      media = &md;
    }
  }
  if (!media) {
    resp.status = track >= 0 ? 404 : 459;
    return;
  }
  auto [rtp, rtcp] = transport.channels.value_or(std::pair{2 * media->index, 2 * media->index + 1});
  s->stream = stream;
  s->channels[media->index] = rtp;
  s->password = proved;
  if (fresh) {
    sessions_.push_back(s);
    srv_.opts.handler->OnSessionOpen(*s);
  }
  resp.headers.Set("Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", rtp, rtcp));
  resp.headers.Set("Session", s->ID() + ";timeout=60");
}

std::shared_ptr<Session> Requests::play(const Request& req, const Target& t, Response& resp) {
  bool unknown = false;
  std::shared_ptr<Session> s = sessionOf(req, &unknown);
  if (unknown) {
    resp.status = 454;
    return nullptr;
  }
  RequestCtx ctx{conn_, s.get(), req, t.path, t.query};
  if (!authorized(ctx, s.get(), resp, nullptr)) return nullptr;
  resp.status = srv_.opts.handler->OnPlay(ctx);
  if (resp.status != 200 || !s) return nullptr;
  resp.headers.Set("Session", s->ID() + ";timeout=60");
  resp.headers.Set("Range", "npt=0.000-");
  if (s->playing) return nullptr;
  s->playing = true;
  return s;
}

void Requests::teardown(const Request& req, Response& resp) {
  bool unknown = false;
  std::shared_ptr<Session> s = sessionOf(req, &unknown);
  if (unknown) resp.status = 454;
  if (s) std::erase(sessions_, s);  // before the reply tells whether one still plays
  send(resp, req);
  if (s) endSession(s);
}

void Requests::endSession(const std::shared_ptr<Session>& s) {
  if (s->stream) s->stream->removeReader(s.get());
  srv_.opts.handler->OnSessionClose(*s);
}

}  // namespace nvr::rtsp::detail
