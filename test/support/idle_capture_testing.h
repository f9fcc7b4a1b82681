/*
 * Implements the capture interface with fixed answers, so that code which needs a capturer can run
 * without cameras or streams. Queries give false, empty or default values, the Subscribe methods
 * fail, and the lifecycle calls succeed without remembering anything. The class has no fields, so
 * its methods need no lock and no order of calls.
 */
#pragma once

// For tests and load tests: a capture manager with no camera.

#include <memory>
#include <string>
#include <vector>

#include "server/internal/capture/manager.h"

namespace nvr::api::testing {

// A capture manager that captures nothing: every camera is offline, starts
// and stops succeed, and no stream can be subscribed.
class IdleCaptureManager : public capture::Capturer {
 public:
  bool HasSubStream(const models::UUID&) override { return false; }
  // Stays false even after a Start that returned Ok, since nothing is recorded.
  bool IsCapturing(const models::UUID&) override { return false; }
  std::string MSECodecs(const models::UUID&) override { return ""; }
  // The caller gets an error, not an empty queue pointer, so it takes its failure path and has no
  // queue to wait on.
  Result<std::shared_ptr<capture::RTPQueue>> Subscribe(const models::UUID&,
                                                       const std::string&) override {
    return Fail("not capturing");
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeAudio(const models::UUID&,
                                                            const std::string&) override {
    return Fail("not capturing");
  }
  Result<std::shared_ptr<capture::MSEQueue>> SubscribeMSE(const models::UUID&,
                                                          const std::string&) override {
    return Fail("not capturing");
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeSub(const models::UUID&,
                                                          const std::string&) override {
    return Fail("not capturing");
  }
  Result<std::shared_ptr<capture::RTPQueue>> SubscribeSubAudio(const models::UUID&,
                                                               const std::string&) override {
    return Fail("not capturing");
  }
  // No subscription is ever handed out, so there is nothing to release, whatever the id and
  // however often it is called.
  void Unsubscribe(const models::UUID&, const std::string&) override {}
  void UnsubscribeAudio(const models::UUID&, const std::string&) override {}
  void UnsubscribeMSE(const models::UUID&, const std::string&) override {}
  void UnsubscribeSub(const models::UUID&, const std::string&) override {}
  void UnsubscribeSubAudio(const models::UUID&, const std::string&) override {}
  capture::VideoCodec VideoCodec(const models::UUID&) override { return {}; }
  capture::VideoCodec VideoCodecSub(const models::UUID&) override { return {}; }
  capture::RawVideoParams VideoParamsRaw(const models::UUID&) override { return {}; }
  capture::RawVideoParams VideoParamsRawSub(const models::UUID&) override { return {}; }
  nvr::Status PurgeCamera(const models::UUID&) override { return Ok(); }
  nvr::Status Start(const Context&, const models::Camera&) override { return Ok(); }
  nvr::Status Stop(const models::UUID&) override { return Ok(); }
  std::vector<capture::CameraMetrics> AllMetrics() override { return {}; }
  // Echoes the id it was asked for, so a camera nobody has added also comes back as offline and
  // not as an error.
  capture::CameraStatus Status(const models::UUID& id) override {
    return {.CameraID = id, .State = "offline"};
  }
  // Empty although Status answers for any single id: there is no list of cameras to go through.
  std::vector<capture::CameraStatus> StatusAll() override { return {}; }
  void StopAll() override {}
};

}  // namespace nvr::api::testing
