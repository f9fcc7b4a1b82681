/*
 * Reads node settings back from the JSON text held in the config store, treating an empty value as
 * not set. Storage paths that fail to decode become an empty list, while a bad retention value
 * comes back as an error.
 */
#include "server/internal/storage/node_settings.h"

#include <nlohmann/json.hpp>

namespace nvr::storage {

std::optional<std::vector<std::string>> DecodeTextList(std::string_view stored) {
  try {
    // Malformed text and a wrong element type both throw, so ["a", 1] gives nothing rather than a
    // partial list.
    return nlohmann::json::parse(stored).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> StoredStoragePaths(const Context& ctx, ConfigStore& store) {
  auto stored = store.GetConfig(ctx, kStoragePathsConfig);
  if (!stored || stored->empty()) return {};
  return DecodeTextList(*stored).value_or(std::vector<std::string>{});
}

Result<std::optional<RetentionConfig>> StoredRetention(const Context& ctx, ConfigStore& store) {
  auto stored = store.GetConfig(ctx, kRetentionConfig);
  if (!stored || stored->empty()) return std::optional<RetentionConfig>();
  try {
    return std::optional(nlohmann::ordered_json::parse(*stored).get<RetentionConfig>());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace nvr::storage
