#pragma once

// What capture shows the rest of the node: live delivery subscribes to
// streams, the cluster and the camera service schedule cameras, the API reads
// status. Nothing of the sessions behind it.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/status.h"
#include "server/pkg/models/camera.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::capture {

using RTPQueue = PacketHub::Queue;
using MSEQueue = MSEHub::Queue;
// Codec, VPS, SPS, PPS.
using RawVideoParams = std::tuple<VideoCodec, Bytes, Bytes, Bytes>;

// Live delivery's view of capture: WebRTC and MSE sessions and the RTSP relay.
// A subscriber id must be unique among the subscribers of one hub; a closed
// queue is the end of the stream.
class StreamSubscriber {
 public:
  virtual ~StreamSubscriber() = default;
  virtual bool HasSubStream(const models::UUID& cameraID) = 0;
  virtual bool IsCapturing(const models::UUID& cameraID) = 0;
  virtual std::string MSECodecs(const models::UUID& cameraID) = 0;
  virtual Result<std::shared_ptr<RTPQueue>> Subscribe(const models::UUID& cameraID,
                                                      const std::string& subscriberID) = 0;
  virtual Result<std::shared_ptr<RTPQueue>> SubscribeAudio(const models::UUID& cameraID,
                                                           const std::string& subscriberID) = 0;
  virtual Result<std::shared_ptr<MSEQueue>> SubscribeMSE(const models::UUID& cameraID,
                                                         const std::string& subscriberID) = 0;
  // Starts the camera's sub-stream session when none runs.
  virtual Result<std::shared_ptr<RTPQueue>> SubscribeSub(const models::UUID& cameraID,
                                                         const std::string& subscriberID) = 0;
  virtual Result<std::shared_ptr<RTPQueue>> SubscribeSubAudio(const models::UUID& cameraID,
                                                              const std::string& subscriberID) = 0;
  virtual void Unsubscribe(const models::UUID& cameraID, const std::string& subscriberID) = 0;
  virtual void UnsubscribeAudio(const models::UUID& cameraID, const std::string& subscriberID) = 0;
  virtual void UnsubscribeMSE(const models::UUID& cameraID, const std::string& subscriberID) = 0;
  // Stops the sub-stream session once it has no subscribers left.
  virtual void UnsubscribeSub(const models::UUID& cameraID, const std::string& subscriberID) = 0;
  virtual void UnsubscribeSubAudio(const models::UUID& cameraID,
                                   const std::string& subscriberID) = 0;
  // H.264 when nothing is known.
  virtual capture::VideoCodec VideoCodec(const models::UUID& cameraID) = 0;
  virtual capture::VideoCodec VideoCodecSub(const models::UUID& cameraID) = 0;
  virtual RawVideoParams VideoParamsRaw(const models::UUID& cameraID) = 0;
  // Zero values without a sub-stream session; does not start one.
  virtual RawVideoParams VideoParamsRawSub(const models::UUID& cameraID) = 0;
};

// The cluster's view of capture: cameras moving between nodes and deleted.
class CameraScheduler {
 public:
  virtual ~CameraScheduler() = default;
  // Stops capture, then deletes the camera's segment files in the background.
  virtual Status PurgeCamera(const models::UUID& cameraID) = 0;
  // Starts a main session unless one runs; fails only for a camera without a
  // main stream URL.
  virtual Status Start(const Context& ctx, const models::Camera& cam) = 0;
  // Stops the camera's sessions and waits for them; always succeeds.
  virtual Status Stop(const models::UUID& cameraID) = 0;
};

// The API's view of capture: what each camera's capture is doing.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // Without a session: only CameraID, and State "offline".
  virtual CameraStatus Status(const models::UUID& cameraID) = 0;
  // Every camera this node captures.
  virtual std::vector<CameraStatus> StatusAll() = 0;
};

// The only door into live capture: one main session per recorded camera and
// at most one sub-stream session beside it while live viewers want it.
class Capturer : public StreamSubscriber, public CameraScheduler, public StatusSource {
 public:
  // One per main session, in no defined order.
  virtual std::vector<CameraMetrics> AllMetrics() = 0;
  // Stops every session and waits until every session task has ended.
  virtual void StopAll() = 0;
};

}  // namespace nvr::capture
