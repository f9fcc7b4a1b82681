#pragma once

// Test helper: a stand-in for the error-reporting service (error_receiver.py)
// on 127.0.0.1, keeping every envelope it is sent.
//
//   nvr::testpeers::ErrorReceiver rx;            // started, listening
//   handler = SentryHandler(..., rx.Dsn(), ...);
//   for (auto& e : rx.Envelopes()) ...           // what has arrived so far

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::testpeers {

class ErrorReceiver {
 public:
  // With `hang` it accepts requests and never answers them.
  explicit ErrorReceiver(bool hang = false);

  int Port() const { return port_; }
  std::string Dsn() const;

  // One envelope as sent: the request path, the X-Sentry-Auth header, then
  // the envelope's lines (header, then item header and payload pairs).
  struct Envelope {
    std::string path, auth;
    std::vector<nlohmann::json> lines;
  };
  // Every envelope received so far, in arrival order.
  std::vector<Envelope> Envelopes() const;
  // The payloads of every event item received so far.
  std::vector<nlohmann::json> Events() const;

 private:
  testsupport::TempDir tmp_{"nvr-error-receiver"};
  std::filesystem::path dir_;
  std::optional<testsupport::Process> proc_;
  int port_ = 0;
};

}  // namespace nvr::testpeers
