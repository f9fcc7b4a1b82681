/*
 * Tests routing, file serving, response recording, JSON and request parsing in memory, without a
 * socket. Requests come from makeRequest or from raw bytes through ParseRequest, a handler or
 * ServeContent writes into a ResponseRecorder, and the checks then read status, headers and body
 * back from it. The larger tests are tables whose row name goes into SCOPED_TRACE, so a failure
 * tells which row broke. Expected texts are compared in full, which makes wording and header order
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "server/platform/core/time.h"
#include "server/platform/http/content.h"
#include "server/platform/http/json.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/recorder.h"

namespace nvr::http {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// The result of Request::Make is dereferenced unchecked, so a test must pass a method and target
// that it accepts.
Request makeRequest(std::string_view method, std::string_view target, Headers h = {}) {
  RequestInit init;
  init.method = std::string(method);
  init.target = std::string(target);
  init.headers = std::move(h);
  return *Request::Make(std::move(init));
}

// Each route answers its pattern and its path values.
Handler echo(std::string name) {
  // The name is captured by value because the handler outlives the call to echo. Empty path values
  // are left out, so a rest wildcard that matched nothing prints the bare pattern.
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* k : {"id", "x", "rest"}) {
      if (!r.PathValue(k).empty()) out += fmt::format(" {}={}", k, r.PathValue(k));
    }
    (void)WriteString(w, out);
  };
}

// All patterns share one mux, so the rows test precedence between them and not just single
// matches. Since each route answers with its own pattern, the body shows which one won and what it
// bound.
TEST(MuxTest, RoutingTable) {
  Mux mux;
  for (const char* p : {"GET /client-api/cameras/{id}", "GET /client-api/cameras/status",
                        "PUT /client-api/cameras/{id}", "DELETE /client-api/cameras/{id}",
                        "HEAD /client-api/cameras/status", "/health", "POST /items",
                        "GET /files/{rest...}", "GET /files/special", "GET /a/{x}/c"}) {
    mux.Handle(p, echo(p));
  }
  // location and allow default to "", and Headers::Get gives "" for an absent header, so a row
  // that omits them asserts that neither was sent.
  struct Case {
    std::string_view name, method, target;
    int status;
    std::string_view body, location = "", allow = "";
  };
  const Case cases[] = {
      {"literal beats wildcard", "GET", "/client-api/cameras/status", 200,
       "GET /client-api/cameras/status"},
      {"wildcard binds the segment", "GET", "/client-api/cameras/abc", 200,
       "GET /client-api/cameras/{id} id=abc"},
      {"method-aware: PUT takes status as an id", "PUT", "/client-api/cameras/status", 200,
       "PUT /client-api/cameras/{id} id=status"},
      {"explicit HEAD beats GET", "HEAD", "/client-api/cameras/status", 200,
       "HEAD /client-api/cameras/status"},
      {"GET serves HEAD", "HEAD", "/client-api/cameras/abc", 200,
       "GET /client-api/cameras/{id} id=abc"},
      {"no method matches every method", "POST", "/health", 200, "/health"},
      {"escaped slash stays in one segment", "GET", "/client-api/cameras/a%2Fb", 200,
       "GET /client-api/cameras/{id} id=a/b"},
      {"rest wildcard", "GET", "/files/a/b/c", 200, "GET /files/{rest...} rest=a/b/c"},
      {"rest wildcard matches nothing too", "GET", "/files/", 200, "GET /files/{rest...}"},
      {"literal beats rest wildcard", "GET", "/files/special", 200, "GET /files/special"},
      {"405 with sorted Allow and HEAD", "POST", "/client-api/cameras/abc", 405,
       "Method Not Allowed\n", "", "DELETE, GET, HEAD, PUT"},
      {"405 for GET on a POST route", "GET", "/items", 405, "Method Not Allowed\n", "", "POST"},
      {"404", "GET", "/nothing/here", 404, "404 page not found\n"},
      {"empty wildcard segment is no match", "GET", "/client-api/cameras/", 404,
       "404 page not found\n"},
      {"301 from double slash keeps the query", "GET", "/client-api//cameras/abc?x=1&y=2", 301, "",
       "/client-api/cameras/abc?x=1&y=2"},
      {"301 from dot", "GET", "/client-api/./cameras/abc", 301, "", "/client-api/cameras/abc"},
      {"301 from dot-dot", "GET", "/client-api/x/../cameras/abc", 301, "",
       "/client-api/cameras/abc"},
      {"301 keeps a trailing slash", "GET", "/a//b/", 301, "", "/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = makeRequest(c.method, c.target);
    ResponseRecorder rec;
    mux.ServeHTTP(rec, r);
    EXPECT_EQ(rec.StatusCode(), c.status);
    // The redirect rows leave the body open and check only status and Location.
    if (c.status != 301) {
      EXPECT_EQ(rec.BodyText(), c.body);
    }
    EXPECT_EQ(rec.SentHeader().Get("Location"), c.location);
    EXPECT_EQ(rec.SentHeader().Get("Allow"), c.allow);
    // The 404 comes from the mux itself, so its plain-text headers are checked here and not in a
    // handler.
    if (c.status == 404) {
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Two patterns conflict when some request matches both and neither is a strict subset of the
// other. Handle reports this, like a syntax error, by throwing std::invalid_argument at
// registration.
TEST(MuxTest, RegistrationRefusesConflictsAndBadSyntax) {
  struct Case {
    std::string_view name, first, second;
  };
  for (const Case& c : {
           // Both patterns here match /a/b, yet each also matches paths the other does not, such
           // as /a/c and /c/b. In the third row the first pattern is narrower by method and the
           // second by path, so again neither wins.
           Case{"overlap without subset", "/a/{x}", "/{y}/b"},
           Case{"duplicate", "GET /a/{id}", "GET /a/{other}"},
           Case{"method wildcard versus literal without method", "GET /a/{x}", "/a/b"},
           Case{"rest versus literal tail", "/a/{r...}", "/{x}/b"},
       }) {
    SCOPED_TRACE(c.name);
    Mux mux;
    mux.Handle(c.first, echo("1"));
    EXPECT_THROW(mux.Handle(c.second, echo("2")), std::invalid_argument);
  }
  // In order: nothing at all, a method without a path, no leading slash, an unclosed brace, two
  // wildcards in one segment, a repeated name, a rest wildcard before the end, a lower-case
  // method, and a name that starts with a digit.
  for (const char* bad :
       {"", "GET", "a/b", "/a/{", "/a/{x}{y}", "/{x}/{x}", "/{r...}/b", "get /a", "/{1x}"}) {
    SCOPED_TRACE(bad);
    // A new mux for each pattern makes sure the throw is about syntax and not a conflict with an
    // earlier row.
    Mux mux;
    EXPECT_THROW(mux.Handle(bad, echo("x")), std::invalid_argument);
  }
  Mux ok;
  ok.Handle("GET /a/{x}", echo("1"));
  ok.Handle("PUT /{y}/b", echo("2"));  // methods apart: no conflict
  ok.Handle("GET /a/b", echo("3"));    // a strict subset
  // Counting the patterns confirms that the accepted ones were really added, not silently dropped.
  EXPECT_EQ(ok.Patterns().size(), 3u);
}

// A trailing slash survives only if it was written as one: "/a/b/" keeps it, "/a/." becomes "/a".
// Going up from the root stays at the root, and an empty path becomes "/".
TEST(MuxTest, CleanPath) {
  for (auto [in, want] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"/", "/"},
                                                                            {"", "/"},
                                                                            {"//", "/"},
                                                                            {"/a/b", "/a/b"},
                                                                            {"/a/b/", "/a/b/"},
                                                                            {"/a/./b", "/a/b"},
                                                                            {"/a/../b", "/b"},
                                                                            {"/../a", "/a"},
                                                                            {"/a/.", "/a"},
                                                                            {"/a/..", "/"},
                                                                            {"/a//b//", "/a/b/"}}) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

// A FileReader over a string that keeps the interface's contract: short reads near the end, and 0
// only at or past it for a non-empty buffer.
class MemFile final : public FileReader {
 public:
  explicit MemFile(std::string d) : data_(std::move(d)) {}
  Result<size_t> ReadAt(uint64_t off, std::span<std::byte> out) override {
    // This check comes first because the subtraction below is unsigned. With 100 bytes, offset 95
    // and room for 10, the next line gives 5.
    if (off >= data_.size()) return size_t{0};
    size_t n = std::min<size_t>(out.size(), data_.size() - off);
    std::memcpy(out.data(), data_.data() + off, n);
    return n;
  }
  uint64_t Size() const override { return data_.size(); }

 private:
  std::string data_;
};

// Runs one 100-byte file through ServeContent with different request headers. Each row states the
// status, the exact body and the Content-Range, so a range that is off by one shows up in two
// places.
TEST(ContentTest, RangesAndConditionalHeaders) {
  std::string data;
  // The letters repeat every 26 bytes, so neighbouring offsets hold different letters and a
  // shifted range is noticed. Offset 95 holds 'r', since 95 % 26 is 17.
  for (int i = 0; i < 100; ++i) data += static_cast<char>('a' + i % 26);
  MemFile file(data);
  // The extra half second matters: the file time is not a whole second, while the header made from
  // it is. The rows with an equal date pass only if ServeContent floors the time before comparing.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
               std::chrono::milliseconds(500);
  std::string lastMod = FormatHTTPDate(std::chrono::floor<std::chrono::seconds>(mtime));
  // One hour either way is far more than the rounding to seconds, so these dates are clearly
  // unequal to the file's.
  std::string earlier = FormatHTTPDate(mtime - std::chrono::hours(1));
  std::string later = FormatHTTPDate(mtime + std::chrono::hours(1));
  struct Case {
    std::string_view name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    // Rows without a value assert that no Content-Range was sent, which matters for those where
    // the range is ignored.
    std::string contentRange = "";
  };
  const std::vector<Case> cases = {
      {"whole file", "GET", {}, 200, data},
      {"HEAD has no body", "HEAD", {}, 200, ""},
      {"one range", "GET", {{"Range", "bytes=0-9"}}, 206, data.substr(0, 10), "bytes 0-9/100"},
      {"open range", "GET", {{"Range", "bytes=95-"}}, 206, data.substr(95), "bytes 95-99/100"},
      {"suffix range", "GET", {{"Range", "bytes=-5"}}, 206, data.substr(95), "bytes 95-99/100"},
      {"end past the size is clipped",
       "GET",
       {{"Range", "bytes=90-500"}},
       206,
       data.substr(90),
       "bytes 90-99/100"},
      {"unsatisfiable",
       "GET",
       {{"Range", "bytes=9999999-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */100"},
      {"bad syntax", "GET", {{"Range", "bytes=a-b"}}, 416, "invalid range\n", "bytes */100"},
      {"ranges larger than the file are ignored", "GET", {{"Range", "bytes=0-99,0-99"}}, 200, data},
      {"If-Modified-Since equal gives 304", "GET", {{"If-Modified-Since", lastMod}}, 304, ""},
      {"If-Modified-Since earlier sends", "GET", {{"If-Modified-Since", earlier}}, 200, data},
      {"If-Unmodified-Since earlier gives 412",
       "GET",
       {{"If-Unmodified-Since", earlier}},
       412,
       "Precondition Failed\n"},
      {"If-Match with a tag gives 412",
       "GET",
       {{"If-Match", "\"abc\""}},
       412,
       "Precondition Failed\n"},
      {"If-Match star passes", "GET", {{"If-Match", "*"}}, 200, data},
      {"If-None-Match star gives 304", "GET", {{"If-None-Match", "*"}}, 304, ""},
      {"If-None-Match star on PUT gives 412",
       "PUT",
       {{"If-None-Match", "*"}},
       412,
       "Precondition Failed\n"},
      {"If-None-Match other tag sends", "GET", {{"If-None-Match", "\"x\""}}, 200, data},
      {"If-Range equal date applies the range",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", lastMod}},
       206,
       "ab",
       "bytes 0-1/100"},
      {"If-Range other date sends everything",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", later}},
       200,
       data},
      {"If-Range entity tag never matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}},
       200,
       data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    auto r = makeRequest(c.method, "/seg.mp4", h);
    ResponseRecorder rec;
    ServeContent(rec, r, "seg.mp4", mtime, file);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.BodyText(), c.body);
    EXPECT_EQ(rec.SentHeader().Get("Content-Range"), c.contentRange);
    // ServeContent sets this header before it looks at the conditions, so the 304, 412 and 416
    // rows must carry it too.
    EXPECT_EQ(rec.SentHeader().Get("Last-Modified"), lastMod);
    if (c.status == 304) {
      EXPECT_FALSE(rec.SentHeader().Has("Content-Type"));
      EXPECT_FALSE(rec.SentHeader().Has("Content-Length"));
    }
    // The HEAD row passes through here as well: it must announce 100 bytes although its recorded
    // body is empty.
    if (c.status == 200) {
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "video/mp4");
      EXPECT_EQ(rec.SentHeader().Get("Content-Length"), "100");
      EXPECT_EQ(rec.SentHeader().Get("Accept-Ranges"), "bytes");
    }
  }
}

