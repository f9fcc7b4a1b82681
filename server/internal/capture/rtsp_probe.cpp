#include "server/internal/capture/rtsp_probe.h"

#include "server/platform/rtsp/client.h"

namespace nvr::capture {

void to_json(models::Json& j, const RTSPProbeResult& v) {
  models::detail::Writer{j}("status", v.Status).OmitEmpty("detail", v.Detail);
}

RTSPProbeResult classifyRTSPErr(const Error& err, std::string_view fallback) {
  // Our client never puts credentials into its errors; the redaction keeps it so.
  RTSPProbeResult r{std::string(fallback), rtsp::RedactUserinfo(err.Message())};
  if (const auto* status = err.Payload<rtsp::StatusError>()) {
    if (status->code == 401) r.Status = "auth_required";
    if (status->code == 404) r.Status = "not_found";
  }
  return r;
}

RTSPProbeResult ProbeRTSP(const Context& ctx, std::string_view url,
                          std::chrono::milliseconds timeout) {
  auto u = rtsp::ParseUrl(url);
  if (!u) return {"error", "parse url: " + rtsp::RedactUserinfo(u.error().Message())};
  if (timeout.count() <= 0) timeout = std::chrono::seconds(5);

  rtsp::Client client(rtsp::ClientOptions{.read_timeout = timeout, .write_timeout = timeout});
  // Start opens no connection: a host that refuses or stays silent fails at DESCRIBE.
  if (auto st = client.SetTarget(u->scheme, u->HostPort()); !st)
    return classifyRTSPErr(st.error(), "unreachable");
  auto closer = ctx.OnCancel([&client] { client.Interrupt(); });
  auto desc = client.Describe(*u);
  if (!desc) {
    if (auto ctxErr = ctx.Err()) return classifyRTSPErr(*ctxErr, "error");
    return classifyRTSPErr(desc.error(), "error");
  }
  return {"ok", ""};
}

}  // namespace nvr::capture
