#include "server/platform/core/ids.h"
#include "server/platform/rtsp/server.h"
#include "server/platform/rtsp/server_session.h"

namespace nvr::rtsp {

ServerStream::ServerStream(Server& srv, sdp::Session desc)
    : srv_(srv), desc_(std::move(desc)), originID_(RandomUint64() >> 1) {}

ServerStream::~ServerStream() { Close(); }

Status ServerStream::Init() {
  if (desc_.medias.empty()) return Fail("stream description has no media");
  for (size_t i = 0; i < desc_.medias.size(); ++i) {
    const sdp::Media& m = desc_.medias[i];
    if (m.index != static_cast<int>(i)) return Fail("media index out of order");
    if (m.formats.empty()) return Fail(Errorf("media {} has no format", i));
    if (m.control.empty()) return Fail(Errorf("media {} has no control", i));
  }
  std::lock_guard lock(mu_);
  inited_ = true;
  return Ok();
}

void ServerStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  readers_.clear();
}

void ServerStream::addReader(const std::shared_ptr<detail::Session>& s) {
  std::lock_guard lock(mu_);
  if (!closed_) readers_.push_back(s);
}

void ServerStream::removeReader(const detail::Session* s) {
  std::lock_guard lock(mu_);
  std::erase_if(readers_, [s](const auto& r) { return r.get() == s; });
}

void ServerStream::WritePacketRTP(const sdp::Media& media, const codec::RtpPacket& pkt) {
  // The queues outlive the call: they share one copy.
  struct owned {
    codec::Bytes bytes;
    codec::RtpPacket pkt;
  };
  auto o = std::make_shared<owned>();
  o->bytes.assign(pkt.raw.begin(), pkt.raw.end());
  auto parsed = codec::ParseRtpPacket(o->bytes);
  if (!parsed) return;
  o->pkt = *parsed;
  codec::SharedRtpPacket shared(o, &o->pkt);
  WritePacketsRTP(media, std::span(&shared, 1));
}

void ServerStream::WritePacketsRTP(const sdp::Media& media,
                                   std::span<const codec::SharedRtpPacket> pkts) {
  if (media.index < 0 || static_cast<size_t>(media.index) >= desc_.medias.size()) return;
  sdp::Codec c = desc_.medias[media.index].formats.front().codec;
  std::lock_guard lock(mu_);
  if (!inited_ || closed_) return;
  for (const auto& s : readers_) s->Offer(media.index, c, pkts);
}

}  // namespace nvr::rtsp