// The two ranges add up to 20 of 36 bytes, below the size at which ServeContent gives up on ranges
// and sends the whole file.
TEST(ContentTest, SeveralRangesAreMultipart) {
  MemFile file("0123456789abcdefghijklmnopqrstuvwxyz");
  Headers h;
  h.Add("Range", "bytes=0-9,20-29");
  auto r = makeRequest("GET", "/f", h);
  ResponseRecorder rec;
  // The empty time is the clock's epoch, which counts as having no modification time.
  ServeContent(rec, r, "f.bin", {}, file);
  ASSERT_EQ(rec.StatusCode(), 206);
  std::string ct = rec.SentHeader().Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The boundary is random for each response, so it is read back from the header. The first '=' in
  // the value is the one just before it.
  std::string b = ct.substr(ct.find('=') + 1);
  // Written out by hand to pin the framing: no line break before the first delimiter, one before
  // the others, and "--" after the last. Offsets 20 to 29 are 'k' to 't', because the letters
  // start at offset 10.
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-9/36\r\nContent-Type: application/octet-stream"
                     "\r\n\r\n0123456789\r\n--" +
                     b +
                     "\r\nContent-Range: bytes 20-29/36\r\nContent-Type: application/octet-stream"
                     "\r\n\r\nklmnopqrst\r\n--" +
                     b + "--\r\n";
  EXPECT_EQ(rec.BodyText(), want);
  // ServeContent computes the length before sending anything, so this compares its sum with the
  // bytes really written.
  EXPECT_EQ(rec.SentHeader().Get("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(rec.SentHeader().Has("Last-Modified")) << "no mtime, no Last-Modified";
}

// Takes a request from raw bytes through a handler to response bytes. The handler touches headers
// before and after WriteHeader, to fix which of them still count.
TEST(RecorderTest, ParseServeSerializeRoundTrip) {
  std::string wire =
      "POST /api/things?x=1 HTTP/1.1\r\nHost: node\r\nCookie: a=1; b=\"two\"\r\n"
      "Content-Length: 5\r\n\r\nhello";
  auto r = ParseRequest(bytes(wire), Context());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->RemoteAddr(), "");
  EXPECT_EQ(r->Query("x"), "1");
  EXPECT_EQ(r->Cookie("b"), "two");
  ResponseRecorder rec;
  Handler h = [](ResponseWriter& w, Request& req) {
    EXPECT_FALSE(w.CanFlush());
    EXPECT_FALSE(w.CanHijack());
    EXPECT_TRUE(Is(w.Hijack().error(), ErrHijackNotSupported));
    auto body = ReadAll(req.Body(), 100);
    // The trailer is announced before the head is sent; its value is set after the body and must
    // turn up in Trailers().
    w.Header().Set("Trailer", "X-Done");
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    // The head has already gone out at this point, so this field must not appear in the serialized
    // response below.
    w.Header().Set("X-Late", "ignored");
    (void)WriteString(w, "got " + *body);
    w.Header().Set("X-Done", "yes");
  };
  ASSERT_TRUE(ServeRecorded(h, *r, rec));
  EXPECT_EQ(rec.StatusCode(), 201);
  EXPECT_EQ(rec.Trailers().Get("X-Done"), "yes");
  // The handler gave no Content-Length, so the text carries "Connection: close" to mark where the
  // body ends. Neither the Trailer announcement nor the trailer itself is written out.
  EXPECT_EQ(SerializeResponse(rec),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
            "got hello");

  ResponseRecorder withLength;
  // With a length of its own the response needs no "Connection: close", and writing without
  // WriteHeader implies status 200.
  Handler sized = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "2");
    (void)WriteString(w, "ok");
  };
  ASSERT_TRUE(ServeRecorded(sized, *r, withLength));
  EXPECT_EQ(SerializeResponse(withLength), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");

  // The same handler still writes "ok", but for HEAD the body is dropped while the length of 2
  // stays in the head.
  auto head = ParseRequest(bytes("HEAD /api/things HTTP/1.1\r\nHost: node\r\n\r\n"), Context());
  ASSERT_TRUE(head) << head.error();
  ResponseRecorder headOnly;
  ASSERT_TRUE(ServeRecorded(sized, *head, headOnly));
  EXPECT_TRUE(headOnly.BodyText().empty());
  EXPECT_EQ(SerializeResponse(headOnly), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
}

TEST(RecorderTest, FailuresOfParseCapAndAbort) {
  EXPECT_FALSE(ParseRequest(bytes("this is not http"), Context()));
  EXPECT_FALSE(ParseRequest(bytes(""), Context()));
  // Ten bytes are announced and five arrive; a cut-off body fails the parse instead of giving a
  // shorter one.
  EXPECT_FALSE(ParseRequest(bytes("GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"), Context()));
  auto r = ParseRequest(bytes("GET /x HTTP/1.1\r\n\r\n"), Context());
  ASSERT_TRUE(r);
  // The cap is inclusive: the eighth byte still fits and the ninth is refused. The refusal shows
  // in the write, in ServeRecorded's result and in Overflowed().
  ResponseRecorder small(8);
  Handler big = [](ResponseWriter& w, Request&) {
    EXPECT_TRUE(WriteString(w, "12345678"));
    EXPECT_FALSE(WriteString(w, "9"));
  };
  EXPECT_FALSE(ServeRecorded(big, *r, small));
  EXPECT_TRUE(small.Overflowed());
  ResponseRecorder rec;
  // Abort() ends the handler early, and ServeRecorded turns that into an error result, so nothing
  // is thrown into the test.
  EXPECT_FALSE(ServeRecorded([](ResponseWriter&, Request&) { Abort(); }, *r, rec));
}

// Pins the output format byte for byte: keys in insertion order, the characters <, > and & and the
// separator U+2028 escaped, other UTF-8 left as it is, and an invalid byte replaced by U+FFFD.
TEST(JsonTest, HouseRules) {
  json::Ordered v = {{"name", "<b>&"},
                     {"bad", std::string("a\xff") + "b"},
                     {"list", json::Ordered::array()},
                     {"sep", "x\xE2\x80\xA8y"},
                     {"utf8", "é"}};
  EXPECT_EQ(json::Dump(v),
            "{\"name\":\"\\u003cb\\u003e\\u0026\",\"bad\":\"a\xEF\xBF\xBD"
            "b\",\"list\":[],"
            "\"sep\":\"x\\u2028y\",\"utf8\":\"é\"}");
  // An empty vector becomes null through NullIfEmpty, whereas the explicit empty array above stays
  // []. Whole doubles are printed without a fraction.
  EXPECT_EQ(json::Dump(json::NullIfEmpty(std::vector<int>{})), "null");
  EXPECT_EQ(json::Dump(json::Number(5.0)), "5");
  EXPECT_EQ(json::Dump(json::Number(2.5)), "2.5");

  // Decode stops after the first value, so the second object is ignored and not an error. Field
  // finds "Name" under "name", so its lookup ignores case.
  auto first = json::Decode("{\"Name\":\"a\",\"n\":null} {\"second\":1}");
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(json::Field(*first, "name"), nullptr);
  EXPECT_EQ(*json::Field(*first, "name"), "a");
  EXPECT_EQ(json::Field(*first, "n"), nullptr) << "null counts as absent";
  EXPECT_EQ(json::Field(*first, "second"), nullptr);
  EXPECT_EQ(json::Decode("  ").error().Message(), "EOF");
  // Nesting is bounded: 500 levels must be accepted and 600 refused, although both texts are well
  // formed.
  EXPECT_FALSE(json::Decode(std::string(600, '[') + std::string(600, ']')));
  EXPECT_TRUE(json::Decode(std::string(500, '[') + std::string(500, ']')));
  EXPECT_FALSE(json::Decode("{\"a\":"));

  ResponseRecorder rec;
  // Sorted orders the keys, so b then a comes out as a then b. Reply also ends the body with a
  // newline, which Dump does not.
  json::Reply(rec, json::Sorted{{"b", 1}, {"a", 2}}, 201);
  EXPECT_EQ(rec.StatusCode(), 201);
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.BodyText(), "{\"a\":2,\"b\":1}\n");
}

