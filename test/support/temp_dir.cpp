#include "test/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace nvr::testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;  // best effort: a test that failed may have left anything behind
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nvr::testsupport
