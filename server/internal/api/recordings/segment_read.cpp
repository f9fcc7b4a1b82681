#include "server/internal/api/recordings/segment_read.h"

#include <algorithm>

namespace nvr::api {

Result<servedFile> openServedFile(storage::FileStore& files, net::DescriptorBudget* budget,
                                  std::string_view key) {
  servedFile out;
  if (budget != nullptr) {
    out.place = budget->TakeExtra();
    if (!out.place) return Fail(ErrNoDescriptorRoom);
  }
  auto file = files.Open(key);
  if (!file) return Fail(file.error());
  out.file = std::move(*file);
  return out;
}

Status readAll(std::vector<uint8_t>& buf, size_t limit, size_t sizeHint,
               const std::function<Result<size_t>(std::span<uint8_t>)>& read) {
  constexpr size_t kPiece = 1 << 20;
  buf.clear();
  // One byte over the size, for the read that finds the end.
  if (sizeHint > 0) buf.reserve(std::min(sizeHint, limit) + 1);
  while (buf.size() < limit) {
    const size_t at = buf.size();
    const size_t room = buf.capacity() > at ? buf.capacity() - at : kPiece;
    buf.resize(at + std::min({kPiece, room, limit - at}));
    Result<size_t> n = read(std::span(buf).subspan(at));
    if (!n) {
      buf.resize(at);
      return Fail(n.error());
    }
    buf.resize(at + *n);
    if (*n == 0) break;
  }
  return Ok();
}

}  // namespace nvr::api
