/*
 * Dials the relay, then turns the frames it sends into local HTTP requests, WebSocket streams and
 * TCP streams, and sends the answers back over the same connection. One task dials, reads and
 * dispatches frames and, after a lost connection, waits and dials again. Requests and stream opens
 * move to tasks of their own, bounded by a shared semaphore, while data and close frames are
 * handled on the reading task and reach a stream through its registry. A stream ends with its
 * relay connection, while a request's context ends only with the client's. Teardown cancels first,
 * then closes the registered streams, then waits.
 */
#include "server/internal/tunnel/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "server/internal/tunnel/relay_writer.h"
#include "server/internal/tunnel/targets.h"
#include "server/pkg/models/camera.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/recorder.h"
#include "server/platform/net/stream.h"

namespace nvr::tunnel {
namespace {

using namespace std::chrono_literals;

// Relayed streams stay open as long as both ends want: no idle limit.
constexpr auto kNoTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(24h * 3650);
constexpr size_t kWSQueue = 128;
constexpr size_t kTCPQueue = 256;
constexpr size_t kTCPReadSize = 32 << 10;

// Runs `fn` on every way out of a scope, a fault's included.
template <class F>
struct onExit {
  F fn;
  ~onExit() { fn(); }
};
template <class F>
onExit(F) -> onExit<F>;

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s)); }

}  // namespace

Client::Client(net::Runtime& rt, ClientConfig cfg, Handler handler, log::Logger log, Clock& clock)
    : rt_(rt),
      cfg_(std::move(cfg)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      clock_(clock) {
  if (cfg_.RelayURL.starts_with("wss://") && cfg_.TLSInsecure) {
    log_.Warn("tunnel: relay TLS certificate checks are off (NVR_RELAY_TLS_INSECURE)",
              {{"url", models::RedactURL(cfg_.RelayURL)}});
  }
  if (cfg_.RelayURL.starts_with("ws://") && !cfg_.TunnelSecret.empty()) {
    log_.Warn("tunnel: relay URL is not encrypted, the tunnel secret travels in the clear",
              {{"url", models::RedactURL(cfg_.RelayURL)}});
  }
}

Client::~Client() { Stop(); }

void Client::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // cancel_ stays set until Stop, even when the parent context has already ended run, so starting
  // again needs a Stop first.
  if (cancel_) return;
  Context runCtx = ctx.WithCancel();
  cancel_ = runCtx;
  stopped_ = std::make_shared<WaitGroup>();
  stopped_->Add();
  runTask_.Go(log_, "tunnel client", [this, runCtx, stopped = stopped_] {
    onExit done{[&] { stopped->Done(); }};
    run(runCtx);
  });
}

void Client::Stop() {
  std::optional<Context> cancel;
  std::shared_ptr<WaitGroup> stopped;
  {
    // Only the swap is done under mu_. The connection task takes mu_ to change connected_, so
    // waiting for it with the lock held would deadlock.
    std::lock_guard lock(mu_);
    cancel.swap(cancel_);
    stopped.swap(stopped_);
  }
  if (!cancel) return;
  cancel->Cancel();
  stopped->Wait();
  // Cancelled with the task's context, relayed requests and streams end too.
  requestWg_.Wait();
  streamTasks_.Join();
}

std::string Client::Status() const {
  std::lock_guard lock(mu_);
  if (!cancel_) return "disabled";
  return connected_ ? "connected" : "connecting";
}

