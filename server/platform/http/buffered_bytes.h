#pragma once

// Bytes read off a socket before their reader asked for them, handed out
// first.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

namespace nvr::http::detail {

// Copies into `out` what `buf` holds past `taken` and advances `taken`; once
// all of it is taken, `buf`'s memory is given back. The bytes copied.
inline size_t TakeBuffered(std::string& buf, size_t& taken, std::span<std::byte> out) {
  size_t n = std::min(out.size(), buf.size() - taken);
  std::memcpy(out.data(), buf.data() + taken, n);
  taken += n;
  if (taken == buf.size()) {
    std::string().swap(buf);
    taken = 0;
  }
  return n;
}

}  // namespace nvr::http::detail
