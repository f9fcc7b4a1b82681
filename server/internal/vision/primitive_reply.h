#pragma once

// The analyzer's list of primitives read from its wire form an entry at a
// time: a reply of millions of entries costs the node the few it keeps, the
// rest are counted and never decoded.

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <functional>

#include "server/platform/core/error.h"
#include "vision/v1/analysis.pb.h"

namespace nvr::vision {

// Hands the entries of a serialized PrimitiveList to `take` in order until it
// returns false; the entries after that are skipped. The number of entries
// of the whole reply, or a failure when what was read does not parse.
Result<size_t> ReadPrimitiveList(grpc::ByteBuffer& reply,
                                 const std::function<bool(const ::vision::v1::Primitive&)>& take);

}  // namespace nvr::vision
