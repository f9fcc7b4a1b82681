#pragma once

#include "server/platform/core/error.h"

namespace nvr::streaming {

// The streamer's fixed errors, compared by identity; the API tells them apart
// through this face alone.
inline const Error ErrNotCapturing = Error::Fixed("camera is not capturing");
inline const Error ErrSessionNotFound = Error::Fixed("session not found");

}  // namespace nvr::streaming
