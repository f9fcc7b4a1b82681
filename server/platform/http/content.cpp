/*
 * Turns a request and a random-access file into a full, partial, unchanged or refused HTTP
 * response. ServeContent weighs the conditional headers first, then resolves Range against the
 * file size, then fixes the headers, and copies file bytes only after WriteHeader. The condition
 * helpers give a three-way answer, so an absent header can hand over to the next check while a
 * failed one decides the status. Body bytes are pulled through Section, which asks the FileReader
 * for absolute offsets, so several ranges can be sent from one reader without seeking.
 */
#include "server/platform/http/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "server/platform/core/ascii.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/time.h"

namespace nvr::http {

Result<std::unique_ptr<OSFile>> OSFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the fstat error is kept first for the message.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("stat {}: {}", path, std::strerror(e)));
  }
  // The sub-second part is kept here; the HTTP code floors it where it compares or prints dates.
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The constructor is private, out of reach of std::make_unique. From here on the object owns fd
  // and closes it in its destructor, and the size stays the one seen at open.
  return std::unique_ptr<OSFile>(new OSFile(fd, static_cast<uint64_t>(st.st_size), mtime));
}

OSFile::~OSFile() { ::close(fd_); }

Result<size_t> OSFile::ReadAt(uint64_t off, std::span<std::byte> out) {
  for (;;) {
    // pread takes the offset as an argument and leaves the descriptor's own position alone, so one
    // read does not move another. A call interrupted by a signal is simply repeated.
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(off));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Errorf("read: {}", std::strerror(errno)));
  }
}

namespace {

using SysTime = std::chrono::system_clock::time_point;

struct Range {
  uint64_t start, length;
};

// None means the header is absent or cannot be used, which is different from a condition that was
// tested and failed.
enum class Cond { None, True, False };

// Both the clock's epoch and kZeroTime stand for "no modification time"; either one turns off
// Last-Modified and the date conditions.
bool isZeroTime(SysTime t) { return t == SysTime{} || t == kZeroTime; }

// HTTP dates carry whole seconds. A file changed at 10.5 s is announced as 10, and without the
// floor 10.5 <= 10 would fail when the client sends that same date back.
SysTime truncSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The whole text must be digits: "12x" stops before the end, a sign is not accepted for an
// unsigned type, and a value beyond 64 bits sets ec.
bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// RFC 9110 §14.1.2. An error means "416"; an empty result means "no range".
Result<std::vector<Range>> parseRange(std::string_view s, uint64_t size) {
  std::vector<Range> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return Fail("invalid range");
  std::string_view rest = s.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = TrimSpace(rest.substr(0, comma));
    // Empty list elements, as in "bytes=0-1,,5-6", are skipped instead of failing the header.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail("invalid range");
      std::string_view first = TrimSpace(ra.substr(0, dash)), last = TrimSpace(ra.substr(dash + 1));
      Range r{};
      if (first.empty()) {
        // -N: the last N bytes
        uint64_t n;
        if (last.empty() || !parseUint(last, n)) return Fail("invalid range");
        // Asking for more than the file holds gives the whole file: -500 of 100 bytes becomes {0,
        // 100}. A suffix of -0 has length 0 and is dropped below.
        if (n > size) n = size;
        r = {size - n, n};
      } else {
        uint64_t a;
        if (!parseUint(first, a)) return Fail("invalid range");
        // r keeps length 0 here, so the range is dropped below without failing the others. For an
        // empty file every start position ends up here.
        if (a >= size) {
          // no overlap
        } else if (last.empty()) {
          r = {a, size - a};
        } else {
          uint64_t b;
          if (!parseUint(last, b) || a > b) return Fail("invalid range");
          // a < size holds at this point, so size is at least 1 and the clipped end is not before
          // a. For 100 bytes, 90-500 gives b = 99 and length 10.
          if (b >= size) b = size - 1;
          r = {a, b - a + 1};
        }
      }
      if (r.length > 0) out.push_back(r);  // others do not overlap the file
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A Range header was present but left nothing to send, which must differ from the empty result
  // for no header at all.
  if (out.empty()) return Fail("invalid range: failed to overlap");
  return out;
}

// A date that does not parse counts as absent, so the condition is ignored.
std::optional<SysTime> headerTime(const Request& r, std::string_view name) {
  std::string v = r.Header(name);
  if (v.empty()) return std::nullopt;
  auto t = ParseHTTPDate(v);
  if (!t) return std::nullopt;
  return *t;
}

bool isGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

Cond checkIfMatch(const Request& r) {
  std::string im = r.Header("If-Match");
  if (im.empty()) return Cond::None;
  // Only "*" can match: these files have no entity tags.
  for (size_t pos = 0; pos < im.size();) {
    size_t comma = im.find(',', pos);
    // After the last comma, comma is npos and the count is huge; substr cuts it to the end of the
    // string.
    if (TrimSpace(std::string_view(im).substr(pos, comma - pos)) == "*") return Cond::True;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, SysTime mtime) {
  if (isZeroTime(mtime)) return Cond::None;
  auto t = headerTime(r, "If-Unmodified-Since");
  if (!t) return Cond::None;
  return truncSeconds(mtime) <= *t ? Cond::True : Cond::False;
}

// A list of tags gives True because no tag can match here. That also makes ServeContent skip
// If-Modified-Since, which is read only on None.
Cond checkIfNoneMatch(const Request& r) {
  std::string inm = r.Header("If-None-Match");
  if (inm.empty()) return Cond::None;
  for (size_t pos = 0; pos < inm.size();) {
    size_t comma = inm.find(',', pos);
    if (TrimSpace(std::string_view(inm).substr(pos, comma - pos)) == "*") return Cond::False;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return Cond::True;
}

Cond checkIfModifiedSince(const Request& r, SysTime mtime) {
  if (!isGetOrHead(r) || isZeroTime(mtime)) return Cond::None;
  auto t = headerTime(r, "If-Modified-Since");
  if (!t) return Cond::None;
  return truncSeconds(mtime) <= *t ? Cond::False : Cond::True;
}

// The date must be equal, not merely later: a partial body may be joined to an older copy only if
// the file is the same one.
Cond checkIfRange(const Request& r, SysTime mtime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ir = r.Header("If-Range");
  if (ir.empty()) return Cond::None;
  // An entity tag never matches.
  if (ir.front() == '"' || ir.starts_with("W/")) return Cond::False;
  if (isZeroTime(mtime)) return Cond::False;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::False;
  return *t == truncSeconds(mtime) ? Cond::True : Cond::False;
}

// A 304 has no body, so the headers that would describe one are removed before the head goes out.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (EqualFold(ext, ".mp4")) return "video/mp4";
  return "application/octet-stream";
}

// Copies [start, start+length) of `file` to the client through ReadFrom.
class Section final : public BodyReader {
 public:
  Section(FileReader& f, uint64_t start, uint64_t length) : f_(f), pos_(start), left_(length) {}
  // Returning 0 signals the end of the section. If the file ends while bytes are still owed, that
  // is an error instead, since the announced length can no longer be met.
  Result<size_t> Read(std::span<std::byte> out) override {
    if (left_ == 0) return size_t{0};
    auto n = f_.ReadAt(pos_, out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), left_))));
    if (!n) return n;
    if (*n == 0) return Fail("unexpected EOF");
    pos_ += *n;
    left_ -= *n;
    return n;
  }

 private:
  FileReader& f_;
  uint64_t pos_, left_;
};

