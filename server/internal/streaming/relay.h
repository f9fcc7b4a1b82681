#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/internal/capture/capturer.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/net/runtime.h"
#include "server/platform/rtsp/server.h"

namespace nvr::streaming {

// What the relay needs of capture: the video hubs of a camera's main and sub
// stream and the parameter sets they carry.
class RelayCapture {
 public:
  virtual ~RelayCapture() = default;
  virtual bool IsCapturing(const models::UUID& cameraID) = 0;
  virtual Result<std::shared_ptr<capture::RTPQueue>> Subscribe(const models::UUID& cameraID,
                                                               const std::string& subscriberID) = 0;
  // Starts the camera's sub-stream session when none runs.
  virtual Result<std::shared_ptr<capture::RTPQueue>> SubscribeSub(
      const models::UUID& cameraID, const std::string& subscriberID) = 0;
  virtual void Unsubscribe(const models::UUID& cameraID, const std::string& subscriberID) = 0;
  // Stops the sub-stream session once it has no subscribers left.
  virtual void UnsubscribeSub(const models::UUID& cameraID, const std::string& subscriberID) = 0;
  virtual capture::RawVideoParams VideoParamsRaw(const models::UUID& cameraID) = 0;
  // Zero values without a sub-stream session.
  virtual capture::RawVideoParams VideoParamsRawSub(const models::UUID& cameraID) = 0;
};

// RelayCapture over the capture manager.
std::unique_ptr<RelayCapture> CaptureForRelay(capture::StreamSubscriber& cap);

// The cluster secret as it is now: it changes when the node joins or leaves.
class ClusterSecret {
 public:
  virtual ~ClusterSecret() = default;
  virtual std::string Current() const = 0;
};

// The camera and stream a relay path names.
struct CameraPath {
  models::UUID cameraID;
  bool isSub = false;
};
// "/cameras/{id}" and "/cameras/{id}/sub", the leading "/" optional.
Result<CameraPath> parseCameraPath(std::string_view path);

// What bounds the relay's connections.
struct RelayOptions {
  rtsp::ServerLimits limits;
  // The node's budget of descriptors, charged for every relay connection;
  // null for none.
  std::shared_ptr<net::DescriptorBudget> budget;
  // A connection refused, or closed to make room, by the relay's own caps
  // (its connection limit, its unauthenticated share and one address's
  // part of its authenticated places).
  net::DescriptorBudget::ShedFunc on_shed;
};

// An RTSP server on its own port that lets players watch the live video of
// every camera this node captures, main or sub stream, each reader starting
// at a keyframe of its own. Readers prove the camera's relay password
// (media::RelayPassword of the current cluster secret).
class RTSPRelay final : private rtsp::Handler {
 public:
  RTSPRelay(net::Runtime& rt, RelayCapture& cap, const ClusterSecret& secret, log::Logger log,
            std::string addr, RelayOptions opts = {});
  ~RTSPRelay() override;  // Stop()
  RTSPRelay(const RTSPRelay&) = delete;
  RTSPRelay& operator=(const RTSPRelay&) = delete;

  // Logs "RTSP relay starting" and listens on the address.
  Status Start();
  // Ends every connection and forwarder, then every stream. Idempotent; after
  // capture has stopped.
  void Stop();
  // The node's name for Stop.
  void Close() { Stop(); }
  const std::string& Addr() const { return addr_; }
  // The bound port, after Start.
  uint16_t Port() const { return srv_.Port(); }

 private:
  struct streamKey {
    models::UUID cameraID;
    bool isSub = false;
    auto operator<=>(const streamKey&) const = default;
  };
  struct relayStream {
    models::UUID cameraID;
    capture::RawVideoParams params;  // what its description was built from
    std::shared_ptr<rtsp::ServerStream> descStream;
    const rtsp::sdp::Media* media = nullptr;
    bool fallback = false;
  };
  struct pendingReader {
    models::UUID cameraID;
    bool isSub = false;
    capture::VideoCodec codec = capture::VideoCodec::H264;
    std::shared_ptr<rtsp::ServerStream> stream;
    const rtsp::sdp::Media* media = nullptr;
  };
  // One subscription to a camera stream's hub, whose packets one task
  // writes to every playing reader of that stream: a picture then costs one
  // wake-up, however many readers there are.
  struct forwarder {
    streamKey key;
    std::string subscriberID;
    std::shared_ptr<capture::RTPQueue> queue;
    Context stopCh;  // cancelled to stop the task
    Context doneCh;  // cancelled by the task when it has ended
    struct reader {
      const rtsp::ServerSession* session;
      std::shared_ptr<rtsp::ServerStream> stream;
      const rtsp::sdp::Media* media;
      capture::VideoCodec codec;
      bool gotKeyframe = false;
    };
    std::mutex mu;  // guards readers
    std::vector<reader> readers;
  };
  struct readerInfo {
    std::shared_ptr<forwarder> fwd;
    std::shared_ptr<rtsp::ServerStream> stream;
  };
  struct resolved {
    capture::RawVideoParams params;
    bool fallback = false;
  };

  void OnConnOpen(const rtsp::ServerConn& conn) override;
  void OnConnClose(const rtsp::ServerConn& conn, const Error& why) override;
  void OnSessionClose(rtsp::ServerSession& session) override;
  std::optional<std::string> ExpectedPassword(const rtsp::RequestCtx& ctx) override;
  std::pair<int, std::shared_ptr<rtsp::ServerStream>> OnDescribe(
      const rtsp::RequestCtx& ctx) override;
  std::pair<int, std::shared_ptr<rtsp::ServerStream>> OnSetup(const rtsp::RequestCtx& ctx) override;
  int OnPlay(const rtsp::RequestCtx& ctx) override;

  // Under mu_.
  Result<relayStream> getOrCreateStream(bool isSub, const models::UUID& cameraID);
  resolved resolveVideoParams(bool isSub, const models::UUID& cameraID);
  Result<std::shared_ptr<rtsp::ServerStream>> newStream(const capture::RawVideoParams& params);
  // The running forwarder of the stream, or a new one; under fwdMu_.
  Result<std::shared_ptr<forwarder>> forwarderFor(const streamKey& key);
  // Ends the forwarder's task and subscription; under fwdMu_.
  void stopForwarder(forwarder& f);
  void forwardPackets(forwarder& f);

  RelayCapture& cap_;
  const ClusterSecret& secret_;
  log::Logger log_;
  // Lines a reader causes by connecting, playing or leaving: a client can
  // repeat them at will.
  log::Throttle readerLines_;
  rtsp::Server srv_;
  const std::string addr_;
  std::mutex mu_;
  TaskGroup wg_;  // the forwarders
  std::map<streamKey, relayStream> streams_;
  std::map<const rtsp::ServerSession*, readerInfo> readers_;
  std::map<const rtsp::ServerSession*, pendingReader> pending_;
  // Held while forwarders start and stop (subscriptions change); before mu_
  // and before a forwarder's own mutex.
  std::mutex fwdMu_;
  std::map<streamKey, std::shared_ptr<forwarder>> forwarders_;
  std::mutex stopMu_;
  bool stopped_ = false;
};

std::unique_ptr<RTSPRelay> NewRTSPRelay(net::Runtime& rt, RelayCapture& cap,
                                        const ClusterSecret& secret, log::Logger log,
                                        std::string addr, RelayOptions opts = {});

}  // namespace nvr::streaming
