/*
 * Runs a Python HTTP receiver as a child process and reads back what it stored. The constructor
 * blocks until the child has printed its port or the tries run out, so a failed start shows as
 * port 0. Envelopes() reads the stored files afresh on each call and Events() filters that result,
 * so nothing is cached.
 */
#include "test/peers/error_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "test/support/files.h"
#include "test/support/source_dir.h"

namespace nvr::testpeers {

ErrorReceiver::ErrorReceiver(bool hang) : dir_(tmp_.Path() / "received") {
  std::filesystem::create_directories(dir_);
  std::vector<std::string> args = {"/usr/bin/python3",
                                   testsupport::SourcePath("test/peers/error_receiver.py").string(),
                                   dir_.string()};
  if (hang) args.push_back("--hang");
  const auto log = tmp_.Path() / "receiver.log";
  proc_.emplace(std::move(args), log);
  // It prints its port once it listens.
  for (int i = 0; i < 1000 && port_ == 0 && proc_->Started(); ++i) {
    std::string out = testsupport::ReadFile(log);
    // The newline shows that the number is complete: a read that caught only "54" of "54321" would
    // otherwise end the loop with port 54.
    if (out.find('\n') != std::string::npos) {
      port_ = std::atoi(out.c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::string ErrorReceiver::Dsn() const { return fmt::format("http://pk@127.0.0.1:{}/7", port_); }

std::vector<ErrorReceiver::Envelope> ErrorReceiver::Envelopes() const {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().extension() != ".tmp") files.push_back(e.path());  // still being written
  }
  // Directory iteration has no defined order, so arrival order rests on how the file names sort.
  std::sort(files.begin(), files.end());
  std::vector<Envelope> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    Envelope e;
    std::getline(in, e.path);
    std::getline(in, e.auth);
    for (std::string line; std::getline(in, line);) e.lines.push_back(nlohmann::json::parse(line));
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<nlohmann::json> ErrorReceiver::Events() const {
  std::vector<nlohmann::json> out;
  for (const auto& e : Envelopes()) {
    for (size_t i = 1; i + 1 < e.lines.size(); i += 2) {
      if (e.lines[i]["type"] == "event") out.push_back(e.lines[i + 1]);
    }
  }
  return out;
}

}  // namespace nvr::testpeers
