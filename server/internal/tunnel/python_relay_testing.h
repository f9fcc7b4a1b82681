#pragma once

// The relay of testdata/fake_relay.py (python3-websockets) as a child
// process: ws or wss, optionally refusing every handshake, recording what it
// sees as JSON lines. Used by the tunnel's peer tests and the node's.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::tunnel::testing {

// The relay of testdata/fake_relay.py in python3-websockets, ws or wss.
class PythonRelay {
 public:
  struct Options {
    bool tls = false;
    int refuse = 0;
    std::string password;  // the administrator's: the relay logs in and uses the API
  };
  explicit PythonRelay(Options o) {
    std::vector<std::string> args = {
        "/usr/bin/python3",
        testsupport::SourcePath("server/internal/tunnel/testdata/fake_relay.py"),
        "--ports",
        (dir_.Path() / "ports").string(),
        "--record",
        record_.string()};
    if (o.tls) {
      auto made = testsupport::RunCommand(
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
          "-addext subjectAltName=IP:127.0.0.1 -keyout " +
          (dir_.Path() / "key.pem").string() + " -out " + (dir_.Path() / "cert.pem").string() +
          " 2>/dev/null");
      EXPECT_EQ(made.exitCode, 0);
      args.insert(args.end(), {"--cert", (dir_.Path() / "cert.pem").string(), "--key",
                               (dir_.Path() / "key.pem").string()});
    }
    if (o.refuse != 0) args.insert(args.end(), {"--refuse", std::to_string(o.refuse)});
    if (!o.password.empty()) args.insert(args.end(), {"--password", o.password});
    proc_ = std::make_unique<testsupport::Process>(args, dir_.Path() / "relay.log");
    EXPECT_TRUE(waitForFile(dir_.Path() / "ports"));
    std::ifstream(dir_.Path() / "ports") >> wsPort_ >> tcpPort_;
    scheme_ = o.tls ? "wss" : "ws";
  }
  // Where the relay tells clients to reach it.
  std::string PublicURL() const { return "http://127.0.0.1:" + std::to_string(wsPort_); }
  std::string URL() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(wsPort_) + "/tunnel";
  }
  uint16_t TCPPort() const { return static_cast<uint16_t>(tcpPort_); }
  // The relay's events so far.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : testsupport::FinishedLines(testsupport::ReadFile(record_)))
      out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::optional<nlohmann::json> Event(std::string_view kind, int id = -1) const {
    for (auto& e : Events()) {
      if (e.value("event", "") == kind && (id < 0 || e.value("id", -1) == id)) return e;
    }
    return std::nullopt;
  }

 private:
  static bool waitForFile(const std::filesystem::path& p) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !std::filesystem::exists(p);) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  testsupport::TempDir dir_{"tunnel-relay"};
  std::filesystem::path record_ = dir_.Path() / "record.jsonl";
  std::unique_ptr<testsupport::Process> proc_;
  int wsPort_ = 0, tcpPort_ = 0;
  std::string scheme_;
};

}  // namespace nvr::tunnel::testing
