#pragma once

// A hostile RTSP camera for peer tests, on our own RTSP server: it loops the
// checked-in H.264 stream (25 frames a second by its timestamps) from the
// first PLAY on, and can send it faster than real time, stamp it as it likes,
// fall silent after some pictures, or stop completing pictures while it keeps
// sending.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/codec/rtp_h264.h"
#include "server/platform/core/time.h"
#include "server/platform/net/runtime.h"
#include "server/platform/rtsp/server.h"
#include "test/fixtures/fmp4/elementary.h"
#include "test/support/loopback.h"

namespace nvr::capture::testing {

class clockCamera final : public rtsp::Handler {
 public:
  struct Options {
    // How many times faster than its timestamps the camera sends.
    double speed = 1;
    // After this many pictures, packets that never end an access unit: one
    // timestamp, no marker.
    std::optional<uint64_t> stallAfterFrames;
    // The RTP timestamp of picture i (90 kHz); 25 a second when unset.
    std::function<uint32_t(uint64_t i)> stamp;
    // After this many pictures the camera sends nothing more, its connection open.
    std::optional<uint64_t> silentAfterFrames;
  };

  explicit clockCamera(Options opts)
      : opts_(opts),
        aus_(testfixtures::AccessUnits(testfixtures::ReadFixture("h264.h264"), false)) {}
  ~clockCamera() override { Stop(); }

  // Listens on 127.0.0.1, on the same port after a Stop.
  Status Start() {
    server_ = std::make_unique<rtsp::Server>(
        rt_, rtsp::ServerOptions{.addr = "127.0.0.1:" + std::to_string(port_),
                                 .handler = this,
                                 .limits = {.auth_timeout = std::chrono::milliseconds(0)}});
    if (auto st = server_->Start(); !st) return st;
    port_ = server_->Port();
    rtsp::sdp::Session desc;
    desc.control = "*";
    desc.medias.push_back(rtsp::sdp::Media{
        0, "video", "RTP/AVP", "trackID=0", {rtsp::sdp::H264Format(96, unit(7), unit(8))}});
    stream_ = std::make_shared<rtsp::ServerStream>(*server_, desc);
    if (auto st = stream_->Init(); !st) return st;
    stop_ = false;
    return Ok();
  }
  // Ends every connection: the recorder sees the camera gone.
  void Stop() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      if (sender_.joinable()) sender_.join();
    }
    if (stream_) stream_->Close();
    if (server_) server_->Stop();
    stream_.reset();
    server_.reset();
  }
  std::string URL() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }
  // The access units it loops, in order.
  const std::vector<testfixtures::AccessUnit>& AccessUnits() const { return aus_; }
  // Whether the camera has sent its last picture before falling silent; then
  // when it sent the first and the last, on the wall clock.
  bool Silent() const { return silent_; }
  Time FirstSent() const { return firstSent_; }
  Time LastSent() const { return lastSent_; }

  std::optional<std::string> ExpectedPassword(const rtsp::RequestCtx&) override {
    return std::nullopt;
  }
  std::pair<int, std::shared_ptr<rtsp::ServerStream>> OnDescribe(const rtsp::RequestCtx&) override {
    return {200, stream_};
  }
  std::pair<int, std::shared_ptr<rtsp::ServerStream>> OnSetup(const rtsp::RequestCtx&) override {
    return {200, stream_};
  }
  int OnPlay(const rtsp::RequestCtx&) override {
    std::lock_guard lock(mu_);
    if (!sender_.joinable() && !stop_) sender_ = std::thread([this] { send(); });
    return 200;
  }

 private:
  // The first unit of this H.264 type in the stream, as the description carries it.
  std::string unit(int type) const {
    for (const auto& au : aus_) {
      for (const auto& nal : au) {
        if ((nal[0] & 0x1F) == type) return std::string(nal.begin(), nal.end());
      }
    }
    return {};
  }

  void send() {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto frame = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(0.04 / opts_.speed));
    uint16_t seq = 0;
    codec::H264Payloader payloader;
    for (uint64_t i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(start + frame * i);
      if (opts_.silentAfterFrames && i >= *opts_.silentAfterFrames) {
        silent_ = true;
        continue;
      }
      const bool stalled = opts_.stallAfterFrames && i >= *opts_.stallAfterFrames;
      std::vector<codec::SharedRtpPacket> pkts;
      if (stalled) {
        // The middle of a fragmented unit, again and again.
        const uint8_t fu[] = {0x7C, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
        pkts.push_back(codec::BuildRtpPacket({.marker = false,
                                              .payload_type = 96,
                                              .sequence_number = seq++,
                                              .timestamp = 0x5000,
                                              .ssrc = 7},
                                             codec::ByteView(fu)));
      } else {
        const auto& au = aus_[i % aus_.size()];
        std::vector<codec::ByteView> views(au.begin(), au.end());
        std::vector<codec::Bytes> payloads = payloader.Payload(1400, views);
        for (size_t p = 0; p < payloads.size(); ++p) {
          pkts.push_back(
              codec::BuildRtpPacket({.marker = p + 1 == payloads.size(),
                                     .payload_type = 96,
                                     .sequence_number = seq++,
                                     .timestamp = opts_.stamp ? opts_.stamp(i) : uint32_t(i * 3600),
                                     .ssrc = 7},
                                    payloads[p]));
        }
      }
      stream_->WritePacketsRTP(stream_->Description().medias[0], pkts);
      (i == 0 ? firstSent_ : lastSent_) = std::chrono::system_clock::now();
    }
  }

  const Options opts_;
  const std::vector<testfixtures::AccessUnit> aus_;
  net::Runtime rt_{1};
  std::unique_ptr<rtsp::Server> server_;
  std::shared_ptr<rtsp::ServerStream> stream_;
  // Kept across restarts, so of our choosing (test/support/loopback.h).
  uint16_t port_ = testsupport::FreeLoopbackPort();
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  Time firstSent_{}, lastSent_{};  // the sender's, read once it is silent
  std::mutex mu_;       // guards sender_
  std::thread sender_;  // from the first PLAY
};

}  // namespace nvr::capture::testing
