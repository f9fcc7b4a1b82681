#pragma once

// For tests and benchmarks: an analyzer in this process, on 127.0.0.1 at a
// port the kernel picks. It records what every session carries, sends what a
// test queues, ends sessions on command and answers ListPrimitives.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/platform/core/channel.h"
#include "server/platform/core/context.h"
#include "test/support/eventually.h"
#include "vision/v1/analysis.grpc.pb.h"

namespace nvr::vision::testing {

// Polls `pred` in real time until it holds; false after `timeout`.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::seconds timeout = std::chrono::seconds(30)) {
  return testsupport::Eventually(pred, timeout);
}

// ListPrimitives answers with bytes of its own: a reply of millions of
// entries costs it no more than their bytes.
class FakeAnalyzer final : public ::vision::v1::Analyzer::WithRawCallbackMethod_ListPrimitives<
                               ::vision::v1::Analyzer::Service> {
 public:
  using NodeMessage = ::vision::v1::NodeMessage;
  using AnalyzerMessage = ::vision::v1::AnalyzerMessage;

  FakeAnalyzer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeAnalyzer() override { Shutdown(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends every session and stops listening.
  void Shutdown() {
    std::unique_ptr<grpc::Server> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(server_);
      for (auto& [ctx, out] : open_) ctx->TryCancel();
    }
    if (s) s->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // Messages received, one list per session in the order they opened.
  std::vector<std::vector<NodeMessage>> Sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  int OpenSessions() const {
    std::lock_guard lock(mu_);
    return int(open_.size());
  }
  // Sessions whose node side has half-closed the call (its WritesDone).
  int HalfClosedSessions() const {
    std::lock_guard lock(mu_);
    return halfClosed_;
  }
  // Sends to every open session.
  void Send(const AnalyzerMessage& m) {
    std::lock_guard lock(mu_);
    for (auto& [ctx, out] : open_) (void)out->TrySend(m);
  }
  // Ends the open sessions from the analyzer's side.
  void DropSessions() {
    std::lock_guard lock(mu_);
    for (auto& [ctx, out] : open_) ctx->TryCancel();
  }

  // Set: a session the node half-closes stays open until the node cancels
  // it, as that of an analyzer busy with its jobs does.
  std::atomic<bool> holdHalfClosed = false;

  std::vector<::vision::v1::Primitive> primitives;
  // Empty primitives that the answer carries after `primitives`.
  int emptyPrimitives = 0;
  grpc::Status primitivesStatus = grpc::Status::OK;
  // Set: ListPrimitives answers only once its caller gives up.
  std::atomic<bool> primitivesHang = false;
  int PrimitiveCalls() const {
    std::lock_guard lock(mu_);
    return primitiveCalls_;
  }

  // Analyzer
  grpc::Status Session(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<AnalyzerMessage, NodeMessage>* stream) override {
    auto out = std::make_shared<Channel<AnalyzerMessage>>(1 << 16);
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = sessions_.size();
      sessions_.emplace_back();
      open_.emplace_back(ctx, out);
    }
    Context done = Context().WithCancel();
    std::thread writer([&] {
      while (auto m = out->Recv(done)) {
        if (!stream->Write(*m)) return;
      }
    });
    NodeMessage in;
    while (stream->Read(&in)) {
      std::lock_guard lock(mu_);
      sessions_[index].push_back(in);
    }
    if (!ctx->IsCancelled()) {
      std::lock_guard lock(mu_);
      ++halfClosed_;
    }
    while (holdHalfClosed && !ctx->IsCancelled()) Context().Sleep(std::chrono::milliseconds(10));
    done.Cancel();
    writer.join();
    std::lock_guard lock(mu_);
    std::erase_if(open_, [&](const auto& o) { return o.first == ctx; });
    return grpc::Status::OK;
  }
  grpc::ServerUnaryReactor* ListPrimitives(grpc::CallbackServerContext* ctx,
                                           const grpc::ByteBuffer*,
                                           grpc::ByteBuffer* reply) override {
    std::lock_guard lock(mu_);
    ++primitiveCalls_;
    if (primitivesHang) return new hungReactor();
    grpc::ServerUnaryReactor* answer = ctx->DefaultReactor();
    if (!primitivesStatus.ok()) {
      answer->Finish(primitivesStatus);
      return answer;
    }
    ::vision::v1::PrimitiveList list;
    for (const auto& p : primitives) *list.add_primitives() = p;
    // An empty entry is its field's tag and a length of 0.
    std::string bytes = list.SerializeAsString();
    bytes.reserve(bytes.size() + 2 * size_t(emptyPrimitives));
    for (int i = 0; i < emptyPrimitives; ++i) bytes.append("\x0a\x00", 2);
    grpc::Slice slice(bytes);
    *reply = grpc::ByteBuffer(&slice, 1);
    answer->Finish(grpc::Status::OK);
    return answer;
  }

 private:
  // Ends only when the call does (its caller gives up, the server stops).
  class hungReactor final : public grpc::ServerUnaryReactor {
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }
  };

  mutable std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  int primitiveCalls_ = 0;
  int halfClosed_ = 0;
  std::vector<std::vector<NodeMessage>> sessions_;
  std::vector<std::pair<grpc::ServerContext*, std::shared_ptr<Channel<AnalyzerMessage>>>> open_;
};

// "upsert <id>", "delete <id>" or "trigger <id>" for each message.
inline std::vector<std::string> Kinds(const std::vector<::vision::v1::NodeMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (m.has_upsert()) out.push_back("upsert " + m.upsert().job().id());
    if (m.has_delete_()) out.push_back("delete " + m.delete_().job_id());
    if (m.has_trigger()) out.push_back("trigger " + m.trigger().job_id());
    if (m.has_heartbeat()) out.push_back("heartbeat");
  }
  return out;
}

}  // namespace nvr::vision::testing
