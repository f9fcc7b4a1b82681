#include "server/platform/http/conn_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "server/platform/core/time.h"

namespace nvr::http::detail {

namespace {

constexpr size_t kBufferedBody = 4096;  // below this a reply gets Content-Length
// Once the framing is fixed, the body goes out in pieces of this size (or at a
// flush): each write waits for the socket's thread.
constexpr size_t kBodyPiece = 32 * 1024;
constexpr size_t kReadFromPiece = 256 * 1024;

// The writer of one request on a socket connection. Lives on the handler thread.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> c, const Head& head) : conn_(std::move(c)), head_(head) {}

  Headers& Header() override { return live_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = live_;
    if (const std::string* cl = sent_.Find("Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size()) {
        declared_ = n;
      } else {
        sent_.Del("Content-Length");
      }
    }
    for (const std::string& name : DeclaredTrailers(sent_)) {
      trailers_.push_back(CanonicalHeaderKey(name));
    }
  }

  Result<size_t> Write(std::span<const std::byte> data) override {
    if (hijacked_) return Fail(ErrHijacked);
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
    if (declared_ && written_ + data.size() > *declared_) return Fail(ErrContentLength);
    written_ += data.size();
    if (head_.isHead) return data.size();
    pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (pending_.size() > (headerSent_ ? kBodyPiece : kBufferedBody)) {
      if (auto st = send(false); !st) return Fail(st.error());
    }
    return data.size();
  }

  bool CanFlush() const override { return true; }
  Status Flush() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (status_ == 0) WriteHeader(200);
    return send(false);
  }

  Status SetWriteDeadline(SteadyTime t) override {
    deadline_ = t;
    return Ok();
  }

  bool CanHijack() const override { return true; }
  Result<Hijacked> Hijack() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (status_ != 0) {
      if (auto st = send(false); !st) return Fail(st.error());
    }
    // The new owner keeps the connection's place in the budget.
    auto h = conn_->Hijack();
    if (h) hijacked_ = true;
    return h;
  }

  Result<uint64_t> ReadFrom(BodyReader& body) override {
    return CopyBody(*this, body, kReadFromPiece);
  }

  bool Wrote() const override { return status_ != 0 || written_ > 0; }
  bool ClientGone() const override { return conn_->PeerGone(); }

  // Called once the handler returned normally.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    // A body shorter than its declared length leaves the client waiting: close.
    if (declared_ && written_ < *declared_ && !head_.isHead && BodyAllowedForStatus(status_)) {
      keepAlive_ = false;
    }
    std::string out;
    if (!headerSent_) out = header(true);
    if (chunked_) {
      appendChunk(out, pending_);
      out += "0\r\n";
      for (const std::string& name : trailers_) {
        for (const std::string& v : live_.Values(name)) out += name + ": " + v + "\r\n";
      }
      out += "\r\n";
    } else {
      out += pending_;
    }
    pending_.clear();
    conn_->Finish(std::move(out), deadline_, keepAlive_ && !failed_);
  }

  bool WasHijacked() const { return hijacked_; }

 private:
  // Sends the header (once) and what is buffered.
  Status send(bool final) {
    if (failed_) return Fail(failError_);
    std::string out;
    if (!headerSent_) out = header(final);
    if (chunked_) {
      appendChunk(out, pending_);
    } else {
      out += pending_;
    }
    pending_.clear();
    if (out.empty()) return Ok();
    auto st = conn_->Write(std::move(out), deadline_);
    if (!st) {
      failed_ = true;
      failError_ = st.error();
      keepAlive_ = false;
    }
    return st;
  }

  static void appendChunk(std::string& out, const std::string& data) {
    if (data.empty()) return;
    out += fmt::format("{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
  }

  // Freezes the framing: `final` means the whole body is in pending_.
  std::string header(bool final) {
    headerSent_ = true;
    Headers& h = sent_;
    bool bodyAllowed = BodyAllowedForStatus(status_);
    if (!bodyAllowed) {
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
      trailers_.clear();
    } else if (!trailers_.empty() && head_.http11 && !head_.isHead) {
      h.Del("Content-Length");
      declared_.reset();
      h.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else if (declared_) {
      // as the handler said
    } else if (final) {
      if (!head_.isHead || written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (head_.isHead) {
      // no body follows, and its length is not known yet
    } else if (head_.http11) {
      h.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    if (EqualFold(h.Get("Connection"), "close")) keepAlive_ = false;
    if (!head_.keepAlive || conn_->NoKeepAlive()) keepAlive_ = false;
    if (!conn_->BodyDone()) {
      // The rest of the body must be read before the next request: drain a
      // little, close otherwise. A client told to wait for 100 Continue that
      // never got it may not send its body at all.
      bool drainable = head_.contentLength &&
                       *head_.contentLength - conn_->BodyRead() <= kMaxDrain &&
                       !(head_.expectContinue && conn_->BodyRead() == 0);
      if (!drainable) keepAlive_ = false;
    }
    if (!keepAlive_) {
      h.Set("Connection", "close");
    } else if (!head_.http11) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : h) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  std::shared_ptr<Conn> conn_;
  Head head_;
  Headers live_, sent_;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string pending_;
  std::vector<std::string> trailers_;
  SteadyTime deadline_{};
  bool headerSent_ = false, chunked_ = false, keepAlive_ = true, hijacked_ = false;
  bool failed_ = false;
  Error failError_{""};
};

}  // namespace

void Serve(const std::shared_ptr<Conn>& conn, Request& req, const Head& head) {
  ConnWriter w(conn, head);
  // Whatever escapes the handler ends its connection: an abort silently, any
  // other exception as a fault worth logging.
  std::optional<std::string> fault;
  bool aborted = false;
  try {
    conn->Srv().opts.handler(w, req);
  } catch (const AbortResponse&) {
    aborted = true;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (fault) {
    conn->Srv().LogError(fmt::format("http: panic serving {}: {}", conn->Remote(), *fault));
  }
  head.ctx.Cancel();
  if (!aborted && !fault) return w.Finish();
  if (!w.WasHijacked()) conn->Drop();
}

}  // namespace nvr::http::detail
