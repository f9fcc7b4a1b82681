/*
 * Holds a handler's reply in memory: the first WriteHeader, Write or Flush fixes the status and
 * copies the header, writes then fill a capped body, and ServeRecorded tells its caller whether
 * the result can be used.
 */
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
  if (discard_) return data.size();
  // Overflow sticks: after one refused write, a smaller one that would still fit fails too, so the
  // kept body never has a gap.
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
  return CopyBody(*this, body, 64 * 1024);
}

Headers ResponseRecorder::Trailers() const {
  Headers out;
  for (const std::string& name : DeclaredTrailers(SentHeader())) {
    for (const std::string& v : live_.Values(name)) out.Add(name, v);
  }
  return out;
}

bool ServeRecorded(const Handler& h, Request& r, ResponseRecorder& rec) {
  if (r.Method() == "HEAD") rec.DiscardBody();
  try {
    // Only AbortResponse is caught; any other exception from the handler passes on to the caller.
    h(rec, r);
  } catch (const AbortResponse&) {
    return false;
  }
  return !rec.Overflowed();
}

}  // namespace nvr::http
