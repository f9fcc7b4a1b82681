/*
 * Gathers packets into one batch by blocking for the first, then draining the queue without
 * blocking between short sleeps.
 */
#include "server/internal/streaming/picture.h"

namespace nvr::streaming {

ChanStatus RecvPicture(capture::RTPQueue& q, const Context& ctx, size_t max,
                       std::vector<codec::SharedRtpPacket>& out) {
  out.clear();
  auto first = q.Recv(ctx);
  if (!first) return first.error();
  out.push_back(std::move(*first));
  auto takeQueued = [&] {
    while (out.size() < max) {
      auto more = q.TryRecv();
      if (!more) return;
      out.push_back(std::move(*more));
    }
  };
  takeQueued();
  // Ten waits of 2 ms bound the delay to about 20 ms when no marker arrives.
  for (int i = 0; i < kPictureWaits && !out.back()->marker && out.size() < max; ++i) {
    if (!ctx.Sleep(kPictureWait)) return ChanStatus::Cancelled;
    takeQueued();
  }
  return ChanStatus::Ok;
}

}  // namespace nvr::streaming
