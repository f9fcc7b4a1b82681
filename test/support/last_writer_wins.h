#pragma once

#include <string_view>
#include <vector>

namespace nvr::testsupport {

// The cases every last-writer-wins upsert meets, applied in order to one row
// first stored at kLastWriterStored: an incoming row applies when its instant
// is not earlier than the stored one's, so from the third case on the row is
// at ":05.5Z". The fractions make text order and instant order disagree in
// both directions, so a comparison on text fails them.
inline constexpr std::string_view kLastWriterStored = "2025-01-01T10:00:05Z";

struct LastWriterCase {
  std::string_view name;
  std::string_view updatedAt;
  bool applies;
};

inline std::vector<LastWriterCase> LastWriterCases() {
  return {
      {"older", "2025-01-01T10:00:04Z", false},
      {"earlier fraction of an older second", "2025-01-01T10:00:04.9Z", false},
      // As text ":05.5Z" sorts before ":05Z"; as an instant it is later.
      {"later within the second", "2025-01-01T10:00:05.5Z", true},
      // As text ":05Z" sorts after ":05.5Z"; as an instant it is older.
      {"earlier in the same second", "2025-01-01T10:00:05Z", false},
      {"earlier within the second", "2025-01-01T10:00:05.25Z", false},
      {"a second earlier", "2025-01-01T10:00:04.5Z", false},
      {"equal", "2025-01-01T10:00:05.5Z", true},
      {"later", "2025-01-01T10:00:07Z", true},
  };
}

}  // namespace nvr::testsupport
