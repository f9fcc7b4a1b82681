#pragma once

// The capture manager, behind the Capturer face.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/capturer.h"
#include "server/internal/capture/recording_sink.h"
#include "server/internal/capture/segment_files.h"
#include "server/internal/capture/session.h"
#include "server/internal/capture/status.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::capture {

// The capture manager. `rootCtx` is the node's root context: sub-stream
// sessions live under it. Starts nothing: sessions start through Start.
std::unique_ptr<Capturer> New(const Context& rootCtx, SegmentStore& segments,
                              SegmentFileStore& files, ScheduleStore& schedules, log::Logger log,
                              Config cfg);

// New with replaced time and sources (tests).
std::unique_ptr<Capturer> newManager(const Context& rootCtx, SegmentStore& segments,
                                     SegmentFileStore& files, ScheduleStore& schedules,
                                     log::Logger log, Config cfg, sessionEnv env);

}  // namespace nvr::capture
