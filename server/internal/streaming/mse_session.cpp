// Live fragmented MP4 over a WebSocket: an optional {"codecs": ...} text
// message, then the camera's MSE hub items as binary messages, pings to keep
// the client honest, and a close 1000 at the end.

#include <span>

#include "server/internal/streaming/streamer_impl.h"

namespace nvr::streaming {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr std::chrono::seconds kCloseTimeout{1};

}  // namespace

Status streamer::StartMSESession(const Context& ctx, const models::UUID& cameraID, ws::Conn& conn,
                                 const std::string& userID) {
  if (!cap_.IsCapturing(cameraID)) return Fail(ErrNotCapturing);
  auto reserved = reserve();
  if (!reserved) return Fail(reserved.error());
  auto s = std::make_shared<session>(*reserved, cameraID, userID, ctx.WithCancel());
  if (!commit(s)) {
    release(s->id);
    return Fail("streamer closed");
  }
  // Last of every return: out of the table, then done.
  struct finish {
    streamer* self;
    session& s;
    ~finish() {
      self->take(s.id);
      s.done.Close();
    }
  } removed{this, *s};

  auto q = cap_.SubscribeMSE(cameraID, s->id);
  if (!q) return Fail(q.error());
  struct unsubscribe {
    capture::StreamSubscriber& cap;
    const session& s;
    ~unsubscribe() { cap.UnsubscribeMSE(s.cameraID, s.id); }
  } unsubscribed{cap_, *s};

  log::Logger slog = log_.With({{"session", s->id}, {"camera_id", cameraID.String()}});
  slog.Info("mse session started");
  Status st = serveMSE(*s, **q, conn);
  slog.Info("mse session closed");
  return st;
}

Status streamer::serveMSE(session& s, capture::MSEQueue& q, ws::Conn& conn) {
  std::string codecs = cap_.MSECodecs(s.cameraID);
  if (!codecs.empty()) {
    conn.SetWriteDeadline(SteadyClock::now() + kWriteTimeout);
    if (auto st = conn.WriteText(models::Json{{"codecs", codecs}}.dump()); !st) {
      return Fail(Wrap("mse: write init", st.error()));
    }
  }

  Context readCtx = s.ctx.WithCancel();
  const auto readTimeout = opts_.read_timeout;
  conn.SetReadDeadline(SteadyClock::now() + readTimeout);
  conn.SetPongHandler([&conn, readTimeout](std::string_view) {
    conn.SetReadDeadline(SteadyClock::now() + readTimeout);
  });
  TaskGroup pump;
  pump.Go(log_, "mse read pump", [&conn, readCtx] {
    // Incoming messages mean nothing here; a failed read is the client gone.
    while (conn.Read()) {
    }
    readCtx.Cancel();
  });
  // However the loop ends, the pump's pending read is ended and joined.
  struct stopPump {
    ws::Conn& conn;
    TaskGroup& pump;
    Context& readCtx;
    ~stopPump() {
      readCtx.Cancel();
      conn.SetReadDeadline(SteadyClock::now());
      pump.Join();
    }
  } stopped{conn, pump, readCtx};

  auto nextPing = SteadyClock::now() + opts_.ping_interval;
  for (;;) {
    auto item = q.RecvFor(readCtx, nextPing - SteadyClock::now());
    if (item) {
      conn.SetWriteDeadline(SteadyClock::now() + kWriteTimeout);
      if (auto st = conn.Write(ws::MessageType::Binary, std::as_bytes(std::span(**item))); !st) {
        return Fail(Wrap("mse: write fragment", st.error()));
      }
      continue;
    }
    switch (item.error()) {
      case ChanStatus::Timeout:
        if (auto st = conn.WritePing("", SteadyClock::now() + kWriteTimeout); !st) {
          return Fail(Wrap("mse: write ping", st.error()));
        }
        nextPing += opts_.ping_interval;
        break;
      case ChanStatus::Closed:  // the camera's capture stopped
        (void)conn.WriteClose(1000, "stream ended", SteadyClock::now() + kCloseTimeout);
        return Ok();
      default:  // the client left, the session was stopped, or the request ended
        (void)conn.WriteClose(1000, "", SteadyClock::now() + kCloseTimeout);
        return Ok();
    }
  }
}

}  // namespace nvr::streaming
