#pragma once

// The node's side of the analyzer protocol: one long-lived Session stream,
// reopened after every failure, that starts with every job the node wants and
// then carries the changes; the analyzer's results go to a handler. Callers
// never write to the network: changes pass through a bounded queue.

#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/vision/jobs.h"
#include "server/internal/vision/throttled_log.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "vision/v1/analysis.pb.h"

namespace nvr::vision {

// Called on the session's receive task for every result; no further analyzer
// message is read while it runs.
using ResultHandler = std::function<void(const ::vision::v1::Result&)>;

inline constexpr size_t kSendQueueCapacity = 64;
// How long the analyzer may take to list its primitives; a request that asks
// for them (a scenario create or update) waits no longer.
inline constexpr std::chrono::seconds kPrimitivesDeadline{5};
// What the node takes of the analyzer's primitives: a reply up to
// kPrimitivesMessageBytes, of which the first kMaxPrimitives whose listing
// (JSON) fits kMaxPrimitiveListBytes; the rest is refused with a warning,
// counted but never decoded.
inline constexpr int kPrimitivesMessageBytes = 4 << 20;
inline constexpr size_t kMaxPrimitives = 1024;
inline constexpr size_t kMaxPrimitiveListBytes = 256 << 10;
// How long a session that stopped reading waits for the analyzer to end the
// call before it cancels it.
inline constexpr std::chrono::seconds kFinishDeadline{5};

// What the job service hands its jobs to.
class jobSink {
 public:
  virtual ~jobSink() = default;
  virtual void Delete(const std::string& jobID) = 0;
  virtual void Run(const Context& ctx) = 0;
  virtual void Upsert(const JobSpec& desired) = 0;
};

class Manager final : public jobSink {
 public:
  // No I/O. Without a logger, standard error. `clock` paces the reconnects.
  Manager(std::string addr, log::Logger log, ResultHandler onResult, Clock& clock = Clock::Real());

  // jobSink
  // Registers the job (replacing one of the same id) and queues its upsert.
  void Upsert(const JobSpec& desired) override;
  // Forgets the job and queues its delete.
  void Delete(const std::string& jobID) override;
  // The session loop: returns once ctx has ended.
  void Run(const Context& ctx) override;

  // Queues a trigger for the job; the registry is not touched.
  void Trigger(const std::string& jobID);

  // The camera ids of the job's sources while it is registered; nothing
  // for an id that is not.
  std::optional<std::vector<std::string>> GivenCameras(const std::string& jobID);

  // The analyzer's primitives within their bounds (kMaxPrimitives), asked
  // once and then kept (an empty answer too); a failure is returned and
  // nothing is kept. One call is in flight
  // at a time, under kPrimitivesDeadline: callers that come meanwhile wait
  // for its answer (or for their own ctx).
  Result<std::vector<models::VisionPrimitive>> ListPrimitives(const Context& ctx);

 private:
  using Primitives = Result<std::vector<models::VisionPrimitive>>;
  // One ListPrimitives call and the callers that wait for it: `answer` is
  // set before `done` is closed.
  struct primitivesCall {
    Channel<bool> done{1};
    std::optional<Primitives> answer;
  };
  Primitives callPrimitives();

  using SessionStream =
      grpc::ClientReaderWriter<::vision::v1::NodeMessage, ::vision::v1::AnalyzerMessage>;
  // One session, from dialling to its end; always ends with why.
  Error session(const Context& ctx);
  // Every registered job, written on the stream; false once a write fails.
  bool resync(SessionStream& stream);
  void receive(const ::vision::v1::AnalyzerMessage& m);
  // A put that never waits; a full queue drops the message.
  void enqueue(::vision::v1::NodeMessage m);

  const std::string addr_;
  const log::Logger log_;
  const ResultHandler onResult_;
  Clock& clock_;
  throttledLog peerLines_;  // what the analyzer can have the node log at will
  std::mutex mu_;  // guards jobs_, primitives_ and inFlight_; held across the resync writes
  std::map<std::string, ::vision::v1::Job> jobs_;
  Channel<::vision::v1::NodeMessage> send_{kSendQueueCapacity};
  std::optional<std::vector<models::VisionPrimitive>> primitives_;
  std::shared_ptr<primitivesCall> inFlight_;
};

std::unique_ptr<Manager> NewManager(std::string addr, log::Logger log, ResultHandler onResult);

}  // namespace nvr::vision
