#pragma once

// Test helpers of the API: in-memory requests and a logger whose lines can
// be read back as JSON.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/logger/logger.h"
#include "server/platform/http/request.h"

namespace nvr::api::testing {

class MemoryLog final : public logfile::LineWriter {
 public:
  Result<size_t> Write(std::span<const char> line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line.data(), line.size());
    return line.size();
  }
  Status Close() override { return Ok(); }

  // Every record so far, parsed.
  std::vector<nlohmann::ordered_json> Records() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& l : lines_) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  // The records whose "msg" is `msg`.
  std::vector<nlohmann::ordered_json> WithMsg(std::string_view msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger at debug level into `sink`.
inline log::Logger LoggerTo(std::shared_ptr<MemoryLog> sink) {
  return log::Logger(log::JsonLines(std::move(sink), "test", log::Level::Debug));
}

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  http::Headers headers;
  std::string body;
  std::string remoteAddr;
};

inline http::Request MakeRequest(RequestSpec s) {
  http::RequestInit init;
  init.method = std::move(s.method);
  init.target = std::move(s.target);
  init.headers = std::move(s.headers);
  init.remoteAddr = std::move(s.remoteAddr);
  init.contentLength = s.body.size();
  init.body = std::make_shared<http::StringBody>(std::move(s.body));
  return *http::Request::Make(std::move(init));
}

}  // namespace nvr::api::testing
