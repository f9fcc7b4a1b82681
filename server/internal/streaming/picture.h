#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "server/internal/capture/capturer.h"
#include "server/platform/codec/rtp.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/context.h"

namespace nvr::streaming {

// How long a forwarder waits for the rest of a picture: a sink sends one
// picture's packets back to back, but with many subscribers the hub takes a
// while to hand each packet to all of them. Half a picture interval at most.
inline constexpr auto kPictureWait = std::chrono::milliseconds(2);
inline constexpr int kPictureWaits = 10;

// Replaces `out` with the next packets of `q`: whatever is queued, then the
// rest of the picture they belong to (up to its marker), at most `max`.
// Taking each packet as it comes would wake the forwarder once per packet,
// which costs more than sending them. Ok, or the queue's end (Closed) or
// `ctx`'s (Cancelled); packets already taken stay in `out` then.
ChanStatus RecvPicture(capture::RTPQueue& q, const Context& ctx, size_t max,
                       std::vector<codec::SharedRtpPacket>& out);

}  // namespace nvr::streaming
