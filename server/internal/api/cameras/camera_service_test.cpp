// The camera input rules: stream URLs, hosts and the stream-list checks.

#include "server/internal/api/cameras/camera_service.h"

#include <gtest/gtest.h>

namespace nvr::api {
namespace {

using models::CameraStream;

TEST(CameraInput, StreamURLs) {
  struct Case {
    std::string_view url;
    bool rtsp, stream;
  };
  for (const Case& c : {
           Case{"rtsp://10.0.0.5:554/stream1", true, true},
           Case{"RTSPS://cam.local/live", true, true},
           Case{"rtsp://user:pw@10.0.0.5/ch 1", true, true},  // blanks in paths exist
           Case{"rtsp://[fe80::1]:554/s", true, true},
           Case{"rtsp://:554/s", true, true},  // a port alone is a host part
           Case{"rtsp:///path", false, false},
           Case{"rtsp:10.0.0.5/s", false, false},
           Case{"rtsp://10.0.0.5:abc/s", false, false},
           Case{"rtsp://[fe80::1/s", false, false},
           Case{"rtsp://10.0.0.5/%zz", false, false},
           Case{"rtsp://10.0.0.5/a\nb", false, false},
           Case{"rtsp://10.0.0.5/s#f", false, false},
           Case{"rtsp://admin:2580#Kw7x@10.0.0.5/s", false, false},  // port 2580 and a fragment
           Case{"rtsp://admin:2580?Kw7x@10.0.0.5/s", false, false},  // port 2580, "@" in the query
           Case{"rtsp://admin:2580/Kw7x@10.0.0.5/s", false, false},  // port 2580, "@" in the path
           Case{"http://cam/live/index.m3u8", false, true},
           Case{"HTTPS://cam/live/INDEX.M3U", false, true},
           Case{"http://cam/live/index.m3u8#t", false, false},
           Case{"http://cam/video.mp4", false, false},
           Case{"10.0.0.5:554", false, false},
           Case{"", false, false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(validRTSPURL(c.url), c.rtsp);
    EXPECT_EQ(validStreamURL(c.url), c.stream);
  }
}

TEST(CameraInput, Hostnames) {
  struct Case {
    std::string_view text, host;
  };
  for (const Case& c : {
           Case{"rtsp://10.0.0.5:554/stream1", "10.0.0.5"},
           Case{"rtsp://admin:secret@cam.local/s", "cam.local"},
           Case{"http://[2001:db8::7]:8080/onvif/device_service", "2001:db8::7"},
           Case{"192.168.1.20", "192.168.1.20"},
           Case{"192.168.1.20:8000", "192.168.1.20"},
           Case{"[::1]:80", "::1"},
           Case{"cam.local/onvif", "cam.local"},
           Case{"", ""},
           Case{"rtsp://host:port/", ""},
           Case{"rtsp://[::1/", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hostnameFromURL(c.text), c.host);
  }
}

TEST(CameraInput, IPFromStreams) {
  auto stream = [](std::string url, std::string role) {
    return CameraStream{.URL = std::move(url), .Role = std::move(role)};
  };
  struct Case {
    std::string_view name;
    std::vector<CameraStream> streams;
    std::string_view onvif, ip;
  };
  for (const Case& c : {
           Case{
               "main stream host", {stream("rtsp://10.0.0.5:554/stream1", "main")}, "", "10.0.0.5"},
           Case{"sub ignored, onvif used",
                {stream("rtsp://10.0.0.9/sub", "sub"), stream("", "main")},
                "192.168.1.20",
                "192.168.1.20"},
           Case{"first main with a host wins",
                {stream("rtsp:///nohost", "main"), stream("rtsp://10.0.0.7/m", "main")},
                "10.0.0.1",
                "10.0.0.7"},
           Case{"nothing usable", {stream("", "main")}, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractIPFromStreams(c.streams, c.onvif), c.ip);
  }
}

TEST(CameraInput, ValidateStreams) {
  auto req = [](std::string url, std::string role, std::string password = "") {
    return streamRequest{.URL = std::move(url), .Role = std::move(role), .Password = password};
  };
  struct Case {
    std::string_view name;
    std::vector<streamRequest> streams;
    std::string_view err;  // "" when accepted
  };
  for (const Case& c : {
           Case{"empty list", {}, ""},
           Case{"main with empty url", {req("", "main")}, ""},
           Case{"main, sub and none",
                {req("rtsp://a/1", "main"), req("rtsp://a/2", "sub"), req("", "none")},
                ""},
           Case{"two mains",
                {req("rtsp://a/1", "main"), req("rtsp://a/2", "main")},
                "only one stream with role 'main' is allowed, got 2"},
           Case{"two subs",
                {req("rtsp://a/1", "sub"), req("rtsp://a/2", "main"), req("rtsp://a/3", "sub")},
                "only one stream with role 'sub' is allowed, got 2"},
           Case{"role in capitals", {req("rtsp://a/1", "MAIN")}, "invalid stream role: MAIN"},
           Case{"empty role", {req("rtsp://a/1", "")}, "stream role is required"},
           Case{"url checked before role",
                {req("ftp://a/1", "bogus")},
                "stream url must be a valid rtsp://, rtsps://, or HLS (http/https .m3u8) URL: "
                "ftp://a/1"},
           Case{"credentials of a bad url stay out of the text",
                {req("rtsp://admin:secret@cam:x/1", "main")},
                "stream url must be a valid rtsp://, rtsps://, or HLS (http/https .m3u8) URL: "
                "rtsp://cam:x/1"},
           Case{"a password cutting the authority short stays out of the text",
                {req("rtsp://admin:se#c?r/et@cam/1", "main")},
                "stream url must be a valid rtsp://, rtsps://, or HLS (http/https .m3u8) URL: "
                "rtsp://cam/1"},
           Case{"a fragment is refused without quoting the url",
                {req("rtsp://admin:2580#Kw7x@cam/1", "main")},
                kStreamURLHidesUserinfo},
           Case{"digits before a question mark",
                {req("rtsp://admin:2580?Kw7x@cam/1", "main")},
                kStreamURLHidesUserinfo},
           Case{"digits before a slash",
                {req("rtsp://admin:2580/Kw7x@cam/1", "main")},
                kStreamURLHidesUserinfo},
           Case{"a playlist with a fragment too",
                {req("http://cam/live/index.m3u8#t", "main")},
                kStreamURLHidesUserinfo},
       }) {
    SCOPED_TRACE(c.name);
    auto got = validateStreams(c.streams);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), c.streams.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }

  auto kept = validateStreams({streamRequest{.URL = "rtsp://a/1",
                                             .Role = "main",
                                             .Width = 1920,
                                             .Height = 1080,
                                             .ONVIFToken = "t",
                                             .Username = "u",
                                             .Password = "********"},
                               req("rtsp://a/2", "sub", "pw")});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)[0], (CameraStream{.URL = "rtsp://a/1",
                                      .Role = "main",
                                      .Width = 1920,
                                      .Height = 1080,
                                      .ONVIFToken = "t",
                                      .Username = "u"}));
  EXPECT_EQ((*kept)[1].Password, "pw");
}

}  // namespace
}  // namespace nvr::api
