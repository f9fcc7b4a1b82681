#pragma once

// The settings each node keeps for itself in node_config: written by the
// API's settings routes, read back by the node at start.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/storage/config.h"
#include "server/internal/storage/retention.h"

namespace nvr::storage {

inline constexpr std::string_view kStoragePathsConfig = "storage_paths";  // a JSON array of texts
inline constexpr std::string_view kRetentionConfig = "retention";         // a RetentionConfig
inline constexpr std::string_view kRTSPAdvertiseConfig = "rtsp_advertise_addr";  // host:port

// A stored JSON array of texts; nothing for anything else.
std::optional<std::vector<std::string>> DecodeTextList(std::string_view stored);

// The stored storage paths; empty when none are stored or the value is no
// JSON array of texts.
std::vector<std::string> StoredStoragePaths(const Context& ctx, ConfigStore& store);

// The stored retention rules (the two keys of its JSON); nothing when none
// are stored, an error for a value that does not decode.
Result<std::optional<RetentionConfig>> StoredRetention(const Context& ctx, ConfigStore& store);

}  // namespace nvr::storage
