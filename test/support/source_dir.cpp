/*
 * Joins a relative path onto the compile-time NVR_SOURCE_DIR.
 */
#include "test/support/source_dir.h"

namespace nvr::testsupport {

std::filesystem::path SourcePath(std::string_view relative) {
  return std::filesystem::path(NVR_SOURCE_DIR) / relative;
}

}  // namespace nvr::testsupport
