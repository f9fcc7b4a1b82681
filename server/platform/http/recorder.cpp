#include "server/platform/http/recorder.h"

#include <vector>

namespace nvr::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = live_;
}

Result<size_t> ResponseRecorder::Write(std::span<const std::byte> data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
  if (overflowed_ || body_.size() + data.size() > cap_) {
    overflowed_ = true;
    return Fail("http: response too large for the recorder");
  }
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return data.size();
}

Status ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  return Ok();
}

Result<uint64_t> ResponseRecorder::ReadFrom(BodyReader& body) {
  std::vector<std::byte> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    auto w = Write(std::span(buf).first(*n));
    if (!w) return Fail(w.error());
    total += *n;
  }
}

Headers ResponseRecorder::Trailers() const {
  Headers out;
  for (const std::string& line : SentHeader().Values("Trailer")) {
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t comma = line.find(',', pos);
      std::string_view name = std::string_view(line).substr(pos, comma - pos);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      if (!name.empty()) {
        for (const std::string& v : live_.Values(name)) out.Add(name, v);
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return out;
}

bool ServeRecorded(const Handler& h, Request& r, ResponseRecorder& rec) {
  try {
    h(rec, r);
  } catch (const AbortResponse&) {
    return false;
  }
  return !rec.Overflowed();
}

}  // namespace nvr::http
