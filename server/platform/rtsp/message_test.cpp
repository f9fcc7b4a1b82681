/*
 * Checks the RTSP parser and serializers against literal text, truncated input, malformed input
 * and random edits. The tests hand ParseNext a view of a string and, where several items follow
 * one another, drop the consumed bytes before the next call, as a stream reader would. Failure,
 * NeedMore and a parsed item are three separate outcomes, and the tests tell them apart.
 */
#include "server/platform/rtsp/message.h"

#include <gtest/gtest.h>

#include <random>

namespace nvr::rtsp {
namespace {

// The span borrows the string's storage, and so does the payload of a frame parsed from it, so the
// string must outlive both.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MessageTest, ParsesResponseRequestAndFrame) {
  std::string stream =
      "RTSP/1.0 200 OK\r\ncseq: 3\r\nContent-Base: rtsp://h/x/\r\ncontent-length: "
      "5\r\n\r\nv=0\r\n" +
      SerializeInterleaved(1, bytes("abc")) + "GET_PARAMETER rtsp://h/x RTSP/1.0\nCSeq: 9\n\n";
  auto s = bytes(stream);

  // Later steps assign to r again, which ends the life of the item resp points into; finish with
  // one item before parsing the next.
  auto r = ParseNext(s);
  ASSERT_TRUE(r) << r.error();
  auto* resp = std::get_if<Response>(&r->item);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(CSeqOf(resp->headers), 3u);
  EXPECT_EQ(resp->headers.Get("CONTENT-BASE"), "rtsp://h/x/");
  EXPECT_EQ(resp->body, "v=0\r\n");
  s = s.subspan(r->consumed);

  r = ParseNext(s);
  ASSERT_TRUE(r);
  auto* frame = std::get_if<InterleavedFrame>(&r->item);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->channel, 1);
  EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "abc");
  s = s.subspan(r->consumed);

  r = ParseNext(s);
  ASSERT_TRUE(r);
  auto* req = std::get_if<Request>(&r->item);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET_PARAMETER");
  EXPECT_EQ(CSeqOf(req->headers), 9u);
  // Without a Content-Length the request ends at its blank line, here the end of the stream.
  EXPECT_EQ(r->consumed, s.size());
}

TEST(MessageTest, NeedsMoreUntilComplete) {
  std::string full = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4\r\n\r\nbody";
  // Starts at 0, so an empty buffer must also ask for more rather than fail.
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = ParseNext(bytes(std::string_view(full).substr(0, n)));
    ASSERT_TRUE(r) << n;
    EXPECT_TRUE(std::holds_alternative<NeedMore>(r->item)) << n;
  }
  std::string frame = SerializeInterleaved(0, bytes("xyz"));
  // The whole frame is 4 + 3 = 7 bytes; 5 bytes hold the full header and one payload byte.
  auto r = ParseNext(bytes(std::string_view(frame).substr(0, 5)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(r->item));
}

TEST(MessageTest, RejectsMalformed) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"folded header", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n continued\r\n\r\n"},
      {"no colon", "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n"},
      {"bad status code", "RTSP/1.0 2x0 OK\r\n\r\n"},
      {"negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"huge body", "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n"},
      {"bad request line", "DESCRIBE\r\n\r\n"},
      {"not rtsp", "DESCRIBE rtsp://h/ HTTP/1.1\r\n\r\n"},
      {"too many headers",
       [] {
         std::string s = "RTSP/1.0 200 OK\r\n";
         // 65 fields are one more than kMaxHeaders.
         for (int i = 0; i < 65; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }()},
      {"headers too large", "RTSP/1.0 200 OK\r\nX: " + std::string(70 * 1024, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NeedMore is a successful result and would fail this check, so oversized input must be
    // refused at once, even with its body or blank line still to come.
    EXPECT_FALSE(ParseNext(bytes(c.text)));
  }
}

TEST(MessageTest, SerializeRoundTrip) {
  Request req{"SETUP", "rtsp://h/x/trackID=0", {}, {}};
  req.headers.Add("CSeq", "2");
  req.headers.Add("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1");
  std::string text = req.Serialize();
  EXPECT_EQ(text,
            "SETUP rtsp://h/x/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
            "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  // The empty reason is filled in from the status, and Content-Length comes from the body size.
  Response resp{401, "", {}, "x"};
  EXPECT_EQ(resp.Serialize(), "RTSP/1.0 401 Unauthorized\r\nContent-Length: 1\r\n\r\nx");
}

// Random and mutated input never crashes the parser and never consumes more
// than it was given.
TEST(MessageTest, RandomInput) {
  // A fixed seed repeats the same edits on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string seed =
      "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc$\x01\x00\x02xy";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1 + rng() % 4);
          break;
        default:
          s.insert(at, 1, static_cast<char>(rng()));
          break;
      }
      // The next edit takes a remainder by s.size(), which must not be zero.
      if (s.empty()) s = "$";
    }
    auto data = bytes(s);
    while (!data.empty()) {
      auto r = ParseNext(data);
      if (!r || std::holds_alternative<NeedMore>(r->item)) break;
      // Progress on every item is what ends this loop.
      ASSERT_GT(r->consumed, 0u);
      ASSERT_LE(r->consumed, data.size());
      data = data.subspan(r->consumed);
    }
  }
}

}  // namespace
}  // namespace nvr::rtsp
