#pragma once

// The response writer every handler sees: it remembers the status and keeps
// the first 64 KiB of text-like replies for the access log, and passes
// everything on, so flush, hijack, deadlines and the bulk copy still work.

#include <string>

#include "server/platform/http/response.h"

namespace nvr::api {

class statusRecorder final : public http::ForwardingWriter {
 public:
  // `dump`: capture the body when its type qualifies.
  statusRecorder(http::ResponseWriter& inner, bool dump) : ForwardingWriter(inner), dump_(dump) {}

  void WriteHeader(int status) override;
  Result<size_t> Write(std::span<const std::byte> data) override;
  Status Flush() override;
  Result<http::Hijacked> Hijack() override;
  // Marks the reply written; bulk bytes are never captured.
  Result<uint64_t> ReadFrom(http::BodyReader& body) override;
  bool Wrote() const override { return wrote_ || inner_.Wrote(); }

  // 200 until a status is written; 101 for a connection taken over.
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  bool truncated() const { return trunc_; }

 private:
  void decide();

  int status_ = 200;
  bool wrote_ = false;
  const bool dump_;
  bool decided_ = false;
  bool capture_ = false;
  bool trunc_ = false;
  std::string body_;
};

}  // namespace nvr::api
