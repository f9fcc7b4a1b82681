#include "server/internal/vision/manager.h"

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <mutex>
#include <utility>

#include "server/internal/vision/primitive_reply.h"
#include "server/pkg/models/incident.h"
#include "server/platform/core/guard.h"
#include "server/platform/rtsp/url.h"
#include "vision/v1/analysis.grpc.pb.h"

namespace nvr::vision {

namespace {

namespace v1 = ::vision::v1;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kFirstBackoff = 1s;
constexpr std::chrono::seconds kBackoffDoublesBelow = 30s;

// Every session and every call dials a connection of its own: without a
// local subchannel pool, channels to one address share a connection
// process-wide, and a reconnect would not be one.
std::shared_ptr<grpc::Channel> channel(const std::string& addr, int maxMessageBytes = -1) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (maxMessageBytes >= 0) args.SetMaxReceiveMessageSize(maxMessageBytes);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

// The analyzer's texts may quote a job's source, which carries credentials.
Error rpcError(const grpc::Status& st) {
  return Error(fmt::format("rpc error: code = {} desc = {}", int(st.error_code()),
                           rtsp::RedactUserinfo(st.error_message())));
}

// gRPC logs to standard error by itself; only its errors are worth it.
void quietGrpc() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR); });
}

}  // namespace

Manager::Manager(std::string addr, log::Logger log, ResultHandler onResult, Clock& clock)
    : addr_(std::move(addr)),
      log_(log.GetHandler() ? std::move(log) : log::Stderr()),
      onResult_(std::move(onResult)),
      clock_(clock),
      peerLines_(log_, clock) {
  quietGrpc();
}

std::unique_ptr<Manager> NewManager(std::string addr, log::Logger log, ResultHandler onResult) {
  return std::make_unique<Manager>(std::move(addr), std::move(log), std::move(onResult));
}

void Manager::Upsert(const JobSpec& desired) {
  v1::NodeMessage m;
  v1::Job job = toProto(desired);
  *m.mutable_upsert()->mutable_job() = job;
  {
    std::lock_guard lock(mu_);
    jobs_[desired.ID] = std::move(job);
  }
  enqueue(std::move(m));
}

void Manager::Delete(const std::string& jobID) {
  {
    std::lock_guard lock(mu_);
    jobs_.erase(jobID);
  }
  v1::NodeMessage m;
  m.mutable_delete_()->set_job_id(jobID);
  enqueue(std::move(m));
}

void Manager::Trigger(const std::string& jobID) {
  v1::NodeMessage m;
  m.mutable_trigger()->set_job_id(jobID);
  enqueue(std::move(m));
}

std::optional<std::vector<std::string>> Manager::GivenCameras(const std::string& jobID) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) return std::nullopt;
  std::vector<std::string> ids;
  for (const v1::StreamSource& s : it->second.sources()) ids.push_back(s.camera_id());
  return ids;
}

void Manager::enqueue(v1::NodeMessage m) {
  // The registry holds the change all the same: the next session's resync
  // carries it.
  if (send_.TrySend(std::move(m)) != ChanStatus::Ok) {
    log_.Warn("vision send queue full, dropping message");
  }
}

void Manager::Run(const Context& ctx) {
  std::chrono::seconds backoff = kFirstBackoff;
  while (!ctx.Done()) {
    Error err = session(ctx);
    if (ctx.Done()) return;
    // Never reset: an analyzer that keeps dropping sessions is not hammered.
    log_.Warn("vision session ended, reconnecting", {{"err", err}, {"backoff", backoff}});
    if (!clock_.Sleep(ctx, backoff)) return;
    if (backoff < kBackoffDoublesBelow) backoff *= 2;
  }
}

Error Manager::session(const Context& ctx) {
  std::unique_ptr<v1::Analyzer::Stub> stub = v1::Analyzer::NewStub(channel(addr_));
  grpc::ClientContext call;
  // A blocked Read ends only by cancelling the call.
  Context::Registration cancelCall = ctx.OnCancel([&call] { call.TryCancel(); });
  std::unique_ptr<SessionStream> stream = stub->Session(&call);
  if (!stream) return Error("open session stream");

  // The resync below sends the whole registry; queued changes are in it.
  while (send_.TryRecv()) {
  }
  if (!resync(*stream)) {
    // A failed write means the call is over: Finish has its status at once.
    grpc::Status st = stream->Finish();
    return st.ok() ? Error("resync failed") : rpcError(st);
  }

  Context senderCtx = ctx.WithCancel();
  TaskGroup sender;
  auto* s = stream.get();
  sender.Go(log_, "vision sender", [this, senderCtx, s] {
    for (;;) {
      auto m = send_.Recv(senderCtx);
      if (!m) return;
      if (!s->Write(*m)) return;  // the message is lost; the next resync has it
    }
  });

  v1::AnalyzerMessage in;
  while (stream->Read(&in)) receive(in);

  // Read also fails on a message that does not parse (a text that is no
  // UTF-8), and the analyzer then still holds the call open: without a
  // deadline the writer and Finish would wait for it for good.
  Context finishing = ctx.WithTimeout(kFinishDeadline);
  Context::Registration cancelLate = finishing.OnCancel([&call] { call.TryCancel(); });
  senderCtx.Cancel();
  sender.Join();
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  if (finishing.Done() && !ctx.Done()) {
    return Error("read failed while the analyzer held the session open: cancelled");
  }
  return st.ok() ? Error("analyzer ended the session") : rpcError(st);
}