// Quick failures wait 1, 2, 4, 8, 16 and then 30 s each time. An attempt that lasted over 5 s,
// dial included, starts again at 1 s and warns anew: after a first wait of 1 s, a 4 s connection
// leads to a wait of 2 s, a 6 s one to a wait of 1 s.
void Client::run(const Context& ctx) {
  std::chrono::nanoseconds backoff = 1s;
  bool failedBefore = false;
  while (!ctx.Done()) {
    auto start = clock_.SteadyNow();
    auto st = connectAndServe(ctx);
    if (ctx.Done()) return;
    if (clock_.SteadyNow() - start > 5s) {
      backoff = 1s;
      failedBefore = false;
    }
    Error err = st ? Error("relay connection ended") : st.error();
    if (!failedBefore) {
      log_.Warn("tunnel disconnected, will reconnect", {{"err", err}, {"backoff", backoff}});
      failedBefore = true;
    } else {
      log_.Debug("tunnel reconnect failed, retrying", {{"err", err}, {"backoff", backoff}});
    }
    if (!clock_.Sleep(ctx, backoff)) return;
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, 30s);
  }
}

nvr::Status Client::connectAndServe(const Context& ctx) {
  http::Headers h;
  if (!cfg_.ClusterID.empty()) h.Set("X-Cluster-ID", cfg_.ClusterID);
  if (!cfg_.NodeID.empty()) h.Set("X-Node-ID", cfg_.NodeID);
  if (!cfg_.TunnelSecret.empty()) h.Set("Authorization", "Bearer " + cfg_.TunnelSecret);
  ws::DialOptions opts;
  opts.handshake_timeout = 10s;
  opts.tls.insecure = cfg_.TLSInsecure;
  opts.read_limit = kMaxMessage;
  auto dialed = ws::Dial(rt_, ctx, cfg_.RelayURL, h, opts);
  if (!dialed) {
    const auto* refused = dialed.error().Payload<ws::HandshakeError>();
    if (refused != nullptr && (refused->status == 401 || refused->status == 403)) {
      return Fail(Error::Wrapping(
          fmt::format("relay rejected auth (status {}), check NVR_TUNNEL_SECRET: {}",
                      refused->status, dialed.error().Message()),
          dialed.error()));
    }
    return Fail(dialed.error());
  }
  Conn conn = *dialed;
  // Shared, because a request task can outlive this connection: its late response goes to this
  // writer, not to that of the next connection.
  auto out = std::make_shared<relayWriter>(conn, log_);
  {
    std::lock_guard lock(mu_);
    connected_ = true;
  }
  log_.Info("tunnel connected to relay", {{"url", models::RedactURL(cfg_.RelayURL)}});

  // Streams live no longer than their relay connection.
  Context connCtx = ctx.WithCancel();
  auto st = readLoop(ctx, connCtx, conn, out);
  {
    std::lock_guard lock(mu_);
    connected_ = false;
  }
  out->close();
  conn->Close();
  // Cancelled before closeAll: a handler still dialling registers its stream either before
  // closeAll, which shuts it down, or after, when runBridge sees the ended context and does so
  // itself. In the other order a stream could slip between the two and hold up the wait. The waits
  // also leave the registries empty for the next connection, which may use the same ids.
  connCtx.Cancel();
  wsStreams_.closeAll();
  wsWg_.Wait();
  tcpStreams_.closeAll();
  tcpWg_.Wait();
  return st;
}

nvr::Status Client::readLoop(const Context& ctx, const Context& connCtx, const Conn& conn,
                             const Out& out) {
  // Stop breaks a blocked read.
  auto watcher = ctx.OnCancel([conn] { conn->Close(); });
  for (;;) {
    auto msg = conn->Read();
    if (!msg) return Fail(msg.error());
    auto f = DecodeFrame(msg->data);
    if (!f) {
      frameLines_.Log(log_, log::Level::Warn, "tunnel: invalid frame", {{"err", f.error()}});
      continue;
    }
    dispatch(ctx, connCtx, out, std::move(*f));
  }
}

