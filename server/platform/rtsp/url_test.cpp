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

  for (std::string_view bad :
       {"http://cam/x", "cam/x", "rtsp:///x", "rtsp://cam:0/", "rtsp://cam:99999/",
        "rtsp://cam:1x/", "rtsp://u%zz:p@cam/", "rtsp://cam/a b"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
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
}

}  // namespace
}  // namespace nvr::rtsp
