#include "server/internal/vision/primitive_reply.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace nvr::vision {

namespace {
using google::protobuf::internal::WireFormatLite;
constexpr int kPrimitivesField = ::vision::v1::PrimitiveList::kPrimitivesFieldNumber;
}  // namespace

Result<size_t> ReadPrimitiveList(grpc::ByteBuffer& reply,
                                 const std::function<bool(const ::vision::v1::Primitive&)>& take) {
  grpc::ProtoBufferReader bytes(&reply);
  if (!bytes.status().ok()) return Fail("primitives reply unreadable");
  google::protobuf::io::CodedInputStream in(&bytes);
  size_t entries = 0;
  bool taking = true;
  while (const uint32_t tag = in.ReadTag()) {
    if (tag !=
        WireFormatLite::MakeTag(kPrimitivesField, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      if (!WireFormatLite::SkipField(&in, tag)) return Fail("primitives reply does not parse");
      continue;
    }
    ++entries;
    if (taking) {
      ::vision::v1::Primitive p;
      if (!WireFormatLite::ReadMessage(&in, &p)) return Fail("primitive does not parse");
      taking = take(p);
      continue;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length) || !in.Skip(int(length))) {
      return Fail("primitives reply does not parse");
    }
  }
  // A tag of 0 ends the loop too: only the end of the bytes is an end.
  if (!in.ConsumedEntireMessage()) return Fail("primitives reply does not parse");
  return entries;
}

}  // namespace nvr::vision