bool Client::startWithSlot(WaitGroup& wg, std::string name,
                           std::function<void(std::shared_ptr<void>)> fn, bool pooled) {
  // Does not wait for a slot: the caller is the reading task, and blocking it would hold up data
  // and close frames of the open streams.
  if (!sem_.try_acquire()) return false;
  wg.Add();
  // Given back once the last holder lets go: the task, or the relay writer
  // holding the task's last frame.
  std::shared_ptr<void> slot(nullptr, [this, &wg](std::nullptr_t) {
    // The pointer owns no object; a shared_ptr built from nullptr with a deleter still runs it
    // once, when the last copy goes.
    wg.Done();
    sem_.release();
  });
  auto task = [fn = std::move(fn), slot = std::move(slot)]() mutable { fn(std::move(slot)); };
  if (!pooled) {
    streamTasks_.Go(log_, std::move(name), std::move(task));
  } else {
    (void)requestPool_.Submit([this, name = std::move(name), task = std::move(task)]() mutable {
      Guarded(&log_, name, task);
    });
  }
  return true;
}

void Client::dispatch(const Context& ctx, const Context& connCtx, const Out& out, Frame f) {
  const uint32_t id = f.StreamID;
  switch (f.Type) {
    case FrameHTTPRequest:
      // Takes ctx, not connCtx: a lost relay connection does not cancel a running request. Without
      // a slot the request is dropped and no frame goes back, unlike the two opens, which are
      // answered with a close.
      if (!startWithSlot(
              requestWg_, "tunnel http handler",
              [this, ctx, out, f = std::move(f)](std::shared_ptr<void> slot) {
                Frame rsp = handler_.HandleHTTPRequest(ctx, f);
                // The slot is held until the response is written.
                out->write(rsp.Type, rsp.StreamID, std::move(rsp.Payload), std::move(slot));
              },
              /*pooled=*/true)) {
        frameLines_.Log(log_, log::Level::Warn,
                        "tunnel: request concurrency limit reached, dropping frame",
                        {{"stream_id", id}});
      }
      return;
    case FrameWSOpen:
      if (!startWithSlot(
              wsWg_, "tunnel ws handler",
              [this, connCtx, out, f = std::move(f)](auto) { handleWSOpen(connCtx, *out, f); },
              /*pooled=*/false)) {
        frameLines_.Log(log_, log::Level::Warn,
                        "tunnel: WS concurrency limit reached, dropping frame",
                        {{"stream_id", id}});
        out->write(FrameWSClose, id, "overloaded");
      }
      return;
    case FrameTCPOpen:
      if (!startWithSlot(
              tcpWg_, "tunnel tcp handler",
              [this, connCtx, out, f = std::move(f)](auto) { handleTCPOpen(connCtx, *out, f); },
              /*pooled=*/false)) {
        frameLines_.Log(log_, log::Level::Warn,
                        "tunnel: TCP concurrency limit reached, dropping frame",
                        {{"stream_id", id}});
        out->write(FrameTCPClose, id, "overloaded");
      }
      return;
    // Data and closes are handled right here on the reading task, which keeps a stream's frames in
    // the order they arrived.
    case FrameWSData:
      return handleWSData(f);
    case FrameWSClose:
      return handleClose(wsStreams_, f, "WS");
    case FrameTCPData:
      return handleTCPData(f);
    case FrameTCPClose:
      return handleClose(tcpStreams_, f, "TCP");
    default:
      frameLines_.Log(log_, log::Level::Warn, "tunnel: unexpected frame type", {{"type", f.Type}});
  }
}

// Runs a dialled stream to its end: the read pump on the calling task, the write pump on a second
// one. It returns once the local read fails, which shutdown brings about, so a close by the relay,
// a lost connection and a local end all leave through the same exit.
template <class T>
void Client::runBridge(const Context& ctx, relayWriter& out, streamRegistry<T>& reg, WaitGroup& wg,
                       uint32_t id, std::string_view kind, uint8_t openType, uint8_t closeType,
                       std::shared_ptr<bridgedStream<T>> s,
                       std::function<nvr::Status(T&)> writeLocal,
                       const std::function<void()>& readPump) {
  // Registered before the open reply is written: the relay may send data as soon as it has the
  // reply, and data for an unknown id is dropped.
  reg.store(id, s);
  // The connection ended while the local side was dialled: closeAll has
  // already run.
  if (ctx.Done()) s->shutdown();
  onExit wind{[&] {
    // After a close by the relay the id is already gone from the registry; the second shutdown
    // then does nothing, and the close frame is still written as the answer.
    reg.removeIf(id, s);
    s->shutdown();
    out.write(closeType, id, "");
    frameLines_.Log(log_, log::Level::Info, fmt::format("tunnel: {} stream closed", kind),
                    {{"stream_id", id}});
  }};
  out.write(openType, id, "");
  // The handler's slot still counts in wg here, so the count cannot touch zero before the pump is
  // added. The pump takes no slot of its own.
  wg.Add();
  streamTasks_.Go(log_, fmt::format("tunnel {} write pump", kind),
                  [s, writeLocal = std::move(writeLocal), &wg] {
                    onExit done{[&] { wg.Done(); }};
                    s->writePump(writeLocal);
                  });
  readPump();
}

