#pragma once

#include <string_view>
#include <vector>

namespace nvr::testsupport {

// The cases every last-writer-wins upsert meets, against a stored row updated
// at kLastWriterStored: an incoming row applies when its instant is not
// earlier. The fractions make text order and instant order disagree, so a
// comparison on text fails them.
inline constexpr std::string_view kLastWriterStored = "2025-01-01T10:00:05.5Z";

struct LastWriterCase {
  std::string_view name;
  std::string_view updatedAt;
  bool applies;
};

inline std::vector<LastWriterCase> LastWriterCases() {
  return {
      // As text ":05Z" sorts after ":05.5Z"; as an instant it is older.
      {"earlier in the same second", "2025-01-01T10:00:05Z", false},
      {"a second earlier", "2025-01-01T10:00:04.9Z", false},
      {"earlier fraction within the second", "2025-01-01T10:00:05.25Z", false},
      {"equal", "2025-01-01T10:00:05.5Z", true},
      {"later", "2025-01-01T10:00:07Z", true},
  };
}

}  // namespace nvr::testsupport
