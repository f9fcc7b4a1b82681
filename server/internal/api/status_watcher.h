#pragma once

// Pieces of the camera status watcher: the change key of a camera's status
// and the camera state event a change records.

#include <chrono>
#include <string>
#include <string_view>

#include "server/internal/capture/status.h"
#include "server/internal/storage/audit.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr::api {

inline constexpr std::chrono::seconds kCameraEventInsertTimeout{3};

// "state|streamState[:error]|...": a change of any part is a change of status.
std::string statusSnapshot(const capture::CameraStatus& s);

// The state before the first "|" of a key.
std::string_view snapshotState(std::string_view key);

// Writes "online", "error" or "offline" for the capture states "recording",
// "error" and "offline"; other states write nothing. A failure is logged.
void recordCameraStateEvent(const Context& ctx, storage::AuditStore& store, const log::Logger& log,
                            Clock& clock, const models::UUID& nodeID, std::string_view state,
                            std::string_view message, const models::UUID& cameraID);

}  // namespace nvr::api