// A parse error may end up where the input must not be seen, so the message has to give the reason
// and the column without quoting the text. The made-up passwords in the rows would show up as a
// mismatch if they were repeated.
TEST(JsonTest, DecodeErrorsSayWhatAndWhereButNotTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  // Columns count from 1 and point at the offending character. In the raw tab row the opening
  // quote of the value is column 13, Z and q are 14 and 15, and the tab is 16. With a missing
  // closing quote it is one past the end.
  const std::string at = "[json.exception.parse_error.101] parse error at line 1, column ";
  const std::vector<Case> cases = {
      {"bad escape", R"({"login":"a","password":"Zq\x"})",
       at + "29: syntax error while parsing value - invalid string: forbidden character after "
            "backslash"},
      {"raw tab", "{\"password\":\"Zq\tKw\"}",
       at + "16: syntax error while parsing value - invalid string: control character U+0009 "
            "(HT) must be escaped to \\u0009 or \\t"},
      {"missing closing quote", R"({"password":"Zq)",
       at + "16: syntax error while parsing value - invalid string: missing closing quote"},
      {"bad UTF-8 byte", "{\"password\":\"Zq\xff\"}",
       at + "16: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"quote inside the text read", R"({"password":"Zq'Kw\x"})",
       at + "20: syntax error while parsing value - invalid string: forbidden character after "
            "backslash"},
      {"scalar", "\"Zq\\x\"",
       at + "5: syntax error while parsing value - invalid string: forbidden character after "
            "backslash"},
      {"number too large", R"({"a":1e999})", "[json.exception.out_of_range.406] number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Ordered> v = json::Decode(c.text);
    // Stops here on an unexpected success, because the next line reads error().
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.err);
  }
}

