#pragma once

// The streamer's implementation, shared by its WebRTC and MSE halves.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/streaming/streamer.h"
#include "server/pkg/sessions/live_sessions.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/guard.h"
#include "server/platform/net/descriptor_budget.h"
#include "server/platform/webrtc/peer.h"

namespace nvr::streaming {

// A WebRTC session's places for its descriptors, among the node's live
// sessions and in the clients' descriptor budget; given back on destruction.
struct sessionPlaces {
  sessions::LiveSessions::Ticket live;
  std::vector<net::BudgetLease> descriptors;
};

// One live session in the table: WebRTC (with a peer connection) or MSE.
struct session {
  session(std::string id_, models::UUID camera, std::string user, Context sessionCtx)
      : id(std::move(id_)), cameraID(camera), userID(std::move(user)), ctx(std::move(sessionCtx)) {}

  // Waits until the session has fully ended, or until `deadline`; true once
  // it has.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    auto got = done.RecvFor(Context(), std::max<std::chrono::nanoseconds>(left, {}));
    return !got && got.error() == ChanStatus::Closed;
  }
  // A session that never got committed: its connection goes, then its
  // places; nothing waits.
  void Abort() {
    ctx.Cancel();
    if (pc) pc->Close();
    places = {};
    done.Close();
  }

  const std::string id;
  const models::UUID cameraID;
  const std::string userID;
  bool useSub = false;
  std::unique_ptr<webrtc::Peer> pc;  // null for MSE sessions
  // A WebRTC session's places among the live sessions and in the clients'
  // descriptor budget, given back once its connection has closed.
  sessionPlaces places;
  Context ctx;           // Cancel ends the session
  Channel<int> done{1};  // closed once the session has ended
  TaskGroup forwarders;  // a WebRTC session's
};

Error tooManySessions();

class streamer final : public Streamer {
 public:
  streamer(const Context& appCtx, capture::StreamSubscriber& cap, log::Logger log, ICEConfig iceCfg,
           StreamerOptions opts);
  ~streamer() override;

  // Streamer
  Status Start() override;
  void Stop() override;
  std::vector<ICEServerConfig> ICEServers() override;
  StreamingMetrics Metrics() override;
  Status StartMSESession(const Context& ctx, const models::UUID& cameraID, ws::Conn& conn,
                         const std::string& userID) override;
  Result<Answer> StartSession(const Context& ctx, const models::UUID& cameraID, const Offer& offer,
                              const std::string& userID, const std::string& host) override;
  Status StopSession(const std::string& sessionID, const std::string& userID) override;

 private:
  // A new id holding a place in the table, or the session limit's error.
  Result<std::string> reserve();
  // Drops a reservation that was not committed.
  void release(const std::string& id);
  // Stores the session in place of its reservation; false after Stop.
  bool commit(const std::shared_ptr<session>& s);
  // Takes a committed session out of the table.
  std::shared_ptr<session> take(const std::string& id);

  // ErrUserFull or ErrNodeFull (the live sessions' identities) when there is
  // no room for them.
  Result<sessionPlaces> takePlaces(const std::string& userID, const std::string& host,
                                   size_t descriptors);
  // A committed WebRTC session's one end, whatever asks for it: its
  // connection closes (which ends a write the pipeline holds), its forwarders
  // are joined, then it leaves the table and gives its places back.
  void endWhenCancelled(const std::shared_ptr<session>& s);
  void unsubscribe(const session& s);
  void cleanup(const std::string& id);
  void forwardAudio(session& s, capture::RTPQueue& q);
  void forwardVideo(session& s, capture::RTPQueue& q);
  Status serveMSE(session& s, capture::MSEQueue& q, ws::Conn& conn);

  const Context appCtx_;
  capture::StreamSubscriber& cap_;
  const log::Logger log_;
  const ICEConfig iceCfg_;
  const StreamerOptions opts_;

  std::mutex mu_;  // guards sessions_, stopped_ and ending_
  // A null entry is a reservation: a session being set up.
  std::map<std::string, std::shared_ptr<session>> sessions_;
  bool stopped_ = false;
  size_t ending_ = 0;  // WebRTC sessions whose end task has not finished
  std::condition_variable ended_;

  TaskGroup tasks_;  // the WebRTC sessions' end tasks
};

}  // namespace nvr::streaming
