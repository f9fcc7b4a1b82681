#pragma once

// Node settings: text values by key in node_config. A key never written
// gives the empty text and ErrNoRows.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/storage/results.h"

namespace nvr::storage {

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual Result<std::string> GetConfig(const Context& ctx, std::string_view key) = 0;
  virtual Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Several keys in one transaction: all are written or none.
  virtual Status SetConfigs(const Context& ctx,
                            const std::vector<std::pair<std::string, std::string>>& values) = 0;
};

}  // namespace nvr::storage
