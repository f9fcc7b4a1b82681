#include "server/platform/rtsp/url.h"

#include <gtest/gtest.h>

namespace nvr::rtsp {
namespace {

TEST(UrlTest, Parse) {
  auto u = ParseUrl("rtsp://ad%40min:p:a@ss@10.0.0.5:8554/Streaming/101?transport=tcp");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->user, "ad@min");
  EXPECT_EQ(u->password, "p:a@ss");  // split at the first ':', userinfo ends at the last '@'
  EXPECT_EQ(u->host, "10.0.0.5");
  EXPECT_EQ(u->port, 8554);
  EXPECT_EQ(u->path, "/Streaming/101");
  EXPECT_EQ(u->String(), "rtsp://10.0.0.5:8554/Streaming/101?transport=tcp");

  auto s = ParseUrl("RTSPS://[::1]/x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 322);
  EXPECT_EQ(s->HostPort(), "[::1]:322");
  EXPECT_EQ(ParseUrl("rtsp://cam")->port, 554);

  // A refused URL's error quotes none of its text: a password holding "/",
  // "?" or "#" ends the authority early, and its first part reads as the port.
  struct Bad {
    std::string_view name, url, unquoted;
  };
  for (const Bad& c : {
           Bad{"other scheme", "http://cam/x", "cam/x"},
           Bad{"no scheme", "cam/x", "cam/x"},
           Bad{"no host", "rtsp:///x", "/x"},
           Bad{"port zero", "rtsp://cam:0/", "cam:0"},
           Bad{"port too large", "rtsp://cam:99999/", "99999"},
           Bad{"port not a number", "rtsp://cam:1x/", "1x"},
           Bad{"bad escape in the user name", "rtsp://u%zz:p@cam/", "%zz"},
           Bad{"blank in the path", "rtsp://cam/a b", "a b"},
           Bad{"hash in a password", "rtsp://admin:Kw7#x@cam/s", "Kw7"},
           Bad{"question mark in a password", "rtsp://admin:Kw7?x@cam/s", "Kw7"},
           Bad{"slash in a password", "rtsp://admin:Kw7/x@cam/s", "Kw7"},
           Bad{"bad escape in a password", "rtsp://admin:Kw%7g@cam/s", "%7g"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ParseUrl(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().find(c.unquoted), std::string::npos) << got.error();
  }
}

TEST(UrlTest, ResolveControl) {
  auto base = *ParseUrl("rtsp://cam:554/live/");
  auto noSlash = *ParseUrl("rtsp://cam:554/live");
  struct Case {
    std::string_view name;
    const Url& base;
    std::string_view control, want;
  };
  const Case cases[] = {
      {"star", base, "*", "rtsp://cam:554/live/"},
      {"empty", base, "", "rtsp://cam:554/live/"},
      {"relative", base, "trackID=1", "rtsp://cam:554/live/trackID=1"},
      {"relative without slash", noSlash, "trackID=1", "rtsp://cam:554/live/trackID=1"},
      {"both slashes", base, "/trackID=1", "rtsp://cam:554/live/trackID=1"},
      {"absolute", base, "rtsp://other:8554/a/b", "rtsp://other:8554/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolveControl(c.base, c.control);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->String(), c.want);
  }
}

TEST(UrlTest, RedactUserinfo) {
  EXPECT_EQ(RedactUserinfo("dial rtsp://admin:hunter2@cam:554/x failed; rtsps://u@h/ ok"),
            "dial rtsp://cam:554/x failed; rtsps://h/ ok");
  EXPECT_EQ(RedactUserinfo("no url here"), "no url here");
  EXPECT_EQ(RedactUserinfo("rtsp://cam/a@b"), "rtsp://cam/a@b");
  EXPECT_EQ(RedactUserinfo("DESCRIBE rtsp://u:p@cam/s?user=admin&password=Kw7: 401"),
            "DESCRIBE rtsp://cam/s?user=admin&password=xxxxx 401");
}

}  // namespace
}  // namespace nvr::rtsp
