#pragma once

// Cameras and their streams. A missing camera is ErrNoRows (not
// ErrNotFound); ListCameras and the stream list of a camera may be absent.

#include <cstdint>

#include "server/internal/storage/results.h"

namespace nvr::storage {

// Writes that store streams give each stream its camera id and new row id in
// the caller's record.
class CameraStore {
 public:
  virtual ~CameraStore() = default;
  virtual Status CreateCamera(const Context& ctx, models::Camera& c) = 0;
  virtual Status CreateCameraWithEvent(const Context& ctx, models::Camera& c,
                                       models::ClusterEvent& ev) = 0;
  virtual Status DeleteCamera(const Context& ctx, const models::UUID& id) = 0;
  virtual Status DeleteCameraWithEvent(const Context& ctx, const models::UUID& id,
                                       models::ClusterEvent& ev) = 0;
  virtual Result<models::Camera> GetCamera(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<MaybeList<models::Camera>> ListCameras(const Context& ctx) = 0;
  virtual Status UpdateCamera(const Context& ctx, models::Camera& c) = 0;
  virtual Status UpdateCameraAssignment(const Context& ctx, const models::UUID& cameraID,
                                        const models::UUID& nodeID, Time updatedAt) = 0;
  virtual Status UpdateCameraWithEvent(const Context& ctx, models::Camera& c,
                                       models::ClusterEvent& ev) = 0;
  virtual Status UpdateTimeSyncStatus(const Context& ctx, const models::UUID& cameraID,
                                      Time syncedAt, int64_t driftMs) = 0;
  virtual Status UpsertCamera(const Context& ctx, models::Camera& c) = 0;
};

}  // namespace nvr::storage
