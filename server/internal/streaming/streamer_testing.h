/*
 * Lets streamer tests play the capture side by hand. A test adds cameras to the fake subscriber
 * and feeds the hubs it gets back, while the code under test subscribes to those same hubs through
 * the StreamSubscriber interface. Each subscribe or unsubscribe call first runs the test's hook,
 * then looks up the camera, then is logged, and only then reaches the hub. One mutex guards the
 * camera map, the log and the hook, but is not held while the hook or a hub runs. A stopped camera
 * can no longer be found, yet its hubs live as long as the fake.
 */
#pragma once

// Test fakes for the streamer: capture's live hubs without capture.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/capture/manager.h"
#include "server/platform/codec/rtp.h"

namespace nvr::streaming::testing {

using namespace std::chrono_literals;

// Polls `done` every 20 ms; false when `timeout` passed first.
template <class F>
bool WaitFor(F done, std::chrono::seconds timeout = 30s) {
  // The condition is tested before the deadline on each round, so it is tried at least once even
  // with a zero timeout, and one that came true during the last sleep still counts.
  for (auto until = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An owned copy of a packet, as the hubs carry them.
inline codec::SharedRtpPacket OwnedPacket(std::span<const uint8_t> bytes) {
  // Bytes that do not parse give a null packet. Otherwise the packet is rebuilt from the five
  // header fields below and the payload; nothing else from the original header is carried over.
  auto p = codec::ParseRtpPacket(bytes);
  if (!p) return nullptr;
  return codec::BuildRtpPacket({.marker = p->marker,
                                .payload_type = p->payload_type,
                                .sequence_number = p->sequence_number,
                                .timestamp = p->timestamp,
                                .ssrc = p->ssrc},
                               p->payload);
}

// Capture's live side for a few cameras: the hubs a capture session would
// feed, and a log of the subscription calls ("Subscribe <subscriber>").
class fakeSubscriber final : public capture::StreamSubscriber {
 public:
  // The hubs are public so that a test can publish into them. hasSub only decides what
  // HasSubStream answers: SubscribeSub works on subVideo whether it is set or not.
  struct Camera {
    media::PacketHub video, subVideo;
    media::AudioPacketHub audio, subAudio;
    media::MSEHub mse;
    bool hasSub = false;
    capture::RawVideoParams params{capture::VideoCodec::H264, {}, {}, {}};
  };

  // Adding an id that is still present keeps its hubs and subscribers and only overwrites hasSub;
  // after Stop the same id gets a new Camera. The reference stays valid after Stop, because the
  // object is moved to stopped_ and not destroyed.
  Camera& Add(const models::UUID& id, bool hasSub = false) {
    std::lock_guard lock(mu_);
    auto& c = cameras_[id];
    if (!c) c = std::make_unique<Camera>();
    c->hasSub = hasSub;
    return *c;
  }
  // The capture stops: every subscription's queue closes.
  void Stop(const models::UUID& id) {
    std::unique_ptr<Camera> c;
    {
      std::lock_guard lock(mu_);
      auto it = cameras_.find(id);
      // Stopping an unknown or already stopped camera does nothing.
      if (it == cameras_.end()) return;
      c = std::move(it->second);
      cameras_.erase(it);
      stopped_.push_back(std::move(c));
    }
    Camera& cam = *stopped_.back();
    cam.video.CloseAll();
    cam.subVideo.CloseAll();
    cam.audio.CloseAll();
    cam.subAudio.CloseAll();
    cam.mse.CloseAll();
  }
  // Runs `fn` with the name of every call ("Subscribe", ...) as it begins,
  // on the caller's thread: to act in the middle of a session's set-up or to
  // hold its end.
  void OnCall(std::function<void(std::string_view)> fn) {
    std::lock_guard lock(mu_);
    onCall_ = std::move(fn);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The subscriber id of the latest call, "" before any.
  std::string LastSubscriber() {
    std::lock_guard lock(mu_);
    // Cuts at the first space, which is safe for the id because call names contain none: in
    // "Subscribe v1" the space is at index 9, so the text from index 10, "v1", is returned.
    return calls_.empty() ? "" : calls_.back().substr(calls_.back().find(' ') + 1);
  }

  bool HasSubStream(const models::UUID& id) override {
    Camera* c = find(id);
    return c && c->hasSub;
  }
  bool IsCapturing(const models::UUID& id) override { return find(id) != nullptr; }
  std::string MSECodecs(const models::UUID& id) override {
    // Counts questions about unknown cameras too. The counter is atomic because it is changed and
    // read without mu_.
    ++codecsAsked_;
    Camera* c = find(id);
    return c ? c->mse.Codecs() : "";
  }
  // How often the codecs text was asked for.
  int CodecsAsked() const { return codecsAsked_.load(); }
  Result<std::shared_ptr<capture::RTPQueue>> Subscribe(const models::UUID& id,
                                                       const std::string& sub) override {
    return subscribe(id, sub, "Subscribe", &Camera::video);
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeAudio(const models::UUID& id,
                                                            const std::string& sub) override {
    return subscribe(id, sub, "SubscribeAudio", &Camera::audio);
  }
  Result<std::shared_ptr<capture::MSEQueue>> SubscribeMSE(const models::UUID& id,
                                                          const std::string& sub) override {
    return subscribe(id, sub, "SubscribeMSE", &Camera::mse);
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeSub(const models::UUID& id,
                                                          const std::string& sub) override {
    return subscribe(id, sub, "SubscribeSub", &Camera::subVideo);
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeSubAudio(const models::UUID& id,
                                                               const std::string& sub) override {
    return subscribe(id, sub, "SubscribeSubAudio", &Camera::subAudio);
  }
  void Unsubscribe(const models::UUID& id, const std::string& sub) override {
    unsubscribe(id, sub, "Unsubscribe", &Camera::video);
  }
  void UnsubscribeAudio(const models::UUID& id, const std::string& sub) override {
    unsubscribe(id, sub, "UnsubscribeAudio", &Camera::audio);
  }
  void UnsubscribeMSE(const models::UUID& id, const std::string& sub) override {
    unsubscribe(id, sub, "UnsubscribeMSE", &Camera::mse);
  }
  void UnsubscribeSub(const models::UUID& id, const std::string& sub) override {
    unsubscribe(id, sub, "UnsubscribeSub", &Camera::subVideo);
  }
  void UnsubscribeSubAudio(const models::UUID& id, const std::string& sub) override {
    unsubscribe(id, sub, "UnsubscribeSubAudio", &Camera::subAudio);
  }
  // Both codec answers are fixed and ignore the camera, even one that was never added; changing
  // Camera::params does not alter them.
  capture::VideoCodec VideoCodec(const models::UUID&) override { return capture::VideoCodec::H264; }
  capture::VideoCodec VideoCodecSub(const models::UUID&) override {
    return capture::VideoCodec::H264;
  }
  capture::RawVideoParams VideoParamsRaw(const models::UUID& id) override {
    Camera* c = find(id);
    return c ? c->params : capture::RawVideoParams{};
  }
  capture::RawVideoParams VideoParamsRawSub(const models::UUID& id) override {
    // Main and sub stream share one set of parameters.
    return VideoParamsRaw(id);
  }

 private:
  // The pointer is used after mu_ is released. It survives a Stop in between because stopped_
  // keeps the object, so a late caller meets closed hubs and not freed memory.
  Camera* find(const models::UUID& id) {
    std::lock_guard lock(mu_);
    auto it = cameras_.find(id);
    return it == cameras_.end() ? nullptr : it->second.get();
  }
  // The hook is copied under the lock and run outside it. It may therefore call Add, Stop or
  // Calls, which take the same non-recursive mutex, and may block without holding up other
  // threads.
  void begin(std::string_view call) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onCall_;
    }
    if (fn) fn(call);
  }
  // The member pointer picks the hub, and the return type follows from that hub's Subscribe, so
  // packet and MSE queues share this body.
  template <class Hub>
  auto subscribe(const models::UUID& id, const std::string& sub, std::string_view call,
                 Hub Camera::*hub)
      -> Result<decltype((std::declval<Camera&>().*hub).Subscribe(sub))> {
    // Runs before the lookup, so a hook that stops the camera makes this very call fail. A call
    // held in the hook is not in Calls() yet.
    begin(call);
    Camera* c = find(id);
    {
      std::lock_guard lock(mu_);
      // Logged before the camera is checked, so failed subscriptions appear in Calls() as well.
      calls_.push_back(std::string(call) + " " + sub);
    }
    if (!c) return Fail("camera is not capturing");
    return (c->*hub).Subscribe(sub);
  }
  template <class Hub>
  void unsubscribe(const models::UUID& id, const std::string& sub, std::string_view call,
                   Hub Camera::*hub) {
    begin(call);
    Camera* c = find(id);
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(call) + " " + sub);
    }
    // After Stop the call is still logged but touches no hub, so a test can see that a session
    // cleaned up even when its camera went away first.
    if (c) (c->*hub).Unsubscribe(sub);
  }

  std::mutex mu_;
  std::atomic<int> codecsAsked_ = 0;
  std::map<models::UUID, std::unique_ptr<Camera>> cameras_;
  std::vector<std::unique_ptr<Camera>> stopped_;  // queues may still point into them
  std::vector<std::string> calls_;
  std::function<void(std::string_view)> onCall_;
};

}  // namespace nvr::streaming::testing
