/*
 * Cuts long peer text by stepping back over continuation bytes (10xxxxxx), so a character
 * straddling byte 256 is dropped whole.
 */
#include "server/internal/vision/throttled_log.h"

namespace nvr::vision {

std::string clipped(std::string_view text) {
  if (text.size() <= kMaxPeerText) return std::string(text);
  size_t end = kMaxPeerText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace nvr::vision