void Client::handleWSOpen(const Context& ctx, relayWriter& out, const Frame& f) {
  const uint32_t id = f.StreamID;
  auto req = http::ParseRequest(bytesOf(f.Payload), ctx);
  if (!req) {
    frameLines_.Log(log_, log::Level::Warn, "tunnel: parse WS open request",
                    {{"err", req.error()}, {"stream_id", id}});
    return out.write(FrameWSClose, id, "bad request");
  }
  // Cleaned before the check, and the cleaned form is what gets dialled:
  // /client-api/../internal/ws is judged as /internal/ws and refused.
  const std::string path = http::CleanPath(req->Path());
  if (!relayedPath(path)) {
    frameLines_.Log(log_, log::Level::Warn, "tunnel: WS open outside the client API",
                    {{"stream_id", id}, {"url", path}});
    return out.write(FrameWSClose, id, "bad request");
  }
  const std::string target =
      "ws://" + localWSPort(cfg_.LocalAddr).String() + http::PathEscape(path);
  // target, without the query, is what the log lines show as url; the raw query is appended
  // unchanged for the dial, so token=a%20b arrives as it was sent.
  std::string url = target;
  if (!req->RawQuery().empty()) url += "?" + std::string(req->RawQuery());
  http::Headers h;
  for (std::string_view name : {"Authorization", "Cookie", "X-Forwarded-For"}) {
    if (const auto* v = req->HeaderMap().Find(name)) h.Set(name, *v);
  }
  frameLines_.Log(log_, log::Level::Debug, "tunnel: WS open", {{"stream_id", id}, {"url", target}});
  ws::DialOptions opts;
  opts.handshake_timeout = 10s;
  auto dialed = ws::Dial(rt_, ctx, url, h, opts);
  if (!dialed) {
    frameLines_.Log(log_, log::Level::Warn, "tunnel: WS dial local",
                    {{"err", dialed.error()}, {"stream_id", id}, {"url", target}});
    return out.write(FrameWSClose, id, dialed.error().Message());
  }
  std::shared_ptr<ws::Conn> local = *dialed;
  auto s = std::make_shared<bridgedStream<wsMessage>>(ctx, kWSQueue, [local] { local->Close(); });
  frameLines_.Log(log_, log::Level::Info, "tunnel: WS stream opened",
                  {{"stream_id", id}, {"url", target}});
  runBridge<wsMessage>(
      ctx, out, wsStreams_, wsWg_, id, "WS", FrameWSOpen, FrameWSClose, s,
      [local](wsMessage& m) { return local->Write(m.msgType, bytesOf(m.data)); },
      [&] {
        for (;;) {
          auto m = local->Read();
          if (!m) return;
          // The first byte of a data frame is the message type, the rest its content: a text
          // message hello becomes \x01hello. handleWSData takes it apart again.
          std::string payload(1, static_cast<char>(m->type));
          payload += m->data;
          out.write(FrameWSData, id, std::move(payload));
        }
      });
}