bool Manager::resync(SessionStream& stream) {
  // Held across the writes: a change made meanwhile waits, then goes through
  // the queue after the state it changes.
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    v1::NodeMessage m;
    *m.mutable_upsert()->mutable_job() = job;
    if (!stream.Write(m)) return false;
  }
  return true;
}

void Manager::receive(const v1::AnalyzerMessage& m) {
  switch (m.kind_case()) {
    case v1::AnalyzerMessage::kResult:
      if (onResult_) onResult_(m.result());
      break;
    case v1::AnalyzerMessage::kAck:
      if (!m.ack().ok()) {
        peerLines_.Log(log::Level::Warn, "job ack failed",
                       {{"job", clipped(m.ack().job_id())},
                        {"err", clipped(rtsp::RedactUserinfo(m.ack().error()))}});
      }
      break;
    case v1::AnalyzerMessage::kStatus:
      peerLines_.Log(log::Level::Info, "job status",
                     {{"job", clipped(m.status().job_id())}, {"dropped", m.status().dropped()}});
      break;
    case v1::AnalyzerMessage::KIND_NOT_SET:
      break;
  }
}

Result<std::vector<models::VisionPrimitive>> Manager::ListPrimitives(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err().value_or(Error("context canceled")));
  std::shared_ptr<primitivesCall> call;
  bool leads = false;
  {
    std::lock_guard lock(mu_);
    if (primitives_) return *primitives_;
    if (!inFlight_) {
      inFlight_ = std::make_shared<primitivesCall>();
      leads = true;
    }
    call = inFlight_;
  }
  if (leads) {
    // Not tied to the leader's ctx: the callers waiting for it stay served
    // when the leader's client goes away.
    Primitives answer = callPrimitives();
    std::lock_guard lock(mu_);
    if (answer) primitives_ = *answer;
    call->answer = std::move(answer);
    inFlight_.reset();
    call->done.Close();
  }
  if (auto got = call->done.Recv(ctx); !got && got.error() == ChanStatus::Cancelled) {
    return Fail(ctx.Err().value_or(Error("context canceled")));
  }
  std::lock_guard lock(mu_);
  return *call->answer;
}

Manager::Primitives Manager::callPrimitives() {
  // Called by name on the raw reply: decoding it as a whole would build every
  // entry of a list of millions before the bounds could keep the first ones.
  grpc::GenericStub stub(channel(addr_, kPrimitivesMessageBytes));
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + kPrimitivesDeadline);
  const std::string asked = v1::PrimitiveListRequest().SerializeAsString();
  grpc::Slice askedSlice(asked);
  grpc::ByteBuffer request(&askedSlice, 1), reply;
  std::promise<grpc::Status> answered;
  stub.UnaryCall(&call, "/" + std::string(v1::Analyzer::service_full_name()) + "/ListPrimitives",
                 grpc::StubOptions(), &request, &reply,
                 [&answered](grpc::Status st) { answered.set_value(std::move(st)); });
  // The call's deadline ends the wait.
  grpc::Status st = answered.get_future().get();
  if (!st.ok()) return Fail(rpcError(st));
  // Kept for the process's life and listed whole: the list stays within its
  // bounds, in the analyzer's order.
  std::vector<models::VisionPrimitive> list;
  size_t bytes = 2;  // "[]"
  Result<size_t> offered = ReadPrimitiveList(reply, [&](const v1::Primitive& p) {
    models::VisionPrimitive v = fromProto(p);
    const size_t size = models::Json(v).dump().size() + 1;  // with its ","
    if (list.size() == kMaxPrimitives || bytes + size > kMaxPrimitiveListBytes) return false;
    bytes += size;
    list.push_back(std::move(v));
    return true;
  });
  if (!offered) return Fail(offered.error());
  if (size_t refused = *offered - list.size(); refused > 0) {
    log_.Warn("vision primitives beyond the bounds refused",
              {{"kept", list.size()}, {"refused", refused}});
  }
  return list;
}

}  // namespace nvr::vision