// The last position is inclusive: {90, 10} of 100 gives "bytes 90-99/100". The length must be at
// least 1, which parseRange ensures.
std::string contentRange(const Range& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, SysTime mtime,
                  FileReader& file) {
  Headers& h = w.Header();
  if (!isZeroTime(mtime)) h.Set("Last-Modified", FormatHTTPDate(truncSeconds(mtime)));

  // Preconditions, RFC 9110 §13.2.2.
  Cond ch = checkIfMatch(r);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, mtime);
  if (ch == Cond::False) return WriteError(w, "Precondition Failed", 412);
  switch (checkIfNoneMatch(r)) {
    case Cond::False:
      if (isGetOrHead(r)) return writeNotModified(w);
      return WriteError(w, "Precondition Failed", 412);
    case Cond::None:
      if (checkIfModifiedSince(r, mtime) == Cond::False) return writeNotModified(w);
      break;
    case Cond::True: break;
  }
  std::string rangeHeader = r.Header("Range");
  // A failed If-Range is no error; dropping the range sends the whole file with 200.
  if (!rangeHeader.empty() && checkIfRange(r, mtime) == Cond::False) rangeHeader.clear();

  if (!h.Has("Content-Type")) h.Set("Content-Type", contentTypeFor(name));
  uint64_t size = file.Size();
  uint64_t sendSize = size;
  int status = 200;
  std::optional<Range> single;
  std::vector<Range> multi;
  std::string boundary;
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    h.Set("Content-Range", fmt::format("bytes */{}", size));
    return WriteError(w, ranges.error().Message(), 416);
  }
  uint64_t sum = 0;
  for (const Range& ra : *ranges) sum += ra.length;
  // Ranges adding up to more than the file are most likely an attack: send it all.
  if (sum > size) ranges->clear();
  std::string ctype = h.Get("Content-Type");
  std::vector<std::string> partHeads;
  if (ranges->size() == 1) {
    single = (*ranges)[0];
    sendSize = single->length;
    status = 206;
    h.Set("Content-Range", contentRange(*single, size));
  } else if (ranges->size() > 1) {
    multi = std::move(*ranges);
    boundary = RandomText(30, "0123456789abcdef");
    sendSize = 0;
    // The part heads are built before the first byte is sent because Content-Length needs their
    // sizes. The same strings are written later, so count and body agree. The first head has no
    // leading line break.
    for (const Range& ra : multi) {
      std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                     partHeads.empty() ? "" : "\r\n", boundary,
                                     contentRange(ra, size), ctype);
      sendSize += head.size() + ra.length;
      partHeads.push_back(std::move(head));
    }
    sendSize += boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
    status = 206;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.Method() == "HEAD") return;

  if (multi.empty()) {
    Section body(file, single ? single->start : 0, sendSize);
    (void)w.ReadFrom(body);  // a failed copy has already closed the connection
    return;
  }
  for (size_t i = 0; i < multi.size(); ++i) {
    if (!WriteString(w, partHeads[i])) return;
    Section body(file, multi[i].start, multi[i].length);
    if (!w.ReadFrom(body)) return;
  }
  (void)WriteString(w, "\r\n--" + boundary + "--\r\n");
}

}  // namespace nvr::http
