#pragma once

#include <string>

namespace nvr::net {

struct TlsOptions {
  std::string ca_file;    // empty = the system store
  bool insecure = false;  // no verification: only for an explicit operator setting
};

}  // namespace nvr::net