// The payload of the open is not read: the target comes from the configuration alone, so the relay
// does not choose the address.
void Client::handleTCPOpen(const Context& ctx, relayWriter& out, const Frame& f) {
  const uint32_t id = f.StreamID;
  if (cfg_.LocalRTSPAddr.empty()) {
    frameLines_.Log(log_, log::Level::Warn, "tunnel: TCP open but LocalRTSPAddr not configured",
                    {{"stream_id", id}});
    return out.write(FrameTCPClose, id, "rtsp relay not configured");
  }
  const localAddr target = localRTSPPort(cfg_.LocalRTSPAddr);
  const std::string addr = target.String();
  frameLines_.Log(log_, log::Level::Debug, "tunnel: TCP open", {{"stream_id", id}, {"addr", addr}});
  auto local = std::make_shared<net::Stream>(rt_);
  // Connect is given no context, only the 5 s limit. If the relay connection ends meanwhile,
  // runBridge finds ctx done and shuts the new stream down.
  if (auto st = local->Connect(target.host, target.port, {.timeout = 5s}); !st) {
    frameLines_.Log(log_, log::Level::Warn, "tunnel: TCP dial local",
                    {{"err", st.error()}, {"stream_id", id}, {"addr", addr}});
    return out.write(FrameTCPClose, id, st.error().Message());
  }
  auto s =
      std::make_shared<bridgedStream<std::string>>(ctx, kTCPQueue, [local] { local->Interrupt(); });
  frameLines_.Log(log_, log::Level::Info, "tunnel: TCP stream opened",
                  {{"stream_id", id}, {"addr", addr}});
  runBridge<std::string>(
      ctx, out, tcpStreams_, tcpWg_, id, "TCP", FrameTCPOpen, FrameTCPClose, s,
      [local](std::string& chunk) { return local->Write(chunk, kNoTimeout); },
      [&] {
        std::vector<uint8_t> buf(kTCPReadSize);
        for (;;) {
          auto n = local->Read(buf, kNoTimeout);
          if (!n) {
            if (n.error().Message() != "EOF") {
              frameLines_.Log(log_, log::Level::Debug, "tunnel: TCP read local",
                              {{"err", n.error()}, {"stream_id", id}});
            }
            return;
          }
          if (*n > 0) {
            out.write(FrameTCPData, id, std::string(reinterpret_cast<const char*>(buf.data()), *n));
          }
        }
      });
}

void Client::handleWSData(const Frame& f) {
  auto s = wsStreams_.load(f.StreamID);
  // An empty payload lacks even the type byte and is ignored; a payload of \x02 alone is a valid
  // empty binary message.
  if (!s || f.Payload.empty()) return;
  const auto type = static_cast<uint8_t>(f.Payload[0]);
  // A full queue costs only this message: messages are self-contained, so the stream goes on with
  // the next one.
  if (!s->enqueue({static_cast<ws::MessageType>(type), f.Payload.substr(1)})) {
    frameLines_.Log(log_, log::Level::Warn,
                    "tunnel: WS send buffer full, dropping message (backpressure)",
                    {{"stream_id", f.StreamID}, {"msg_type", type}});
  }
}

void Client::handleTCPData(const Frame& f) {
  auto s = tcpStreams_.load(f.StreamID);
  if (!s) return;
  if (!s->enqueue(f.Payload)) {
    // A hole in the byte stream would corrupt the conversation: end it.
    frameLines_.Log(log_, log::Level::Warn,
                    "tunnel: TCP send buffer full, dropping data (backpressure)",
                    {{"stream_id", f.StreamID}});
    s->shutdown();
  }
}

template <class T>
void Client::handleClose(streamRegistry<T>& reg, const Frame& f, std::string_view kind) {
  // Taken out first, so a repeated close finds nothing and later data is dropped. The shutdown
  // fails the local read, and runBridge then answers with its own empty close.
  auto s = reg.remove(f.StreamID);
  if (!s) return;
  s->shutdown();
  frameLines_.Log(log_, log::Level::Debug, fmt::format("tunnel: {} stream closed by relay", kind),
                  {{"stream_id", f.StreamID}});
}

}  // namespace nvr::tunnel