TEST(RequestTest, QueryCookiesAndLimits) {
  // ParseQuery is strict: one bad percent escape or a semicolon fails the whole string.
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
  // Repeated keys are kept in order, and a bare "c" counts as a pair, hence four. The plus sign
  // decodes to a space.
  auto q = ParseQuery("a=1&b=x+y&a=2&c");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 4u);
  EXPECT_EQ((*q)[1].second, "x y");
  Headers h;
  // Covers stray spaces around the pairs, a quoted value, and a name with a space in it, which is
  // skipped without losing the cookies after it.
  h.Add("cookie", " bad name=1; token=abc ; q=\"quoted\"");
  auto r = makeRequest("GET", "/p%20q?a=1&a=2", h);
  EXPECT_EQ(r.Path(), "/p q");
  EXPECT_EQ(r.RawPath(), "/p%20q");
  EXPECT_EQ(r.Query("a"), "1");
  // Unlike ParseQuery, Request::Query drops only the malformed pair. The bad one is placed before
  // and after the token to show that its position does not matter.
  for (std::string_view target :
       {"/e?token=abc&x=%zz", "/e?x=%zz&token=abc", "/e?a;b=1&token=abc"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(makeRequest("GET", target, {}).Query("token"), "abc") << "well-formed pairs are kept";
  }
  EXPECT_EQ(r.Cookie("token"), "abc");
  EXPECT_EQ(r.Cookie("q"), "quoted");
  EXPECT_EQ(r.Cookie("bad name"), std::nullopt);
  // The field was added as "cookie", so this shows that the stored name is the canonical one.
  EXPECT_EQ(r.HeaderMap().begin()->first, "Cookie");

  // ReadAll allows 100 bytes, so the failure can come only from LimitBody. Six bytes exceed the
  // limit of 5, while a body of exactly 5 is read whole.
  auto limited = LimitBody(std::make_shared<StringBody>("123456"), 5);
  EXPECT_TRUE(Is(ReadAll(*limited, 100).error(), ErrBodyTooLarge));
  auto exact = LimitBody(std::make_shared<StringBody>("12345"), 5);
  EXPECT_EQ(*ReadAll(*exact, 100), "12345");
}

}  // namespace
}  // namespace nvr::http
