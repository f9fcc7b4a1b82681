#include "server/internal/tunnel/handler.h"

#include "server/internal/tunnel/targets.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/recorder.h"

namespace nvr::tunnel {
namespace {

// Past the cap the recorder refuses the bytes; cancelling the request's
// context as well stops a handler that would go on producing them.
class cappedWriter final : public http::ForwardingWriter {
 public:
  cappedWriter(http::ResponseRecorder& rec, Context ctx)
      : ForwardingWriter(rec), rec_(rec), ctx_(std::move(ctx)) {}
  Result<size_t> Write(std::span<const std::byte> d) override {
    auto n = rec_.Write(d);
    if (rec_.Overflowed()) ctx_.Cancel();
    return n;
  }
  Result<uint64_t> ReadFrom(http::BodyReader& b) override {
    // Through Write, so the cap cancels here too.
    return http::CopyBody(*this, b, 32 << 10);
  }

 private:
  http::ResponseRecorder& rec_;
  Context ctx_;
};

// The last hop the relay saw: the client's own address as far as this node
// can tell. Empty without the header.
std::string lastForwardedFor(const http::Headers& h) {
  auto values = h.Values("X-Forwarded-For");
  if (values.empty()) return "";
  std::string_view last = values.back();
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  auto begin = last.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  return std::string(last.substr(begin, last.find_last_not_of(" \t") - begin + 1));
}

// The request as the relay sent it, seen as coming from the client's address.
Result<http::Request> fromRelayClient(http::Request& r, const Context& ctx) {
  http::RequestInit init{.method = std::string(r.Method()),
                         .target = std::string(r.Target()),
                         .versionMajor = r.VersionMajor(),
                         .versionMinor = r.VersionMinor(),
                         .headers = r.HeaderMap(),
                         .remoteAddr = lastForwardedFor(r.HeaderMap()),
                         .contentLength = r.ContentLength(),
                         .body = r.BodyPtr(),
                         .ctx = ctx};
  return http::Request::Make(std::move(init));
}

Frame reply(const Frame& req, std::string payload) {
  return {FrameHTTPResponse, req.StreamID, std::move(payload)};
}

}  // namespace

Frame Handler::HandleHTTPRequest(const Context& ctx, const Frame& req) const {
  Context reqCtx = ctx.WithCancel();
  auto parsed = http::ParseRequest(std::as_bytes(std::span(req.Payload)), reqCtx);
  Result<http::Request> r = parsed ? fromRelayClient(*parsed, reqCtx) : parsed;
  if (!r) {
    failureLines_->Log(log_, log::Level::Warn, "tunnel: parse HTTP request",
                       {{"err", r.error()}, {"stream_id", req.StreamID}});
    return reply(req, std::string(kBadRequestReply));
  }
  r->MutableHeaders().Set("X-Forwarded-Via", "tunnel");
  const std::string path = r->Path();
  log_.Debug("tunnel: HTTP request",
             {{"method", r->Method()}, {"url", path}, {"host", r->Header("Host")}});

  http::ResponseRecorder rec(cap_);
  bool complete = true;
  if (!relayedPath(http::CleanPath(path))) {
    http::NotFound(rec, *r);
  } else {
    if (r->Method() == "HEAD") rec.DiscardBody();
    cappedWriter w(rec, reqCtx);
    try {
      handler_(w, *r);
    } catch (const http::AbortResponse&) {
      complete = false;
    }
    complete = complete && !rec.Overflowed();
  }
  reqCtx.Cancel();  // the handler has ended: its context goes with it
  log_.Debug("tunnel: HTTP response",
             {{"method", r->Method()}, {"url", path}, {"status", rec.StatusCode()}});
  if (!complete) {
    failureLines_->Log(
        log_, log::Level::Error, "tunnel: serialize HTTP response",
        {{"err", rec.Overflowed() ? "response larger than 64 MiB" : "handler aborted"},
         {"stream_id", req.StreamID}});
    return reply(req, std::string(kBadGatewayReply));
  }
  return reply(req, http::SerializeResponse(rec));
}

}  // namespace nvr::tunnel
