/*
 * Runs the Python ONVIF device as a child process and talks to it through two files in a temporary
 * directory. Start() passes the options as arguments, then polls the stdout file for the ready
 * line, which carries the HTTP and UDP ports. Until that succeeds both ports are 0, so Addr() is
 * usable only afterwards. Requests() parses the request log anew on each call.
 */
#include "test/peers/fake_onvif.h"

#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "test/support/files.h"
#include "test/support/source_dir.h"

namespace nvr::testpeers {

FakeOnvif::FakeOnvif(FakeOnvifOptions opts) : opts_(std::move(opts)), dir_("fake-onvif") {}

// Members are destroyed in reverse order of declaration, so proc_ goes before dir_, the directory
// its output is written to.
FakeOnvif::~FakeOnvif() = default;

Status FakeOnvif::Start(std::chrono::seconds timeout) {
  std::vector<std::string> args = {"/usr/bin/python3",
                                   testsupport::SourcePath("test/peers/fake_onvif.py").string(),
                                   "--host",
                                   opts_.host,
                                   "--port",
                                   std::to_string(opts_.port),
                                   "--auth",
                                   opts_.auth,
                                   "--user",
                                   opts_.user,
                                   "--password",
                                   opts_.password,
                                   "--mode",
                                   opts_.mode,
                                   "--mac",
                                   opts_.mac,
                                   "--log",
                                   (dir_.Path() / "requests.jsonl").string()};
  args.insert(args.end(), {"--clock-offset", std::to_string(opts_.clockOffset), "--clock-mode",
                           opts_.clockMode});
  if (!opts_.streamQuery.empty()) args.insert(args.end(), {"--stream-query", opts_.streamQuery});
  // The discovery port is asked for as 0 and learned from the ready line; with wsDiscovery off,
  // xaddrs is ignored.
  if (opts_.wsDiscovery) args.insert(args.end(), {"--ws-port", "0", "--xaddrs", opts_.xaddrs});
  auto out = dir_.Path() / "stdout";
  proc_ = std::make_unique<testsupport::Process>(args, out);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = testsupport::ReadFile(out);
    if (auto at = text.find("READY ");
        at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // "READY 8000 3702" gives HTTP port 8000 and UDP port 3702; a line with one number leaves
      // the UDP port at 0.
      std::istringstream in(text.substr(at + 6));
      int http = 0, udp = 0;
      in >> http >> udp;
      port_ = static_cast<uint16_t>(http);
      udpPort_ = static_cast<uint16_t>(udp);
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop watches only the file and the clock, so a child that exits early is reported after
  // the full timeout, with whatever it had printed.
  return Fail(Errorf("fake onvif device not ready: {}", testsupport::ReadFile(out)));
}

std::string FakeOnvif::Addr() const { return fmt::format("{}:{}", opts_.host, port_); }

std::vector<nlohmann::json> FakeOnvif::Requests() const {
  std::vector<nlohmann::json> out;
  for (const std::string& line :
       testsupport::FinishedLines(testsupport::ReadFile(dir_.Path() / "requests.jsonl"))) {
    // json::parse throws on an empty string, so blank lines are skipped.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace nvr::testpeers
